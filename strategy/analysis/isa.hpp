// The estimate's hot loop, built once per instruction-set level in a
// translation unit of its own (runs_*.cpp), and the level this process runs.
// Every level gives the same counts and leaves the generator in the same
// state; only the speed differs.
#pragma once

#include "kernels/mt19937.hpp"

namespace velmora::analysis::isa {

// Ordered: a level runs wherever a higher one does.
enum class Level { baseline, avx2, avx512 };
constexpr const char* kLevelNames[] = {"baseline", "avx2", "avx512"};

// `runs` runs of the simulated plan on plain amounts (base_unit,
// initial_balance, goal, max_loss), every spin drawn from `state` as
// randint(0, 36) draws it after earlier spins of the same estimate; returns
// how many end in "yes" and leaves `state` advanced past the last spin.
long runs_baseline(const double amounts[4], kernels::MtState& state, int runs);
#if defined(VELMORA_ISA_X86)
long runs_avx2(const double amounts[4], kernels::MtState& state, int runs);
long runs_avx512(const double amounts[4], kernels::MtState& state, int runs);
#endif

// The same, on the level chosen at import.
long runs(const double amounts[4], kernels::MtState& state, int runs);

}  // namespace velmora::analysis::isa
