// One live run of the strategy: its values and its operations. The table
// model, pickers and stake arithmetic (primitives.cpp) read the run's values
// when they are called; set-up, spin loop and end live in run/run.cpp.
#pragma once

#include "pyops.hpp"

#include <functional>

namespace velmora {

class Run {
 public:
  // args: casino, table, currency, base_unit, initial_balance, goal,
  // max_loss, number, to_addr, version, liveStats (borrowed).
  Run(PyObject* module, PyObject* const args[11]);

  // The whole run: set-up, spin loop, end. Returns None.
  pyx::Ref play();

  // --- table model and pickers ---
  static pyx::Ref normalize_result(PyObject* x);
  static bool is_high(PyObject* n);
  static bool is_low(PyObject* n);
  static pyx::Ref number_to_street_idx(PyObject* n);
  static pyx::Ref number_to_six_block_idx(PyObject* n);
  pyx::Ref pick_side_from_recent_nonzero(PyObject* recent_list);
  pyx::Ref pick_recent_nonoverlap_blocks(PyObject* recent_list, PyObject* side, long need);
  pyx::Ref pick_recent_streets(PyObject* recent_list, PyObject* side, long need);

  // --- stake arithmetic and placing ---
  pyx::Ref cumulative_mult(long long loss_idx);
  pyx::Ref ceil_to_unit(PyObject* x, PyObject* unit);
  bool table_limit_ok(const char* kind, PyObject* stake_per_area);
  using Click = std::function<void()>;
  void place_amount_single_oldway(PyObject* amount, const Click& click);
  Click high_half_click();
  Click low_half_click();
  Click double_street_click(PyObject* b);
  Click street_click(PyObject* s);
  Click zero_click();

 private:
  // Rotavex.<op>(*args), with Rotavex looked up in the namespace now.
  template <class... A>
  pyx::Ref host(const char* op, A... args) {
    pyx::Ref rotavex = ns_("Rotavex");
    return pyx::call_method(rotavex.get(), op, static_cast<PyObject*>(args)...);
  }
  pyx::Ref ns_(const char* name) const;
  void pause(double seconds);
  void pause(long seconds);
  bool live() const { return pyx::truthy(live_stats_.get()); }
  pyx::Ref pick_recent(PyObject* recent_list, PyObject* pool, long need,
                       pyx::Ref (*index_of)(PyObject*), bool pool_order);

  // set-up, loop, end (run/run.cpp)
  void fetch_settings();
  void read_settings();
  void build_constants();
  void start();
  void light_guard();
  void open_graph();
  void learn_min_unit();
  void read_recent();
  void probe(bool all_thirteen);
  void spin_loop();
  bool settle_and_continue();
  void finish();
  pyx::Ref outcome();

  PyObject* module_;  // borrowed: the module outlives the call
  pyx::Ref casino_, table_, currency_, base_unit_, initial_balance_, goal_, max_loss_,
      number_, to_addr_, version_, live_stats_;

  // settings
  pyx::Ref opt_;
  bool is_opt1_ = true, is_opt2_ = false;
  pyx::Ref factors_;
  pyx::Ref zero_pct_;

  // constants and the run's own standard modules
  pyx::Ref max_index_, low_street_pool_, high_street_pool_, low_six_blocks_, high_six_blocks_;
  pyx::Ref random_, math_;

  // run values
  pyx::Ref start_time_, label_, balance_, last_peak_;
  long long idx_ = 0, spin_ = 1;
  pyx::Ref spins_, balances_, live_graph_, base_units_available_, min_unit_, recent_;
  bool mute_called_ = false, message_told_ = false;
  // liveStats, taken once when the window opens.
  bool show_graph_ = false;
  // Ended by the first stop test: the next stakes would break the loss floor.
  bool floor_stop_ = false;
};

}  // namespace velmora
