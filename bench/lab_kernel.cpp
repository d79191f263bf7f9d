// A minimal independent session kernel for bench/lab.py: the default settings
// (progression 2, no zero share, base 0.5, balance 100, goal +10, loss 50,
// smallest chip 0.5, the default limits, which these stakes never reach) of
// either option, in whole cents, on xoshiro256++, with nothing kept but what
// the rules need: where each half and each member last came, each half's
// members in their order of appearance, the balance, its peak and the step.
// A fill takes the members it lacks at random, one draw each, or (asked for)
// draws as the live run does: the rest in Python's set order, shuffled
// whole. The speed the engine's fast mode is held against; built by the
// bench with the engine's portable flags.
#include <bit>
#include <cstdint>

namespace {

struct Xoshiro {
  std::uint64_t s0, s1, s2, s3;
  explicit Xoshiro(std::uint64_t seed) {
    std::uint64_t* w[4] = {&s0, &s1, &s2, &s3};
    for (auto* p : w) {
      std::uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      *p = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t r = rotl(s0 + s3, 23) + s0, t = s1 << 17;
    s2 ^= s0, s3 ^= s1, s1 ^= s2, s0 ^= s3, s2 ^= t, s3 = rotl(s3, 45);
    return r;
  }
  // Unbiased below n (Lemire's multiply and reject, on the top 32 bits).
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = (next() >> 32) * n;
    if (static_cast<std::uint32_t>(m) < n) [[unlikely]] {
      const std::uint32_t t = (0u - n) % n;
      while (static_cast<std::uint32_t>(m) < t) m = (next() >> 32) * n;
    }
    return static_cast<std::uint32_t>(m >> 32);
  }
};

constexpr int kPockets = 37;

// Per option: members per half (double streets or streets), covers, units
// staked and units a win returns (the side and a cover pay alike), and per
// pocket its half and member.
template <int kOption>
struct Rules {
  static constexpr int kPool = kOption == 1 ? 3 : 6, kNeed = kOption == 1 ? 2 : 4;
  static constexpr int kUnits = kOption == 1 ? 5 : 10, kWinUnits = kOption == 1 ? 6 : 12;
  static constexpr int half(int r) { return r > 18; }
  static constexpr int member(int r) { return ((r - 1) % 18) / (18 / kPool); }
  // The pockets a bet wins on: its side's, and its covers' on the other half.
  static constexpr std::uint64_t side_pockets(int side) {
    std::uint64_t m = 0;
    for (int r = 1; r < kPockets; ++r) m |= static_cast<std::uint64_t>(half(r) == side) << r;
    return m;
  }
  static constexpr std::uint64_t member_pockets(int h, int k) {
    std::uint64_t m = 0;
    for (int r = 1; r < kPockets; ++r)
      m |= static_cast<std::uint64_t>(half(r) == h && member(r) == k) << r;
    return m;
  }
};

template <int kOption>
struct Tables {
  using R = Rules<kOption>;
  std::uint64_t side[2], member[2][6];
  std::uint8_t half[kPockets], member_of[kPockets];
  constexpr Tables() : side{}, member{}, half{}, member_of{} {
    for (int r = 0; r < kPockets; ++r) {
      half[r] = static_cast<std::uint8_t>(r ? R::half(r) : 2);
      member_of[r] = static_cast<std::uint8_t>(r ? R::member(r) : 0);
    }
    for (int h = 0; h < 2; ++h) {
      side[h] = R::side_pockets(h);
      for (int k = 0; k < R::kPool; ++k) member[h][k] = R::member_pockets(h, k);
    }
  }
};

// Moves member m of a half's order (4 bits a member, newest first) to the front.
inline std::uint32_t to_front(std::uint32_t o, std::uint32_t m) {
  constexpr std::uint32_t ones = 0x111111u;
  const std::uint32_t x = o ^ (m * ones);
  const int at = std::countr_zero((x - ones) & ~x & (ones * 8)) & ~3;
  const std::uint32_t newer = (1u << at) - 1, older = ~((16u << at) - 1);
  return (o & older) | (o & newer) << 4 | m;
}

template <int kOption, bool kLiveFill>
std::int64_t play(std::int64_t sessions, std::uint64_t seed, std::int64_t* counts) {
  using R = Rules<kOption>;
  static constexpr Tables<kOption> T;
  Xoshiro rng(seed);
  std::int64_t spins = 0;
  constexpr std::int64_t initial = 10000, floor = 5000, line = 11000, unit0 = 50;
  constexpr std::uint32_t start_order = kOption == 1 ? 0x210u : 0x543210u;
  for (std::int64_t i = 0; i < sessions; ++i) {
    // Where each half (zero: a spare) and each member last came, and each
    // half's members newest first: small arrays in the cache, written once a
    // result, which costs less than keeping them in registers.
    std::int64_t last_half[3] = {-1, -1, -1}, last_member[3][8], n = 0;
    for (auto& h : last_member)
      for (auto& m : h) m = -1;
    std::uint32_t order[3] = {start_order, start_order, start_order};
    auto see = [&](int r) {
      const int h = T.half[r], m = T.member_of[r];
      last_half[h] = n;
      last_member[h][m] = n;
      order[h] = to_front(order[h], m);
      ++n;
    };
    for (int k = 0; k < 14; ++k) see(static_cast<int>(rng.below(kPockets)));
    std::int64_t window = 14;
    std::int64_t bal = initial, peak = initial;
    int idx = 0;
    bool floor_stop = false;
    for (;;) {
      // The side of the newest result, covers on the other half: its newest
      // members within the window, the rest at random from the others.
      const std::int64_t oldest = n - window;
      const std::int64_t pl = last_half[0], ph = last_half[1];
      const int side = pl >= oldest || ph >= oldest ? ph > pl : static_cast<int>(rng.below(2));
      const int h = !side;
      const std::uint32_t o = order[h];
      std::uint64_t wins = T.side[side];
      int have = 0;
      unsigned taken = 0;
      if (last_member[h][o >> (4 * (R::kNeed - 1)) & 15] >= oldest) [[likely]] {
        for (int k = 0; k < R::kNeed; ++k) wins |= T.member[h][o >> (4 * k) & 15];
        have = R::kNeed;
      } else {
        while (have < R::kNeed && last_member[h][o >> (4 * have) & 15] >= oldest) {
          wins |= T.member[h][o >> (4 * have) & 15];
          taken |= 1u << (o >> (4 * have++) & 15);
        }
        int rest[R::kPool], m = 0;
        for (int k = 0; k < R::kPool; ++k)
          if (!(taken >> k & 1)) rest[m++] = k;
        if constexpr (kLiveFill) {
          // A set of 4 or fewer streets iterates by (street number + 1) & 7.
          auto key = [&](int k) { return (R::kPool * h + k + 1) & 7; };
          if (kOption == 2 && m <= 4)
            for (int a = 1; a < m; ++a)
              for (int b = a; b > 0 && key(rest[b - 1]) > key(rest[b]); --b) {
                const int t = rest[b]; rest[b] = rest[b - 1]; rest[b - 1] = t;
              }
          for (int a = m - 1; a >= 1; --a) {
            const int j = static_cast<int>(rng.below(static_cast<std::uint32_t>(a + 1)));
            const int t = rest[a]; rest[a] = rest[j]; rest[j] = t;
          }
          for (int k = 0; have < R::kNeed; ++have, ++k) wins |= T.member[h][rest[k]];
        } else {
          for (; have < R::kNeed; ++have, --m) {
            const int j = static_cast<int>(rng.below(static_cast<std::uint32_t>(m)));
            wins |= T.member[h][rest[j]];
            rest[j] = rest[m - 1];
          }
        }
      }
      const std::int64_t unit = unit0 << idx;
      if (bal - R::kUnits * unit < floor) { floor_stop = true; break; }
      if (bal >= line) break;
      const int r = static_cast<int>(rng.below(kPockets));
      ++spins;
      window = 13;
      const bool hit = wins >> r & 1;
      see(r);
      bal += (hit ? R::kWinUnits - R::kUnits : -R::kUnits) * unit;
      const bool top = bal > peak;
      peak = top ? bal : peak;
      idx = top ? 0 : idx + !hit;
      if (bal < floor || bal >= line) break;
    }
    const int outcome = bal >= line ? 0
                        : bal < floor || (floor_stop && bal < initial) ? 1
                        : bal == initial ? 2 : 3;
    ++counts[outcome];
  }
  return spins;
}

}  // namespace

// Plays n sessions of option 1 or 2, the fills drawn as the live run draws
// them if live_fill; counts[0..3] = Won, Lost, Tied, Table Limit; returns the
// spins.
extern "C" std::int64_t velmora_kernel(int option, int live_fill, std::int64_t n,
                                       std::uint64_t seed, std::int64_t* counts) {
  if (option == 1) return live_fill ? play<1, true>(n, seed, counts) : play<1, false>(n, seed, counts);
  return live_fill ? play<2, true>(n, seed, counts) : play<2, false>(n, seed, counts);
}
