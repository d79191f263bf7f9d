// The chain solve: a fast-mode session's money as a Markov chain, solved
// exactly. The wheel has no memory and the pickers always cover the same
// pockets' count (the side's 18, the covers' 12, zero when staked), so every
// spin lands on the side with 18/37, on a cover with 12/37, on zero with 1/37
// and misses with 6/37, whatever numbers were picked. What follows depends
// only on the balance, the last peak and the progression step: the state.
//
// The steps are the prepared ones (model/steps.hpp) and every test is the session
// loop's own (kernels/rules.hpp, on the cents route of sample/session.hpp), so the
// chain plays what the fast mode plays.
//
// The method. Peaks only rise, and between new peaks the step only rises: the
// start's probability is carried forward peak by peak from the lowest up and,
// within a peak, step by step (a layer). A new peak is entered at step 0 with
// the balance on it, so each peak needs one value until it is solved. Within
// a layer a win that leaves the balance at or below the peak keeps the step;
// such a win can lower the balance (a zero stake above a side win's gain), and
// past a last factor of 1 a loss keeps the (repeating) step too, so a layer
// may have cycles: its visits are solved by pushing each cell's pending
// probability on, sweeping up and down until less than kTolerance is pending
// (a layer without a move down takes one sweep; a move back onto the same
// cell is summed in closed form). Only the reachable balances of one layer
// and the next are held, on the grid of the steps' amounts.
// Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/rules.hpp"
#include "sample/session.hpp"

namespace velmora::lab::solve {

// The most reachable states a solve takes; above it the settings are sampled.
constexpr std::int64_t kMaxStates = 100'000'000;
// The most cells (reachable or not) the layers' sweeps may visit in all, and
// the most balances one layer may span (two layers are held, 40 bytes a cell).
constexpr std::int64_t kMaxWork = 4'000'000'000;
constexpr std::int64_t kMaxLayerCells = 1 << 24;
// The most progression steps at which a balance below the goal line can bet.
constexpr std::int64_t kMaxSteps = 1 << 16;
// A layer is solved when less than this probability is pending in it.
constexpr double kTolerance = 1e-17;
// The spins' distribution, carried forward round by round until less than
// kSpinTail is left, keeps the graph of at most kMaxGraphStates states and
// does at most kMaxSpinWork state-rounds; beyond either its median and 99th
// percentile are known only if reached by then.
constexpr double kSpinTail = 1e-12;
constexpr std::int64_t kMaxGraphStates = 2'000'000;
constexpr std::int64_t kMaxSpinWork = 40'000'000;

// Each spin's chance of landing on the side, a cover, zero, or nothing (a
// cover is on the other half; zero is a miss when nothing is on it).
constexpr double kOnSide = 18.0 / 37, kOnCover = 12.0 / 37, kOnZero = 1.0 / 37, kOnNothing = 6.0 / 37;

// A solve past one of its caps (states, steps, a layer's span, its work) or a
// caller's budget: the settings are sampled instead.
struct TooLarge : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Solution {
  double outcome[table::kOutcomes] = {};
  double profit_by_outcome[table::kOutcomes] = {};  // sum of probability x profit cents
  std::vector<std::pair<std::int64_t, double>> profit;  // profit cents, probability, ascending
  double spins = 0, staked_c = 0, paid_c = 0;           // means per session
  double table_us = 0;  // mean table time of a session: its two probes and every pass
  double median_spins = std::numeric_limits<double>::quiet_NaN();
  double p99_spins = std::numeric_limits<double>::quiet_NaN();
  double spins_left = 1;       // probability still playing when the rounds stopped
  std::int64_t rounds = 0;     // rounds carried forward
  std::int64_t states = 0;     // reachable states
};

namespace detail {

inline std::int64_t floordiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return q - ((a % b != 0) && ((a < 0) != (b < 0)));
}
inline std::int64_t ceildiv(std::int64_t a, std::int64_t b) { return -floordiv(-a, b); }

[[noreturn]] inline void too_big(const std::string& what) {
  throw TooLarge("the chain of these settings " + what +
                              "; sample them with simulate()");
}
[[noreturn]] inline void too_many_states(std::int64_t cap = kMaxStates) {
  too_big("has more than " + std::to_string(cap) +
          " reachable states (the solve's cap on them)");
}

// Amounts by grid index, dense where the span expected is small, else (or
// once an index falls outside it) in a map.
class Tally {
 public:
  Tally(std::int64_t lo, std::int64_t hi) : lo_(lo) {
    if (lo <= hi && hi - lo < (1 << 18))
      dense_.assign(static_cast<std::size_t>(hi - lo + 1), {0.0, -1});
  }
  struct Cell {
    double mass;
    std::int32_t id;
  };
  Cell& at(std::int64_t j) {
    if (!dense_.empty()) {
      if (j >= lo_ && j - lo_ < static_cast<std::int64_t>(dense_.size())) [[likely]]
        return dense_[static_cast<std::size_t>(j - lo_)];
      for (std::size_t i = 0; i < dense_.size(); ++i)
        if (dense_[i].mass != 0 || dense_[i].id >= 0)
          sparse_.emplace(static_cast<std::int64_t>(i) + lo_, dense_[i]);
      dense_ = {};
    }
    auto [it, fresh] = sparse_.try_emplace(j, Cell{0.0, -1});
    return it->second;
  }
  // The first index at or after j with a cell (dense: any with mass), or false.
  bool next(std::int64_t& j) {
    if (!dense_.empty()) {
      for (std::int64_t i = std::max(j, lo_) - lo_; i < static_cast<std::int64_t>(dense_.size()); ++i)
        if (dense_[static_cast<std::size_t>(i)].mass != 0) {
          j = i + lo_;
          return true;
        }
      return false;
    }
    auto it = sparse_.lower_bound(j);
    if (it == sparse_.end()) return false;
    j = it->first;
    return true;
  }
  void drop(std::int64_t j) {
    if (dense_.empty()) sparse_.erase(j);
  }
  template <class F>
  void each(F f) const {
    if (!dense_.empty()) {
      for (std::size_t i = 0; i < dense_.size(); ++i)
        if (dense_[i].mass != 0) f(static_cast<std::int64_t>(i) + lo_, dense_[i].mass);
    } else {
      for (const auto& [j, c] : sparse_)
        if (c.mass != 0) f(j, c.mass);
    }
  }

 private:
  std::int64_t lo_;
  std::vector<Cell> dense_;
  std::map<std::int64_t, Cell> sparse_;
};

// One layer: the balances from the floor to its peak, their pending and
// solved probability and (for the spins' graph) their state ids.
struct Layer {
  std::int64_t base = 0;  // grid index of cell 0
  std::vector<double> pending, visits;
  std::vector<std::int32_t> id;
  std::int64_t lo = 0, hi = -1;  // cells ever given probability
  void reset(std::int64_t from, std::int64_t to) {
    base = from;
    const std::size_t n = static_cast<std::size_t>(to - from + 1);
    pending.assign(n, 0.0);
    visits.assign(n, 0.0);
    id.assign(n, -1);
    lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
  }
  void add(std::int64_t j, double p) {
    const std::int64_t i = j - base;
    pending[static_cast<std::size_t>(i)] += p;
    lo = std::min(lo, i), hi = std::max(hi, i);
  }
};

// The state graph for the spins' distribution: per state its kind and its
// moves to other states (the rest of a spin's probability ends the session).
struct Graph {
  enum Kind : std::uint8_t { kStops, kStakes, kNothing };  // kNothing: a step that places nothing
  bool on = true;
  bool any_nothing = false;  // some state's step places nothing
  std::vector<std::uint8_t> kind;
  std::vector<std::int64_t> first, last;  // each state's moves
  std::vector<std::pair<std::int32_t, double>> moves;
  std::int32_t make() {
    if (!on) return 0;
    if (static_cast<std::int64_t>(kind.size()) >= kMaxGraphStates) {
      on = false;
      kind = {}, first = {}, last = {}, moves = {};
      return 0;
    }
    kind.push_back(kStops);
    first.push_back(0);
    last.push_back(0);
    return static_cast<std::int32_t>(kind.size() - 1);
  }
};

// A move that stays in its layer: the cell it goes to, its probability.
struct Inner {
  std::int64_t to;
  double p;
};
constexpr int kMaxInner = 4;

// Solves a layer's visits: pushes each cell's pending probability on until
// less than kTolerance is pending, sweeping up and down (a sweep upwards
// leaves behind only what a move down pushed). `moves(i, inner, n, self)`
// says whether cell i moves on (false: its visits end there), and gives its
// moves onto other cells of the layer (at most kMaxInner, in `inner`, their
// count in `n`) and the probability of a move back onto itself (`self`,
// summed in closed form). `work` counts the cells visited, against
// `max_work` (kMaxWork, or a caller's smaller budget).
// The chain solve's layers and bold play's one layer (bold.hpp) are solved
// by this.
template <class Moves>
void sweep_layer(Layer& cur, std::int64_t& work, std::int64_t max_work, Moves&& moves) {
  for (int sweep = 0;; ++sweep) {
    const bool up = sweep % 2 == 0;
    double left = 0;
    // The bounds move as probability spreads: read them at every cell.
    for (std::int64_t i = up ? cur.lo : cur.hi; up ? i <= cur.hi : i >= cur.lo; up ? ++i : --i) {
      if (++work > max_work)
        too_big("takes more than " + std::to_string(max_work) + " steps of its layers' sweeps (" +
                (max_work == kMaxWork ? "the solve's cap on them)" : "this solve's budget)"));
      const double r = cur.pending[static_cast<std::size_t>(i)];
      if (r == 0) continue;
      cur.pending[static_cast<std::size_t>(i)] = 0;
      Inner inner[kMaxInner];
      int n = 0;
      double self = 0;
      if (!moves(i, inner, n, self)) {
        cur.visits[static_cast<std::size_t>(i)] += r;
        continue;
      }
      const double v = r / (1 - self);
      cur.visits[static_cast<std::size_t>(i)] += v;
      for (int m = 0; m < n; ++m) {
        const std::int64_t i2 = inner[m].to;
        cur.pending[static_cast<std::size_t>(i2)] += v * inner[m].p;
        cur.lo = std::min(cur.lo, i2), cur.hi = std::max(cur.hi, i2);
        // Pending behind the sweep waits for the next one.
        if (up ? i2 < i : i2 > i) left += v * inner[m].p;
      }
    }
    if (left < kTolerance) break;
    if (sweep > 1'000'000) throw std::invalid_argument("the chain solve does not settle");
  }
}

// Solves a layer's visits directly, where its sweeps would take too long (a
// long walk of small moves): (I - P^T) x = pending over every cell of the
// layer, a band matrix as no move goes more than `band` cells, by Gaussian
// elimination without pivoting (its columns are diagonally dominant: a
// cell's moves sum to at most 1). `moves` as for sweep_layer; cells the
// pending probability cannot reach keep no visits. False, the layer as it
// was, where a pivot is not positive.
template <class Moves>
bool solve_layer_banded(Layer& cur, std::int64_t band, Moves&& moves) {
  const std::int64_t n = static_cast<std::int64_t>(cur.pending.size()), w = 2 * band + 1;
  std::vector<double> a(static_cast<std::size_t>(n * w), 0.0), x = cur.pending;
  auto at = [&](std::int64_t row, std::int64_t col) -> double& {
    return a[static_cast<std::size_t>(row * w + col - row + band)];
  };
  std::vector<std::uint8_t> bets(static_cast<std::size_t>(n), 0);
  std::vector<Inner> out(static_cast<std::size_t>(n * kMaxInner));
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  std::vector<double> selfs(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    at(i, i) = 1.0;
    Inner* inner = &out[static_cast<std::size_t>(i * kMaxInner)];
    int m = 0;
    double self = 0;
    if (!moves(i, inner, m, self)) continue;
    bets[static_cast<std::size_t>(i)] = 1;
    count[static_cast<std::size_t>(i)] = m;
    selfs[static_cast<std::size_t>(i)] = self;
    at(i, i) -= self;
    for (int k = 0; k < m; ++k) at(inner[k].to, i) -= inner[k].p;  // row: where it goes
  }
  // LU in place (the multipliers below the diagonal).
  for (std::int64_t k = 0; k < n; ++k) {
    const double pivot = at(k, k);
    if (!(pivot > 0)) return false;
    const std::int64_t last = std::min(n - 1, k + band);
    for (std::int64_t r = k + 1; r <= last; ++r) {
      const double f = at(r, k) / pivot;
      at(r, k) = f;
      if (f == 0) continue;
      for (std::int64_t c = k + 1; c <= last; ++c) at(r, c) -= f * at(k, c);
    }
  }
  auto lu_solve = [&](std::vector<double>& v) {
    for (std::int64_t k = 0; k < n; ++k)
      for (std::int64_t r = k + 1; r <= std::min(n - 1, k + band); ++r)
        v[static_cast<std::size_t>(r)] -= at(r, k) * v[static_cast<std::size_t>(k)];
    for (std::int64_t k = n - 1; k >= 0; --k) {
      double t = v[static_cast<std::size_t>(k)];
      for (std::int64_t c = k + 1; c <= std::min(n - 1, k + band); ++c)
        t -= at(k, c) * v[static_cast<std::size_t>(c)];
      v[static_cast<std::size_t>(k)] = t / at(k, k);
    }
  };
  lu_solve(x);
  // Two rounds of refinement on the residual, from the moves themselves: a
  // long walk's visits are large, and the probability is right to 1e-12.
  for (int round = 0; round < 2; ++round) {
    std::vector<double> r = cur.pending;
    for (std::int64_t i = 0; i < n; ++i) {
      const double xi = x[static_cast<std::size_t>(i)];
      r[static_cast<std::size_t>(i)] -= xi;
      if (!bets[static_cast<std::size_t>(i)]) continue;
      r[static_cast<std::size_t>(i)] += selfs[static_cast<std::size_t>(i)] * xi;
      for (int k = 0; k < count[static_cast<std::size_t>(i)]; ++k) {
        const Inner& mv = out[static_cast<std::size_t>(i * kMaxInner + k)];
        r[static_cast<std::size_t>(mv.to)] += mv.p * xi;
      }
    }
    lu_solve(r);
    for (std::int64_t i = 0; i < n; ++i)
      x[static_cast<std::size_t>(i)] += r[static_cast<std::size_t>(i)];
  }
  // The cells reached from the pending ones.
  std::vector<std::uint8_t> reached(static_cast<std::size_t>(n), 0);
  std::vector<std::int64_t> todo;
  for (std::int64_t i = 0; i < n; ++i)
    if (cur.pending[static_cast<std::size_t>(i)] != 0)
      reached[static_cast<std::size_t>(i)] = 1, todo.push_back(i);
  while (!todo.empty()) {
    const std::int64_t i = todo.back();
    todo.pop_back();
    if (!bets[static_cast<std::size_t>(i)]) continue;
    for (int k = 0; k < count[static_cast<std::size_t>(i)]; ++k) {
      const std::int64_t j = out[static_cast<std::size_t>(i * kMaxInner + k)].to;
      if (!reached[static_cast<std::size_t>(j)])
        reached[static_cast<std::size_t>(j)] = 1, todo.push_back(j);
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    cur.pending[static_cast<std::size_t>(i)] = 0;
    if (!reached[static_cast<std::size_t>(i)]) continue;
    cur.visits[static_cast<std::size_t>(i)] += std::max(x[static_cast<std::size_t>(i)], 0.0);
    cur.lo = std::min(cur.lo, i), cur.hi = std::max(cur.hi, i);
  }
  return true;
}

}  // namespace detail

// Solves the chain of prepared steps whose fast mode plays whole cents;
// `spins`: also the spins' median and 99th percentile, which take the most
// time (the state graph carried forward round by round). `max_states`,
// `max_work`: tighter caps than kMaxStates and kMaxWork (the states, a budget
// on the layers' sweeps), for a caller that samples instead when one is passed.
inline Solution solve(Steps& L, bool spins = true, std::int64_t max_states = kMaxStates,
                      std::int64_t max_work = kMaxWork) {
  using detail::ceildiv;
  using detail::floordiv;
  const Settings& s = L.settings();
  const Lines lines(L);
  const std::int64_t init = lines.init_c, floor0 = lines.floor0, line = lines.line_c;
  // The table's ledger is the balance plus this (both in whole cents).
  const std::int64_t ledger_offset = s.start_cents - init;
  const std::int64_t n_factors = static_cast<std::int64_t>(std::max<std::size_t>(s.factors.size(), 1));
  const bool flat_tail = s.factors.empty() || s.factors.back() == 1.0;
  // Past the list a last factor of 1 repeats the last step: one state.
  auto collapsed = [&](std::int64_t k) { return flat_tail ? std::min(k, n_factors) : k; };

  // The grid: every amount a step moves the balance by, over the steps a
  // balance below the goal line can bet at.
  std::int64_t g = 0, max_total = 0, max_credit = 0;
  for (std::int64_t k = 0;; ++k) {
    const Step& l = L.at(collapsed(k));
    if (l.terminal || l.floor_at >= line || l.limit_stop >= 0 || l.table_error >= 0) break;
    if (!l.cents_hold)
      throw std::invalid_argument(
          "whole cents do not hold at a step these settings reach, so the fast mode plays them in "
          "doubles; sample them with simulate()");
    g = std::gcd(g, l.total_c);
    for (int p = 0; p < 3; ++p) {
      if (p == kZero && !l.zero_placed) continue;
      g = std::gcd(g, l.credit_c[p]);
      max_credit = std::max(max_credit, l.credit_c[p]);
    }
    max_total = std::max(max_total, l.total_c);
    if (collapsed(k + 1) == collapsed(k)) break;
    if (k >= kMaxSteps)
      detail::too_big("bets at more than " + std::to_string(kMaxSteps) +
                      " progression steps (the solve's cap on them)");
  }
  if (g == 0) g = 1;
  auto cents = [&](std::int64_t j) { return init + g * j; };
  auto money = [&](std::int64_t c) {
    CentsMoney m(lines);
    m.c = c;
    return m;
  };

  Solution out;
  const std::int64_t j_floor = ceildiv(floor0 - init, g);  // lowest balance not below the floor
  const std::int64_t j_top = ceildiv(line - init, g) - 1;   // highest below the goal line
  detail::Tally peaks(0, std::max<std::int64_t>(j_top, 0));
  detail::Tally ends(floordiv(floor0 - max_total - init, g) - 1,
                     ceildiv(line + max_credit - init, g) + 1);
  detail::Graph graph;
  graph.on = spins;
  double by_outcome[table::kOutcomes] = {}, sum_staked = 0, sum_spins = 0, sum_us = 0;
  std::int64_t states = 0, work = 0;
  auto end = [&](int code, std::int64_t c, double p) {
    out.outcome[code] += p;
    by_outcome[code] += p * static_cast<double>(c - init);
    ends.at(floordiv(c - init, g)).mass += p;
  };

  // The start: the balance on its own peak, at step 0.
  if (init >= floor0 && init < line) {
    auto& start = peaks.at(0);
    start.mass = 1.0;
    start.id = graph.make();
  } else {  // (a checked maximum loss and goal are at least a cent: not reached)
    end(rules::outcome(money(init), lines, false), init, 1.0);
  }

  struct Move {
    double p;
    bool win;
    std::int64_t delta;  // cents
  };
  detail::Layer cur, next;
  std::int64_t jp = 0;
  while (peaks.next(jp)) {
    const detail::Tally::Cell entry = peaks.at(jp);
    peaks.at(jp).mass = 0;
    peaks.drop(jp);
    const std::int64_t peak_c = cents(jp);
    if (jp - j_floor >= kMaxLayerCells)
      detail::too_big("spans more than " + std::to_string(kMaxLayerCells) +
                      " balances between a peak and the floor (the solve's cap on a layer)");
    cur.reset(j_floor, jp);
    cur.add(jp, entry.mass);
    cur.id[static_cast<std::size_t>(jp - j_floor)] = entry.id;
    for (std::int64_t k = 0; cur.hi >= 0; k = collapsed(k + 1)) {
      const Step l = L.at(k);  // a copy: at() may grow the steps
      Move moves[4];
      int n_moves = 0;
      moves[n_moves++] = {kOnSide, true, l.credit_c[kEc] - l.total_c};
      moves[n_moves++] = {kOnCover, true, l.credit_c[kCover] - l.total_c};
      if (l.zero_placed) moves[n_moves++] = {kOnZero, true, l.credit_c[kZero] - l.total_c};
      moves[n_moves++] = {l.zero_placed ? kOnNothing : kOnNothing + kOnZero, false, -l.total_c};
      // Where a move from a balance goes: -1 a stop after the spin, 0 a new
      // peak, 1 this layer, 2 the next step's layer; `to` its balance cents.
      auto where = [&](std::int64_t c, const Move& mv, std::int64_t& to) {
        to = c + mv.delta;
        std::int64_t peak = peak_c;
        const std::int64_t k2 = rules::next_step(to, peak, k, mv.win);
        if (rules::stops_after_spin(money(to), lines)) return -1;
        if (peak != peak_c) return 0;
        return collapsed(k2) == k ? 1 : 2;
      };
      // Whether the balance of cell i bets: the stop tests, then the table's ledger.
      auto bets = [&](std::int64_t c, rules::Before& why) {
        why = rules::before_bet(money(c), l, lines);
        return why == rules::kBet && !rules::overdraws(c + ledger_offset, l.placed_c);
      };
      // Solve the layer's visits (detail::sweep_layer): a cell bets or ends
      // there; a move back onto it (a win of no net amount) is summed in
      // closed form, the others that stay in the layer are pushed on.
      const std::int64_t budget = std::min(max_work, kMaxWork);
      detail::sweep_layer(cur, work, budget, [&](std::int64_t i, detail::Inner* inner, int& n,
                                                 double& self) {
        const std::int64_t c = cents(i + cur.base);
        rules::Before why;
        if (!bets(c, why)) return false;
        for (int m = 0; m < n_moves; ++m) {
          std::int64_t to;
          if (moves[m].delta == 0 && where(c, moves[m], to) == 1) self += moves[m].p;
        }
        for (int m = 0; m < n_moves; ++m) {
          std::int64_t to;
          if (moves[m].delta == 0 || where(c, moves[m], to) != 1) continue;
          inner[n++] = {(to - init) / g - cur.base, moves[m].p};
        }
        return true;
      });
      // The layer's probability goes on: stops, new peaks, the next step's layer.
      bool more = false;
      if (collapsed(k + 1) != k) next.reset(j_floor, jp);
      for (std::int64_t i = cur.lo; i <= cur.hi; ++i) {
        const double v = cur.visits[static_cast<std::size_t>(i)];
        if (v == 0) continue;
        if (++states > max_states) detail::too_many_states(max_states);
        const std::int64_t c = cents(i + cur.base);
        std::int32_t& id = cur.id[static_cast<std::size_t>(i)];
        if (id < 0) id = graph.make();
        if (graph.on) graph.first[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(graph.moves.size());
        rules::Before why;
        if (!bets(c, why)) {
          const int code = why == rules::kBet || why == rules::kRefused
                               ? table::kTableError
                               : rules::outcome(money(c), lines, why == rules::kFloor);
          end(code, c, v);
          if (graph.on) graph.kind[static_cast<std::size_t>(id)] = detail::Graph::kStops;
          continue;
        }
        sum_staked += v * static_cast<double>(l.placed_c);
        if (l.placed_c != 0) sum_spins += v;
        sum_us += v * static_cast<double>(l.spin_us);  // every pass takes the table's time
        if (graph.on) {
          graph.kind[static_cast<std::size_t>(id)] =
              l.placed_c != 0 ? detail::Graph::kStakes : detail::Graph::kNothing;
          graph.any_nothing |= l.placed_c == 0;
        }
        for (int m = 0; m < n_moves; ++m) {
          std::int64_t to;
          const int w = where(c, moves[m], to);
          const double p = v * moves[m].p;
          std::int32_t target = -1;
          if (w == -1) {
            end(rules::outcome(money(to), lines, false), to, p);
          } else if (w == 0) {
            auto& e = peaks.at((to - init) / g);
            e.mass += p;
            if (e.id < 0) e.id = graph.make();
            target = e.id;
          } else if (w == 1) {
            std::int32_t& t = cur.id[static_cast<std::size_t>((to - init) / g - cur.base)];
            if (t < 0) t = graph.make();
            target = t;
          } else {
            const std::int64_t i2 = (to - init) / g - next.base;
            next.add(i2 + next.base, p);
            std::int32_t& t = next.id[static_cast<std::size_t>(i2)];
            if (t < 0) t = graph.make();
            target = t;
            more = true;
          }
          if (graph.on && target >= 0) graph.moves.push_back({target, moves[m].p});
        }
        if (graph.on) graph.last[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(graph.moves.size());
      }
      if (collapsed(k + 1) == k || !more) break;
      std::swap(cur, next);
    }
  }

  out.states = states;
  out.spins = sum_spins;
  out.staked_c = sum_staked;
  out.table_us = 2 * static_cast<double>(table::probe_us()) + sum_us;
  double mean_profit = 0;
  ends.each([&](std::int64_t j, double p) {
    out.profit.push_back({g * j, p});
    mean_profit += p * static_cast<double>(g * j);
  });
  for (int o = 0; o < table::kOutcomes; ++o) out.profit_by_outcome[o] = by_outcome[o];
  out.paid_c = mean_profit + sum_staked;  // per session: paid = final - start + staked

  // The spins' distribution: the start's probability carried forward round
  // by round. Round t holds the sessions that have spun t times; those that
  // stake spin once more, so P(spins <= t) is 1 less what stakes in round t.
  // The rounds take about the states times the mean spins: where that is
  // well past the cap they are not begun.
  const bool in_reach = static_cast<double>(states) * sum_spins <= 4.0 * kMaxSpinWork;
  if (graph.on && !graph.kind.empty() && in_reach) {
    const std::size_t n = graph.kind.size();
    std::vector<double> now(n, 0.0), then(n, 0.0);
    std::vector<std::int32_t> live{0}, coming;
    std::vector<std::uint8_t> listed(n, 0);
    now[0] = 1.0;
    listed[0] = 1;
    std::int64_t spin_work = 0;
    for (std::int64_t t = 0;; ++t) {
      // Steps that place nothing take no spin: their moves stay in this round.
      for (int pass = 0; graph.any_nothing && pass < 100'000; ++pass) {
        double moved = 0;
        for (std::size_t q = 0; q < live.size(); ++q) {
          const std::int32_t id = live[q];
          if (graph.kind[id] != detail::Graph::kNothing || now[id] == 0) continue;
          const double m = now[id];
          now[id] = 0;
          for (std::int64_t e = graph.first[id]; e < graph.last[id]; ++e) {
            const auto [to, p] = graph.moves[e];
            now[to] += m * p;
            if (!listed[to]) listed[to] = 1, live.push_back(to);
          }
          moved += m;
        }
        if (moved < 1e-300) break;
      }
      double staking = 0, going_on = 0;
      coming.clear();
      for (const std::int32_t id : live) {
        const double m = now[id];
        now[id] = 0;
        listed[id] = 0;
        if (m == 0 || graph.kind[id] != detail::Graph::kStakes) continue;
        staking += m;
        for (std::int64_t e = graph.first[id]; e < graph.last[id]; ++e) {
          const auto [to, p] = graph.moves[e];
          if (then[to] == 0) coming.push_back(to);
          then[to] += m * p;
          going_on += m * p;
        }
        spin_work += graph.last[id] - graph.first[id] + 1;
      }
      const double at_most_t = 1.0 - staking;
      if (std::isnan(out.median_spins) && at_most_t >= 0.5) out.median_spins = static_cast<double>(t);
      if (std::isnan(out.p99_spins) && at_most_t >= 0.99) out.p99_spins = static_cast<double>(t);
      out.rounds = t + 1;
      out.spins_left = going_on;
      live.clear();
      for (const std::int32_t id : coming)
        if (!listed[id]) listed[id] = 1, live.push_back(id);
      std::swap(now, then);
      if (going_on < kSpinTail || spin_work > kMaxSpinWork) break;
    }
  }
  return out;
}

}  // namespace velmora::lab::solve
