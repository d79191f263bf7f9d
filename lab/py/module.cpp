// velmora_lab._engine: the session engine behind velmora_lab's Python API.
//   session(settings, table_seed, state, doubles_route)  one exact session with every detail
//   run(settings, sessions, seed, exact, threads, paths, arrays, progress, state, doubles_route)
//   run_within(..., max_passes)  run() cut once about max_passes passes are played
//   sweep(cells, sessions, seed, threads, progress)  run() of many settings in one batch
//   check_progression(factors, base_unit)  ValueError if no session could end
//   prepare(settings)  the settings with their steps built, which session() and run() take
//                      in their place
//   steps(settings, count), ladder(settings, count)  the first steps, as the run and the
//                      table see them
//   solve(settings, spins)  the fast mode's sessions of these settings as a chain, solved
//                           exactly (with spins: the spins' percentiles too)
//   solve_within(settings, max_work, spins)  solve() within a budget of work
//   solve_bold(start, line, floor, chip, cap)  bold play on a table (cents), solved exactly
//   solve_optimal(start, line, floor, chips, limits)  optimal play on a table (cents), solved
//                           exactly: the best chance of any one bet a spin, and its policy
//   solve_field(settings, options, factors, zeros, units, risk_cents, max_states, threads,
//               *, max_field_states, max_field_rows, key_bits, max_work)
//                           best()'s field, grouped by its steps and each group solved once
//                           (FIELD_ENDS: how a group's reachable steps end)
//   field_members(group, keep)  the candidates of the kept groups, and each group's
//                           members as indices into them
// Each takes its arguments by position or by name and checks their ranges (it
// is importable on its own). `settings` is the dict of plain numbers
// Config.engine_args() builds (kSettingNames); `state` the shared generator's
// 625 words (getstate()[1]), played on a copy and returned advanced; for
// run() also the pair of the generator's own getstate and setstate
// (glue.hpp's Hold), through which an exact run holds the generator itself;
// for session() the generator's getrandbits, which its picks then call.
// doubles_route=True takes the double route even where whole cents hold, so
// that tests can compare the two routes. A solve past its cap or budget
// raises TooLarge (a ValueError), which velmora_lab exports. A session's stop comes back as a
// record with named keys (kStopKeyNames).
//
// This folder is the engine's Python side: this file the module (its method
// table and the table's names and constants, which velmora_lab.table
// re-exports), calls.hpp the entry points, args.hpp the arguments in,
// results.hpp the results out, glue.hpp the GIL, progress and Ctrl-C.
#include <cstdint>
#include <cstddef>

#include "args.hpp"
#include "calls.hpp"
#include "pyargs.hpp"
#include "pymodule.hpp"
#include "results.hpp"
#include "solve/chain.hpp"
#include "solve/optimal.hpp"

namespace velmora::lab::py {
namespace {

template <std::size_t N>
Ref names(const char* const (&of)[N]) {
  Ref out = Ref::steal(PyTuple_New(N));
  for (std::size_t i = 0; i < N; ++i)
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pyx::str(of[i]).release());
  return out;
}

// An amount as the table's defaults spell it: whole units as an int, else a float.
Ref amount(std::int64_t cents) {
  return cents % 100 == 0 ? pyx::integer(cents / 100) : pyx::real(from_cents(cents));
}

template <std::size_t N>
Ref amounts(const std::int64_t (&cents)[N]) {
  Ref out = Ref::steal(PyTuple_New(N));
  for (std::size_t i = 0; i < N; ++i)
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), amount(cents[i]).release());
  return out;
}

// {area name: value of the area}
Ref per_area(const int (&of)[table::kAreas]) {
  Ref out = Ref::steal(PyDict_New());
  for (int a = 0; a < table::kAreas; ++a)
    pyx::check(PyDict_SetItemString(out.get(), kAreaNames[a], pyx::integer(of[a]).get()));
  return out;
}

void exec_module(PyObject* m) {
  // Named as velmora_lab exports it.
  pyx::bind(m, "TooLarge",
            Ref::steal(PyErr_NewExceptionWithDoc(
                "velmora_lab.TooLarge",
                "A solve past its cap (or its caller's budget): sample these settings instead.",
                PyExc_ValueError, nullptr)));
  pyx::check(PyModule_AddIntConstant(m, "MAX_PATHS", kMaxPaths));
  pyx::bind(m, "MAX_STATES", pyx::integer(solve::kMaxStates));
  pyx::bind(m, "MAX_BOLD_STATES", pyx::integer(solve::kMaxBoldStates));
  pyx::check(PyModule_AddStringConstant(m, "SAMPLE_ADVICE", solve::kSampleAdvice));
  pyx::bind(m, "MAX_OPTIMAL_STATES", pyx::integer(solve::kMaxOptimalStates));
  pyx::bind(m, "MAX_WORK", pyx::integer(solve::kMaxWork));
  pyx::check(PyModule_AddIntConstant(m, "MAX_CHIPS", kMaxChips));
  pyx::check(PyModule_AddIntConstant(m, "MAX_LADDER", kMaxLadder));
  pyx::bind(m, "LIMIT_KINDS", names(kSlotNames));
  pyx::bind(m, "AREAS", names(kAreaNames));
  pyx::bind(m, "RETURNS", per_area(table::kReturns));
  pyx::bind(m, "AREA_LIMITS", per_area(table::kAreaSlot));
  pyx::bind(m, "OUTCOMES", names(table::kOutcomeNames));
  pyx::bind(m, "STOPS", names(kStopNames));
  pyx::bind(m, "FIELD_ENDS", names(solve::kFieldEndNames));
  pyx::bind(m, "ERRORS", names(kErrorNames));
  pyx::bind(m, "STOP_KEYS", names(kStopKeyNames));
  pyx::bind(m, "SETTINGS", names(kSettingNames));
  Ref options = Ref::steal(PyDict_New());
  for (int o = 1; o <= 2; ++o)
    pyx::check(PyDict_SetItem(options.get(), pyx::integer(o).get(), pyx::str(table::option_layout(o).name).get()));
  pyx::bind(m, "OPTION_NAMES", options);
  pyx::bind(m, "DEFAULT_CHIPS", amounts(table::kDefaultChipCents));
  pyx::bind(m, "DEFAULT_LIMITS", amounts(table::kDefaultLimitCents));
  pyx::check(PyModule_AddIntConstant(m, "PAST_SPINS", table::kPastSpins));
  pyx::bind(m, "BET_SECONDS", pyx::real(table::seconds(table::kBetUs)));
  pyx::bind(m, "SPIN_SECONDS", pyx::real(table::seconds(table::kSpinUs)));
  pyx::bind(m, "PROBE_PAUSE", pyx::real(table::seconds(table::kProbePauseUs)));
  pyx::bind(m, "SETTLE_PAUSE", pyx::real(table::seconds(table::kSettlePauseUs)));
  pyx::bind(m, "CHIP_PAUSE", pyx::real(table::seconds(table::kChipPauseUs)));
}

PyMethodDef kMethods[] = {
    pyx::entry<PrepareArgs, py_prepare,
                  "The settings with their steps built once, for session() and run() to take "
                  "in their place (None for settings of very many steps).">(),
    pyx::entry<CheckArgs, py_check_progression,
                  "ValueError when the factors at this base unit leave a session that never "
                  "ends.">(),
    pyx::entry<StepsArgs, py_steps,
                  "The first `count` steps: (unit, stake on zero, total, stops at a limit) "
                  "each.">(),
    pyx::entry<LadderArgs, py_ladder,
                  "The first `count` steps as the table sees them: (even-chance, cover and "
                  "zero stakes and total in cents, room below the goal line for its floor "
                  "test, limit slot stopped at or -1, part refused or -1) each.">(),
    pyx::entry<SessionArgs, py_session,
                  "One exact session with every detail: a dict with its outcome, its stop "
                  "record, rounds, series and the generator's state after it.">(),
    pyx::entry<RunArgs, py_run,
                  "Many sessions on `threads` threads: a dict of exact totals and "
                  "histograms.">(),
    pyx::entry<RunWithinArgs, py_run_within,
                  "run() within a budget: the sessions in play are cut once about max_passes "
                  "passes are played in all (\"capped\"; the sessions played to their end "
                  "count).">(),
    pyx::entry<SweepArgs, py_sweep,
                  "Fast-mode sessions of many cells (settings dicts) in one batch: a list "
                  "of each cell's exact totals.">(),
    pyx::entry<SolveArgs, py_solve,
                  "The fast mode's sessions of these settings as a Markov chain, solved "
                  "exactly: a dict of probabilities, the final profit's distribution and "
                  "means per session.">(),
    pyx::entry<SolveWithinArgs, py_solve_within,
                  "solve() within a budget of max_work steps of the layers' sweeps: "
                  "TooLarge when it is spent.">(),
    pyx::entry<SolveBoldArgs, py_solve_bold,
                  "Bold play on a table (cents), solved exactly as a chain over its "
                  "balances: its success rate, final profit's distribution and mean.">(),
    pyx::entry<SolveOptimalArgs, py_solve_optimal,
                  "Optimal play on a table (cents): the highest chance of reaching the goal "
                  "line with one bet a spin, by value iteration, its policy per balance and "
                  "the policy's own chance, mean profit and mean spins.">(),
    pyx::entry<FieldArgs, py_solve_field,
                  "best()'s field (every option x factor list x zero share x unit of one "
                  "table) grouped by its reachable steps, each group solved once on `threads` "
                  "threads: a dict of the groups and each candidate's group.">(),
    pyx::entry<MembersArgs, py_field_members,
                  "The candidates of solve_field()'s kept groups and each group's members "
                  "as indices into them.">(),
    pyx::entry<WalkRulesArgs, py_walk_rules,
               "For tests: the shared rules walked over a live run's balances before each "
               "bet (and the final one) and its spins' wins, on both money routes.">(),
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmora_lab._engine",
                       "The lab's C++ session engine (use velmora_lab's functions).",
                       sizeof(ModuleState), kMethods, pyx::IsolatedModule<exec_module>::slots,
                       nullptr, clear_module, free_module};

}  // namespace
}  // namespace velmora::lab::py

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&velmora::lab::py::kModule); }
