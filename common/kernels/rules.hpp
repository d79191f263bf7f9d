// A session's rules, written once: the stop tests before a bet (in the run's
// order), the step update after a spin, the stop test after it and the
// outcome label. The live run (strategy/run/run.cpp), the session loop
// (lab/sample/session.hpp) and the chain solve (lab/solve/) all call these, on
// any money route: `Money` answers the balance's tests (floor_stop, at_goal,
// below_floor, outside, below_initial, is_initial) against the session's fixed
// `Lines`, and `check(step)` for the route's own validity; `Step` is a
// progression step's stakes (unusual: its slow tests are asked, stops_at_limit
// and refused). Pure C++.
#pragma once

#include <concepts>
#include <cstdint>

#include "kernels/table.hpp"

namespace velmora::rules {

// Why the run stops before placing a bet, tested in this order: the stakes
// would break the loss floor, the goal is reached, a stake is above its
// table limit, or the table would refuse a stake (its chips cannot make it,
// or it takes an area above its limit); kBet: none of them, the chips go down.
enum Before { kBet = 0, kFloor, kGoal, kLimit, kRefused };
constexpr const char* kBeforeNames[kRefused + 1] = {"bet", "floor", "goal", "limit", "refused"};

// What the rules ask of a balance, against the session's lines.
template <class M, class Lines>
concept Money = requires(const M& m, const Lines& L) {
  { m.at_goal(L) } -> std::same_as<bool>;
  { m.below_floor(L) } -> std::same_as<bool>;
  { m.outside(L) } -> std::same_as<bool>;
  { m.below_initial(L) } -> std::same_as<bool>;
  { m.is_initial(L) } -> std::same_as<bool>;
};
// ... and, before a bet, of the balance and the step's stakes.
template <class M, class Step, class Lines>
concept MoneyAt = Money<M, Lines> && requires(const M& m, const Step& s, const Lines& L) {
  { m.floor_stop(s, L) } -> std::same_as<bool>;
  m.check(s);
  { s.unusual } -> std::convertible_to<bool>;
  { s.stops_at_limit() } -> std::same_as<bool>;
  { s.refused() } -> std::same_as<bool>;
};

// The first of them on any number: the stakes would take the balance below
// the loss floor, money compared in whole cents (a stake that lands exactly
// on the floor is placed).
template <class Num>
[[gnu::always_inline]] inline bool floor_breaks(const Num& balance, const Num& total,
                                                const Num& floor) {
  using kernels::round2;  // Python numbers bring their own, found with them
  return round2(balance - total) < floor;
}

template <class M, class Step, class Lines>
  requires MoneyAt<M, Step, Lines>
[[gnu::always_inline]] inline Before before_bet(const M& m, const Step& s, const Lines& L) {
  if (m.floor_stop(s, L)) return kFloor;
  if (m.at_goal(L)) return kGoal;
  if (s.unusual) [[unlikely]] {
    m.check(s);
    if (s.stops_at_limit()) return kLimit;
    if (s.refused()) return kRefused;
  }
  return kBet;
}

// The table's own refusal as the chips go down: more than its balance (in
// cents) holds. Only a loss limit beyond the balance lets that happen.
inline bool overdraws(std::int64_t table_cents, std::int64_t placed_cents) {
  return table_cents < placed_cents;
}

// The step after a spin: back to the base unit (0) when a win lifts the
// balance above its peak, which the balance then becomes; one step up after a
// spin without a win; else the same step. Whole cents: masks rather than a
// branch (new peaks make one go either way); a loss never lifts the balance
// (it takes a stake off), so the mask needs no `win`.
inline std::int64_t next_step(std::int64_t balance, std::int64_t& peak, std::int64_t step,
                              bool win) {
  const std::int64_t new_peak = -static_cast<std::int64_t>(balance > peak);
  peak ^= (peak ^ balance) & new_peak;
  return (step + !win) & ~new_peak;
}
// Any other number (doubles, the live run's Python numbers): a loss does not
// look at the balance.
template <class Num>
  requires(!std::integral<Num>)
inline std::int64_t next_step(const Num& balance, Num& peak, std::int64_t step, bool win) {
  if (!win) return step + 1;
  if (balance > peak) {
    peak = balance;
    return 0;
  }
  return step;
}

// After the spin the run stops below the loss floor or at the goal.
template <class M, class Lines>
  requires Money<M, Lines>
[[gnu::always_inline]] inline bool stops_after_spin(const M& m, const Lines& L) {
  return m.outside(L);
}

// The outcome of a session the table did not end with a refusal, as the live
// run names it; `floor_stop`: it stopped because its next stakes would break
// the floor.
template <class M, class Lines>
  requires Money<M, Lines>
[[gnu::always_inline]] inline table::Outcome outcome(const M& m, const Lines& L,
                                                     bool floor_stop) {
  if (m.at_goal(L)) return table::kWon;
  if (m.below_floor(L) || (floor_stop && m.below_initial(L))) return table::kLost;
  if (m.is_initial(L)) return table::kTied;
  return table::kTableLimit;
}

}  // namespace velmora::rules
