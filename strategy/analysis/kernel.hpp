// The simulated run on doubles, in two routes that give the Python loop's
// results bit for bit: an exact-double route (every two-decimal step through
// round2) and a faster route that carries the balance as whole cents. Pure
// C++; the spin source is a template parameter with `bool hit()`.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/cents.hpp"
#include "kernels/isa.hpp"
#include "kernels/rounding.hpp"

namespace velmora::analysis::inline VELMORA_ISA_NAMESPACE {

using kernels::rint_small;
using kernels::round2;

constexpr int kSteps = 27;
constexpr int kMultiplier[kSteps] = {1,  1,  1,  1,  2,  2,   3,   4,   5,   6,   8,   10,  13, 17,
                                     22, 29, 37, 48, 62, 80, 104, 134, 173, 224, 290, 375, 485};

enum class Outcome { yes = 0, no = 1, none = 2 };

// The four amounts as Python would hold them after the set-up steps:
//   initial_balance = round(initial_balance, 2); balance = initial_balance
//   max_loss = round(max_loss, 2); goal = round(goal, 2)
// The loop's two limits are recomputed by Python at every test, always to the
// same values, so they are kept here once.
struct Amounts {
  double eight_units;        // 8 * base_unit
  double thirty_six_units;   // 36 * base_unit
  double initial_balance, max_loss, goal;
  double floor;              // initial_balance - max_loss
  double line;               // initial_balance + goal

  Amounts(double base_unit, double initial, double goal_in, double max_loss_in)
      : eight_units(8.0 * base_unit), thirty_six_units(36.0 * base_unit) {
    initial_balance = round2(initial);
    max_loss = round2(max_loss_in);
    goal = round2(goal_in);
    floor = initial_balance - max_loss;
    line = initial_balance + goal;
  }
  // bet = round(8 * base_unit * multiplier[index], 2)
  double bet(int index) const { return round2(eight_units * kMultiplier[index]); }
  // the unrounded payout of a hit: 36 * base_unit * multiplier[index]
  double pay(int index) const { return thirty_six_units * kMultiplier[index]; }
};

struct RunResult {
  Outcome outcome;
  double balance;
};

// The loop as written in Python, on doubles.
template <class Spins>
RunResult run_doubles(const Amounts& p, Spins& spins) {
  double balance = p.initial_balance;
  int index = 0;
  double bet = p.bet(0);
  while (balance - bet >= p.floor && balance < p.line) {
    balance = round2(balance - bet);
    if (spins.hit()) {
      balance = round2(balance + p.pay(index));
      index = 0;
    } else if (++index == kSteps) {
      break;  // the bet keeps the value of the spin just lost
    }
    bet = p.bet(index);
  }
  Outcome o = balance >= p.line               ? Outcome::yes
              : balance - bet < p.floor       ? Outcome::no
                                              : Outcome::none;
  return {o, balance};
}

// The cents route. Every two-decimal value is the double nearest to c / 100
// for a whole number c of cents; while all amounts stay far below 2^53 cents,
//   round(D(c) - D(b), 2) == D(c - b)
//   round(D(c) + pay, 2) == D(c + k)   when 100 * pay lies well inside
//                                       (k - 0.5, k + 0.5)
// and each loop test is monotone in c, so it becomes a threshold on c that is
// found once with the very double comparison Python makes.
struct CentsPlan {
  std::int64_t start = 0;                 // cents of initial_balance
  std::int64_t line = 0;                  // balance < line  <=>  cents < line
  std::int64_t floor_at[kSteps + 1] = {};  // balance - bet[i] >= floor  <=>  cents >= floor_at[i]
  std::int64_t bet[kSteps] = {};
  std::int64_t pay[kSteps] = {};
  std::uint32_t near_half = 0;            // bit i: payout i lies near a half cent
  double pay_unrounded[kSteps] = {};

  // Fills the plan; false when the amounts are too large (or not finite) for
  // the bounds above, and the double route must be taken instead.
  bool build(const Amounts& p);
};

namespace detail {

constexpr double kCentsLimit = 0x1p40;  // in currency units

using kernels::from_cents;
using kernels::to_cents;

}  // namespace detail

inline bool CentsPlan::build(const Amounts& p) {
  using detail::kCentsLimit;
  double bets[kSteps];
  double max_bet = 0, max_pay = 0;
  for (int i = 0; i < kSteps; ++i) {
    bets[i] = p.bet(i);
    pay_unrounded[i] = p.pay(i);
    // std::fmax would pass over a NaN; any non-finite amount takes the double route.
    if (!std::isfinite(bets[i]) || !std::isfinite(pay_unrounded[i])) return false;
    max_bet = std::fmax(max_bet, std::fabs(bets[i]));
    max_pay = std::fmax(max_pay, std::fabs(pay_unrounded[i]));
  }
  // Before a spin floor - bet <= balance < line; a spin moves the balance by
  // at most one bet and one payout.
  const double reach = std::fabs(p.initial_balance) + std::fabs(p.floor) + std::fabs(p.line) +
                       2 * max_bet + max_pay;
  if (!(reach < kCentsLimit)) return false;  // also catches an inf or NaN balance

  start = detail::to_cents(p.initial_balance);
  near_half = 0;
  for (int i = 0; i < kSteps; ++i) {
    bet[i] = detail::to_cents(bets[i]);
    const double scaled = pay_unrounded[i] * 100.0;
    const double k = rint_small(scaled);
    pay[i] = static_cast<std::int64_t>(k);
    if (!(std::fabs(scaled - k) < 0.4)) near_half |= 1u << i;
    const double b = bets[i], floor = p.floor;
    if (!kernels::cents_threshold(
            (floor + b) * 100.0,
            [=](std::int64_t c) { return detail::from_cents(c) - b >= floor; }, floor_at[i]))
      return false;
  }
  floor_at[kSteps] = std::numeric_limits<std::int64_t>::max();  // after 27 misses: stop
  const double l = p.line;
  return kernels::cents_threshold(
      l * 100.0, [=](std::int64_t c) { return detail::from_cents(c) >= l; }, line);
}

struct CentsResult {
  Outcome outcome;
  std::int64_t cents;
};

// The same loop on cents. A hit near a half cent takes the exact double step
// (only compiled in when some payout needs it).
template <bool kNearHalf, class Spins>
inline CentsResult run_cents_with(const CentsPlan& p, Spins& spins) {
  std::int64_t c = p.start;
  int index = 0;
  // One branch per test (not two): short runs then end predictably.
  while ((c >= p.floor_at[index]) & (c < p.line)) {
    c -= p.bet[index];
    const bool hit = spins.hit();
    if (kNearHalf && hit && ((p.near_half >> index) & 1u)) [[unlikely]] {
      c = detail::to_cents(round2(detail::from_cents(c) + p.pay_unrounded[index]));
      index = 0;
      continue;
    }
    // Branch-free: a hit comes about one spin in five, unpredictably.
    const std::int64_t all = -static_cast<std::int64_t>(hit);
    c += p.pay[index] & all;
    index = (index + 1) & ~static_cast<int>(all);
  }
  const int last = index == kSteps ? kSteps - 1 : index;
  const int code = c >= p.line ? 0 : c < p.floor_at[last] ? 1 : 2;  // (no branch on a hit)
  return {static_cast<Outcome>(code), c};
}

template <class Spins>
inline CentsResult run_cents(const CentsPlan& p, Spins& spins) {
  return p.near_half ? run_cents_with<true>(p, spins) : run_cents_with<false>(p, spins);
}

}  // namespace velmora::analysis::inline VELMORA_ISA_NAMESPACE
