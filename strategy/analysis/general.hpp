// The simulated run on Python objects, for arguments the double routes do not
// cover (other number types, huge ints, anything else), and the test that
// tells the two apart.
#pragma once

#include "analysis/kernel.hpp"
#include "module/module.hpp"

namespace velmora::analysis {

// The four amounts as doubles when Python's arithmetic on them is exactly
// IEEE double arithmetic: each an exact float, or an exact int small enough
// (|v| <= 2^36) that every sum and product of a run stays below 2^53.
bool plain_amounts(PyObject* const args[4], double out[4]);

// One run on Python objects: round(), the operators and the comparisons of
// the arguments' own types, and random.randint(0, 36) looked up per spin.
Outcome simulate_general(PyObject* module, PyObject* const args[4]);

}  // namespace velmora::analysis
