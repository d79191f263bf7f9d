// The spins that random.randint(0, 36) draws from a mirrored MT19937 state,
// as the straight-up plan sees them. Pure C++: the Python side hands in the
// state from getstate() and takes it back with setstate().
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/isa.hpp"
#include "kernels/mt19937.hpp"

// The widest vectors the translation unit is built for: AVX-512 or AVX2 in
// the analysis's own builds of those levels, SSE2 on x86-64 (and 32-bit x86
// built for it); every other processor, or a build with VELMORA_SCALAR
// defined, takes the scalar loop of the same results.
#if !defined(VELMORA_SCALAR) && defined(__AVX512F__) && defined(__AVX512BW__)
#define VELMORA_MIRROR_AVX512 1
#include <immintrin.h>
#elif !defined(VELMORA_SCALAR) && defined(__AVX2__)
#define VELMORA_MIRROR_AVX2 1
#include <immintrin.h>
#elif !defined(VELMORA_SCALAR) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define VELMORA_MIRROR_SSE2 1
#include <emmintrin.h>
#endif

namespace velmora::analysis::inline VELMORA_ISA_NAMESPACE {

using kernels::kStateWords;
using kernels::MtState;
using kernels::mt_temper;
using kernels::mt_twist;

// Covered numbers of the simulated plan (the straight-up bets).
constexpr char kCovered[8] = {8, 11, 17, 20, 27, 30, 31, 34};

// The same, as a bit set over 0..63 (values 37 and above never reach it:
// they are redrawn).
constexpr std::uint64_t kCoveredMask = [] {
  std::uint64_t mask = 0;
  for (const char n : kCovered) mask |= std::uint64_t{1} << n;
  return mask;
}();

inline bool covered(unsigned spin) { return (kCoveredMask >> spin) & 1u; }

// Spins of randint(0, 36) on a mirrored state: in Python 3.12 that is
// getrandbits(6), i.e. the next word >> 26, redrawn while it is 37 or more.
// A whole block of words is tempered at once into two bit sets per 64 words
// (accepted draws, and accepted draws on a covered number); a spin is then
// the lowest remaining accepted bit, with no branch on the redraws, and the
// exact read position can still be handed back.
class MirrorSpins {
 public:
  // `drew`: spins were drawn from this generator before s (by another
  // mirror); state() then reports s until the next spin.
  explicit MirrorSpins(const MtState& s, bool drew = false) : state_(s), drew_(drew) {
    if (state_.index < kStateWords) {
      scan(state_.index);
      chunk_ = state_.index / 64 - 1;
    } else {
      chunk_ = kChunks - 1;  // the first spin regenerates
    }
  }

  // Whether the next spin lands on a covered number.
  bool hit() {
    Cursor c = cursor();
    const bool h = c.hit();
    resume(c);
    return h;
  }

  // The read position in locals, for a tight loop: the compiler keeps its
  // two words in registers, and only a new chunk calls out.
  struct Cursor {
    MirrorSpins* source;
    std::uint64_t left;  // accepted words of the chunk not yet used
    std::uint64_t hits;  // accepted words of the chunk on a covered number
    bool hit() {
      if (left == 0) [[unlikely]]
        *this = source->next_chunk();
      const unsigned bit = static_cast<unsigned>(std::countr_zero(left));
      left &= left - 1;
      return (hits >> bit) & 1u;
    }
  };
  Cursor cursor() { return {this, left_, hits_now_}; }
  void resume(const Cursor& c) {
    left_ = c.left;
    hits_now_ = c.hits;
  }

  bool drew() const { return drew_; }

  // The generator state after the spins drawn so far.
  MtState state() const {
    MtState s = state_;
    if (moved_) {
      const std::uint64_t used = accepted_[chunk_] ^ left_;  // never 0 after a spin
      s.index = chunk_ * 64 + (63 - std::countl_zero(used)) + 1;
    }
    return s;
  }

 private:
  static constexpr int kChunks = (kStateWords + 63) / 64;

  Cursor next_chunk() {
    drew_ = moved_ = true;
    std::uint64_t left;
    do {
      if (++chunk_ == kChunks) {
        mt_twist(state_.words);
        scan(0);
        chunk_ = 0;
      }
      left = accepted_[chunk_];
    } while (left == 0);
    return {this, left, covered_[chunk_]};
  }

  // Tempers words from..623 into the bit sets (earlier words count as used).
  void scan(int from) {
    for (int c = 0; c < kChunks; ++c) {
      std::uint64_t acc = 0, cov = 0;
      const int groups = (c == kChunks - 1 ? kStateWords - 64 * c : 64) / 16;
      for (int g = 0; g < groups; ++g) {
        std::uint32_t a16, c16;
        scan16(state_.words + 64 * c + 16 * g, a16, c16);
        acc |= static_cast<std::uint64_t>(a16) << (16 * g);
        cov |= static_cast<std::uint64_t>(c16) << (16 * g);
      }
      const int skip = from - 64 * c;
      if (skip >= 64) acc = 0;
      else if (skip > 0) acc &= ~std::uint64_t{0} << skip;
      accepted_[c] = acc;
      covered_[c] = cov & acc;
    }
  }

  // Sixteen words: bit b of `acc` is set when word b gives a draw below 37,
  // bit b of `cov` when that draw is a covered number.
  static void scan16(const std::uint32_t* w, std::uint32_t& acc, std::uint32_t& cov) {
#if defined(VELMORA_MIRROR_AVX512) || defined(VELMORA_MIRROR_AVX2)
    // The covered set tested by shifting its two halves by each draw (a
    // shift by 32 or more gives 0 in these instructions).
    constexpr auto low = static_cast<int>(static_cast<std::uint32_t>(kCoveredMask));
    constexpr auto high = static_cast<int>(static_cast<std::uint32_t>(kCoveredMask >> 32));
#endif
#if defined(VELMORA_MIRROR_AVX512)
    __m512i y = _mm512_loadu_si512(w);
    y = _mm512_xor_si512(y, _mm512_srli_epi32(y, 11));
    y = _mm512_xor_si512(y, _mm512_and_si512(_mm512_slli_epi32(y, 7), _mm512_set1_epi32(0x9d2c5680)));
    y = _mm512_xor_si512(y, _mm512_and_si512(_mm512_slli_epi32(y, 15),
                                             _mm512_set1_epi32(static_cast<int>(0xefc60000u))));
    y = _mm512_xor_si512(y, _mm512_srli_epi32(y, 18));
    const __m512i v = _mm512_srli_epi32(y, 26);
    acc = _mm512_cmplt_epu32_mask(v, _mm512_set1_epi32(37));
    const __m512i bits =
        _mm512_or_si512(_mm512_srlv_epi32(_mm512_set1_epi32(low), v),
                        _mm512_srlv_epi32(_mm512_set1_epi32(high),
                                          _mm512_sub_epi32(v, _mm512_set1_epi32(32))));
    cov = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(1));
#elif defined(VELMORA_MIRROR_AVX2)
    acc = cov = 0;
    for (int k = 0; k < 2; ++k) {
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * k));
      y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 11));
      y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 7), _mm256_set1_epi32(0x9d2c5680)));
      y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 15),
                                               _mm256_set1_epi32(static_cast<int>(0xefc60000u))));
      y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 18));
      const __m256i v = _mm256_srli_epi32(y, 26);
      const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(37), v);  // v <= 63
      const __m256i bits =
          _mm256_or_si256(_mm256_srlv_epi32(_mm256_set1_epi32(low), v),
                          _mm256_srlv_epi32(_mm256_set1_epi32(high),
                                            _mm256_sub_epi32(v, _mm256_set1_epi32(32))));
      const __m256i hit = _mm256_slli_epi32(bits, 31);  // bit 0 to the sign bit
      acc |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(below))) << (8 * k);
      cov |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(hit))) << (8 * k);
    }
#elif defined(VELMORA_MIRROR_SSE2)
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * k));
      y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
      y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), _mm_set1_epi32(0x9d2c5680)));
      y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15),
                                         _mm_set1_epi32(static_cast<int>(0xefc60000u))));
      y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
      q[k] = _mm_srli_epi32(y, 26);
    }
    const __m128i v = _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    acc = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(37))));
    __m128i hit = _mm_setzero_si128();
    for (const char n : kCovered) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(n)));
    }
    cov = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
#else
    acc = cov = 0;
    for (int b = 0; b < 16; ++b) {
      const unsigned v = mt_temper(w[b]) >> 26;
      acc |= static_cast<std::uint32_t>(v < 37) << b;
      cov |= static_cast<std::uint32_t>(covered(v)) << b;
    }
#endif
  }

  MtState state_;
  int chunk_;                  // the 64 words the next spins come from
  std::uint64_t left_ = 0;     // accepted words of that chunk not yet used
  std::uint64_t hits_now_ = 0;
  bool drew_;
  bool moved_ = false;         // a spin was drawn since the construction
  std::uint64_t accepted_[kChunks];
  std::uint64_t covered_[kChunks];
};

}  // namespace velmora::analysis::inline VELMORA_ISA_NAMESPACE
