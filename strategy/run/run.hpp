// One live run of the strategy: its values and its operations. play() and
// spin_loop() (run.cpp) read as the game's table of contents; the table
// model, pickers, stake arithmetic and chip placing (primitives/primitives.cpp)
// read the run's values when they are called.
#pragma once

#include "kernels/table.hpp"
#include "module/module.hpp"

#include <functional>

namespace velmora {

class Run {
 public:
  // args: casino, table, currency, base_unit, initial_balance, goal,
  // max_loss, number, to_addr, version, liveStats (borrowed).
  Run(PyObject* module, PyObject* const args[11]);

  // The whole run: set-up, spin loop, end. Returns None.
  Ref play();

  // --- table model and pickers ---
  static Ref normalize_result(Handle x);
  static bool is_high(Handle n);
  static bool is_low(Handle n);
  static Ref number_to_street_idx(Handle n);
  static Ref number_to_six_block_idx(Handle n);
  Ref pick_side_from_recent_nonzero(Handle recent_list);
  Ref pick_recent_nonoverlap_blocks(Handle recent_list, Handle side, long need);
  Ref pick_recent_streets(Handle recent_list, Handle side, long need);

  // --- stake arithmetic and placing ---
  Ref cumulative_mult(long long loss_idx);
  Ref ceil_to_unit(Handle x, Handle unit);
  bool table_limit_ok(int slot, Handle stake_per_area);
  using Click = std::function<void()>;
  // Puts `amount` on one area in the host's chips, one click per chip.
  void place_amount(Handle amount, const Click& click);
  Click high_half_click();
  Click low_half_click();
  Click double_street_click(Handle b);
  Click street_click(Handle s);
  Click zero_click();

 private:
  // The bets of one pass of the spin loop: the side backed, what covers the
  // other half, and the stake on each kind of area.
  struct Bets {
    Ref side;              // "high" or "low"
    Ref blocks, streets;   // chosen double streets (option 1) or streets (option 2)
    Ref stake_ec, stake_ds, stake_st, stake_zero;  // per area
    Ref total_bet;         // everything on the table this pass, rounded
    bool placed = false;        // the chips reached the table
  };
  // What a spin did to the progression: it found no chips of ours, or won or
  // lost them.
  enum class Settled { nothing, won, lost };
  // The shared rules (kernels/rules.hpp) on the run's own Python numbers: the
  // lines they test against, a pass's bets as their step, the balance as
  // their money, and the arithmetic of the stakes (run.cpp).
  struct Lines {
    Ref floor, line, initial;
  };
  struct PassStep;
  struct Balance;
  struct Arith;
  Balance money() const;

  // Rotavex.<op>(*args), with Rotavex looked up in the namespace now.
  template <class... A>
  Ref host(const char* op, const A&... args) {
    return ns_("Rotavex").attr(op)(args...);
  }
  Ref ns_(const char* name) const;
  void pause(double seconds);
  void pause(long seconds);
  bool live() const { return pyx::truthy(live_stats_); }
  Ref pick_recent(Handle recent_list, Handle pool, long need, Ref (*index_of)(Handle),
                  bool pool_order);

  // set-up (run.cpp)
  void fetch_settings();
  void read_settings();
  void build_constants();
  void start();
  void light_guard();
  void open_graph();
  void learn_min_unit();
  void read_recent();
  void probe(bool all_thirteen);

  // the spin loop, one pass after the other (run.cpp)
  void spin_loop();
  Bets choose_bets();
  bool stop_before_betting(const Bets& bets);
  bool within_table_limits(const Bets& bets);
  void place_chips(Bets& bets);
  Settled settle_spin(const Bets& bets);
  Ref read_result();
  bool collect_winnings(const Bets& bets, Handle r);
  void follow_progression(Settled settled);
  bool stop_after_spin();

  // end (run.cpp)
  void finish();
  Ref outcome();
  void draw(Handle xs, Handle ys, Handle staked);

  Handle module_;  // the module outlives the call
  // The arguments as passed.
  Ref casino_, table_, currency_, base_unit_, initial_balance_, goal_, max_loss_,
      number_, to_addr_, version_, live_stats_;
  // initial_balance, goal and max_loss rounded to cents, as the run, its
  // records and its mail use them.
  struct {
    Ref initial_balance, goal, max_loss;
  } rounded_;

  // settings
  Ref opt_;
  bool double_streets_ = true;  // option 1 covers with two double streets, option 2 with four streets
  Ref factors_;
  Ref zero_pct_;

  // constants and the run's own standard modules
  Ref low_street_pool_, high_street_pool_, low_six_blocks_, high_six_blocks_;
  Ref random_, math_;

  // run values
  Ref start_time_, label_, balance_, last_peak_;
  Lines lines_;  // the loss floor and goal line that end the run, and its start
  long long idx_ = 0;   // spins lost since the last new peak: the progression's step
  long long spin_ = 0;  // results read by the spin loop: the graph's x
  Ref spins_, balances_, live_graph_, base_units_available_, min_unit_, recent_;
  // liveStats, taken once when the window opens.
  bool show_graph_ = false;
  // Ended by the first stop test: the next stakes would break the loss floor.
  bool floor_stop_ = false;
};

}  // namespace velmora
