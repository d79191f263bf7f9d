// The chain solve: a fast-mode session's money as a Markov chain, solved
// exactly. The wheel has no memory and the pickers always cover the same
// pockets' count (the side's 18, the covers' 12, zero when staked), so every
// spin lands on the side with 18/37, on a cover with 12/37, on zero with 1/37
// and misses with 6/37, whatever numbers were picked. What follows depends
// only on the balance, the last peak and the progression step: the state.
//
// The steps are the prepared ones (model/steps.hpp) and every test is the session
// loop's own (kernels/rules.hpp, on the model's cents route, model/money.hpp),
// so the chain plays what the fast mode plays.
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
// cell is summed in closed form); a layer whose moves within it all go up
// is settled in the same ascending pass that carries it on. Only the
// reachable balances of one layer and the next are held, on the grid of the
// steps' amounts, and only the range a layer reaches is touched.
// Where every step a balance can bet at stakes the same, the step, and so
// the peak, changes nothing: the chain is a walk on the balance alone, one
// layer from the floor to the goal line, solved as the band system it is
// (banded.hpp: no move goes further than the stake) where that fits.
// Every cell touched counts against the solve's budget of work, and an
// Interrupt, when given, is polled as the work goes on. Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "banded.hpp"
#include "kernels/rules.hpp"
#include "model/money.hpp"
#include "model/steps.hpp"

namespace velmora::lab::solve {

// The most reachable states a solve takes; above it the settings are sampled.
constexpr std::int64_t kMaxStates = 100'000'000;
// The most cells (reachable or not) a solve may touch in all (its layers'
// sweeps, their carrying on and clearing), and the most balances one layer
// may span (two layers are held, 20 bytes a cell, 16 with no spins).
constexpr std::int64_t kMaxWork = 4'000'000'000;
constexpr std::int64_t kMaxLayerCells = 1 << 24;
// How every refusal of a solve ends: the way out for its caller. The commands
// sample such settings themselves and leave it out (SAMPLE_ADVICE).
inline constexpr char kSampleAdvice[] = "; sample them with simulate()";
// The refusal of settings whose steps the fast mode plays in doubles.
inline constexpr char kNeedsDoubles[] =
    "whole cents do not hold for these settings' steps, so the fast mode plays them in doubles";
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

// Asked every so often while a solve works (the chain's about every
// kPollWork cells, bold and optimal play's as theirs go): it stops the solve
// by throwing (Ctrl-C). Every solve here takes one.
struct Interrupt {
  virtual void poll() = 0;

 protected:
  ~Interrupt() = default;
};
constexpr std::int64_t kPollWork = 1 << 16;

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
  // The steps some session bets at, from step 0 up (a step is reached only by
  // a bet at the one before; a repeating step counted once), and whether the
  // last of them is one that repeats (a flat tail, or the flat walk's one).
  std::int64_t bet_steps = 0;
  bool bets_repeat = false;
  // Whether a loss at that repeating step can lead to another bet at it.
  bool repeat_bets_again = false;
};

namespace detail {

inline std::int64_t floordiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return q - ((a % b != 0) && ((a < 0) != (b < 0)));
}
inline std::int64_t ceildiv(std::int64_t a, std::int64_t b) { return -floordiv(-a, b); }

[[noreturn]] inline void too_big(const std::string& what) {
  throw TooLarge("the chain of these settings " + what + kSampleAdvice);
}
[[noreturn]] inline void too_many_states(std::int64_t cap = kMaxStates) {
  too_big("has more than " + std::to_string(cap) +
          " reachable states (the solve's cap on them)");
}

// Amounts by grid index, dense where the span expected is small, else (or
// once an index falls outside it) in a map.
class Tally {
 public:
  Tally() = default;
  Tally(std::int64_t lo, std::int64_t hi) : lo_(lo) {
    if (lo <= hi && hi - lo < (1 << 18))
      dense_.assign(static_cast<std::size_t>(hi - lo + 1), {0.0, -1});
  }
  struct Cell {
    double mass;
    std::int32_t id;
  };
  [[gnu::always_inline]] Cell& at(std::int64_t j) {
    if (!dense_.empty() && j >= lo_ && j - lo_ < static_cast<std::int64_t>(dense_.size())) [[likely]]
      return dense_[static_cast<std::size_t>(j - lo_)];
    return at_sparse(j);
  }
  [[gnu::noinline]] Cell& at_sparse(std::int64_t j) {
    if (!dense_.empty()) {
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
  std::int64_t lo_ = 0;
  std::vector<Cell> dense_;
  std::map<std::int64_t, Cell> sparse_;
};

// The work of a solve: every cell touched counts against `max` (kMaxWork, or
// a caller's smaller budget), and the interrupt (if any) is polled as it goes.
struct Budget {
  std::int64_t work = 0, max = kMaxWork;
  Interrupt* interrupt = nullptr;
  std::int64_t next_poll = kPollWork;
  void spend(std::int64_t n) {
    work += n;
    if (work > max) [[unlikely]]
      too_big("takes more than " + std::to_string(max) + " steps of its layers' sweeps (" +
              (max == kMaxWork ? "the solve's cap on them)" : "this solve's budget)"));
    if (work >= next_poll) [[unlikely]]
      poll();
  }
  // Work that counts against no budget (the spins' rounds, which have their own cap).
  void idle(std::int64_t n, std::int64_t& done) {
    done += n;
    if (done >= next_idle) next_idle = done + kPollWork, poll();
  }
  void poll() {
    next_poll = work + kPollWork;
    if (interrupt) interrupt->poll();
  }

 private:
  std::int64_t next_idle = kPollWork;
};

// One layer: the balances from the floor to its peak, their pending and
// solved probability and (for the spins' graph) their state ids. The chain's
// layers keep their cells from peak to peak: open() grows them (new cells are
// clear) and close() clears only the range given probability.
struct Layer {
  std::int64_t base = 0;  // grid index of cell 0
  std::vector<double> pending, visits;
  std::vector<std::int32_t> id;
  bool ids = true;  // the state ids are kept
  std::int64_t lo = 0, hi = -1;  // cells ever given probability
  std::int64_t opened = 0;       // cells open() has made
  static constexpr std::int64_t kClearAtOnce = 1 << 16;
  void reset(std::int64_t from, std::int64_t to) {
    base = from;
    const std::size_t n = static_cast<std::size_t>(to - from + 1);
    pending.assign(n, 0.0);
    visits.assign(n, 0.0);
    id.assign(ids ? n : 0, -1);
    lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
  }
  // Cells for a chain whose layers span at most n: where that is small they
  // are made clear at once, so that open() need not grow them peak by peak.
  void make_room(std::int64_t n) {
    if (n <= 0 || n > kClearAtOnce) return;
    const auto cells = static_cast<std::size_t>(n);
    pending.assign(cells, 0.0);
    visits.assign(cells, 0.0);
    if (ids) id.assign(cells, -1);
  }
  void open(std::int64_t from, std::int64_t to, Budget& budget) {
    base = from;
    const std::int64_t n = to - from + 1;
    if (n > opened) {  // new cells count once, as they are made
      budget.spend(n - opened);
      opened = n;
      if (static_cast<std::size_t>(n) > pending.size()) {
        const auto cells = static_cast<std::size_t>(n);
        pending.resize(cells, 0.0);
        visits.resize(cells, 0.0);
        if (ids) id.resize(cells, -1);
      }
    }
    lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
  }
  void swap(Layer& o) noexcept {  // (what std::swap would move, swapped in place)
    std::swap(base, o.base);
    pending.swap(o.pending);
    visits.swap(o.visits);
    id.swap(o.id);
    std::swap(ids, o.ids);
    std::swap(lo, o.lo);
    std::swap(hi, o.hi);
    std::swap(opened, o.opened);
  }
  void close(Budget& budget) {
    if (hi < lo) return;
    budget.spend(hi - lo + 1);
    const auto a = static_cast<std::ptrdiff_t>(lo), b = static_cast<std::ptrdiff_t>(hi + 1);
    std::fill(pending.begin() + a, pending.begin() + b, 0.0);
    std::fill(visits.begin() + a, visits.begin() + b, 0.0);
    if (ids) std::fill(id.begin() + a, id.begin() + b, -1);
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
// summed in closed form). Every cell visited counts against the budget.
// The chain solve's layers and bold play's one layer (bold.hpp) are solved
// by this.
template <class Moves>
void sweep_layer(Layer& cur, Budget& budget, Moves&& moves) {
  for (int sweep = 0;; ++sweep) {
    const bool up = sweep % 2 == 0;
    double left = 0;
    // The bounds move as probability spreads: read them at every cell.
    for (std::int64_t i = up ? cur.lo : cur.hi; up ? i <= cur.hi : i >= cur.lo; up ? ++i : --i) {
      budget.spend(1);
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
// layer, a band matrix as no move goes more than `band` cells (BandLu). `moves`
// as for sweep_layer; cells the pending probability cannot reach keep no
// visits. The elimination's work counts against `budget` when one is given
// (and its interrupt is polled). False, the layer as it was, where a pivot
// is not positive.
template <class Moves>
bool solve_layer_banded(Layer& cur, std::int64_t band, Moves&& moves, Budget* budget = nullptr) {
  const std::int64_t n = static_cast<std::int64_t>(cur.pending.size());
  BandLu a(n, band, band);
  std::vector<double> x = cur.pending;
  std::vector<std::uint8_t> bets(static_cast<std::size_t>(n), 0);
  std::vector<Inner> out(static_cast<std::size_t>(n * kMaxInner));
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  std::vector<double> selfs(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    a.at(i, i) = 1.0;
    Inner* inner = &out[static_cast<std::size_t>(i * kMaxInner)];
    int m = 0;
    double self = 0;
    if (!moves(i, inner, m, self)) continue;
    bets[static_cast<std::size_t>(i)] = 1;
    count[static_cast<std::size_t>(i)] = m;
    selfs[static_cast<std::size_t>(i)] = self;
    a.at(i, i) -= self;
    for (int k = 0; k < m; ++k) a.at(inner[k].to, i) -= inner[k].p;  // row: where it goes
  }
  if (!a.factor([&](std::int64_t ops) {
        if (budget) budget->spend(ops);
      }))
    return false;
  a.solve(x);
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
    a.solve(r);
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

// Whether a layer of n cells whose moves go at most `band` cells fits a
// band solve: at most kMaxBandWork operations and kMaxBandCells cells.
inline bool band_fits(std::int64_t n, std::int64_t band) {
  const double cells = static_cast<double>(n);
  return cells * static_cast<double>(band) * static_cast<double>(band) <=
             static_cast<double>(kMaxBandWork) &&
         cells * static_cast<double>(2 * band + 1) <= static_cast<double>(kMaxBandCells);
}

// The chain of one set of settings, solved in the phases the method above
// names: the grid of the steps' amounts, the start, then peak by peak from
// the lowest up each peak's layers step by step (each layer's visits
// settled, then carried on to the stops, the new peaks and the next step's
// layer), the summary of what ended, and the spins' rounds.
class Chain {
 public:
  Chain(Steps& L, bool spins, std::int64_t max_states, Budget& budget)
      : L_(L), lines_(L), budget_(budget), max_states_(max_states) {
    graph_.on = spins;
    cur_.ids = next_.ids = spins;
  }

  Solution solve() {
    find_grid();
    enter_start();
    if (flat_) {
      // One layer from the floor to the highest balance below the goal line.
      const detail::Tally::Cell entry = peaks_.at(0);
      if (entry.mass != 0) solve_peak(j_top_, 0, entry);
    } else {
      for (std::int64_t jp = 0; peaks_.next(jp);) {
        const detail::Tally::Cell entry = peaks_.at(jp);
        peaks_.at(jp).mass = 0;
        peaks_.drop(jp);
        solve_peak(jp, jp, entry);
        ++jp;
      }
    }
    sum_up();
    if (graph_.on && !graph_.kind.empty() && spins_in_reach()) carry_spins();
    return std::move(out_);
  }

 private:
  // A step's moves from a balance: the side, a cover, zero (if placed), a miss.
  struct Move {
    double p;
    bool win;
    std::int64_t delta, dj;  // cents, grid cells
  };
  struct Moves {
    Move m[4];
    int n = 0;
  };
  struct Go {
    std::int64_t dj;
    double p;
    bool win;
  };
  // A step's moves as rise() takes them: a win of no net amount (`self`,
  // summed in closed form) apart from the others.
  struct Rising {
    Go go[4];
    int n = 0;
    double self = 0;
  };
  // Where a move goes: a stop after the spin, a new peak, this layer, the
  // next step's layer.
  enum Where { kEnds = -1, kNewPeak = 0, kSameLayer = 1, kNextLayer = 2 };

  // Past the list a last factor of 1 repeats the last step: one state.
  std::int64_t collapsed(std::int64_t k) const { return flat_tail_ ? std::min(k, n_factors_) : k; }
  std::int64_t cents(std::int64_t j) const { return init_ + g_ * j; }
  CentsMoney money(std::int64_t c) const {
    CentsMoney m(lines_);
    m.c = c;
    return m;
  }

  // The grid: every amount a step moves the balance by, over the steps a
  // balance below the goal line can bet at; and whether those steps all
  // stake alike (the walk on the balance alone).
  void find_grid() {
    const Settings& s = L_.settings();
    init_ = lines_.init_c, floor0_ = lines_.floor0, line_ = lines_.line_c;
    ledger_offset_ = s.start_cents - init_;
    n_factors_ = static_cast<std::int64_t>(std::max<std::size_t>(s.factors.size(), 1));
    flat_tail_ = s.factors.empty() || s.factors.back() == 1.0;
    std::int64_t max_total = 0, max_credit = 0;
    bool alike = true, repeats = false;
    const Step first = L_.at(0);
    std::int64_t k = 0;
    for (;; ++k) {
      const Step& l = L_.at(collapsed(k));
      if (l.terminal || l.floor_at >= line_ || l.limit_stop >= 0 || l.table_error >= 0) break;
      if (!l.cents_hold)
        throw std::invalid_argument(std::string(kNeedsDoubles) + kSampleAdvice);
      g_ = std::gcd(g_, l.total_c);
      for (int p = 0; p < 3; ++p) {
        if (p == kZero && !l.zero_placed) continue;
        g_ = std::gcd(g_, l.credit_c[p]);
        max_credit = std::max(max_credit, l.credit_c[p]);
      }
      max_total = std::max(max_total, l.total_c);
      alike = alike && stakes_alike(l, first);
      if (collapsed(k + 1) == collapsed(k)) {
        repeats = true;
        break;
      }
      if (k >= kMaxSteps)
        too_big("bets at more than " + std::to_string(kMaxSteps) +
                " progression steps (the solve's cap on them)");
    }
    if (g_ == 0) g_ = 1;
    flat_ = alike && repeats;
    plans_.reserve(static_cast<std::size_t>(k + 2));  // the steps' plans made in place
    j_floor_ = ceildiv(floor0_ - init_, g_);  // lowest balance not below the floor
    j_top_ = ceildiv(line_ - init_, g_) - 1;   // highest below the goal line
    // The money's tests after a spin stop the balances outside these.
    auto stops = [&](std::int64_t j) { return rules::stops_after_spin(money(cents(j)), lines_); };
    if (j_floor_ <= j_top_ &&
        !(stops(j_floor_ - 1) && !stops(j_floor_) && !stops(j_top_) && stops(j_top_ + 1)))
      throw std::logic_error("the solve's grid disagrees with the money's lines");
    cur_.make_room(j_top_ - j_floor_ + 1);
    if (!flat_) next_.make_room(j_top_ - j_floor_ + 1);
    peaks_ = Tally(0, std::max<std::int64_t>(j_top_, 0));
    ends_ = Tally(floordiv(floor0_ - max_total - init_, g_) - 1,
                  ceildiv(line_ + max_credit - init_, g_) + 1);
  }

  // Whether two steps play alike wherever a balance stands: the same stakes,
  // credits, tests and table time.
  static bool stakes_alike(const Step& a, const Step& b) {
    return a.total_c == b.total_c && a.placed_c == b.placed_c && a.floor_at == b.floor_at &&
           a.zero_placed == b.zero_placed && a.spin_us == b.spin_us && a.unusual == b.unusual &&
           a.limit_stop == b.limit_stop && a.table_error == b.table_error &&
           std::equal(a.credit_c, a.credit_c + 3, b.credit_c);
  }

  // The start: the balance on its own peak, at step 0.
  void enter_start() {
    if (init_ >= floor0_ && init_ < line_) {
      auto& start = peaks_.at(0);
      start.mass = 1.0;
      start.id = graph_.make();
    } else {  // (a checked maximum loss and goal are at least a cent: not reached)
      end_at(rules::outcome(money(init_), lines_, false), 0, 1.0);
    }
  }

  // A session ends at grid index j (balance cents(j)) with probability p.
  void end_at(int code, std::int64_t j, double p) {
    out_.outcome[code] += p;
    by_outcome_[code] += p * static_cast<double>(g_ * j);
    ends_.at(j).mass += p;
  }

  // One peak's layers, step by step from step 0, where `entry` (the peak's
  // probability and state id) enters at balance `j0`; the layers span from
  // the floor to `jp`.
  void solve_peak(std::int64_t jp, std::int64_t j0, const Tally::Cell& entry) {
    if (jp - j_floor_ >= kMaxLayerCells)
      too_big("spans more than " + std::to_string(kMaxLayerCells) +
              " balances between a peak and the floor (the solve's cap on a layer)");
    peak_c_ = cents(jp);
    cur_.open(j_floor_, jp, budget_);
    cur_.add(j0, entry.mass);
    if (cur_.ids) cur_.id[static_cast<std::size_t>(j0 - j_floor_)] = entry.id;
    for (std::int64_t k = 0;; k = collapsed(k + 1)) {
      Plan& plan = plan_of(k);
      const Step& l = plan.step;
      const Moves& moves = plan.moves;
      // A flat walk, or a repeating step past the list, stays in its layer.
      const bool last = flat_ || collapsed(k + 1) == k;
      if (!last) next_.open(j_floor_, jp, budget_);
      const std::int64_t bet_from = first_bet(plan, jp);
      if (cur_.hi >= 0 && cur_.hi + cur_.base >= bet_from && k >= out_.bet_steps) {
        out_.bet_steps = k + 1;
        out_.bets_repeat = last;
      }
      bool more;
      if (!last && plan.up && !graph_.on) {
        more = rise_layer(plan, bet_from, jp);
      } else if (!last && plan.up) {
        more = pass_layer(l, k, moves, bet_from, true);
      } else {
        if (!flat_) settle_layer(k, moves, bet_from);
        else if (!solve_walk_banded(moves, bet_from)) settle_walk(moves, bet_from);
        more = pass_layer(l, k, moves, bet_from, false);
        if (last && !out_.repeat_bets_again) out_.repeat_bets_again = bets_again(moves, bet_from);
      }
      cur_.close(budget_);
      if (last || !more) break;
      cur_.swap(next_);
    }
  }

  // Whether a loss at a repeating step, from the highest balance its settled
  // layer visits, lands where that step bets again.
  bool bets_again(const Moves& mv, std::int64_t bet_from) const {
    std::int64_t i = cur_.hi;
    while (i >= cur_.lo && cur_.visits[static_cast<std::size_t>(i)] == 0) --i;
    if (i < cur_.lo || i + cur_.base < bet_from) return false;
    for (int m = 0; m < mv.n; ++m)
      if (!mv.m[m].win && i + cur_.base + mv.m[m].dj >= bet_from) return true;
    return false;
  }

  // A step as its layers use it, made once: the step (a copy, as the steps
  // grow), its moves and whether they all go up within the layer.
  struct Plan {
    Step step;
    Moves moves;
    bool up;
    Rising rising;
    std::int64_t bet_from = kUnknown;  // first_bet()'s balance, once found
    // Where this step's stops before a bet begin in stops_ (-1: none kept).
    std::int64_t stops = -1;
  };
  static constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::min();
  Plan& plan_of(std::int64_t k) {
    if (k < static_cast<std::int64_t>(plans_.size())) [[likely]]
      return plans_[static_cast<std::size_t>(k)];
    return make_plans(k);
  }
  [[gnu::noinline]] Plan& make_plans(std::int64_t k) {
    while (static_cast<std::int64_t>(plans_.size()) <= k) {
      const Step l = L_.at(static_cast<std::int64_t>(plans_.size()));
      const Moves mv = moves_of(l);
      plans_.push_back(Plan{l, mv, only_up(mv), rising_of(mv)});
    }
    return plans_[static_cast<std::size_t>(k)];
  }

  // Moves to the same place (the side's win and a cover's, of the same net
  // amount) are one move.
  Moves moves_of(const Step& l) const {
    Moves mv;
    auto move = [&](double p, bool win, std::int64_t delta) {
      for (int m = 0; m < mv.n; ++m)
        if (mv.m[m].win == win && mv.m[m].delta == delta) {
          mv.m[m].p += p;
          return;
        }
      mv.m[mv.n++] = {p, win, delta, delta / g_};  // the grid divides every amount
    };
    move(kOnSide, true, l.credit_c[kEc] - l.total_c);
    move(kOnCover, true, l.credit_c[kCover] - l.total_c);
    if (l.zero_placed) move(kOnZero, true, l.credit_c[kZero] - l.total_c);
    move(l.zero_placed ? kOnNothing : kOnNothing + kOnZero, false, -l.total_c);
    return mv;
  }

  // Where a move from balance `c` at step `k` goes; `to` its balance cents.
  Where where(std::int64_t c, std::int64_t k, const Move& mv, std::int64_t& to) const {
    to = c + mv.delta;
    std::int64_t peak = peak_c_;
    const std::int64_t k2 = rules::next_step(to, peak, k, mv.win);
    if (rules::stops_after_spin(money(to), lines_)) return kEnds;
    if (flat_) return kSameLayer;
    if (peak != peak_c_) return kNewPeak;
    return collapsed(k2) == k ? kSameLayer : kNextLayer;
  }

  // Whether balance `c` bets at step `l`: the stop tests, then the table's ledger.
  bool bets(std::int64_t c, const Step& l, rules::Before& why) const {
    why = rules::before_bet(money(c), l, lines_);
    return why == rules::kBet && !rules::overdraws(c + ledger_offset_, l.placed_c);
  }

  // The lowest balance of the layer up to `jp` that bets at step `l` (jp + 1
  // if none): the rules' tests pass from some balance up, as a balance below
  // the goal line only passes the floor test and the ledger the higher it is.
  // Found once a step, over every balance below the goal line.
  std::int64_t first_bet(Plan& plan, std::int64_t jp) {
    const Step& l = plan.step;
    rules::Before why;
    if (!l.cents_hold) {  // the rules refuse such a step where a balance reached passes the floor
      for (std::int64_t i = cur_.lo; i <= cur_.hi; ++i)
        if (cur_.pending[static_cast<std::size_t>(i)] != 0 && bets(cents(i + cur_.base), l, why))
          return i + cur_.base;
      return jp + 1;
    }
    std::int64_t& found = plan.bet_from;
    if (found == kUnknown) {
      std::int64_t lo = j_floor_, hi = j_top_ + 1;  // bets(hi) taken as true, bets(lo - 1) as false
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (bets(cents(mid), l, why)) hi = mid; else lo = mid + 1;
      }
      found = lo;
    }
    return std::min(found, jp + 1);
  }

  // Whether no move within the layer goes down (nor is a loss kept in it): its
  // visits are then known in one ascending pass, as every move onto a cell
  // comes from below it.
  static bool only_up(const Moves& mv) {
    for (int m = 0; m < mv.n; ++m)
      if (mv.m[m].win && mv.m[m].delta < 0) return false;
    return true;
  }

  // (moves_of() lists the loss last, and a step that only rises has no win
  // down: rise() takes the wins as going up and the last move as the loss.)
  static Rising rising_of(const Moves& mv) {
    Rising r;
    for (int m = 0; m < mv.n; ++m) {
      if (mv.m[m].win && mv.m[m].delta == 0) r.self += mv.m[m].p;
      else r.go[r.n++] = {mv.m[m].dj, mv.m[m].p, mv.m[m].win};
    }
    return r;
  }

  // Room in stops_ for a step's balances below the first that bets, where
  // they are few (one block for the chain's steps, made when first asked).
  void keep_stops(Plan& plan) {
    if (plan.stops >= 0 || !plan.step.cents_hold || plan.bet_from == kUnknown) return;
    const std::int64_t below = plan.bet_from - j_floor_;
    const auto kept = static_cast<std::int64_t>(stops_.size());
    if (below <= 0 || below > Layer::kClearAtOnce || kept + below > kMaxStopsKept) return;
    if (stops_.capacity() == 0)
      stops_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(
          kMaxStopsKept, static_cast<std::int64_t>(plans_.capacity()) * (j_top_ - j_floor_ + 1))));
    plan.stops = kept;
    stops_.resize(static_cast<std::size_t>(kept + below), -1);
  }

  // pass_layer() settling as it goes, with no spins' graph: what the summary
  // needs and no more, the layer's bounds and sums held locally. A win moves
  // the balance up within the layer (or onto a new peak), a loss on to the
  // next step's layer (rules::next_step), the lines stop it after the spin
  // (j_floor_ to j_top_, the money's own tests: find_grid checks them).
  bool rise_layer(Plan& plan, std::int64_t bet_from, std::int64_t jp) {
    keep_stops(plan);
    switch (plan.rising.n) {  // the moves' count known to the loop, which it then unrolls
      case 1: return rise<1>(plan, bet_from, jp);  // (a loss alone: every win is of no net amount)
      case 2: return rise<2>(plan, bet_from, jp);
      case 3: return rise<3>(plan, bet_from, jp);
      default: return rise<4>(plan, bet_from, jp);
    }
  }

  template <int N>
  bool rise(Plan& plan, std::int64_t bet_from, std::int64_t jp) {
    const Step& l = plan.step;
    const Go* go = plan.rising.go;
    const double self = plan.rising.self;
    double* pend = cur_.pending.data();  // cleared as it is read: no visits are kept
    double* npend = next_.pending.data();
    const std::int64_t base = cur_.base, lo = cur_.lo;
    std::int64_t hi = cur_.hi, nlo = next_.lo, nhi = next_.hi, states = 0;
    const std::int64_t i_bet = bet_from - base, i_top = j_top_ - base, i_floor = j_floor_ - base,
                       i_peak = jp - base;
    double sum = 0;
    // What ends here, by outcome, summed apart from the members (which the
    // stores into the layers could alias).
    double ended[table::kOutcomes] = {}, ended_by[table::kOutcomes] = {};
    Tally& ends = ends_;
    auto end_here = [&](int code, std::int64_t j, double p) {
      ended[code] += p;
      ended_by[code] += p * static_cast<double>(g_ * j);
      ends.at(j).mass += p;
    };
    // The balances below the first that bets stop before the bet (no move
    // within the layer reaches them: every one goes up from a balance that bets).
    std::int64_t i = lo;
    std::int8_t* stops = plan.stops < 0 ? nullptr : stops_.data() + plan.stops + (base - j_floor_);
    for (; i <= hi && i < i_bet; ++i) {
      const double r = pend[i];
      if (r == 0) continue;
      pend[i] = 0;
      ++states;
      if (!stops) {
        end_here(stop_code(i + base, l), i + base, r);
      } else {
        if (stops[i] < 0) stops[i] = static_cast<std::int8_t>(stop_code(i + base, l));
        end_here(stops[i], i + base, r);
      }
    }
    for (; i <= hi; ++i) {
      const double r = pend[i];
      if (r == 0) continue;
      pend[i] = 0;
      ++states;
      const double v = self == 0 ? r : r / (1 - self);
      sum += v;
      for (int m = 0; m < N - 1; ++m) {  // the wins: up within the layer, to a new peak, or past the top
        const std::int64_t i2 = i + go[m].dj;
        const double p = v * go[m].p;
        if (i2 <= i_peak) [[likely]] {
          pend[i2] += p;
          hi = std::max(hi, i2);
        } else if (i2 <= i_top) {
          peaks_.at(i2 + base).mass += p;
        } else {
          end_here(rules::outcome(money(cents(i2 + base)), lines_, false), i2 + base, p);
        }
      }
      const std::int64_t i2 = i + go[N - 1].dj;  // the loss: on to the next step, or below the floor
      const double p = v * go[N - 1].p;
      if (i2 >= i_floor) [[likely]] {
        npend[i2] += p;
        nlo = std::min(nlo, i2), nhi = std::max(nhi, i2);
      } else {
        end_here(rules::outcome(money(cents(i2 + base)), lines_, false), i2 + base, p);
      }
    }
    for (int o = 0; o < table::kOutcomes; ++o)
      out_.outcome[o] += ended[o], by_outcome_[o] += ended_by[o];
    cur_.lo = std::numeric_limits<std::int64_t>::max(), cur_.hi = -1;  // left clear
    next_.lo = nlo, next_.hi = nhi;
    budget_.spend(hi - lo + 1);
    states_ += states;
    if (states_ > max_states_) too_many_states(max_states_);
    sum_staked_ += sum * static_cast<double>(l.placed_c);
    if (l.placed_c != 0) sum_spins_ += sum;
    sum_us_ += sum * static_cast<double>(l.spin_us);
    return nhi >= 0;
  }


  // The outcome of a session that stops before a bet, by the rules' reason.
  int stop_code(std::int64_t j, rules::Before why) const {
    return why == rules::kBet || why == rules::kRefused
               ? table::kTableError
               : rules::outcome(money(cents(j)), lines_, why == rules::kFloor);
  }
  // ... of balance j at step l, which does not bet there.
  int stop_code(std::int64_t j, const Step& l) const {
    rules::Before why;
    bets(cents(j), l, why);
    return stop_code(j, why);
  }

  // The walk on the balance alone solved as a band system (solve_layer_
  // banded: no move goes further than the stake), where that fits: its
  // sweeps take about the square of its length in balances. The same cells
  // bet and stop as in settle_walk(). False where it does not fit, or a
  // pivot fails: settle_walk() then.
  bool solve_walk_banded(const Moves& mv, std::int64_t bet_from) {
    std::int64_t band = 1;
    for (int m = 0; m < mv.n; ++m) band = std::max(band, std::abs(mv.m[m].dj));
    const auto n = static_cast<std::int64_t>(cur_.pending.size());
    if (!band_fits(n, band)) return false;
    const std::int64_t i_bet = bet_from - cur_.base, i_top = j_top_ - cur_.base,
                       i_floor = j_floor_ - cur_.base;
    auto moves = [&](std::int64_t i, Inner* inner, int& count, double& self) {
      if (i < i_bet) return false;
      for (int m = 0; m < mv.n; ++m) {
        const std::int64_t i2 = i + mv.m[m].dj;
        if (mv.m[m].delta == 0) self += mv.m[m].p;
        else if (i2 >= i_floor && i2 <= i_top) inner[count++] = {i2, mv.m[m].p};
      }
      return true;
    };
    return solve_layer_banded(cur_, band, moves, &budget_);
  }

  // settle_layer() for the walk on the balance alone, where every move that
  // does not stop stays in the layer: the same sweeps, step for step and
  // cell for cell (the same sums, the same work), with the bounds held
  // locally and each sweep's work counted as it ends.
  void settle_walk(const Moves& mv, std::int64_t bet_from) {
    double self = 0;
    Go go[4];
    int n = 0;
    for (int m = 0; m < mv.n; ++m) {
      if (mv.m[m].delta == 0) self += mv.m[m].p;
      else go[n++] = {mv.m[m].dj, mv.m[m].p, mv.m[m].win};
    }
    double* pend = cur_.pending.data();
    double* vis = cur_.visits.data();
    const std::int64_t i_bet = bet_from - cur_.base, i_top = j_top_ - cur_.base,
                       i_floor = j_floor_ - cur_.base;
    std::int64_t lo = cur_.lo, hi = cur_.hi;
    for (int sweep = 0;; ++sweep) {
      const bool up = sweep % 2 == 0;
      double left = 0;
      std::int64_t cells = 0;
      for (std::int64_t i = up ? lo : hi; up ? i <= hi : i >= lo; up ? ++i : --i) {
        ++cells;
        const double r = pend[i];
        if (r == 0) continue;
        pend[i] = 0;
        if (i < i_bet) {
          vis[i] += r;
          continue;
        }
        const double v = r / (1 - self);
        vis[i] += v;
        for (int m = 0; m < n; ++m) {
          const std::int64_t i2 = i + go[m].dj;
          if (i2 < i_floor || i2 > i_top) continue;  // it stops after the spin
          pend[i2] += v * go[m].p;
          lo = std::min(lo, i2), hi = std::max(hi, i2);
          if (up ? i2 < i : i2 > i) left += v * go[m].p;
        }
      }
      budget_.spend(cells);
      if (left < kTolerance) break;
      if (sweep > 1'000'000) throw std::invalid_argument("the chain solve does not settle");
    }
    cur_.lo = lo, cur_.hi = hi;
  }

  // The layer's visits (detail::sweep_layer): a cell bets or ends there; a
  // move back onto it (a win of no net amount) is summed in closed form, the
  // others that stay in the layer are pushed on.
  void settle_layer(std::int64_t k, const Moves& mv, std::int64_t bet_from) {
    sweep_layer(cur_, budget_, [&](std::int64_t i, Inner* inner, int& n, double& self) {
      const std::int64_t c = cents(i + cur_.base);
      if (i + cur_.base < bet_from) return false;
      for (int m = 0; m < mv.n; ++m) {
        std::int64_t to;
        if (mv.m[m].delta == 0 && where(c, k, mv.m[m], to) == kSameLayer) self += mv.m[m].p;
      }
      for (int m = 0; m < mv.n; ++m) {
        std::int64_t to;
        if (mv.m[m].delta == 0 || where(c, k, mv.m[m], to) != kSameLayer) continue;
        inner[n++] = {i + mv.m[m].dj, mv.m[m].p};
      }
      return true;
    });
  }

  // A state id of the spins' graph for a cell, made when first asked.
  std::int32_t id_of(std::int32_t& id) {
    if (id < 0) id = graph_.make();
    return id;
  }

  // The layer's probability goes on: stops, new peaks, the next step's
  // layer, and every state's moves into the spins' graph. Whether any went
  // on to the next step's layer. `settle`: the visits are settled in this
  // same ascending pass (a layer whose moves within it all go up), else
  // settle_layer() has settled them.
  bool pass_layer(const Step& l, std::int64_t k, const Moves& mv, std::int64_t bet_from,
                  bool settle) {
    bool more = false;
    double self = 0;  // a win of no net amount stays on its cell
    if (settle)
      for (int m = 0; m < mv.n; ++m)
        if (mv.m[m].win && mv.m[m].delta == 0) self += mv.m[m].p;
    for (std::int64_t i = cur_.lo; i <= cur_.hi; ++i) {
      budget_.spend(1);
      double v;
      if (settle) {
        const double r = cur_.pending[static_cast<std::size_t>(i)];
        if (r == 0) continue;
        const bool bet = i + cur_.base >= bet_from;
        v = bet ? r / (1 - self) : r;
        cur_.visits[static_cast<std::size_t>(i)] = v;
      } else {
        v = cur_.visits[static_cast<std::size_t>(i)];
        if (v == 0) continue;
      }
      if (++states_ > max_states_) too_many_states(max_states_);
      const std::int64_t c = cents(i + cur_.base);
      std::int32_t id = 0;
      if (graph_.on) {
        id = id_of(cur_.id[static_cast<std::size_t>(i)]);
        if (graph_.on) graph_.first[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(graph_.moves.size());
      }
      if (i + cur_.base < bet_from) {
        rules::Before why;
        bets(c, l, why);
        end_at(stop_code(i + cur_.base, why), i + cur_.base, v);
        if (graph_.on) graph_.kind[static_cast<std::size_t>(id)] = Graph::kStops;
        continue;
      }
      sum_staked_ += v * static_cast<double>(l.placed_c);
      if (l.placed_c != 0) sum_spins_ += v;
      sum_us_ += v * static_cast<double>(l.spin_us);  // every pass takes the table's time
      if (graph_.on) {
        graph_.kind[static_cast<std::size_t>(id)] = l.placed_c != 0 ? Graph::kStakes : Graph::kNothing;
        graph_.any_nothing |= l.placed_c == 0;
      }
      for (int m = 0; m < mv.n; ++m) {
        std::int64_t to;
        const Where w = where(c, k, mv.m[m], to);
        const double p = v * mv.m[m].p;
        std::int32_t target = -1;
        if (w == kEnds) {
          end_at(rules::outcome(money(to), lines_, false), i + cur_.base + mv.m[m].dj, p);
        } else if (w == kNewPeak) {
          auto& e = peaks_.at(i + cur_.base + mv.m[m].dj);
          e.mass += p;
          if (graph_.on) target = id_of(e.id);
        } else if (w == kSameLayer) {
          const std::int64_t i2 = i + mv.m[m].dj;
          if (settle && i2 != i) {
            cur_.pending[static_cast<std::size_t>(i2)] += p;
            cur_.hi = std::max(cur_.hi, i2);
          }
          if (graph_.on) target = id_of(cur_.id[static_cast<std::size_t>(i2)]);
        } else {
          const std::int64_t j2 = i + cur_.base + mv.m[m].dj;
          next_.add(j2, p);
          if (graph_.on) target = id_of(next_.id[static_cast<std::size_t>(j2 - next_.base)]);
          more = true;
        }
        if (graph_.on && target >= 0) graph_.moves.push_back({target, mv.m[m].p});
      }
      if (graph_.on) graph_.last[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(graph_.moves.size());
    }
    return more;
  }

  // The means per session and the final profit's distribution.
  void sum_up() {
    out_.states = states_;
    out_.spins = sum_spins_;
    out_.staked_c = sum_staked_;
    out_.table_us = 2 * static_cast<double>(table::probe_us()) + sum_us_;
    double mean_profit = 0;
    std::size_t count = 0;
    ends_.each([&](std::int64_t, double) { ++count; });
    out_.profit.reserve(count);
    ends_.each([&](std::int64_t j, double p) {
      out_.profit.push_back({g_ * j, p});
      mean_profit += p * static_cast<double>(g_ * j);
    });
    for (int o = 0; o < table::kOutcomes; ++o) out_.profit_by_outcome[o] = by_outcome_[o];
    out_.paid_c = mean_profit + sum_staked_;  // per session: paid = final - start + staked
  }

  // The rounds take about the states times the mean spins: where that is
  // well past the cap they are not begun.
  bool spins_in_reach() const {
    return static_cast<double>(states_) * sum_spins_ <= 4.0 * kMaxSpinWork;
  }

  // The spins' distribution: the start's probability carried forward round
  // by round. Round t holds the sessions that have spun t times; those that
  // stake spin once more, so P(spins <= t) is 1 less what stakes in round t.
  void carry_spins() {
    const Graph& graph = graph_;
    const std::size_t n = graph.kind.size();
    std::vector<double> now(n, 0.0), then(n, 0.0);
    std::vector<std::int32_t> live{0}, coming;
    std::vector<std::uint8_t> listed(n, 0);
    now[0] = 1.0;
    listed[0] = 1;
    std::int64_t spin_work = 0, polled = 0;
    for (std::int64_t t = 0;; ++t) {
      // Steps that place nothing take no spin: their moves stay in this round.
      for (int pass = 0; graph.any_nothing && pass < 100'000; ++pass) {
        double moved = 0;
        for (std::size_t q = 0; q < live.size(); ++q) {
          const std::int32_t id = live[q];
          if (graph.kind[id] != Graph::kNothing || now[id] == 0) continue;
          const double m = now[id];
          now[id] = 0;
          for (std::int64_t e = graph.first[id]; e < graph.last[id]; ++e) {
            const auto [to, p] = graph.moves[e];
            now[to] += m * p;
            if (!listed[to]) listed[to] = 1, live.push_back(to);
          }
          moved += m;
        }
        budget_.idle(static_cast<std::int64_t>(live.size()), polled);
        if (moved < 1e-300) break;
      }
      double staking = 0, going_on = 0;
      coming.clear();
      for (const std::int32_t id : live) {
        const double m = now[id];
        now[id] = 0;
        listed[id] = 0;
        if (m == 0 || graph.kind[id] != Graph::kStakes) continue;
        staking += m;
        for (std::int64_t e = graph.first[id]; e < graph.last[id]; ++e) {
          const auto [to, p] = graph.moves[e];
          if (then[to] == 0) coming.push_back(to);
          then[to] += m * p;
          going_on += m * p;
        }
        spin_work += graph.last[id] - graph.first[id] + 1;
      }
      budget_.idle(static_cast<std::int64_t>(live.size()), polled);
      const double at_most_t = 1.0 - staking;
      if (std::isnan(out_.median_spins) && at_most_t >= 0.5) out_.median_spins = static_cast<double>(t);
      if (std::isnan(out_.p99_spins) && at_most_t >= 0.99) out_.p99_spins = static_cast<double>(t);
      out_.rounds = t + 1;
      out_.spins_left = going_on;
      live.clear();
      for (const std::int32_t id : coming)
        if (!listed[id]) listed[id] = 1, live.push_back(id);
      std::swap(now, then);
      if (going_on < kSpinTail || spin_work > kMaxSpinWork) break;
    }
  }

  Steps& L_;
  const Lines lines_;
  Budget& budget_;
  const std::int64_t max_states_;
  std::int64_t init_ = 0, floor0_ = 0, line_ = 0;
  std::int64_t ledger_offset_ = 0;  // the table's ledger is the balance plus this (cents)
  std::int64_t n_factors_ = 1;
  bool flat_tail_ = false, flat_ = false;
  std::int64_t g_ = 0, j_floor_ = 0, j_top_ = 0;
  std::int64_t peak_c_ = 0;  // the peak of the layers in hand
  Tally peaks_, ends_;
  std::vector<Plan> plans_;             // per step: plan_of()'s
  // Each balance's outcome where it stops before a bet, step by step (-1
  // until asked), for the steps whose balances below the first that bets
  // are few; at most kMaxStopsKept in all (past it they are asked anew).
  static constexpr std::int64_t kMaxStopsKept = 1 << 22;
  std::vector<std::int8_t> stops_;
  Graph graph_;
  Layer cur_, next_;
  double by_outcome_[table::kOutcomes] = {}, sum_staked_ = 0, sum_spins_ = 0, sum_us_ = 0;
  std::int64_t states_ = 0;
  Solution out_;
};

}  // namespace detail

// Solves the chain of prepared steps whose fast mode plays whole cents;
// `spins`: also the spins' median and 99th percentile, which take the most
// time (the state graph carried forward round by round). `max_states`,
// `max_work`: tighter caps than kMaxStates and kMaxWork (the states, a budget
// on the cells the solve touches), for a caller that samples instead when one
// is passed. `interrupt`, when given, is polled as the solve works.
inline Solution solve(Steps& L, bool spins = true, std::int64_t max_states = kMaxStates,
                      std::int64_t max_work = kMaxWork, Interrupt* interrupt = nullptr) {
  detail::Budget budget;
  budget.max = std::min(max_work, kMaxWork);
  budget.interrupt = interrupt;
  return detail::Chain(L, spins, max_states, budget).solve();
}

}  // namespace velmora::lab::solve
