// A minimal independent session kernel for bench/lab.py: the default settings
// only (option 1, progression 2, no zero share, base 0.5, balance 100, goal
// +10, loss 50, smallest chip 0.5, the default limits), whole cents,
// xoshiro256++ and nothing else: the speed the engine's fast mode is held
// against. Built by the bench with the engine's portable flags.
#include <cstdint>

namespace {

struct Xoshiro {
  std::uint64_t s[4];
  explicit Xoshiro(std::uint64_t seed) {
    for (auto& w : s) {
      std::uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t r = rotl(s[0] + s[3], 23) + s[0], t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
    return r;
  }
  // Unbiased below n (multiply and reject).
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = (next() >> 32) * n;
    if (static_cast<std::uint32_t>(m) < n) {  // the rare case that can be biased
      const std::uint32_t t = (0u - n) % n;
      while (static_cast<std::uint32_t>(m) < t) m = (next() >> 32) * n;
    }
    return static_cast<std::uint32_t>(m >> 32);
  }
};

// The first pick sees the 14 past results, every later one the 13 newest.
// The first pick sees the 14 past results, every later one the 13 newest.
constexpr int kWindow = 14;

// A result as the picks see it, in 3 bits: 0 for zero, else its block (two
// streets) 1..6; blocks 1-3 are the low half.
inline std::uint64_t category(int x) { return x ? static_cast<std::uint64_t>((x - 1) / 6 + 1) : 0; }

// The lowest bit of each 3-bit field of the window.
constexpr std::uint64_t kLows = [] {
  std::uint64_t m = 0;
  for (int i = 0; i < kWindow; ++i) m |= std::uint64_t{1} << (3 * i);
  return m;
}();

// The fields of w (under `lows`) that are not 0, as their lowest bits.
inline std::uint64_t nonzero(std::uint64_t w, std::uint64_t lows) { return (w | w >> 1 | w >> 2) & lows; }

}  // namespace

// Plays n sessions; counts[0..3] = Won, Lost, Tied, Table Limit; returns the spins.
extern "C" std::int64_t velmora_kernel(std::int64_t n, std::uint64_t seed, std::int64_t* counts) {
  Xoshiro rng(seed);
  std::int64_t spins = 0;
  const std::int64_t initial = 10000, floor = 5000, line = 11000;
  for (std::int64_t i = 0; i < n; ++i) {
    // The recent results, 3 bits each, the newest lowest.
    std::uint64_t recent = 0;
    for (int k = 0; k < kWindow; ++k) recent = recent << 3 | category(static_cast<int>(rng.below(37)));
    int seen = kWindow;
    std::int64_t bal = initial, peak = initial;
    int idx = 0;
    int outcome;
    for (;;) {
      // Side: the newest non-zero result's half; covers: the two newest
      // distinct blocks of the other half, filled at random.
      // Bit-parallel over the window: where each block of the other half
      // last came, the oldest of three left out.
      const std::uint64_t lows = seen == kWindow ? kLows : kLows >> 3;
      const std::uint64_t any = nonzero(recent, lows);
      int side, chosen = 0, found = 0;
      if (any) {
        side = (recent >> __builtin_ctzll(any) & 7) > 3;
        const int first = side ? 1 : 4;
        int at[3];
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t eq = ~nonzero(recent ^ (kLows * static_cast<std::uint64_t>(first + k)), ~std::uint64_t{0}) & lows;
          at[k] = eq ? __builtin_ctzll(eq) : 64;
          found += eq != 0;
        }
        const int oldest = at[0] >= at[1] ? (at[0] >= at[2] ? 0 : 2) : (at[1] >= at[2] ? 1 : 2);
        for (int k = 0; k < 3; ++k)
          if (at[k] < 64 && (found < 3 || k != oldest)) chosen |= 1 << (first - 1 + k);
        found = found > 2 ? 2 : found;
      } else {
        side = static_cast<int>(rng.below(2)) ^ 1;  // choice(("high", "low"))
      }
      if (found < 2) {
        const int base = side ? 0 : 3;
        int rest[3], m = 0;
        for (int b = base; b < base + 3; ++b)
          if (!(chosen >> b & 1)) rest[m++] = b;
        for (int k = m - 1; k > 0; --k) {
          const int j = static_cast<int>(rng.below(static_cast<std::uint32_t>(k + 1)));
          const int t = rest[k]; rest[k] = rest[j]; rest[j] = t;
        }
        for (int k = 0; found < 2; ++k, ++found) chosen |= 1 << rest[k];
      }
      const std::int64_t unit = std::int64_t{50} << idx, total = 5 * unit;
      if (bal - total < floor) { outcome = bal < initial ? 1 : (bal == initial ? 2 : 3); break; }
      if (bal >= line) { outcome = 0; break; }
      if (3 * unit > 300000 || unit > 60000) { outcome = bal == initial ? 2 : 3; break; }
      bal -= total;
      const int r = static_cast<int>(rng.below(37));
      ++spins;
      seen = kWindow - 1;
      const std::uint64_t c = category(r);
      recent = recent << 3 | c;
      // Settled without branches on the wheel (its result is a coin toss to
      // the branch predictor).
      const bool hit = c && ((c > 3) == (side == 1) || (chosen >> (c - 1) & 1));
      bal += hit ? 6 * unit : 0;
      const bool top = bal > peak;
      peak = top ? bal : peak;
      idx = top ? 0 : idx + !hit;
      if (bal < floor) { outcome = 1; break; }
      if (bal >= line) { outcome = 0; break; }
    }
    ++counts[outcome];
  }
  return spins;
}
