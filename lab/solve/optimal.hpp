// Optimal play, the lab's ceiling on the same table: the highest chance of
// reaching the goal line of any strategy that places one bet a spin. Its
// state is the balance alone, on the smallest chip's grid from the start;
// at each balance it may bet on any one of the table's seven kinds (a
// straight up to an even chance), a stake of whole smallest chips that the
// table's chips make (the greedy split), within that kind's limit and the
// room to the floor (and to nothing). It stops at the goal line or where
// no stake fits.
//
// The method: Gauss-Seidel value iteration from nothing, sweeping from the
// goal line down (a win's balance is then already this sweep's). A sweep
// over every stake gives each balance its best bet; sweeps of those bets
// alone then carry the values on cheaply (or, where those bets stake
// little and their band is narrow, their values are solved directly:
// policy iteration), until a sweep over every stake moves no value by more
// than kOptimalTolerance. The values only rise, to the optimum from below.
// Of the stakes that reach the goal line on a win only the smallest is
// tried: the value rises with the balance (a richer player can copy a
// poorer one's bets and reaches the line first), so a larger one only
// loses more. The policy is then read with a fixed rule (see
// solve_optimal) and its own chain solved (chain.hpp's layer sweep) for its
// chance, mean profit and mean spins. Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bold.hpp"
#include "chain.hpp"
#include "kernels/table.hpp"

namespace velmora::lab::solve {

// The most balances (on the chip grid, from the floor to the goal line)
// optimal play is solved over: every sweep over every stake takes about the
// square of their count.
constexpr std::int64_t kMaxOptimalStates = 20'000;
// The most steps (one stake tried at one balance) its sweeps may take in
// all (some fifteen seconds): a long walk of middling stakes (low limits
// over many balances) settles slowly.
constexpr std::int64_t kMaxOptimalWork = 8'000'000'000;
// Solved when a sweep over every stake moves no value by more than this.
constexpr double kOptimalTolerance = 1e-12;
// Bets whose chances lie within this of the best tie (the policy's rule).
constexpr double kOptimalTie = 1e-13;
// The best bets' values are solved directly (a band matrix) where that takes
// at most this many operations and cells: a long walk of small stakes,
// whose sweeps would crawl.
constexpr std::int64_t kMaxOptimalBandWork = 100'000'000;
constexpr std::int64_t kMaxOptimalBandCells = 1 << 23;

// Each kind's gross return per unit staked (stake included), in the limit
// slots' order; it wins on 36 / return of the 37 pockets.
constexpr int kSlotReturns[table::kSlots] = {36, 18, 12, 9, 6, 3, 2};
static_assert([] {
  for (int a = 0; a < table::kAreas; ++a)
    if (kSlotReturns[table::kAreaSlot[a]] != table::kReturns[a]) return false;
  return true;
}());
constexpr double win_chance(int kind) { return (36.0 / kSlotReturns[kind]) / table::kPockets; }

struct OptimalBet {
  std::int64_t balance_c;  // the balance
  int kind;                // its limit slot
  std::int64_t stake_c;
};

struct OptimalSolution {
  double won = 0;           // the optimum: P(reach the goal line) from the start
  double chain_won = 0;     // the policy's own chance, its chain solved
  double mean_profit_c = 0;  // the policy's, per session
  double mean_spins = 0;
  std::int64_t states = 0;  // balances solved over
  std::int64_t sweeps = 0;  // sweeps over every stake
  std::int64_t passes = 0;  // sweeps of the best bets alone
  std::vector<OptimalBet> policy;  // per balance that can bet, ascending
};

// Optimal play from `start` cents to the goal line `line`, above `floor`
// (all in cents; the balance never goes below 0 either), with the chips
// `chips_desc` (cents, largest first) and the seven limits (cents, in slot
// order). `interrupt`, when given, is polled about every few million steps
// (it stops the solve by throwing, as in the chain solve). Throws TooLarge
// (naming the cap) over more than kMaxOptimalStates balances or
// kMaxOptimalWork steps.
//
// The policy's rule where bets tie (chances within kOptimalTie of the best):
// the smallest stake, then the kind most likely to win (even chance first).
inline OptimalSolution solve_optimal(std::int64_t start, std::int64_t line, std::int64_t floor,
                                     std::span<const std::int64_t> chips_desc,
                                     const std::int64_t (&limits)[table::kSlots],
                                     Interrupt* interrupt = nullptr) {
  using detail::ceildiv;
  using detail::floordiv;
  if (chips_desc.empty() || chips_desc.back() <= 0)
    throw std::invalid_argument("optimal play needs a chip above nothing");
  const std::int64_t chip = chips_desc.back();
  const std::int64_t low = std::max<std::int64_t>(floor, 0);
  // Grid index j is the balance start + j * chip; cell i is index k_lo + i.
  const std::int64_t k_lo = ceildiv(low - start, chip);
  const std::int64_t k_hi = ceildiv(line - start, chip) - 1;  // the last balance below the line
  const std::int64_t n = k_hi - k_lo + 1;
  if (n > kMaxOptimalStates)
    throw TooLarge("optimal play over " + std::to_string(n) +
                   " balances (a grid of " + std::to_string(chip) +
                   " cents) is too large to solve exactly (at most " +
                   std::to_string(kMaxOptimalStates) + ")");
  OptimalSolution out;
  if (n <= 0 || k_lo > 0 || k_hi < 0) {  // the start is not a balance that plays
    out.won = out.chain_won = start >= line ? 1.0 : 0.0;
    return out;
  }
  out.states = n;
  const std::size_t N = static_cast<std::size_t>(n);
  auto balance = [&](std::int64_t i) { return start + chip * (k_lo + i); };
  std::vector<std::int64_t> room(N);  // whole chips above the floor and nothing
  for (std::int64_t i = 0; i < n; ++i)
    room[static_cast<std::size_t>(i)] = floordiv(std::min(balance(i) - floor, balance(i)), chip);
  const std::int64_t most = room.back();
  // Per kind, the stakes (whole chips) its limit allows that the chips make, ascending.
  std::vector<std::uint8_t> makes(static_cast<std::size_t>(std::max<std::int64_t>(most, 0)) + 1, 0);
  for (std::int64_t m = 1; m <= most; ++m)
    makes[static_cast<std::size_t>(m)] = table::greedy(chips_desc, m * chip).ok;
  std::vector<std::int32_t> stakes[table::kSlots];
  double p[table::kSlots], q[table::kSlots];
  std::int64_t odds[table::kSlots];
  for (int k = 0; k < table::kSlots; ++k) {
    p[k] = win_chance(k), q[k] = 1 - p[k], odds[k] = kSlotReturns[k] - 1;
    const std::int64_t cap = std::min(most, floordiv(limits[k], chip));
    for (std::int64_t m = 1; m <= cap; ++m)
      if (makes[static_cast<std::size_t>(m)]) stakes[k].push_back(static_cast<std::int32_t>(m));
  }

  std::vector<double> v(N, 0.0);
  std::vector<std::int8_t> kind(N, -1);  // each cell's best bet (-1: none fits)
  std::vector<std::int32_t> stake(N, 0);
  std::int64_t work = 0, next_poll = 0;
  constexpr std::int64_t kPollEvery = 16'000'000;  // about 20 ms
  auto spend = [&](std::int64_t steps) {
    work += steps;
    if (work > kMaxOptimalWork)
      throw TooLarge("optimal play over " + std::to_string(n) +
                     " balances does not settle within " +
                     std::to_string(kMaxOptimalWork) +
                     " steps of its sweeps: too large to solve exactly");
    if (work >= next_poll) {
      next_poll = work + kPollEvery;
      if (interrupt) interrupt->poll();
    }
  };
  // Every bet of cell i: f(kind, stake, chance of the goal line).
  auto each_bet = [&](std::int64_t i, auto&& f) {
    const std::int64_t r = room[static_cast<std::size_t>(i)];
    std::int64_t tried = 0;
    for (int k = 0; k < table::kSlots; ++k) {
      const std::vector<std::int32_t>& s = stakes[k];
      const std::int64_t o = odds[k];
      const std::int64_t reach = ceildiv(n - i, o);  // the fewest chips a win reaches the line with
      const double pk = p[k], qk = q[k];
      std::size_t t = 0;
      for (; t < s.size() && s[t] <= r && s[t] < reach; ++t) {
        const std::int64_t m = s[t];
        f(k, m, pk * v[static_cast<std::size_t>(i + m * o)] + qk * v[static_cast<std::size_t>(i - m)]);
      }
      if (t < s.size() && s[t] <= r) {  // the smallest that reaches it
        const std::int64_t m = s[t];
        f(k, m, pk + qk * v[static_cast<std::size_t>(i - m)]);
        ++t;
      }
      tried += static_cast<std::int64_t>(t);
    }
    return tried;
  };
  // One sweep over every stake: the largest change.
  auto full_sweep = [&] {
    double moved = 0;
    for (std::int64_t i = n - 1; i >= 0; --i) {
      double best = -1;
      int bk = -1;
      std::int64_t bm = 0;
      spend(each_bet(i, [&](int k, std::int64_t m, double x) {
        if (x > best) best = x, bk = k, bm = m;
      }));
      const std::size_t c = static_cast<std::size_t>(i);
      if (bk < 0) continue;
      moved = std::max(moved, std::abs(best - v[c]));
      v[c] = best, kind[c] = static_cast<std::int8_t>(bk), stake[c] = static_cast<std::int32_t>(bm);
    }
    return moved;
  };
  auto pass = [&] {
    double moved = 0;
    for (std::int64_t i = n - 1; i >= 0; --i) {
      const std::size_t c = static_cast<std::size_t>(i);
      const int k = kind[c];
      if (k < 0) continue;
      const std::int64_t m = stake[c], w = i + m * odds[k];
      const double x = p[k] * (w >= n ? 1.0 : v[static_cast<std::size_t>(w)]) +
                       q[k] * v[static_cast<std::size_t>(i - m)];
      moved = std::max(moved, std::abs(x - v[c]));
      v[c] = x;
    }
    spend(n);
    return moved;
  };
  // The best bets' own values solved directly, (I - P) v = r as a band
  // matrix (BandLu: no bet moves down more than `lo` cells or up more than
  // `up`), with a round of refinement; false where the band is too wide.
  std::vector<double> band_x, band_r;
  auto solve_direct = [&] {
    std::int64_t lo = 0, up = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      if (kind[c] < 0) continue;
      lo = std::max<std::int64_t>(lo, stake[c]);
      const std::int64_t w = stake[c] * odds[kind[c]];
      if (i + w < n) up = std::max(up, w);
    }
    const std::int64_t width = lo + up + 1;
    if (static_cast<double>(n) * static_cast<double>(lo + 1) * static_cast<double>(up + 1) >
            static_cast<double>(kMaxOptimalBandWork) ||
        static_cast<double>(n) * static_cast<double>(width) >
            static_cast<double>(kMaxOptimalBandCells))
      return false;
    spend(n * (lo + 1) * (up + 1));
    BandLu a(n, lo, up);
    // The equations' right side and their product with x, from the bets themselves.
    auto residual = [&](const std::vector<double>& x, std::vector<double>& r) {
      r.assign(N, 0.0);
      for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t c = static_cast<std::size_t>(i);
        double y = x.empty() ? 0.0 : -x[c];
        if (kind[c] >= 0) {
          const int k = kind[c];
          const std::int64_t m = stake[c], w = i + m * odds[k];
          y += w >= n ? p[k] : (x.empty() ? 0.0 : p[k] * x[static_cast<std::size_t>(w)]);
          if (!x.empty()) y += q[k] * x[static_cast<std::size_t>(i - m)];
        }
        r[c] = y;
      }
    };
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      a.at(i, i) = 1.0;
      if (kind[c] < 0) continue;
      const int k = kind[c];
      const std::int64_t m = stake[c], w = i + m * odds[k];
      if (w < n) a.at(i, w) -= p[k];
      a.at(i, i - m) -= q[k];
    }
    if (!a.factor([](std::int64_t) {})) return false;  // (its work is spent above)
    residual({}, band_x);
    a.solve(band_x);
    residual(band_x, band_r);
    a.solve(band_r);
    for (std::size_t c = 0; c < N; ++c)  // never below the values so far (they are a lower bound)
      v[c] = std::max(v[c], std::min(1.0, band_x[c] + band_r[c]));
    return true;
  };
  for (;;) {
    ++out.sweeps;
    if (full_sweep() <= kOptimalTolerance) break;
    if (solve_direct()) continue;
    // The best bets' own values, nearly settled: most of the way for a fraction of the work.
    for (int t = 0; t < 1000; ++t) {
      ++out.passes;
      if (pass() <= kOptimalTolerance / 64) break;
    }
  }
  out.won = v[static_cast<std::size_t>(-k_lo)];

  // The policy by its rule: of the bets within kOptimalTie of the best, the
  // smallest stake, then the likeliest kind (the highest slot).
  for (std::int64_t i = 0; i < n; ++i) {
    double best = -1;
    spend(each_bet(i, [&](int, std::int64_t, double x) { best = std::max(best, x); }));
    if (best < 0) continue;
    int bk = -1;
    std::int64_t bm = 0;
    each_bet(i, [&](int k, std::int64_t m, double x) {
      if (x >= best - kOptimalTie && (bk < 0 || m < bm || (m == bm && k > bk))) bk = k, bm = m;
    });
    const std::size_t c = static_cast<std::size_t>(i);
    kind[c] = static_cast<std::int8_t>(bk), stake[c] = static_cast<std::int32_t>(bm);
    out.policy.push_back({balance(i), bk, bm * chip});
  }

  // The policy's chain: the start's visits to each balance (chain.hpp's layer sweep).
  detail::Layer layer;
  layer.reset(0, n - 1);
  layer.add(-k_lo, 1.0);
  auto moves = [&](std::int64_t i, detail::Inner* inner, int& m, double&) {
    const std::size_t c = static_cast<std::size_t>(i);
    const int k = kind[c];
    if (k < 0) return false;
    const std::int64_t s = stake[c], w = i + s * odds[k];
    if (w < n) inner[m++] = {w, p[k]};
    inner[m++] = {i - s, q[k]};
    return true;
  };
  detail::Budget budget;
  budget.max = std::max<std::int64_t>(kMaxOptimalWork / 100, 1);
  budget.interrupt = interrupt;
  bool solved = true;
  try {
    detail::sweep_layer(layer, budget, moves);
  } catch (const std::invalid_argument&) {  // past its budget: the band solve below
    solved = false;
  }
  if (!solved) {
    std::int64_t band = 1;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t c = static_cast<std::size_t>(i);
      if (kind[c] >= 0) band = std::max(band, stake[c] * odds[kind[c]]);
    }
    layer.reset(0, n - 1);
    layer.add(-k_lo, 1.0);
    solved = solve_banded_within_caps(layer, n, band, moves, interrupt);
    if (!solved)
      throw TooLarge("optimal play's policy over " + std::to_string(n) +
                     " balances does not settle as a chain: too large to solve exactly");
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const std::size_t c = static_cast<std::size_t>(i);
    const double x = layer.visits[c];
    const int k = kind[c];
    if (x == 0 || k < 0) continue;
    const double s = static_cast<double>(stake[c] * chip);
    out.mean_spins += x;
    out.mean_profit_c += x * (p[k] * s * static_cast<double>(odds[k]) - q[k] * s);
    if (i + stake[c] * odds[k] >= n) out.chain_won += x * p[k];
  }
  return out;
}

}  // namespace velmora::lab::solve
