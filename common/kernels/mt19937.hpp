// CPython's MT19937 generator (_random.Random) in plain C++: the state as
// getstate() lists it, the refill and the tempering, and the draws that
// random.Random builds on them (getrandbits, _randbelow). The analysis and the
// lab mirror the shared generator with it, word for word; the lab also seeds
// many tables' Random(seed) at once with it.
#pragma once

#include <array>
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

// init_genrand(19650218): the words init_by_array starts from, whatever the key.
consteval std::array<std::uint32_t, kStateWords> mt_genrand_words(std::uint32_t seed) {
  std::array<std::uint32_t, kStateWords> mt{};
  mt[0] = seed;
  for (int i = 1; i < kStateWords; ++i)
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  return mt;
}
inline constexpr std::array<std::uint32_t, kStateWords> kByArrayStart =
    mt_genrand_words(19650218u);

// The words of a fresh generator that MtLanes refills and tempers with its
// seeding (most sessions read fewer), below 227 so that each comes from
// words not yet refilled.
constexpr int kLaneHeadWords = 96;

// K generators' words side by side, lane-major (words[i][lane]), so that
// seeding them runs K independent chains at once; then the first words'
// outputs, head[k][lane], made in one pass over the lanes.
template <int K>
struct MtLanes {
  alignas(64) std::uint32_t words[kStateWords][K];
  alignas(64) std::uint32_t head[kLaneHeadWords][K];
};

}  // namespace velmora::kernels

namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE {

// One word of genrand_uint32's refill: the new word k from the old words k
// and k + 1 (their upper and lower bits) and word k + 397 around the ring.
inline std::uint32_t mt_refill(std::uint32_t k_word, std::uint32_t next, std::uint32_t far) {
  constexpr std::uint32_t kMatrix = 0x9908b0dfu, kUpper = 0x80000000u, kLower = 0x7fffffffu;
  const std::uint32_t y = (k_word & kUpper) | (next & kLower);
  return far ^ (y >> 1) ^ (kMatrix & (0u - (y & 1u)));
}

constexpr int kTwistShift = 397;

// Regenerates all 624 words (genrand_uint32's refill in _randommodule.c).
inline void mt_twist(std::uint32_t* mt) {
  constexpr int N = kStateWords, M = kTwistShift;
  int k = 0;
  for (; k < N - M; ++k) mt[k] = mt_refill(mt[k], mt[k + 1], mt[k + M]);
  for (; k < N - 1; ++k) mt[k] = mt_refill(mt[k], mt[k + 1], mt[k + (M - N)]);
  mt[N - 1] = mt_refill(mt[N - 1], mt[0], mt[M - 1]);
}

inline std::uint32_t mt_temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// init_by_array's step: a word mixed with the one before it.
inline std::uint32_t mt_fold(std::uint32_t word, std::uint32_t before, std::uint32_t mul) {
  return word ^ ((before ^ (before >> 30)) * mul);
}

// random.Random(n) for K values of |n| < 2^64 at once, each lane as
// init_by_array seeds it from abs(n) in 32-bit words, least significant
// first ([0] for 0); words below kLaneHeadWords are refilled and their
// outputs in `head`, the rest wait for their refill. Every lane walks
// the same index sequence, so the K chains interleave; a one-word key adds
// key[0] at every step of the first pass and a two-word key alternates
// key[0] and key[1] + 1, so both lengths share the walk.
template <int K>
inline void mt_seed_lanes(MtLanes<K>& st, const std::uint64_t (&abs_n)[K]) {
  constexpr int N = kStateWords;
  // Read at run time: with SSE2 alone, a known factor becomes a long chain of
  // shifts and adds per lane, slower than the emulated 32-bit multiply.
  static volatile const std::uint32_t kFactors[2] = {1664525u, 1566083941u};
  const std::uint32_t kMul1 = kFactors[0], kMul2 = kFactors[1];
  std::uint32_t(&mt)[N][K] = st.words;
  const std::uint32_t* base = kByArrayStart.data();
  std::uint32_t even[K], odd[K], w[K];
  for (int l = 0; l < K; ++l) {
    const auto lo = static_cast<std::uint32_t>(abs_n[l]);
    const auto hi = static_cast<std::uint32_t>(abs_n[l] >> 32);
    even[l] = lo;
    odd[l] = hi ? hi + 1u : lo;
    w[l] = base[0];
  }
  // First pass, i = 1..623 (step i - 1: even steps add `even`), then i = 1
  // again with word 0 set to word 623.
  auto first = [&](int i, const std::uint32_t(&add)[K]) {
    for (int l = 0; l < K; ++l) mt[i][l] = w[l] = mt_fold(base[i], w[l], kMul1) + add[l];
  };
  for (int i = 1; i < N - 1; i += 2) {
    first(i, even);
    first(i + 1, odd);
  }
  first(N - 1, even);
  for (int l = 0; l < K; ++l) {
    mt[0][l] = w[l];
    mt[1][l] = w[l] = mt_fold(mt[1][l], w[l], kMul1) + odd[l];
  }
  // Second pass, i = 2..623, then i = 1 after word 0 is set to word 623.
  for (int i = 2; i < N; ++i)
    for (int l = 0; l < K; ++l)
      mt[i][l] = w[l] = mt_fold(mt[i][l], w[l], kMul2) - static_cast<std::uint32_t>(i);
  for (int l = 0; l < K; ++l) {
    mt[1][l] = mt_fold(mt[1][l], w[l], kMul2) - 1u;
    mt[0][l] = 0x80000000u;  // the state is never all zero
  }
  for (int k = 0; k < kLaneHeadWords; ++k)
    for (int l = 0; l < K; ++l)
      st.head[k][l] =
          mt_temper(mt[k][l] = mt_refill(mt[k][l], mt[k + 1][l], mt[k + kTwistShift][l]));
}

// The draws random.Random makes on getrandbits(), for a source S with
// next32() (getrandbits is then its top bits) or with its own getrandbits(k).
template <class S>
class MtDraws {
 public:
  // getrandbits(k) for 1 <= k <= 32: the top k bits of one word.
  std::uint32_t getrandbits(int k) { return self().next32() >> (32 - k); }
  // _randbelow_with_getrandbits(n) for 1 <= n < 2^32: k = n.bit_length(),
  // redraw getrandbits(k) while it is n or more.
  std::uint32_t randbelow(std::uint32_t n) {
    const int k = std::bit_width(n);
    std::uint32_t r = self().getrandbits(k);
    while (r >= n) r = self().getrandbits(k);
    return r;
  }
  // randbelow(n) `count` times into out, for a source nothing else draws
  // from: each word is kept or passed over without a branch of its own (a
  // small n passes over many, at random).
  void randbelow_run(std::uint32_t n, std::uint32_t* out, int count) {
    const int k = std::bit_width(n);
    for (int i = 0; i < count;) {
      const std::uint32_t r = self().getrandbits(k);
      out[i] = r;
      i += static_cast<int>(r < n);
    }
  }
  // random.shuffle(x) on n items.
  template <class T>
  void shuffle(T* x, int n) {
    for (int i = n - 1; i >= 1; --i) {
      const std::uint32_t j = self().randbelow(static_cast<std::uint32_t>(i + 1));
      std::swap(x[i], x[j]);
    }
  }

 private:
  S& self() { return static_cast<S&>(*this); }
};

// Word-at-a-time draws on a state, exactly as random.Random makes them.
class MtStream : public MtDraws<MtStream> {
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

 private:
  MtState s_;
};

// genrand_uint32() on one lane of freshly seeded MtLanes: the head's outputs
// first, then each word refilled just before it is read. The in-place refill
// computes word k from words k and k + 1 (not yet refilled) and word k + 397
// around the ring (refilled once that is below k), so word by word it gives
// the same words as a whole refill, and a session that reads few words pays
// for those only. The unread words stay as they were, so the state is not
// getstate()'s.
class MtLaneStream : public MtDraws<MtLaneStream> {
 public:
  template <int K>
  MtLaneStream(MtLanes<K>& st, int lane)
      : w_(&st.words[0][lane]), head_(&st.head[0][lane]), stride_(K) {}

  std::uint32_t next32() {
    constexpr int N = kStateWords, M = kTwistShift;
    if (index_ < head_end_) return head_[static_cast<std::ptrdiff_t>(index_++) * stride_];
    if (index_ >= N) index_ = head_end_ = 0;
    const int k = index_++;
    const std::uint32_t next = at(k + 1 < N ? k + 1 : 0);
    const std::uint32_t far = at(k < N - M ? k + M : k + (M - N));
    std::uint32_t& word = at(k);
    word = mt_refill(word, next, far);
    return mt_temper(word);
  }

 private:
  std::uint32_t& at(int k) { return w_[static_cast<std::ptrdiff_t>(k) * stride_]; }
  std::uint32_t* w_;
  const std::uint32_t* head_;
  int stride_;
  int index_ = 0;
  int head_end_ = kLaneHeadWords;  // 0 once the words come round again
};

}  // namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE
