// One Velmora session on the simulated table: the live run's spin loop with
// the table's cycle, ledger and refusals, on precomputed steps. The draw
// source (wheel and picks), the money route (cents or exact doubles) and the
// recorder (full detail or nothing) are template parameters, so the exact
// mode and the fast mode run the very same loop.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kernels/rules.hpp"
#include "model/money.hpp"
#include "model/steps.hpp"
#include "sample/picks.hpp"
#include "sample/recorders.hpp"

namespace velmora::lab {

using table::kLost;
using table::kTableError;
using table::kTableLimit;
using table::kTied;
using table::kWon;
// Why a session stopped: before a bet, the next stake would break the loss
// floor, the goal is reached, or a stake is above its limit; after a spin,
// the balance is below the floor (or at the goal); or the table refused a chip.
enum Stop { kStopFloor = 0, kStopGoal, kStopLimit, kStopBelow, kStopError, kStops };
constexpr const char* kStopNames[kStops] = {"floor", "goal", "limit", "below", "error"};
// What the table refused: an amount its chips cannot make, a chip above the
// balance, or a chip that takes an area above its limit.
enum ErrorKind { kErrChips = 0, kErrBalance, kErrArea, kErrors };
constexpr const char* kErrorNames[kErrors] = {"chips", "balance", "area"};
using table::kHigh;
using table::kLow;
using table::kNumber;
using table::kSix;

// Asked every kTickPasses passes of a session whether to stop it where it is
// (Ctrl-C, a spin budget); a session stopped so is `cut` and counts for nothing.
constexpr std::int64_t kTickPasses = 4096;
struct Ticker {
  virtual bool tick() = 0;

 protected:
  ~Ticker() = default;
};

struct SessionOut {
  int code = 0, stop = 0;
  std::int64_t stop_step = 0;    // the step the stop or the error happened at
  int stop_slot = -1;            // limit slot of a limit stop
  double stop_total = 0;         // the step's total (floor stops)
  double stop_stake = 0;         // round(stake, 2) of a limit stop
  int err_kind = -1, err_area = -1, err_index = 0;
  std::int64_t err_a = 0, err_b = 0;  // chips: amount cents; balance: have, chip; area: on, slot
  double err_amount = 0;
  // spins: rounds with a stake; passes: every turn of the run's loop (its
  // save_balance counter), which a stake that rounds to nothing still takes.
  std::int64_t spins = 0, passes = 0, staked_c = 0, paid_c = 0, drawdown_c = 0,
               longest_no_win = 0;
  std::int64_t final_c = 0;
  double final_value = 0;
  std::int64_t largest_c = 0;  // the largest stake of a spin, in cents
  std::int64_t table_us = 0;   // the table's time: the two probes and every pass
  bool cut = false;  // stopped by its Ticker before its end
};

// A named step of the session loop: always inlined, so that the loop's state
// stays in registers and the steps cost no calls.
#define VELMORA_STEP [[gnu::always_inline]] inline

// The bet's covers: the side played and the covered double streets (option 1)
// or streets (option 2), as a mask of ids and, for a recorder, in placing order.
struct Covers {
  int side;  // 1 high, 0 low
  unsigned mask;
  int chosen[4];
};

// What placing the chips came to: all on the layout, or the table refused
// one (the refusal is in the session's out record).
enum class Placed { all, refused };

// Out of the loop's way: only the first sessions of a run keep their paths.
[[gnu::noinline]] inline void push_balance(std::vector<double>* path, double balance) {
  path->push_back(balance);
}

// One session: the live run's loop, step by step. Fills `path` (if given)
// with the balance after every spin, start first.
template <int kOption, class Money, class Draw, class Rec>
class Play {
 public:
  Play(Steps& L, Draw& draw, Rec& rec, Recent& recent, std::vector<double>* path,
       Ticker* ticker = nullptr)
      : L_(L), s_(L.settings()), draw_(draw), rec_(rec), recent_(recent), path_(path), lines_(L),
        m_(lines_),
        peak_(lines_), table_c_(s_.start_cents), steps_(L.data()), ready_(L.ready()),
        ticker_(ticker) {
    if constexpr (kLedgerIsBalance) ledger_offset_ = table_c_ - m_.c;
    may_overdraw_ = !std::is_same_v<Money, CentsMoney> || !(s_.floor >= 0) || table_c_ < m_.cents();
  }

  VELMORA_STEP SessionOut run(int past_results) {
    watch(past_results);
    if (path_) push_balance(path_, m_.value());
    for (;;) {
      const Covers c = choose_covers();
      const Step& l = step();
      if (stop_before_betting(l)) break;
      if (place_chips(l, c) == Placed::refused) {
        out_.code = kTableError;
        out_.stop = kStopError;
        break;
      }
      follow_progression(settle_spin(l, c));
      if (stop_after_spin()) break;
      // One test a spin; the ticker is asked only every kTickPasses passes.
      if ((passes_ & (kTickPasses - 1)) == 0 && ticker_ && ticker_->tick()) [[unlikely]] {
        out_.cut = true;
        break;
      }
    }
    out_.largest_c = largest_;
    out_.table_us = 2 * table::probe_us() + table_us_;
    return finish();
  }

 private:
  static constexpr bool opt1 = kOption == 1;
  static constexpr int need = table::option_layout(kOption).covers;
  // With whole cents every stake the run takes off is what the table takes
  // and every credit what it pays (checked per step), so the table's ledger
  // stays the run's balance plus a constant and needs no tracking of its own.
  static constexpr bool kLedgerIsBalance = std::is_same_v<Money, CentsMoney> && !Rec::kDetail;

  // The past results on the board, then the run's two probes of them; each
  // probe waits for a spin.
  VELMORA_STEP void watch(int past_results) {
    for (int i = 0; i < past_results; ++i) recent_.add<kOption>(static_cast<int>(draw_.wheel()));
    for (int probe = 0; probe < 2; ++probe) {
      const int r = static_cast<int>(draw_.wheel());
      recent_.add<kOption>(r);
      if constexpr (Rec::kDetail) rec_.watched(r);
    }
  }

  // The side of the newest high or low result (else a random one), and the
  // covers on the other half: high is covered on the low half, low on the high.
  VELMORA_STEP Covers choose_covers() {
    Covers c;
    const std::int64_t oldest = recent_.oldest();
    const std::int64_t ph = recent_.last_side[1], pl = recent_.last_side[0];
    if (ph >= oldest || pl >= oldest)
      c.side = ph > pl ? 1 : 0;
    else
      c.side = draw_.pick(2) == 0 ? 1 : 0;  // random.choice(["high", "low"])
    if constexpr (opt1 && !Rec::kDetail) {
      // The two newest double streets of the half when both are in the window.
      const int half = c.side ? 0 : 1, first = 3 * half;
      const unsigned o = recent_.order3[half];
      if (recent_.last_block[first + kOrders3.second[o]] >= oldest) [[likely]]
        c.mask = static_cast<unsigned>(kOrders3.newest2[o]) << first;
      else
        c.mask = pick_by_rank_all<3, false>(recent_.last_block, kBlockPools[c.side], need, oldest,
                                            draw_, false, c.chosen);
    } else if constexpr (opt1) {
      c.mask = pick_by_rank_all<3, Rec::kDetail>(recent_.last_block, kBlockPools[c.side], need,
                                                 oldest, draw_, false, c.chosen);
    } else {
      c.mask = pick_by_order<6, Rec::kDetail>(recent_.last_street, recent_.order[c.side ? 0 : 1],
                                              c.side ? 0 : 6, kStreetPools[c.side], need, oldest,
                                              draw_, true, c.chosen);
    }
    return c;
  }

  // The stakes of the current progression step.
  VELMORA_STEP const Step& step() {
    if (static_cast<std::uint64_t>(idx_) < ready_) [[likely]]
      return steps_[idx_];
    const Step& l = L_.reach(idx_);
    steps_ = L_.data(), ready_ = L_.ready();
    return l;
  }

  // Before the chips go down: the stakes would break the loss floor, the goal
  // is reached, a stake is above its limit, or (without a recorder, which
  // finds it chip by chip) the table would refuse a stake.
  VELMORA_STEP bool stop_before_betting(const Step& l) {
    switch (rules::before_bet(m_, l, lines_)) {
      case rules::kBet:
        return false;
      case rules::kFloor:
        floor_stop_ = true;
        out_.stop = kStopFloor;
        out_.stop_total = l.total;
        return true;
      case rules::kGoal:
        out_.stop = kStopGoal;
        return true;
      case rules::kLimit: {
        out_.stop = kStopLimit;
        out_.stop_slot = l.limit_stop;
        const int part =
            l.limit_stop == kEvenChance ? kEc : l.limit_stop == kStraightUp ? kZero : kCover;
        out_.stop_stake = round2(l.stake[part]);
        return true;
      }
      case rules::kRefused:
        if constexpr (Rec::kDetail) return false;  // found chip by chip as they go down
        out_.code = kTableError;
        out_.stop = kStopError;
        return true;
    }
    return false;
  }

  // The chips of each stake, side first, then the covers and zero; the run
  // takes the step's total off its balance.
  VELMORA_STEP Placed place_chips(const Step& l, const Covers& c) {
    if constexpr (Rec::kDetail) {
      rec_.before_place(m_.value());
      const table::Area area[3] = {c.side ? table::kHigh : table::kLow, table::option_layout(kOption).cover,
                                   table::kNumber};
      for (int p = 0; p < 3; ++p) {
        if (p == kZero && !(l.stake[kZero] > 0)) break;
        const int areas = p == kCover ? need : 1;
        for (int a = 0; a < areas; ++a) {
          if (l.stake_c[p] <= 0) continue;
          const int index = p != kCover ? 0
                            : opt1      ? table::six_index(c.chosen[a])
                                        : table::street_index(c.chosen[a]);
          if (place_stake(area[p], index, l.stake_c[p], l.stake[p]) == Placed::refused)
            return Placed::refused;
        }
      }
    } else {
      // Only a loss limit beyond the balance lets the run stake more than it
      // has: the floor test passed, so otherwise the table always can.
      std::int64_t ledger;
      if constexpr (kLedgerIsBalance) ledger = m_.c + ledger_offset_; else ledger = table_c_;
      if (may_overdraw_ && rules::overdraws(ledger, l.placed_c)) [[unlikely]]
        return Placed::refused;
      if constexpr (!kLedgerIsBalance) table_c_ -= l.placed_c;
    }
    m_.debit(l);
    return Placed::all;
  }

  // One stake on one area, chip by chip as the table takes them (recorder only).
  Placed place_stake(table::Area area, int index, std::int64_t amount, double stake) {
    const Chips ch = greedy(s_, amount);
    if (!ch.ok) {
      out_.err_kind = kErrChips, out_.err_area = area, out_.err_a = amount;
      out_.err_amount = round2(stake);
      return Placed::refused;
    }
    const int slot = table::kAreaSlot[area];
    std::int64_t on_area = 0;
    for (int k = 0; k < ch.n; ++k) {
      for (std::int64_t j = 0; j < ch.count[k]; ++j) {
        const std::int64_t chip = ch.chip[k];
        if (chip > table_c_) {
          out_.err_kind = kErrBalance, out_.err_a = table_c_, out_.err_b = chip;
          return Placed::refused;
        }
        if (s_.limit_cents[slot] < on_area + chip) {
          out_.err_kind = kErrArea, out_.err_area = area, out_.err_index = index;
          out_.err_a = on_area + chip, out_.err_b = slot;
          return Placed::refused;
        }
        table_c_ -= chip;
        on_area += chip;
        rec_.chip(area, index, chip);
      }
    }
    return Placed::all;
  }

  // The spin and its settlement: which stake the ball hit (at most one: the
  // side, a cover or zero), credited without a branch. True on a win.
  VELMORA_STEP bool settle_spin(const Step& l, const Covers& c) {
    const int r = static_cast<int>(draw_.wheel());
    recent_.window = 13;  // `recent` is cut to its 13 newest
    recent_.add<kOption>(r);
    ++passes_;
    spins_ += l.placed_c != 0;
    staked_ += l.placed_c;
    largest_ = std::max(largest_, l.placed_c);
    table_us_ += l.spin_us;
    const Pocket& pocket = kPockets[r];
    const bool on_side = pocket.side == c.side;
    const bool on_cover = (!on_side) & ((c.mask >> (opt1 ? pocket.block : pocket.street)) & 1u);
    const bool on_zero = (r == 0) & l.zero_placed;
    const bool win = on_side | on_cover | on_zero;
    // kEc, kCover or kZero (the three hits exclude each other); no branch.
    const int part = 1 - static_cast<int>(on_side) + static_cast<int>(on_zero);
    const std::int64_t all = -static_cast<std::int64_t>(win);
    const std::int64_t paid = l.paid_c[part] & all;
    m_.settle(l, part, win);
    no_win_ = (no_win_ + 1) & ~all;
    longest_ = std::max(longest_, no_win_);
    if constexpr (!kLedgerIsBalance) {
      table_c_ += paid;
      paid_sum_ += paid;
    }
    if constexpr (Rec::kDetail) rec_.settled(r, l.total_c, paid, table_c_);
    return win;
  }

  // One step up after a spin without a win; back to the base unit only when a
  // win lifts the balance to a new peak.
  VELMORA_STEP void follow_progression(bool win) {
    idx_ = m_.follow(peak_, idx_, win);
    drawdown_ = std::max(drawdown_, peak_.cents() - m_.cents());
    if (path_) push_balance(path_, m_.value());
  }

  // After the spin: below the loss floor, or at the goal.
  VELMORA_STEP bool stop_after_spin() {
    if (rules::stops_after_spin(m_, lines_)) [[unlikely]] {
      out_.stop = m_.below_floor(lines_) ? kStopBelow : kStopGoal;
      return true;
    }
    return false;
  }

  // The outcome as the live run names it, and the session's figures.
  VELMORA_STEP SessionOut finish() {
    out_.stop_step = idx_;
    if (out_.code != kTableError) out_.code = rules::outcome(m_, lines_, floor_stop_);
    out_.final_c = m_.cents();
    out_.spins = spins_, out_.passes = passes_, out_.staked_c = staked_;
    out_.drawdown_c = drawdown_, out_.longest_no_win = longest_;
    out_.paid_c = kLedgerIsBalance ? out_.final_c - lines_.init_c + staked_ : paid_sum_;
    out_.final_value = m_.value();
    return out_;
  }

  Steps& L_;
  const Settings& s_;
  Draw& draw_;
  Rec& rec_;
  // Apart from this object, whose scalars then stay in registers (its
  // windows are indexed arrays, which would keep the whole object in memory).
  Recent& recent_;
  std::vector<double>* path_;
  SessionOut out_;
  const Lines lines_;
  Money m_, peak_;
  std::int64_t table_c_;
  std::int64_t ledger_offset_ = 0;
  bool may_overdraw_ = true;
  // The direct steps in members the loop's stores cannot move.
  const Step* steps_;
  std::uint64_t ready_;
  // The session's counters, written out at the end.
  std::int64_t spins_ = 0, passes_ = 0, staked_ = 0, paid_sum_ = 0, drawdown_ = 0, longest_ = 0;
  std::int64_t idx_ = 0, no_win_ = 0;
  std::int64_t largest_ = 0, table_us_ = 0;
  bool floor_stop_ = false;
  Ticker* ticker_;  // asked every kTickPasses passes, if any
};

template <int kOption, class Money, class Draw, class Rec>
[[gnu::noinline]] SessionOut play_option(Steps& L, Draw& draw, Rec& rec, int past_results,
                                         std::vector<double>* path, Ticker* ticker) {
  Recent recent;
  Play<kOption, Money, Draw, Rec> play(L, draw, rec, recent, path, ticker);
  return play.run(past_results);
}

// The loop for the settings' option.
template <class Money, class Draw, class Rec>
SessionOut play(Steps& L, Draw& draw, Rec& rec, int past_results, std::vector<double>* path,
                Ticker* ticker = nullptr) {
  if (L.settings().option == 1)
    return play_option<1, Money>(L, draw, rec, past_results, path, ticker);
  return play_option<2, Money>(L, draw, rec, past_results, path, ticker);
}

// The loop for the money route: whole cents where they hold, else doubles.
template <class Draw, class Rec>
SessionOut play_route(bool cents, Steps& L, Draw& draw, Rec& rec, int past,
                      std::vector<double>* path, Ticker* ticker = nullptr) {
  if (cents) return play<CentsMoney>(L, draw, rec, past, path, ticker);
  return play<DoubleMoney>(L, draw, rec, past, path, ticker);
}


}  // namespace velmora::lab
