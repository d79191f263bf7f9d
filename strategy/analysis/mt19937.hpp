// A mirror of CPython's MT19937 generator (_random.Random) and of the spins
// that random.randint(0, 36) draws from it. Pure C++: the Python side hands
// in the state from getstate() and takes it back with setstate().
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::analysis {

constexpr int kStateWords = 624;

// Covered numbers of the simulated plan, as a bit set over 0..63 (values 37
// and above never reach it: they are redrawn).
constexpr std::uint64_t kCoveredMask = (1ull << 8) | (1ull << 11) | (1ull << 17) | (1ull << 20) |
                                       (1ull << 27) | (1ull << 30) | (1ull << 31) | (1ull << 34);

inline bool covered(unsigned spin) { return (kCoveredMask >> spin) & 1u; }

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

// Spins of randint(0, 36) on a mirrored state: in Python 3.12 that is
// getrandbits(6), i.e. the next word >> 26, redrawn while it is 37 or more.
// A whole block of words is tempered at once and only the accepted draws are
// kept (with their word positions), so the simulation loop reads one byte
// per spin and the exact read position can still be handed back.
class MirrorSpins {
 public:
  explicit MirrorSpins(const MtState& s) : state_(s) {}

  // Whether the next spin lands on a covered number.
  bool hit() {
    if (pos_ == count_) refill();
    return hits_[pos_++];
  }

  // The generator state after the spins drawn so far.
  MtState state() const {
    MtState s = state_;
    if (drew_) s.index = word_[pos_ - 1] + 1;
    return s;
  }

  bool drew() const { return drew_; }

 private:
  void refill() {
    drew_ = true;
    do {
      if (state_.index >= kStateWords) {
        mt_twist(state_.words);
        state_.index = 0;
      }
      int n = 0;
      for (int i = state_.index; i < kStateWords; ++i) {
        const unsigned v = mt_temper(state_.words[i]) >> 26;
        hits_[n] = covered(v & 63u);
        word_[n] = static_cast<std::uint16_t>(i);
        n += v < 37;
      }
      state_.index = kStateWords;
      count_ = n;
    } while (count_ == 0);
    pos_ = 0;
  }

  MtState state_;
  int pos_ = 0, count_ = 0;
  bool drew_ = false;
  bool hits_[kStateWords];
  std::uint16_t word_[kStateWords];
};

}  // namespace velmora::analysis
