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
#include "levels.hpp"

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

// The session's fixed lines, copied out of the steps so that they stay in
// registers (stores of the loop's counters could alias the steps' fields).
struct Lines {
  std::int64_t floor0, line_c, init_c;  // cents thresholds
  double floor, line, initial;           // the doubles
  explicit Lines(const Levels& L)
      : floor0(L.floor0()), line_c(L.line_c()), init_c(L.init_c()), floor(L.settings().floor),
        line(L.settings().line), initial(L.settings().initial) {}
};

// Balance as whole cents: every test is a threshold found with the doubles.
struct CentsMoney {
  std::int64_t c;
  explicit CentsMoney(const Lines& L) : c(L.init_c) {}
  bool floor_stop(const Level& l, const Lines&) const { return c < l.floor_at; }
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
  void check(const Level& l) const {
    if (!l.cents_exact) throw std::runtime_error("whole cents do not hold at a deep step");
  }
  void debit(const Level& l) { c -= l.total_c; }
  // Branch-free: a hit comes about one spin in two, unpredictably.
  void settle(const Level& l, int part, bool win) {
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
  bool floor_stop(const Level& l, const Lines& L) const { return b - l.total < L.floor; }
  bool at_goal(const Lines& L) const { return b >= L.line; }
  bool below_floor(const Lines& L) const { return b < L.floor; }
  bool outside(const Lines& L) const { return below_floor(L) || at_goal(L); }
  bool below_initial(const Lines& L) const { return b < L.initial; }
  bool is_initial(const Lines& L) const { return b == L.initial; }
  void check(const Level&) const {}
  void debit(const Level& l) { b = round2(b - l.total); }
  void settle(const Level& l, int part, bool win) {
    if (win) b = round2(b + round2(l.pay[part]));
  }
  std::int64_t follow(DoubleMoney& peak, std::int64_t idx, bool win) const {
    return rules::next_step(b, peak.b, idx, win);
  }
  std::int64_t cents() const { return to_cents(b); }
  double value() const { return b; }
};

struct SessionOut {
  int code = 0, stop = 0;
  std::int64_t stop_level = 0;   // the step the stop or the error happened at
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
};

// Each pocket's side (0 low, 1 high, 2 for zero), double street and street
// (zero has spare ones), looked up instead of divided out at every spin.
struct Pocket {
  std::uint8_t side, block, street;
  std::uint8_t street_in_half;  // 0..5 (0 for zero)
  std::uint8_t block_in_half;   // 0..2 (0 for zero)
};
constexpr struct Pockets {
  Pocket p[table::kPockets];
  constexpr const Pocket& operator[](int r) const { return p[r]; }
} kPockets = [] {
  Pockets t{};
  for (int r = 0; r < table::kPockets; ++r) {
    const int side = table::side_of(r), six = table::six_of(r), street = table::street_of(r);
    t.p[r] = {static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(six),
              static_cast<std::uint8_t>(street),
              static_cast<std::uint8_t>(r == 0 ? 0 : street % 6),
              static_cast<std::uint8_t>(r == 0 ? 0 : six % 3)};
  }
  return t;
}();

// Option 1's three double streets of a half in the order of their last
// appearance, newest first, as one of the six orders: moving a member to the
// front and reading the newest two are table lookups.
struct Orders3 {
  std::uint8_t next[6][3];  // the order after member b comes up
  std::uint8_t newest2[6];  // its first two members as a mask
  std::uint8_t second[6];   // its second member
};
constexpr Orders3 kOrders3 = [] {
  constexpr int kPerm[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  Orders3 t{};
  for (int p = 0; p < 6; ++p) {
    t.newest2[p] = static_cast<std::uint8_t>((1 << kPerm[p][0]) | (1 << kPerm[p][1]));
    t.second[p] = static_cast<std::uint8_t>(kPerm[p][1]);
    for (int b = 0; b < 3; ++b) {
      int moved[3] = {b, 0, 0}, k = 1;
      for (int i = 0; i < 3; ++i)
        if (kPerm[p][i] != b) moved[k++] = kPerm[p][i];
      for (int q = 0; q < 6; ++q)
        if (kPerm[q][0] == moved[0] && kPerm[q][1] == moved[1]) t.next[p][b] = static_cast<std::uint8_t>(q);
    }
  }
  return t;
}();

// Results seen so far, as the run's `recent` list sees them: the newest
// `window` results (14 before the first bet, 13 after), tracked by the last
// position of each side, double street and street. Zero goes to spare slots,
// so adding a result takes no branch.
struct Recent {
  std::int64_t n = 0, window = 14;
  std::int64_t last_side[3] = {-1, -1, -1};  // low, high, (zero)
  std::int64_t last_block[7] = {-1, -1, -1, -1, -1, -1, -1};
  std::int64_t last_street[13] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // Option 1 covers with double streets, option 2 with streets: each tracks its own.
  // Option 2: per half (low, high, and a spare for zero) its streets in order
  // of their last appearance, newest first, 4 bits each: a window's distinct
  // streets, newest first, are a prefix of it.
  std::uint32_t order[3] = {0x543210u, 0x543210u, 0x543210u};
  // Option 1: per half its double streets' order (kOrders3), the same way.
  std::uint8_t order3[3] = {0, 0, 0};
  template <int kOption>
  [[gnu::always_inline]] void add(int r) {
    const Pocket& p = kPockets[r];
    last_side[p.side] = n;
    if constexpr (kOption == 1) {
      last_block[p.block] = n;
      order3[p.side] = kOrders3.next[order3[p.side]][p.block_in_half];
    } else {
      last_street[p.street] = n;
      order[p.side] = to_front<6>(order[p.side], p.street_in_half);
    }
    ++n;
  }
  // Moves member b of a 4-bit-per-member order to its front.
  template <int kPool>
  static std::uint32_t to_front(std::uint32_t order, std::uint32_t b) {
    static_assert(kPool == 6);
    constexpr std::uint32_t ones = 0x111111u;
    const std::uint32_t x = order ^ (b * ones);
    const std::uint32_t zero_nibbles = (x - ones) & ~x & (ones * 8);  // lowest is exact
    const int at = std::countr_zero(zero_nibbles) & ~3;
    const std::uint32_t before = order & ((1u << at) - 1);
    const std::uint32_t after = order & ~((2u << (at + 3)) - 1);
    return after | (before << 4) | b;
  }

  std::int64_t oldest() const { return n - window; }
};

// Python iterates a set of 4 or fewer small ints in the order of their hash
// & 7 (here ids, which are street numbers less 1): the order the fill's
// shuffle starts from. A stable insertion sort: at most four items, and no
// heap buffer (std::stable_sort takes one).
inline void python_small_set_order(int* rest, int m) {
  if (m > 4) return;
  for (int i = 1; i < m; ++i) {
    const int v = rest[i];
    int j = i;
    for (; j > 0 && ((rest[j - 1] + 1) & 7) > ((v + 1) & 7); --j) rest[j] = rest[j - 1];
    rest[j] = v;
  }
}

// The newest distinct members of `pool` (ids) within the window, newest
// first (a member's place is the number of more recent members: positions
// in the window are distinct), then a shuffled fill from the rest.
// `small_set_order`: the order Python gives a set of 4 or fewer street
// numbers (hash & 7). Returns the chosen ids as a bit mask.
// Out of the loop's way: without a recorder, option 1 takes the two newest
// double streets from their order of appearance and comes here only when a
// fill is needed.
template <int kPool, bool kOrder, class Draw>
[[gnu::noinline]] unsigned pick_by_rank_all(const std::int64_t* last, const int* pool, int need,
                          std::int64_t oldest, Draw& draw, bool small_set_order, int* chosen) {
  std::int64_t pos[kPool];
  for (int i = 0; i < kPool; ++i) pos[i] = last[pool[0] + i];  // a pool is consecutive ids
  unsigned mask = 0;
  int slot[kPool];
  for (int i = 0; i < kPool; ++i) {
    int rank = 0;
    for (int j = 0; j < kPool; ++j) rank += pos[j] > pos[i];
    const bool take = (pos[i] >= oldest) & (rank < need);
    mask |= static_cast<unsigned>(take) << pool[i];
    slot[i] = take ? rank : 7;  // 7: a spare place
  }
  if constexpr (kOrder) {  // only a recorder needs the order (the placing order)
    int places[8] = {};
    for (int i = 0; i < kPool; ++i) places[slot[i]] = pool[i];
    std::copy(places, places + need, chosen);
  }
  int in_window = 0;
  for (int i = 0; i < kPool; ++i) in_window += pos[i] >= oldest;
  if (in_window >= need) [[likely]]
    return mask;
  // Every member in the window was taken; the rest are shuffled for the fill.
  int rest[kPool], m = 0;
  for (int i = 0; i < kPool; ++i)
    if (pos[i] < oldest) rest[m++] = pool[i];
  if (small_set_order) python_small_set_order(rest, m);
  draw.shuffle(rest, m);
  for (int i = 0, have = in_window; have < need; ++i) {
    chosen[have++] = rest[i];  // (harmless without kOrder: only ever read with it)
    mask |= 1u << rest[i];
  }
  return mask;
}

template <int kPool, class Draw>
[[gnu::noinline]] unsigned pick_by_order_fill(const std::int64_t* last, std::uint32_t order,
                                              int base, const int* pool, int need,
                                              std::int64_t oldest, Draw& draw,
                                              bool small_set_order, int* chosen);

// The same from the covers' order (option 2's six streets, where ranking
// costs more than keeping the order). `order` is the pool's
// covers newest first (4 bits each, ids from `base`); `pool` the pool in its
// list order. `small_set_order`: the order Python gives a set of 4 or fewer
// street numbers (hash & 7). Returns the chosen ids as a bit mask.
template <int kPool, bool kOrder, class Draw>
[[gnu::always_inline]] inline unsigned pick_by_order(const std::int64_t* last, std::uint32_t order, int base,
                           const int* pool, int need, std::int64_t oldest, Draw& draw,
                           bool small_set_order, int* chosen) {
  auto member = [&](int k) { return base + static_cast<int>((order >> (4 * k)) & 0xFu); };
  unsigned mask = 0;
  for (int k = 0; k < need; ++k) mask |= 1u << member(k);
  if (last[member(need - 1)] >= oldest) [[likely]] {
    if constexpr (kOrder)
      for (int k = 0; k < need; ++k) chosen[k] = member(k);
    return mask;
  }
  return pick_by_order_fill<kPool>(last, order, base, pool, need, oldest, draw, small_set_order,
                                   chosen);
}

// Every cover in the window is taken; the rest are shuffled for the fill.
template <int kPool, class Draw>
unsigned pick_by_order_fill(const std::int64_t* last, std::uint32_t order, int base,
                            const int* pool, int need, std::int64_t oldest, Draw& draw,
                            bool small_set_order, int* chosen) {
  auto member = [&](int k) { return base + static_cast<int>((order >> (4 * k)) & 0xFu); };
  unsigned mask = 0;
  int have = 0;
  while (have < need && last[member(have)] >= oldest) {
    chosen[have] = member(have);
    mask |= 1u << chosen[have++];
  }
  int rest[kPool], m = 0;
  for (int i = 0; i < kPool; ++i)
    if (!((mask >> pool[i]) & 1u)) rest[m++] = pool[i];
  if (small_set_order) python_small_set_order(rest, m);
  draw.shuffle(rest, m);
  for (int i = 0; have < need; ++i) {
    chosen[have++] = rest[i];
    mask |= 1u << rest[i];
  }
  return mask;
}

// No recording at all (fast mode): the loop's detail hooks compile away.
struct NoDetail {
  static constexpr bool kDetail = false;
  void watched(int) {}
  void before_place(double) {}
  void chip(int, int, std::int64_t) {}
  void settled(int, std::int64_t, std::int64_t, std::int64_t) {}
};

// Every detail (one exact session): the rounds as the table records them,
// the balance before each bet.
struct DetailRec {
  static constexpr bool kDetail = true;
  struct Round {
    int result;
    std::vector<std::tuple<int, int, std::int64_t>> bets;
    std::int64_t staked, paid, balance;
  };
  std::vector<Round> rounds;
  std::vector<std::tuple<int, int, std::int64_t>> layout;
  std::vector<double> series;
  std::int64_t table_c;
  explicit DetailRec(std::int64_t start) : table_c(start) {}
  void watched(int r) { rounds.push_back({r, {}, 0, 0, table_c}); }
  void before_place(double balance) { series.push_back(balance); }
  void chip(int kind, int index, std::int64_t cents) { layout.emplace_back(kind, index, cents); }
  void settled(int r, std::int64_t, std::int64_t paid, std::int64_t balance) {
    std::int64_t staked = 0;
    for (const auto& b : layout) staked += std::get<2>(b);
    rounds.push_back({r, std::move(layout), staked, paid, balance});
    layout.clear();
    table_c = balance;
  }
};

constexpr int kBlockPools[2][3] = {{3, 4, 5}, {0, 1, 2}};           // side low -> high blocks
constexpr int kStreetPools[2][6] = {{6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5}};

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
  Play(Levels& L, Draw& draw, Rec& rec, Recent& recent, std::vector<double>* path)
      : L_(L), s_(L.settings()), draw_(draw), rec_(rec), recent_(recent), path_(path), lines_(L),
        m_(lines_),
        peak_(lines_), table_c_(s_.start_cents), steps_(L.data()), ready_(L.ready()) {
    if constexpr (kLedgerIsBalance) ledger_offset_ = table_c_ - m_.c;
    may_overdraw_ = !std::is_same_v<Money, CentsMoney> || !(s_.floor >= 0) || table_c_ < m_.cents();
  }

  VELMORA_STEP SessionOut run(int past_results) {
    watch(past_results);
    if (path_) push_balance(path_, m_.value());
    for (;;) {
      const Covers c = choose_covers();
      const Level& l = step();
      if (stop_before_betting(l)) break;
      if (place_chips(l, c) == Placed::refused) {
        out_.code = kTableError;
        out_.stop = kStopError;
        break;
      }
      follow_progression(settle_spin(l, c));
      if (stop_after_spin()) break;
    }
    return finish();
  }

 private:
  static constexpr bool opt1 = kOption == 1;
  static constexpr int need = table::plan(kOption).covers;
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
  VELMORA_STEP const Level& step() {
    if (static_cast<std::uint64_t>(idx_) < ready_) [[likely]]
      return steps_[idx_];
    const Level& l = L_.reach(idx_);
    steps_ = L_.data(), ready_ = L_.ready();
    return l;
  }

  // Before the chips go down: the stakes would break the loss floor, the goal
  // is reached, a stake is above its limit, or (without a recorder, which
  // finds it chip by chip) the table would refuse a stake.
  VELMORA_STEP bool stop_before_betting(const Level& l) {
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
  VELMORA_STEP Placed place_chips(const Level& l, const Covers& c) {
    if constexpr (Rec::kDetail) {
      rec_.before_place(m_.value());
      const table::Area area[3] = {c.side ? table::kHigh : table::kLow, table::plan(kOption).cover,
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
  VELMORA_STEP bool settle_spin(const Level& l, const Covers& c) {
    const int r = static_cast<int>(draw_.wheel());
    recent_.window = 13;  // `recent` is cut to its 13 newest
    recent_.add<kOption>(r);
    ++passes_;
    spins_ += l.placed_c != 0;
    staked_ += l.placed_c;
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
    out_.stop_level = idx_;
    if (out_.code != kTableError) out_.code = rules::outcome(m_, lines_, floor_stop_);
    out_.final_c = m_.cents();
    out_.spins = spins_, out_.passes = passes_, out_.staked_c = staked_;
    out_.drawdown_c = drawdown_, out_.longest_no_win = longest_;
    out_.paid_c = kLedgerIsBalance ? out_.final_c - lines_.init_c + staked_ : paid_sum_;
    out_.final_value = m_.value();
    return out_;
  }

  Levels& L_;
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
  const Level* steps_;
  std::uint64_t ready_;
  // The session's counters, written out at the end.
  std::int64_t spins_ = 0, passes_ = 0, staked_ = 0, paid_sum_ = 0, drawdown_ = 0, longest_ = 0;
  std::int64_t idx_ = 0, no_win_ = 0;
  bool floor_stop_ = false;
};

template <int kOption, class Money, class Draw, class Rec>
[[gnu::noinline]] SessionOut play_option(Levels& L, Draw& draw, Rec& rec, int past_results,
                                         std::vector<double>* path) {
  Recent recent;
  Play<kOption, Money, Draw, Rec> play(L, draw, rec, recent, path);
  return play.run(past_results);
}

// The loop for the settings' option.
template <class Money, class Draw, class Rec>
SessionOut play(Levels& L, Draw& draw, Rec& rec, int past_results, std::vector<double>* path) {
  if (L.settings().option == 1) return play_option<1, Money>(L, draw, rec, past_results, path);
  return play_option<2, Money>(L, draw, rec, past_results, path);
}

// The loop for the money route: whole cents where they hold, else doubles.
template <class Draw, class Rec>
SessionOut play_route(bool cents, Levels& L, Draw& draw, Rec& rec, int past,
                      std::vector<double>* path) {
  if (cents) return play<CentsMoney>(L, draw, rec, past, path);
  return play<DoubleMoney>(L, draw, rec, past, path);
}

// The steps checked for whole cents before a run (deeper ones on demand).
constexpr std::int64_t kPrepared = 4096;

}  // namespace velmora::lab
