// CPython's MT19937 generator (_random.Random) in plain C++: the state as
// getstate() lists it, the refill and the tempering, and the draws that
// random.Random builds on them (getrandbits, _randbelow). The analysis and the
// lab mirror the shared generator with it, word for word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/isa.hpp"

namespace velmora::kernels {

constexpr int kStateWords = 624;

// The 624 words and the read position, exactly as getstate() lists them.
struct MtState {
  std::uint32_t words[kStateWords];
  int index;  // 0..624; 624 means "regenerate before the next word"
};

}  // namespace velmora::kernels

namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE {

// Regenerates all 624 words (genrand_uint32's refill in _randommodule.c).
inline void mt_twist(std::uint32_t* mt) {
  constexpr int N = kStateWords, M = 397;
  constexpr std::uint32_t kMatrix = 0x9908b0dfu, kUpper = 0x80000000u, kLower = 0x7fffffffu;
  int k = 0;
  for (; k < N - M; ++k) {
    const std::uint32_t y = (mt[k] & kUpper) | (mt[k + 1] & kLower);
    mt[k] = mt[k + M] ^ (y >> 1) ^ (kMatrix & (0u - (y & 1u)));
  }
  for (; k < N - 1; ++k) {
    const std::uint32_t y = (mt[k] & kUpper) | (mt[k + 1] & kLower);
    mt[k] = mt[k + (M - N)] ^ (y >> 1) ^ (kMatrix & (0u - (y & 1u)));
  }
  const std::uint32_t y = (mt[N - 1] & kUpper) | (mt[0] & kLower);
  mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ (kMatrix & (0u - (y & 1u)));
}

inline std::uint32_t mt_temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// init_genrand(s): the state before init_by_array mixes its key in.
inline void mt_init_genrand(MtState& st, std::uint32_t seed) {
  std::uint32_t* mt = st.words;
  mt[0] = seed;
  for (int i = 1; i < kStateWords; ++i)
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  st.index = kStateWords;
}

// init_by_array(key), as random.Random(n) seeds itself from an int n: the key
// is abs(n) in 32-bit words, least significant first ([0] for 0).
inline void mt_init_by_array(MtState& st, const std::uint32_t* key, std::size_t len) {
  constexpr std::size_t N = kStateWords;
  std::uint32_t* mt = st.words;
  mt_init_genrand(st, 19650218u);
  std::size_t i = 1, j = 0;
  for (std::size_t k = N > len ? N : len; k; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
            static_cast<std::uint32_t>(j);
    if (++i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (++j >= len) j = 0;
  }
  for (std::size_t k = N - 1; k; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) -
            static_cast<std::uint32_t>(i);
    if (++i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000u;  // the state is never all zero
  st.index = kStateWords;
}

// random.Random(n) for |n| < 2^64.
inline MtState mt_seeded(std::uint64_t abs_n) {
  MtState st;
  const std::uint32_t key[2] = {static_cast<std::uint32_t>(abs_n),
                                static_cast<std::uint32_t>(abs_n >> 32)};
  mt_init_by_array(st, key, key[1] ? 2 : 1);
  return st;
}

// Word-at-a-time draws on a state, exactly as random.Random makes them.
class MtStream {
 public:
  explicit MtStream(const MtState& s) : s_(s) {}
  const MtState& state() const { return s_; }

  // genrand_uint32()
  std::uint32_t next32() {
    if (s_.index >= kStateWords) {
      mt_twist(s_.words);
      s_.index = 0;
    }
    return mt_temper(s_.words[s_.index++]);
  }
  // getrandbits(k) for 1 <= k <= 32: the top k bits of one word.
  std::uint32_t getrandbits(int k) { return next32() >> (32 - k); }
  // _randbelow_with_getrandbits(n) for 1 <= n < 2^32: k = n.bit_length(),
  // redraw getrandbits(k) while it is n or more.
  std::uint32_t randbelow(std::uint32_t n) {
    const int k = std::bit_width(n);
    std::uint32_t r = getrandbits(k);
    while (r >= n) r = getrandbits(k);
    return r;
  }
  // random.shuffle(x) on n items.
  template <class T>
  void shuffle(T* x, int n) {
    for (int i = n - 1; i >= 1; --i) {
      const std::uint32_t j = randbelow(static_cast<std::uint32_t>(i + 1));
      std::swap(x[i], x[j]);
    }
  }

 private:
  MtState s_;
};

}  // namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE
