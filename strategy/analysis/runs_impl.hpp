// The body of isa::runs_<level>: included once by each level's translation
// unit, which names the level first (VELMORA_ISA_NAMESPACE, VELMORA_ISA_RUNS)
// and is built with that level's flags.
#pragma once

#if !defined(VELMORA_ISA_NAMESPACE) || !defined(VELMORA_ISA_RUNS)
#error "a level's translation unit names its namespace and entry first"
#endif

#include "analysis/isa.hpp"
#include "analysis/kernel.hpp"
#include "analysis/mirror_spins.hpp"

namespace velmora::analysis::isa {

namespace {

template <class Run>
long count_yes(int runs, Run&& run) {
  long yes = 0;
  for (int i = 0; i < runs; ++i) yes += run() == Outcome::yes;
  return yes;
}

}  // namespace

long VELMORA_ISA_RUNS(const double amounts[4], kernels::MtState& state, int runs) {
  const Amounts plan(amounts[0], amounts[1], amounts[2], amounts[3]);
  CentsPlan cents;
  const bool in_cents = cents.build(plan);
  MirrorSpins mirror(state, /*drew=*/true);
  MirrorSpins::Cursor c = mirror.cursor();
  // One loop per route, so that each is compiled with its route fixed.
  const long yes =
      !in_cents        ? count_yes(runs, [&] { return run_doubles(plan, c).outcome; })
      : cents.near_half ? count_yes(runs, [&] { return run_cents_with<true>(cents, c).outcome; })
                        : count_yes(runs, [&] { return run_cents_with<false>(cents, c).outcome; });
  mirror.resume(c);
  state = mirror.state();
  return yes;
}

}  // namespace velmora::analysis::isa
