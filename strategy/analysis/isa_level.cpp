// The level of the estimate's hot loop for this process: the best the
// processor and the operating system support, or the one VELMORA_ISA names
// (for tests and benchmarks; a level the processor lacks gives the best it
// has). The choice is plain process-wide data, since every level gives the
// same results. No Python here: the module's glue (isa.cpp) reads the
// variable at import, and the kernels' self-test links this file as it is.
#include "analysis/isa.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(VELMORA_ISA_X86)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace velmora::analysis::isa {
namespace {

#if defined(VELMORA_ISA_X86)
struct Cpuid {
  std::uint32_t a, b, c, d;
};

Cpuid cpuid(std::uint32_t leaf, std::uint32_t sub = 0) {
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuidex(r, static_cast<int>(leaf), static_cast<int>(sub));
  return {static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]),
          static_cast<std::uint32_t>(r[2]), static_cast<std::uint32_t>(r[3])};
#else
  Cpuid r;
  __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
#endif
}

// XCR0: the register state the operating system saves on a context switch.
std::uint64_t enabled_state() {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
#endif
}

constexpr bool bit(std::uint32_t reg, int i) { return (reg >> i) & 1u; }

// Each level's test covers every extension its flags let the compiler use.
Level detect() {
  if (cpuid(0).a < 7 || cpuid(0x80000000u).a < 0x80000001u) return Level::baseline;
  const Cpuid l1 = cpuid(1), l7 = cpuid(7), ext = cpuid(0x80000001u);
  if (!bit(l1.c, 27)) return Level::baseline;  // OSXSAVE: XGETBV is there to ask
  const std::uint64_t os = enabled_state();
  const bool avx2 = (os & 0x6) == 0x6 &&  // XMM and YMM state
                    bit(l1.c, 28) && bit(l1.c, 12) && bit(l1.c, 29) &&  // AVX FMA F16C
                    bit(l1.c, 22) && bit(l1.c, 23) &&                   // MOVBE POPCNT
                    bit(l7.b, 5) && bit(l7.b, 3) && bit(l7.b, 8) &&     // AVX2 BMI1 BMI2
                    bit(ext.c, 5);                                      // LZCNT
  if (!avx2) return Level::baseline;
  const bool avx512 = (os & 0xe6) == 0xe6 &&  // and opmask, ZMM 0-15 and 16-31 state
                      bit(l7.b, 16) && bit(l7.b, 17) && bit(l7.b, 28) &&  // F DQ CD
                      bit(l7.b, 30) && bit(l7.b, 31);                      // BW VL
  return avx512 ? Level::avx512 : Level::avx2;
}
#else
Level detect() { return Level::baseline; }
#endif

std::atomic<Level> chosen{Level::baseline};

}  // namespace

Level best_level() {
  static const Level best = detect();
  return best;
}

bool level_for(const char* forced, Level& out) {
  const Level best = best_level();
  out = best;
  if (!forced || !*forced) return true;
  int i = 0;
  while (i < static_cast<int>(std::size(kLevelNames)) && std::strcmp(forced, kLevelNames[i]) != 0) ++i;
  if (i == static_cast<int>(std::size(kLevelNames))) return false;
  if (static_cast<Level>(i) < best) out = static_cast<Level>(i);
  return true;
}

void use_level(Level level) { chosen.store(level, std::memory_order_relaxed); }
Level level_in_use() { return chosen.load(std::memory_order_relaxed); }

long runs(const double amounts[4], kernels::MtState& state, int n) {
  switch (level_in_use()) {
#if defined(VELMORA_ISA_X86)
    case Level::avx512: return runs_avx512(amounts, state, n);
    case Level::avx2: return runs_avx2(amounts, state, n);
#endif
    default: return runs_baseline(amounts, state, n);
  }
}

}  // namespace velmora::analysis::isa
