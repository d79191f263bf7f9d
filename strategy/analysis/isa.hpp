// The estimate's hot loop, built once per instruction-set level in a
// translation unit of its own (runs_*.cpp), and the level this process runs.
// Every level gives the same counts and leaves the generator in the same
// state; only the speed differs. Pure C++ (isa_level.cpp), so that the
// kernels' self-test picks its level as the module does.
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

// The best level this processor has and its operating system saves the
// registers of.
Level best_level();
// The level VELMORA_ISA asks for: the best level for none (null or empty),
// else the named one, or the best the processor has when it lacks that;
// false for a name that is no level.
bool level_for(const char* forced, Level& out);
// The level runs() takes from now on, and the one it takes.
void use_level(Level level);
Level level_in_use();

// The same, on the level in use (the one chosen at import).
long runs(const double amounts[4], kernels::MtState& state, int runs);

}  // namespace velmora::analysis::isa
