// The engine's entry points: each one's Python signature (names and order of
// its parameters, which velmora_lab passes by name) and its C++ body in
// calls.cpp. module.cpp puts them in the method table.
#pragma once

#include "pymodule.hpp"

namespace velmora::lab::py {

using PrepareSig = pyx::Signature<pyx::Takes::keywords, "prepare", "settings">;
using CheckSig =
    pyx::Signature<pyx::Takes::keywords, "check_progression", "factors", "base_unit">;
using StepsSig = pyx::Signature<pyx::Takes::keywords, "steps", "settings", "count">;
using LadderSig = pyx::Signature<pyx::Takes::keywords, "ladder", "settings", "count">;
using SessionSig =
    pyx::Signature<pyx::Takes::keywords, "session", "settings", "table_seed", "state",
                   "exact_doubles">;
using RunSig = pyx::Signature<pyx::Takes::keywords, "run", "settings", "sessions", "seed",
                              "exact", "threads", "paths", "arrays", "progress", "state",
                              "exact_doubles">;
using RunWithinSig =
    pyx::Signature<pyx::Takes::keywords, "run_within", "settings", "sessions", "seed", "exact",
                   "threads", "paths", "arrays", "progress", "state", "exact_doubles",
                   "max_passes">;
using SweepSig = pyx::Signature<pyx::Takes::keywords, "sweep", "cells", "sessions", "seed",
                                "threads", "progress">;
using SolveSig = pyx::Signature<pyx::Takes::keywords, "solve", "settings", "spins">;
using SolveWithinSig =
    pyx::Signature<pyx::Takes::keywords, "solve_within", "settings", "max_work", "spins">;
using SolveBoldSig =
    pyx::Signature<pyx::Takes::keywords, "solve_bold", "start", "line", "floor", "chip", "cap">;
using FieldSig = pyx::Signature<pyx::Takes::keywords, "solve_field", "settings", "options",
                                "factors", "zeros", "units", "risk_cents", "max_states",
                                "threads">;

// Each gets the module and its bound arguments (borrowed) in its Sig's order.
pyx::Ref py_prepare(PyObject* module, PyObject* const* a);
pyx::Ref py_check_progression(PyObject* module, PyObject* const* a);
pyx::Ref py_steps(PyObject* module, PyObject* const* a);
pyx::Ref py_ladder(PyObject* module, PyObject* const* a);
pyx::Ref py_session(PyObject* module, PyObject* const* a);
pyx::Ref py_run(PyObject* module, PyObject* const* a);
pyx::Ref py_run_within(PyObject* module, PyObject* const* a);
pyx::Ref py_sweep(PyObject* module, PyObject* const* a);
pyx::Ref py_solve(PyObject* module, PyObject* const* a);
pyx::Ref py_solve_within(PyObject* module, PyObject* const* a);
pyx::Ref py_solve_bold(PyObject* module, PyObject* const* a);
pyx::Ref py_solve_field(PyObject* module, PyObject* const* a);

}  // namespace velmora::lab::py
