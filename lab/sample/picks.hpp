// The picks of the covers: the results seen so far as the live run's
// `recent` list sees them, the lookup tables of the pockets and of option
// 1's orders, and the pick of the newest distinct covers with a shuffled
// fill from the draw source. Pure C++.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "kernels/table.hpp"

namespace velmora::lab {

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

constexpr int kBlockPools[2][3] = {{3, 4, 5}, {0, 1, 2}};           // side low -> high blocks
constexpr int kStreetPools[2][6] = {{6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5}};

}  // namespace velmora::lab
