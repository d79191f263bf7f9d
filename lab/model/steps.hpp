// The stakes of one progression step, computed once with the live run's own
// double arithmetic (round(x, 2) bit for bit), then carried as whole cents.
// Pure C++.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernels/cents.hpp"
#include "kernels/rounding.hpp"
#include "kernels/rules.hpp"
#include "kernels/table.hpp"
#include "model/settings.hpp"

namespace velmora::lab {

using kernels::rint_small;
using kernels::round2;

using table::kDoubleStreet;
using table::kEvenChance;
using table::kStraightUp;
using table::kStreetSlot;

using kernels::from_cents;
using kernels::to_cents;

// Smallest c with pred(c), for pred monotone in c, searched from guess.
template <class Pred>
std::int64_t threshold(double guess, Pred pred) {
  std::int64_t c;
  if (!kernels::cents_threshold(guess, pred, c, 256))
    throw std::logic_error("no cents threshold near the guess");
  return c;
}

// Which of a step's stakes; the placing order is even chance, covers, zero.
enum Part { kEc = 0, kCover = 1, kZero = 2 };

struct Step {
  // As the live run holds them (doubles).
  double unit = 0, stake[3] = {}, total = 0;
  double pay[3] = {};            // unrounded payouts 2x / 6x or 12x / 36x
  // Whole cents: each stake as placed, the step's total, the credit of a win.
  std::int64_t stake_c[3] = {}, total_c = 0, credit_c[3] = {};
  std::int64_t placed_c = 0;     // what the table takes: each stake on each of its areas
  std::int64_t paid_c[3] = {};   // what the table pays on each part: its return times its chips
  std::int64_t floor_at = 0;     // the floor test passes iff cents >= floor_at
  int limit_stop = -1;           // first limit slot the run stops at, or -1
  int table_error = -1;          // first part the table refuses, or -1
  bool terminal = false;         // no balance below the goal line passes the floor test
  bool cents_hold = true;       // the cents route gives the doubles' results here
  bool zero_placed = false;      // stake_zero > 0: a chip goes on zero
  bool unusual = false;          // a limit stop, a refusal or no whole cents: the slow checks
  std::int64_t spin_us = 0;      // the table's time for a spin of this step (its chips placed)

  bool stops_at_limit() const { return limit_stop >= 0; }
  bool refused() const { return table_error >= 0; }
};

// All steps of one set of settings; grows on demand.
class Steps {
 public:
  explicit Steps(const Settings& s) : s_(s) {
    fs_ = s.factors.empty() ? std::vector<double>{1.0} : s.factors;
    flat_tail_ = fs_.back() == 1.0;
    mult_.push_back(1.0);
    floor0_ = threshold(s.floor * 100.0, [&](std::int64_t c) { return from_cents(c) >= s.floor; });
    line_c_ = threshold(s.line * 100.0, [&](std::int64_t c) { return from_cents(c) >= s.line; });
    init_c_ = to_cents(s.initial);
    init_in_cents_ = from_cents(init_c_) == s.initial;
  }

  const Settings& settings() const { return s_; }
  std::int64_t floor0() const { return floor0_; }  // balance < floor iff cents < floor0
  std::int64_t line_c() const { return line_c_; }  // balance >= line iff cents >= line_c
  std::int64_t init_c() const { return init_c_; }
  bool init_in_cents() const { return init_in_cents_; }

  // The step after `idx` losses in a row.
  const Step& at(std::int64_t idx) {
    if (static_cast<std::uint64_t>(idx) < ready_) [[likely]]
      return steps_[static_cast<std::size_t>(idx)];
    return reach(idx);
  }
  // The steps below ready() are data()[idx]; both change only in at().
  const Step* data() const { return steps_.data(); }
  std::uint64_t ready() const { return ready_; }

  // at() past the direct steps: builds what is missing.
  [[gnu::noinline]] const Step& reach(std::int64_t idx) {
    if (flat_tail_ && idx > static_cast<std::int64_t>(fs_.size()))
      idx = static_cast<std::int64_t>(fs_.size());
    while (static_cast<std::int64_t>(steps_.size()) <= idx) extend();
    // Past the factors a flat tail repeats its step: only the listed ones are direct.
    ready_ = flat_tail_ ? std::min(steps_.size(), fs_.size()) : steps_.size();
    return steps_[static_cast<std::size_t>(idx)];
  }

  // Builds steps up to `count` (or the first terminal one); false when some
  // step needs the double route.
  bool prepare(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      const Step& l = at(i);
      if (!l.cents_hold) return false;
      if (l.terminal || (flat_tail_ && i >= static_cast<std::int64_t>(fs_.size()))) break;
    }
    return init_in_cents_;
  }

 private:
  void extend() {
    const std::size_t idx = steps_.size();
    while (mult_.size() <= idx) {
      // m *= float(f) for j in range(idx), the last factor repeating
      const std::size_t j = mult_.size() - 1;
      mult_.push_back(mult_.back() * table::factor_at(fs_, j));
    }
    steps_.push_back(build(mult_[idx]));
  }

  Step build(double mult) const {
    const Settings& s = s_;
    Step l;
    const table::Stakes st = table::stakes_at(s.option, s.base_unit, mult, s.zero, s.min_unit);
    const double total = st.total;
    const table::Area area[3] = {table::kLow, table::option_layout(s.option).cover, table::kNumber};
    l.unit = st.unit;
    l.stake[kEc] = st.side, l.stake[kZero] = st.zero;
    l.stake[kCover] = area[kCover] == table::kSix ? st.six : st.street;
    for (int p = 0; p < 3; ++p) l.pay[p] = table::kReturns[area[p]] * l.stake[p];
    l.zero_placed = st.zero > 0;
    l.total = total;
    l.limit_stop = table::limit_stop(st, s.limits);

    // A step whose total no balance below the goal line can carry: the run
    // stops here whatever the balance, before any other test.
    const double span = std::fabs(s.line) + std::fabs(s.floor);
    if (!(total <= 2 * span + 1e6)) {
      l.terminal = true;
      l.floor_at = std::numeric_limits<std::int64_t>::max();
      return l;
    }
    const double floor = s.floor;
    l.floor_at = threshold((floor + total) * 100.0, [&](std::int64_t c) {
      return !rules::floor_breaks(from_cents(c), total, floor);
    });

    // The amounts as placed: round(stake, 2), in cents.
    bool holds = true;
    for (int p = 0; p < 3; ++p) {
      const double amt = round2(l.stake[p]);
      l.stake_c[p] = amt > 0 ? to_cents(amt) : 0;
      holds &= from_cents(l.stake_c[p]) == (amt > 0 ? amt : 0.0);
      const double credit = round2(l.pay[p]);
      l.credit_c[p] = to_cents(credit);
      holds &= from_cents(l.credit_c[p]) == credit;
      l.paid_c[p] = table::kReturns[area[p]] * l.stake_c[p];
      // What the run credits is what the table pays.
      holds &= l.credit_c[p] == l.paid_c[p] || l.stake_c[p] == 0;
    }
    l.total_c = to_cents(total);
    l.placed_c = l.stake_c[kEc] + s.covers() * l.stake_c[kCover] + l.stake_c[kZero];
    holds &= from_cents(l.total_c) == total;
    holds &= l.total_c == l.placed_c;
    holds &= total < 0x1p36;
    l.cents_hold = holds;

    // What the table refuses if the run gets as far as placing.
    if (l.limit_stop < 0) {
      for (int p = 0; p < 3 && l.table_error < 0; ++p) {
        if (l.stake_c[p] <= 0) continue;
        if (!greedy(s, l.stake_c[p]).ok || l.stake_c[p] > s.limit_cents[table::kAreaSlot[area[p]]])
          l.table_error = p;
      }
    }
    l.unusual = l.limit_stop >= 0 || l.table_error >= 0 || !l.cents_hold;
    // The chips as the table takes them (a step it refuses is never spun).
    std::int64_t chips = 0;
    for (int p = 0; p < 3; ++p) {
      if (l.stake_c[p] <= 0) continue;
      const Chips ch = greedy(s, l.stake_c[p]);
      for (int k = 0; k < ch.n; ++k) chips += ch.count[k] * (p == kCover ? s.covers() : 1);
    }
    l.spin_us = table::spin_us(chips);
    return l;
  }

  Settings s_;
  std::vector<double> fs_;
  bool flat_tail_ = false;
  std::vector<double> mult_;
  std::vector<Step> steps_;
  std::size_t ready_ = 0;  // steps below this index are built and direct
  std::int64_t floor0_ = 0, line_c_ = 0, init_c_ = 0;
  bool init_in_cents_ = true;
};

// The steps checked for whole cents before a run (deeper ones on demand).
constexpr std::int64_t kPrepared = 4096;

}  // namespace velmora::lab
