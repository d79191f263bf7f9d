// The simulated table and the strategy's stakes, written once: the pockets and
// the areas the strategy bets on, the bet kinds and their returns, the limit
// slots and their names, the table's chips, limits and clock, the greedy chip
// split, the options and the stake ladder (each step's stakes as the live run
// computes them, round(x, 2) included). The lab computes from it in doubles;
// the live run takes its stakes from it on its own Python numbers, and its
// kinds, returns, slots and pauses. Pure C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "kernels/isa.hpp"
#include "kernels/rounding.hpp"

namespace velmora::table {

// -- pockets and areas -------------------------------------------------------

constexpr int kPockets = 37;  // 0 to 36, single zero
constexpr int kHalfTop = 18;  // low is 1-18, high 19-36

// 0 low, 1 high, 2 for zero.
constexpr int side_of(int r) { return r == 0 ? 2 : r > kHalfTop; }
// Double street 0-5 (streets 2b+1 and 2b+2 on the table), 6 for zero.
constexpr int six_of(int r) { return r == 0 ? 6 : (r - 1) / 6; }
// Street 0-11 (street s + 1 on the table), 12 for zero.
constexpr int street_of(int r) { return r == 0 ? 12 : (r - 1) / 3; }
// The table's index of a double street and of a street (its first street, 1-based).
constexpr int six_index(int six) { return 2 * six + 1; }
constexpr int street_index(int street) { return street + 1; }

// -- limit slots -------------------------------------------------------------

// The order of a table's seven limits.
enum LimitSlot {
  kStraightUp = 0, kSplit, kStreetSlot, kCorner, kDoubleStreet, kDozenOrColumn, kEvenChance,
  kSlots
};
constexpr const char* kSlotNames[kSlots] = {"straight up",   "split",           "street",
                                            "corner",        "double street",   "dozen or column",
                                            "even chance"};

// -- bet kinds ---------------------------------------------------------------

// The areas the strategy places chips on, as the table names them.
enum Area { kLow = 0, kHigh, kSix, kStreet, kNumber, kAreas };
constexpr const char* kAreaNames[kAreas] = {"low", "high", "six", "street", "number"};
// Gross return per unit staked, stake included.
constexpr int kReturns[kAreas] = {2, 2, 6, 12, 36};
// The limit each area's chips count against.
constexpr int kAreaSlot[kAreas] = {kEvenChance, kEvenChance, kDoubleStreet, kStreetSlot,
                                   kStraightUp};

// -- the simulated table -----------------------------------------------------

// Chip values and limits (in kSlots order), in cents.
constexpr std::int64_t kDefaultChipCents[] = {50, 100, 200, 500, 1000, 2500, 10000};
constexpr std::int64_t kDefaultLimitCents[kSlots] = {10000, 20000, 30000, 40000,
                                                     60000, 150000, 300000};
constexpr int kPastSpins = 20;  // the spins on the board when the player sits down

// The clock, in microseconds (the virtual clock keeps whole microseconds):
// the table's betting time and spin, and the live run's own pauses.
constexpr std::int64_t kBetUs = 15'000'000;
constexpr std::int64_t kSpinUs = 20'000'000;
constexpr std::int64_t kProbePauseUs = 100'000;   // between a probe's two waits
constexpr std::int64_t kSettlePauseUs = 200'000;  // between a spin's two waits
constexpr std::int64_t kChipPauseUs = 50'000;     // after each chip placed
constexpr double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// Table time of the run's two probes of the recent results, and of one spin
// that placed `chips` chips.
constexpr std::int64_t probe_us() { return kBetUs + kProbePauseUs + kSpinUs; }
constexpr std::int64_t spin_us(std::int64_t chips) {
  return chips * kChipPauseUs + kBetUs + kSettlePauseUs + kSpinUs;
}

// -- outcomes ----------------------------------------------------------------

// The live run's outcomes, then a session the table ends with its refusal.
enum Outcome { kWon = 0, kLost, kTied, kTableLimit, kTableError, kOutcomes };
constexpr const char* kOutcomeNames[kOutcomes] = {"Won", "Lost", "Tied", "Table Limit",
                                                  "Table Error"};

// -- options -----------------------------------------------------------------

// What one option puts on the layout, in units of the step's unit.
struct OptionLayout {
  const char* name;
  int side_units;   // on the even chance
  int cover_units;  // on each cover
  int covers;       // how many covers
  Area cover;       // what a cover is
};
constexpr OptionLayout kOptionLayouts[2] = {{"High/Low + 2DS", 3, 1, 2, kSix},
                            {"High/Low + 4S", 6, 1, 4, kStreet}};
constexpr const OptionLayout& option_layout(int option) { return kOptionLayouts[option == 1 ? 0 : 1]; }

// -- chips -------------------------------------------------------------------

constexpr int kMaxChips = 16;  // the most chip values a table has

// The chips of an amount, greedily, largest first (the table's
// find_best_combination); ok when they make it exactly.
struct Chips {
  std::int64_t chip[kMaxChips];
  std::int64_t count[kMaxChips];
  int n = 0;
  bool ok = false;
};

inline Chips greedy(std::span<const std::int64_t> chips_desc, std::int64_t cents) {
  Chips out;
  std::int64_t rest = cents;
  for (std::int64_t c : chips_desc) {
    const std::int64_t k = rest / c;
    rest -= k * c;
    if (k && out.n < kMaxChips) {
      out.chip[out.n] = c;
      out.count[out.n++] = k;
    }
  }
  out.ok = rest == 0 && cents > 0;
  return out;
}

// -- the stake ladder --------------------------------------------------------

// The factor that takes step j to step j + 1: past the list the last repeats,
// and no factors at all act as [1.0].
inline double factor_at(std::span<const double> factors, std::size_t j) {
  if (factors.empty()) return 1.0;
  return j < factors.size() ? factors[j] : factors.back();
}

// Whether a session can end: past the list the last factor repeats, so below
// 1, or at 1 on a unit that rounds to nothing, the stakes would never grow
// again; nor would they when the factors' product underflows to 0.
inline bool ladder_ends(std::span<const double> factors, double base_unit) {
  double m = 1.0;
  for (double f : factors) m *= f;
  const double last = factors.empty() ? 1.0 : factors.back();
  return !(last < 1.0 || m == 0 || (last == 1.0 && kernels::round2(base_unit * m) == 0));
}

// One step's stakes as the live run holds them: doubles in the lab, the
// run's own Python numbers in the live run.
template <class Num>
struct StakesOf {
  Num unit{};
  Num side{}, six{}, street{}, zero{};  // per area
  Num total{};
};
using Stakes = StakesOf<double>;

// What stakes_at computes with, on doubles: round(x, 2) bit for bit, the
// 0.0 of an area not staked, and ceil_to_unit (0.0 when x <= 0, else
// round(ceil(x / unit - 1e-12) * unit, 2)). The live run brings its own for
// Python numbers.
struct DoubleArith {
  static double round2(double x) { return kernels::round2(x); }
  static double nothing() { return 0.0; }
  static double ceil_to_unit(double x, double unit) {
    return x <= 0 ? 0.0 : kernels::round2(std::ceil(x / unit - 1e-12) * unit);
  }
};

// The stakes at multiplier `mult`: the unit round(base * mult, 2), the plan's
// stakes, a zero share of their sum rounded up to the smallest chip, and the
// total, each rounded where the live run rounds it, in its order.
template <class Num, class Arith = DoubleArith>
StakesOf<Num> stakes_at(int option, const Num& base_unit, const std::type_identity_t<Num>& mult,
                        const std::type_identity_t<Num>& zero_share,
                        const std::type_identity_t<Num>& min_chip, const Arith& a = {}) {
  const OptionLayout& p = option_layout(option);
  const bool sixes = p.cover == kSix;
  const long six_need = sixes ? p.covers : 0, street_need = sixes ? 0 : p.covers;
  StakesOf<Num> s;
  s.unit = a.round2(base_unit * mult);
  s.side = p.side_units * s.unit;
  s.six = sixes ? p.cover_units * s.unit : a.nothing();
  s.street = sixes ? a.nothing() : p.cover_units * s.unit;
  // side + six_need * six + street_need * street, in the live run's order
  const Num six_part = six_need * s.six;
  const Num street_part = street_need * s.street;
  const Num no_zero = s.side + six_part + street_part;
  s.zero = a.ceil_to_unit(zero_share * no_zero, min_chip);
  s.total = a.round2(no_zero + s.zero);
  return s;
}

// The run's limit tests before placing, in its order: each stake above 0
// against its slot. The first slot it stops at, or -1.
inline int limit_stop(const Stakes& s, const double (&limits)[kSlots]) {
  const struct { double stake; int slot; } tests[4] = {
      {s.side, kEvenChance}, {s.six, kDoubleStreet}, {s.street, kStreetSlot},
      {s.zero, kStraightUp}};
  for (const auto& t : tests)
    if (t.stake > 0 && !(kernels::round2(t.stake) <= limits[t.slot])) return t.slot;
  return -1;
}

}  // namespace velmora::table
