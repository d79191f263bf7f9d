// The money routes of a session: its balance as whole cents (every test a
// threshold found once with the doubles) or as the live run's double
// (every step through round(x, 2)), each answering the balance's tests that
// common/kernels/rules.hpp asks against the session's fixed lines. Pure C++.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "kernels/rules.hpp"
#include "model/steps.hpp"

namespace velmora::lab {

// The session's fixed lines, copied out of the steps so that they stay in
// registers (stores of the loop's counters could alias the steps' fields).
struct Lines {
  std::int64_t floor0, line_c, init_c;  // cents thresholds
  double floor, line, initial;           // the doubles
  explicit Lines(const Steps& L)
      : floor0(L.floor0()), line_c(L.line_c()), init_c(L.init_c()), floor(L.settings().floor),
        line(L.settings().line), initial(L.settings().initial) {}
};

// Balance as whole cents: every test is a threshold found with the doubles.
struct CentsMoney {
  std::int64_t c;
  explicit CentsMoney(const Lines& L) : c(L.init_c) {}
  bool floor_stop(const Step& l, const Lines&) const { return c < l.floor_at; }
  bool at_goal(const Lines& L) const { return c >= L.line_c; }
  bool below_floor(const Lines& L) const { return c < L.floor0; }
  // below the floor or at the goal, in one unsigned comparison
  bool outside(const Lines& L) const {
    return static_cast<std::uint64_t>(c - L.floor0) >=
           static_cast<std::uint64_t>(L.line_c - L.floor0);
  }
  bool below_initial(const Lines& L) const { return c < L.init_c; }
  bool is_initial(const Lines& L) const { return c == L.init_c; }
  // Deep steps are checked as they are reached: past them only doubles hold.
  void check(const Step& l) const {
    if (!l.cents_hold) throw std::runtime_error("whole cents do not hold at a deep step");
  }
  void debit(const Step& l) { c -= l.total_c; }
  // Branch-free: a hit comes about one spin in two, unpredictably.
  void settle(const Step& l, int part, bool win) {
    c += l.credit_c[part] & -static_cast<std::int64_t>(win);
  }
  std::int64_t follow(CentsMoney& peak, std::int64_t idx, bool win) const {
    return rules::next_step(c, peak.c, idx, win);
  }
  std::int64_t cents() const { return c; }
  double value() const { return from_cents(c); }
};

// Balance as the live run's double, every step through round(x, 2).
struct DoubleMoney {
  double b;
  explicit DoubleMoney(const Lines& L) : b(L.initial) {}
  bool floor_stop(const Step& l, const Lines& L) const {
    return rules::floor_breaks(b, l.total, L.floor);
  }
  bool at_goal(const Lines& L) const { return b >= L.line; }
  bool below_floor(const Lines& L) const { return b < L.floor; }
  bool outside(const Lines& L) const { return below_floor(L) || at_goal(L); }
  bool below_initial(const Lines& L) const { return b < L.initial; }
  bool is_initial(const Lines& L) const { return b == L.initial; }
  void check(const Step&) const {}
  void debit(const Step& l) { b = round2(b - l.total); }
  void settle(const Step& l, int part, bool win) {
    if (win) b = round2(b + round2(l.pay[part]));
  }
  std::int64_t follow(DoubleMoney& peak, std::int64_t idx, bool win) const {
    return rules::next_step(b, peak.b, idx, win);
  }
  std::int64_t cents() const { return to_cents(b); }
  double value() const { return b; }
};

}  // namespace velmora::lab
