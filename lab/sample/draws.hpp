// The lab's draw sources, a template parameter of the session loop: the
// exact one (the table's own Random(seed) for the wheel and the shared
// generator for the picks, as the live run draws them), the recording one
// (the same, keeping the wheel's results) and the fast one (per-block
// xoshiro256++ streams). Each gives wheel(), pick(n) and shuffle(). Pure C++.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/mt19937.hpp"
#include "kernels/table.hpp"

namespace velmora::lab {

using kernels::MtLaneStream;
using kernels::MtStream;

// The tables' own generators Random(seed), Random(seed + 1), ... for up to K
// seeds in a row, seeded together (one chain per lane); each lane's draws
// are its own.
template <int K>
struct TableSeeds {
  kernels::MtLanes<K> mt;
  // Seeds first .. first + count - 1 (count <= K; the lanes past them repeat
  // `first`): each by its absolute value, as random.seed(int) is.
  void seed(long long first, int count) {
    std::uint64_t abs_n[K];
    for (int l = 0; l < K; ++l) {
      const long long s = l < count ? first + l : first;
      abs_n[l] = s < 0 ? 0ull - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    }
    kernels::mt_seed_lanes(mt, abs_n);
  }
};

struct ExactDraw;

// The table generators of consecutive sessions, seeded kWide at a time (the
// chains interleave: fewer leave the vector units waiting on each step's
// multiply); a group of a few (a run's last) in a narrow block, which costs
// less.
class TableRun {
 public:
  static constexpr int kWide = 32, kNarrow = 4;
  // The tables of seeds first .. first + count - 1, count <= kWide.
  void seed(long long first, int count) {
    in_narrow_ = count <= kNarrow;
    if (in_narrow_)
      narrow_.seed(first, count);
    else
      wide_.seed(first, count);
  }
  inline ExactDraw draw(int lane, MtStream* shared);

 private:
  TableSeeds<kWide> wide_;
  TableSeeds<kNarrow> narrow_;
  bool in_narrow_ = false;  // the group seeded last
};

// The live run's sources: the table's own Random(seed) for the wheel, the
// shared generator for the picks.
struct ExactDraw {
  MtLaneStream wheel_rng;
  MtStream* shared;
  // Table `lane` of `tables`, freshly seeded.
  template <int K>
  static ExactDraw on(TableSeeds<K>& tables, int lane, MtStream* shared) {
    return {MtLaneStream(tables.mt, lane), shared};
  }
  // The wheel's next results, drawn ahead: the table's generator serves the
  // wheel alone, so that changes nothing a session sees.
  static constexpr int kAhead = 16;
  std::uint32_t ahead[kAhead] = {};
  int next = kAhead;
  std::uint32_t wheel() {
    if (next == kAhead) {
      wheel_rng.randbelow_run(table::kPockets, ahead, kAhead);
      next = 0;
    }
    return ahead[next++];
  }
  std::uint32_t pick(std::uint32_t n) { return shared->randbelow(n); }
  void shuffle(int* x, int n) { shared->shuffle(x, n); }
};

// Table `lane` of the group seeded last.
ExactDraw TableRun::draw(int lane, MtStream* shared) {
  return in_narrow_ ? ExactDraw::on(narrow_, lane, shared) : ExactDraw::on(wide_, lane, shared);
}

inline std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Fast mode: xoshiro256++ per block of sessions, seeded by SplitMix64 from
// the run's seed mixed with the block's index; unbiased bounded draws
// (Lemire's multiply-and-reject).
struct FastDraw {
  std::uint64_t s[4];
  FastDraw(std::uint64_t seed, std::uint64_t block) {
    std::uint64_t x = seed;
    std::uint64_t mixed = splitmix64(x) ^ (block * 0xd1b54a32d192ed03ull);
    mixed = splitmix64(mixed) + block;
    for (auto& w : s) w = splitmix64(mixed);
  }
  static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // 32 random bits: each 64-bit output serves two draws.
  std::uint64_t spare = 0;
  bool have_spare = false;
  std::uint32_t next32() {
    if (have_spare) {
      have_spare = false;
      return static_cast<std::uint32_t>(spare);
    }
    spare = next();
    have_spare = true;
    return static_cast<std::uint32_t>(spare >> 32);
  }
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = static_cast<std::uint64_t>(next32()) * n;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    if (low < n) [[unlikely]] {
      const std::uint32_t t = (0u - n) % n;
      while (low < t) {
        m = static_cast<std::uint64_t>(next32()) * n;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }
  std::uint32_t wheel() { return below(table::kPockets); }
  std::uint32_t pick(std::uint32_t n) { return below(n); }
  void shuffle(int* x, int n) {
    for (int i = n - 1; i >= 1; --i) std::swap(x[i], x[below(static_cast<std::uint32_t>(i + 1))]);
  }
};

// Records the past results as the table draws them.
struct RecordingDraw : ExactDraw {
  std::vector<int>* results;
  std::uint32_t wheel() {
    const std::uint32_t r = ExactDraw::wheel();
    results->push_back(static_cast<int>(r));
    return r;
  }
};

}  // namespace velmora::lab
