// CPython's MT19937 generator (_random.Random) in plain C++: the state as
// getstate() lists it, the refill and the tempering, and the draws that
// random.Random builds on them (getrandbits, _randbelow). The analysis and the
// lab mirror the shared generator with it, word for word.
#pragma once

#include <bit>
#include <cstdint>

namespace velmora::kernels {

constexpr int kStateWords = 624;

// The 624 words and the read position, exactly as getstate() lists them.
struct MtState {
  std::uint32_t words[kStateWords];
  int index;  // 0..624; 624 means "regenerate before the next word"
};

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

 private:
  MtState s_;
};

}  // namespace velmora::kernels
