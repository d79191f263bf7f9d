// The engine's entry points: each one's Python signature (the names and
// order of its parameters) and its body, which takes its arguments in
// (args.hpp), plays or solves in C++ (off the GIL where it runs long:
// glue.hpp) and gives its result out (results.hpp). module.cpp puts them in
// the method table; the engine stays one translation unit, so that the
// session loop's code is laid out as one unit (a second one moved option
// 2's loop by a few per cent).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.hpp"
#include "glue.hpp"
#include "pymodule.hpp"
#include "results.hpp"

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


inline Ref py_prepare(PyObject*, PyObject* const* a) {
  auto p = std::make_unique<Prepared>(prepare_settings(a[0]));
  if (p->steps.ready() > kMaxPreparedSteps) return pyx::none();
  Ref out = Ref::steal(PyCapsule_New(p.get(), kPreparedName, drop_prepared));
  p.release();  // the capsule's now
  return out;
}

// The table's wheel with its results kept, the picks called.
struct CalledDraw {
  RecordingDraw table;  // its own shared stream is not used
  CalledPicks picks;
  std::uint32_t wheel() { return table.wheel(); }
  std::uint32_t pick(std::uint32_t n) { return picks.randbelow(n); }
  void shuffle(int* x, int n) { picks.shuffle(x, n); }
};

// The session with every detail, played on `draw`; state() gives what the
// result holds under "state", read once the session is over.
template <class Draw, class State>
inline Ref played_session(Names& names, Prepared& prepared, bool exact_doubles, Draw& draw,
                   const std::vector<int>& results, State state) {
  Steps& L = prepared.steps;
  const bool cents = prepared.cents && !exact_doubles;
  DetailRec rec(L.settings().start_cents);
  // The GIL is held here: Ctrl-C ends the session, the generator as far as it drew.
  SignalTicker signals;
  const SessionOut o = play_route(cents, L, draw, rec, table::kPastSpins, nullptr, &signals);
  rec.series.push_back(o.final_value);
  return session_result(names, o, cents, rec, results, state());
}

// `state`: the shared generator's 625 words, played on a copy and returned
// advanced, or its getrandbits, which each pick calls ("state" is then None).
inline Ref py_session(PyObject* module, PyObject* const* a) {
  Names& names = names_of(module);
  Prepared prepared = steps_of(a[0]);
  const long long seed = as_ll(a[1]);
  std::vector<int> results;
  TableSeeds<1> own;  // the table's generator, which the draws read in place
  own.seed(seed, 1);
  if (PyCallable_Check(a[2])) {
    CalledDraw draw{RecordingDraw{ExactDraw::on(own, 0, nullptr), &results},
                    CalledPicks(a[2])};
    return played_session(names, prepared, pyx::truthy(a[3]), draw, results,
                          [] { return pyx::none(); });
  }
  MtStream shared(parse_state(a[2]));
  RecordingDraw draw{ExactDraw::on(own, 0, &shared), &results};
  return played_session(names, prepared, pyx::truthy(a[3]), draw, results,
                        [&] { return state_tuple(shared.state()); });
}

// run() and run_within(): `max_passes` is the budget (0: none).
inline Ref run_job(PyObject* module, PyObject* const* a, long long max_passes) {
  Names& names = names_of(module);
  Job job;
  MtState shared_state{};
  long long threads = 1;
  setup_job(job, a, shared_state, threads);
  job.max_passes = max_passes;
  const Prepared prepared = steps_of(a[0]);
  const bool exact_doubles = pyx::truthy(a[9]);
  job.cells.push_back(Cell{&prepared.steps, prepared.cents && !exact_doubles});
  MtStream shared(shared_state);
  job.shared = &shared;
  Buffers buffers;
  buffers.bind(a[6], job.sessions, job);
  Hold hold;
  if (job.exact) {
    const auto [get, put] = held_generator(a[8]);
    hold = {get, put, &shared, state_tuple, parse_state};
  }
  const BatchEnd end = run_batch(job, threads, a[7], hold);
  return run_result(names, job, end, shared);
}

inline Ref py_run(PyObject* module, PyObject* const* a) { return run_job(module, a, 0); }

inline Ref py_run_within(PyObject* module, PyObject* const* a) {
  const long long max_passes = as_ll(a[10]);
  if (max_passes < 1) {
    PyErr_Format(PyExc_ValueError, "max_passes must be at least 1, not %lld", max_passes);
    throw pyx::Error{};
  }
  return run_job(module, a, max_passes);
}

// The first `count` steps as the run stakes them: (unit, stake on zero, total,
// stops at a limit), for saying what rounding the zero stake to chips makes of it.
inline Ref py_steps(PyObject*, PyObject* const* a) {
  const Settings s = parse_settings(a[0]);
  const long long count = as_ll(a[1]);
  if (count < 0 || count > 1000) {
    PyErr_Format(PyExc_ValueError, "count must be from 0 to 1000, not %lld", count);
    throw pyx::Error{};
  }
  Steps L(s);
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Step& l = L.at(i);
    pyx::append(out.get(), pyx::tuple({pyx::real(l.unit).get(), pyx::real(l.stake[kZero]).get(),
                                       pyx::real(l.total).get(),
                                       pyx::boolean(l.limit_stop >= 0).get()}).get());
  }
  return out;
}

// The first `count` steps as the table sees them, for telling which settings
// play alike and which the table can refuse: per step (stake on the even
// chance, on each cover and on zero in cents, the total in cents, its room:
// how far below the highest balance under the goal line the balance may be
// for the step's floor test to pass, negative when none passes, the limit
// slot the run stops at or -1, the part the table refuses or -1).
inline Ref py_ladder(PyObject*, PyObject* const* a) {
  const Settings s = parse_settings(a[0]);
  const long long count = as_ll(a[1]);
  if (count < 0 || count > kMaxLadder) {
    PyErr_Format(PyExc_ValueError, "count must be from 0 to %lld, not %lld", kMaxLadder, count);
    throw pyx::Error{};
  }
  Steps L(s);
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Step& l = L.at(i);
    const std::int64_t room = l.terminal ? -1 : L.line_c() - 1 - l.floor_at;
    pyx::append(out.get(), pyx::tuple({pyx::integer(l.stake_c[kEc]).get(),
                                       pyx::integer(l.stake_c[kCover]).get(),
                                       pyx::integer(l.stake_c[kZero]).get(),
                                       pyx::integer(l.total_c).get(),
                                       pyx::integer(room).get(),
                                       pyx::integer(l.limit_stop).get(),
                                       pyx::integer(l.table_error).get()}).get());
  }
  return out;
}

// Every cell's sessions in one batch: each cell plays what run() would play
// for it in fast mode with this seed. {"cells": each cell's totals, up to
// the first one a Ctrl-C cut short (the cells after it are left out),
// "interrupted": whether Ctrl-C ended the batch}.
inline Ref py_sweep(PyObject* module, PyObject* const* a) {
  Names& names = names_of(module);
  Job job;
  job.sessions = as_ll(a[1]);
  if (job.sessions < 1 || job.sessions > kMaxSessions) {
    PyErr_Format(PyExc_ValueError, "sessions must be from 1 to 2**62, not %lld",
                 static_cast<long long>(job.sessions));
    throw pyx::Error{};
  }
  job.seed = PyLong_AsUnsignedLongLongMask(a[2]);
  if (PyErr_Occurred()) throw pyx::Error{};
  const long long threads = as_ll(a[3]);
  Ref fast = Ref::steal(PySequence_Fast(a[0], "cells must be a sequence of settings"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  if (n < 1 || job.sessions > kMaxSessions / n) {
    PyErr_SetString(PyExc_ValueError, "a sweep needs 1 or more cells and at most 2**62 sessions");
    throw pyx::Error{};
  }
  std::vector<Steps> steps;
  steps.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    steps.emplace_back(parse_settings(PySequence_Fast_GET_ITEM(fast.get(), i)));
  for (Steps& L : steps) job.cells.push_back(Cell{&L, L.prepare(kPrepared)});
  const BatchEnd end = run_batch(job, threads, a[4]);
  Ref cells = Ref::steal(PyList_New(0));
  for (const Cell& cell : job.cells) {
    Ref totals = cell_totals(names, job, cell.total, false);
    pyx::check(PyList_Append(cells.get(), totals.get()));
    if (cell.total.sessions < job.sessions) break;
  }
  return named(names, {{"cells", cells}, {"interrupted", pyx::boolean(end.interrupted)}});
}

// The chain solve of the settings the fast mode plays (solve/chain.hpp), off
// the GIL: every outcome's probability, the final profit's distribution
// (cents, probability), the means per session and, with `spins`, the spins'
// median and 99th percentile (NaN without, or where the solve's cap on them
// is reached first).
inline Ref solved(Names& names, Prepared& prepared, bool spins, std::int64_t max_work) {
  if (!prepared.cents)
    throw std::invalid_argument(
        "whole cents do not hold for these settings' steps, so the fast mode plays them in "
        "doubles; sample them with simulate()");
  solve::Solution sol;
  WithoutGil::run([&](WithoutGil&) {
    try {
      sol = solve::solve(prepared.steps, spins, solve::kMaxStates, max_work);
    } catch (const std::runtime_error& e) {  // a deep step's whole cents (CentsMoney::check)
      throw std::invalid_argument(std::string(e.what()) +
                                  "; sample these settings with simulate()");
    }
  });
  return solution_result(names, sol);
}

inline Ref py_solve(PyObject* module, PyObject* const* a) {
  Prepared prepared = steps_of(a[0]);
  return solved(names_of(module), prepared, pyx::truthy(a[1]), solve::kMaxWork);
}

// solve() within a budget of `max_work` steps of the layers' sweeps (at most
// the solve's cap): ValueError when it is spent, so that a caller with a
// share of a run's time (the flat reference, the summary) samples instead of
// waiting on a solve that no Ctrl-C can stop.
inline Ref py_solve_within(PyObject* module, PyObject* const* a) {
  Prepared prepared = steps_of(a[0]);
  const long long max_work = as_ll(a[1]);
  if (max_work < 1) throw std::invalid_argument("max_work must be at least 1");
  return solved(names_of(module), prepared, pyx::truthy(a[2]), max_work);
}

// Bold play on a table (solve/bold.hpp), all amounts in cents: the chance of
// reaching the goal line, the final profit's distribution and its mean, and
// the balances reached.
inline Ref py_solve_bold(PyObject* module, PyObject* const* a) {
  Names& names = names_of(module);
  static constexpr const char* kWhat[] = {"start", "line", "floor", "chip", "cap"};
  std::int64_t v[5];
  for (int i = 0; i < 5; ++i) {
    v[i] = as_ll(a[i]);
    if (v[i] < -kMaxCents || v[i] > kMaxCents)
      throw std::invalid_argument(std::string("bold play's ") + kWhat[i] +
                                  " is out of the engine's range of cents");
  }
  solve::BoldSolution sol;
  WithoutGil::run([&](WithoutGil&) { sol = solve::solve_bold(v[0], v[1], v[2], v[3], v[4]); });
  return bold_result(names, sol);
}

// best()'s field solved (solve/field.hpp): every option x factor list x zero
// share x unit of the table `settings`, in that order, grouped by how the
// table sees their reachable steps and each group solved once on `threads`
// threads, off the GIL (Ctrl-C ends the solves: "interrupted", the groups
// not solved by then unsolved, without an error). {"units": the units kept
// (those up to the largest with which a candidate can bet), "never": the
// candidates of those that cannot bet at the start, "group": per candidate
// kept its group or -1 as native int32 bytes, "groups": per group (first
// candidate, candidates, end, states, error or None, outcome probabilities
// in OUTCOMES order, profit cents summed per outcome in that order, mean
// spins, mean staked cents, mean paid cents, the probability of a final
// profit at most -risk_cents)}.
inline Ref py_solve_field(PyObject* module, PyObject* const* a) {
  Names& names = names_of(module);
  solve::FieldSpec f;
  f.table = parse_settings(a[0]);
  for (long long o : ints(a[1])) f.options.push_back(static_cast<int>(ranged(o, "option", 1, 2)));
  {
    Ref fast = Ref::steal(PySequence_Fast(a[2], "factors must be a sequence of factor lists"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
      f.factors.push_back(ranged_all(PySequence_Fast_GET_ITEM(fast.get(), i), "each factor", 0,
                                     std::numeric_limits<double>::max(), true));
  }
  f.zeros = ranged_all(a[3], "the zero share", 0, 0.5);
  f.units = ranged_all(a[4], "the base unit", 0, kMaxMagnitude, true);
  f.risk_c = ranged(as_ll(a[5]), "risk_cents", 0, kMaxCents);
  f.max_states = ranged(as_ll(a[6]), "max_states", 1, solve::kMaxStates);
  f.max_work = std::min<std::int64_t>(solve::kMaxWork, f.max_states * 4);
  f.max_ladder = kMaxLadder;
  const long long threads = ranged(as_ll(a[7]), "threads", 1, 1024);
  for (const auto& factors : f.factors)
    for (double u : f.units) check_progression(a[2], factors, u);
  if (f.options.empty() || f.factors.empty() || f.zeros.empty() || f.units.empty() ||
      static_cast<double>(f.options.size()) * f.factors.size() * f.zeros.size() * f.units.size() >
          5e7) {
    PyErr_SetString(PyExc_ValueError, "solve_field takes 1 to 5e7 candidates");
    throw pyx::Error{};
  }
  bool interrupted = false;
  solve::FieldResult r;
  WithoutGil::run([&](WithoutGil& gil) {
    r = solve::solve_field(f, threads, [&] {
      interrupted |= gil.signalled();
      return interrupted;
    });
  });
  return field_result(names, r, interrupted);
}

inline Ref py_check_progression(PyObject*, PyObject* const* a) {
  PyObject *factors = a[0], *base_unit = a[1];
  check_progression(factors,
                    ranged_all(factors, "each factor", 0, std::numeric_limits<double>::max(), true),
                    ranged(base_unit, "the base unit", 0, kMaxMagnitude, true));
  return pyx::none();
}

}  // namespace velmora::lab::py
