// The engine's entry points: each takes its named arguments (args.hpp, read
// and checked as they are bound), plays or solves in C++ (off the GIL where
// it runs long: glue.hpp) and gives its result out (results.hpp).
// module.cpp puts them in the method table; the engine stays one
// translation unit, so that the session loop's code is laid out as one unit
// (a second one moved option 2's loop by a few per cent).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "args.hpp"
#include "glue.hpp"
#include "results.hpp"

namespace velmora::lab::py {

inline Ref py_prepare(PyObject*, PrepareArgs& a) {
  auto p = std::make_unique<Prepared>(prepare_settings(a.settings));
  if (p->steps.ready() > kMaxPreparedSteps) return pyx::none();
  Ref out = Ref::steal(PyCapsule_New(p.get(), kPreparedName, drop_prepared));
  p.release();  // the capsule's now
  return out;
}

inline Ref py_check_progression(PyObject*, CheckArgs& a) {
  check_progression(a.shown, a.factors, a.base_unit);
  return pyx::none();
}

// The first `count` steps as the run stakes them (results.hpp's step_rows).
inline Ref py_steps(PyObject* module, StepsArgs& a) {
  Steps L(a.settings);
  return step_rows(names_of(module), L, a.count);
}

// The first `count` steps as the table sees them (results.hpp's ladder_rows).
inline Ref py_ladder(PyObject* module, LadderArgs& a) {
  Steps L(a.settings);
  return ladder_rows(names_of(module), L, a.count);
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
Ref played_session(Names& names, Prepared& prepared, bool doubles_route, Draw& draw,
                   const std::vector<int>& results, State state) {
  Steps& L = prepared.steps;
  const bool cents = prepared.cents && !doubles_route;
  DetailRec rec(L.settings().start_cents);
  // The GIL is held here: Ctrl-C ends the session, the generator as far as it drew.
  SignalTicker signals;
  const SessionOut o = play_route(cents, L, draw, rec, table::kPastSpins, nullptr, &signals);
  rec.series.push_back(o.final_value);
  return session_result(names, o, cents, rec, results, state());
}

// `state`: the shared generator's 625 words, played on a copy and returned
// advanced, or its getrandbits, which each pick calls ("state" is then None).
inline Ref py_session(PyObject* module, SessionArgs& a) {
  Names& names = names_of(module);
  std::vector<int> results;
  TableSeeds<1> own;  // the table's generator, which the draws read in place
  own.seed(a.table_seed, 1);
  if (PyCallable_Check(a.state)) {
    CalledDraw draw{RecordingDraw{ExactDraw::on(own, 0, nullptr), &results},
                    CalledPicks(a.state)};
    return played_session(names, a.prepared, a.doubles_route, draw, results,
                          [] { return pyx::none(); });
  }
  MtStream shared(parse_state(a.state));
  RecordingDraw draw{ExactDraw::on(own, 0, &shared), &results};
  return played_session(names, a.prepared, a.doubles_route, draw, results,
                        [&] { return state_tuple(shared.state()); });
}

// run() and run_within(): `max_passes` is the budget (0: none).
inline Ref run_job(PyObject* module, const RunArgs& a, long long max_passes) {
  Names& names = names_of(module);
  Job job;
  MtState shared_state{};
  long long threads = 1;
  setup_job(job, a, shared_state, threads);
  job.max_passes = max_passes;
  const Prepared prepared = steps_of(a.settings);
  job.cells.push_back(Cell{&prepared.steps, prepared.cents && !a.doubles_route});
  MtStream shared(shared_state);
  job.shared = &shared;
  Buffers buffers;
  buffers.bind(a.arrays, job.sessions, job);
  Hold hold;
  if (job.exact) {
    const auto [get, put] = held_generator(a.state);
    hold = {get, put, &shared, state_tuple, parse_state};
  }
  const BatchEnd end = run_batch(job, threads, a.progress, hold);
  return run_result(names, job, end, shared);
}

inline Ref py_run(PyObject* module, RunArgs& a) { return run_job(module, a, 0); }

inline Ref py_run_within(PyObject* module, RunWithinArgs& a) {
  return run_job(module, a.run, a.max_passes);
}

// Every cell's sessions in one batch: each cell plays what run() would play
// for it in fast mode with this seed. {"cells": each cell's totals, up to
// the first one a Ctrl-C cut short (the cells after it are left out),
// "interrupted": whether Ctrl-C ended the batch}.
inline Ref py_sweep(PyObject* module, SweepArgs& a) {
  Names& names = names_of(module);
  Job job;
  job.sessions = a.sessions;
  job.seed = a.seed;
  // A snapshot: a cell's conversions may run code that changes a list of them.
  Ref cells_in = items_of(a.cells, "cells must be a sequence of settings");
  const Py_ssize_t n = PyTuple_GET_SIZE(cells_in.get());
  if (n < 1 || job.sessions > kMaxSessions / n) {
    PyErr_SetString(PyExc_ValueError, "a sweep needs 1 or more cells and at most 2**62 sessions");
    throw pyx::Error{};
  }
  std::vector<Steps> steps;
  steps.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    steps.emplace_back(parse_settings(PyTuple_GET_ITEM(cells_in.get(), i)));
  for (Steps& L : steps) job.cells.push_back(Cell{&L, L.prepare(kPrepared)});
  const BatchEnd end = run_batch(job, a.threads, a.progress);
  Ref cells = Ref::steal(PyList_New(0));
  for (const Cell& cell : job.cells) {
    Ref totals = cell_totals(names, job, cell.total, false);
    pyx::check(PyList_Append(cells.get(), totals.get()));
    if (cell.total.sessions < job.sessions) break;
  }
  return named(names, {{"cells", cells}, {"interrupted", pyx::boolean(end.interrupted)}});
}

// body(), with a solve past its cap raised as the module's TooLarge (a
// ValueError of its own), so that a caller can sample instead and let every
// other error through.
template <class F>
Ref refusing_too_large(PyObject* module, F&& body) {
  try {
    return body();
  } catch (const solve::TooLarge& e) {
    PyErr_SetString(pyx::ns(module, "TooLarge").get(), e.what());
    throw pyx::Error{};
  }
}

// Ctrl-C in a solve: about every 50 ms of its work the signal handlers run
// with the GIL; what one raises stops the solve, to be raised again.
class SolveInterrupt final : public solve::Interrupt {
 public:
  struct Stopped {};
  explicit SolveInterrupt(WithoutGil& gil) : gil_(gil) {}
  void poll() override {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(50);
    raised = gil_.signal_raised();
    if (raised) throw Stopped{};
  }
  Ref raised;

 private:
  WithoutGil& gil_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// body(interrupt) off the GIL, Ctrl-C polled through `interrupt` (the chain
// solve's and optimal play's): what a signal handler raised stops it and is
// raised here.
template <class F>
void off_gil_interruptible(F&& body) {
  Ref raised;
  bool stopped = false;
  WithoutGil::run([&](WithoutGil& gil) {
    SolveInterrupt interrupt(gil);
    try {
      body(interrupt);
    } catch (const SolveInterrupt::Stopped&) {
      stopped = true;
    }
    raised = std::move(interrupt.raised);
  });
  if (stopped) {
    PyErr_SetRaisedException(raised.release());
    throw pyx::Error{};
  }
}

// The chain solve of the settings the fast mode plays (solve/chain.hpp), off
// the GIL: every outcome's probability, the final profit's distribution
// (cents, probability), the means per session and, with `spins`, the spins'
// median and 99th percentile (NaN without, or where the solve's cap on them
// is reached first). Within a budget of `max_work` cells touched (at most the
// solve's cap): TooLarge when it is spent, so that a caller with a share of a
// run's time (the flat reference, the summary) samples instead of waiting.
// Ctrl-C stops it within a second: the KeyboardInterrupt is raised.
template <class Args>
Ref solved(PyObject* module, Args& a) {
  if (!a.prepared.cents)
    throw std::invalid_argument(std::string(solve::kNeedsDoubles) + solve::kSampleAdvice);
  return refusing_too_large(module, [&] {
    solve::Solution sol;
    off_gil_interruptible([&](SolveInterrupt& interrupt) {
      try {
        sol = solve::solve(a.prepared.steps, a.spins, solve::kMaxStates, a.max_work, &interrupt);
      } catch (const std::runtime_error& e) {  // a deep step's whole cents (CentsMoney::check)
        throw std::invalid_argument(std::string(e.what()) + solve::kSampleAdvice);
      }
    });
    return solution_result(names_of(module), sol);
  });
}

inline Ref py_solve(PyObject* module, SolveArgs& a) { return solved(module, a); }
inline Ref py_solve_within(PyObject* module, SolveWithinArgs& a) {
  return solved(module, a);
}

// Bold play on a table (solve/bold.hpp), all amounts in cents, off the GIL:
// the chance of reaching the goal line, the final profit's distribution and
// its mean, and the balances reached. Ctrl-C stops it as it stops the chain solve.
inline Ref py_solve_bold(PyObject* module, SolveBoldArgs& a) {
  return refusing_too_large(module, [&] {
    solve::BoldSolution sol;
    off_gil_interruptible([&](SolveInterrupt& interrupt) {
      sol = solve::solve_bold(a.start, a.line, a.floor, a.chip, a.cap, &interrupt);
    });
    return bold_result(names_of(module), sol);
  });
}

// Optimal play on a table (solve/optimal.hpp), all amounts in cents, off
// the GIL: the optimum, its policy and the policy's own figures. Ctrl-C
// ends the solve with KeyboardInterrupt, as it ends the chain solve.
inline Ref py_solve_optimal(PyObject* module, SolveOptimalArgs& a) {
  return refusing_too_large(module, [&] {
    solve::OptimalSolution sol;
    off_gil_interruptible([&](SolveInterrupt& interrupt) {
      sol = solve::solve_optimal(a.start, a.line, a.floor, a.chips_desc, a.limits, &interrupt);
    });
    return optimal_result(names_of(module), sol);
  });
}

// best()'s field solved (solve/field.hpp): every option x factor list x zero
// share x unit of the table `settings`, in that order, grouped by how the
// table sees their reachable steps and each group solved once on `threads`
// threads, off the GIL. Ctrl-C, polled as in the chain solve, ends the
// solves but not the call: "interrupted", the groups not solved by then
// unsolved, without an error (the KeyboardInterrupt is dropped: the groups
// solved so far are the answer). {"units": the units kept (those up to the
// largest with which a candidate can bet), "never": the candidates of those
// that cannot bet at the start, "group": per candidate kept its group or -1,
// "groups": per group its figures (results.hpp's field_result)}.
inline Ref py_solve_field(PyObject* module, FieldArgs& a) {
  solve::FieldResult r;
  Ref raised;  // dropped here, with the GIL
  WithoutGil::run([&](WithoutGil& gil) {
    SolveInterrupt interrupt(gil);
    r = solve::solve_field(a.field, a.threads, &interrupt);
    raised = std::move(interrupt.raised);
  });
  return field_result(names_of(module), r, r.stopped);
}

// The candidates of the kept groups (ascending) and each group's members as
// indices into them, in order: {"kept": int64 per candidate kept, "members":
// int64, group by group, "starts": int64 per group and one past the last, so
// that group g's members are members[starts[g]:starts[g + 1]]}.
inline Ref py_field_members(PyObject* module, MembersArgs& a) {
  const std::size_t G = a.keep.size();
  std::vector<std::int64_t> kept, starts(G + 1, 0), members;
  for (std::size_t j = 0; j < a.group.size(); ++j) {
    const std::int32_t g = a.group[j];
    if (g >= 0 && a.keep[static_cast<std::size_t>(g)]) {
      kept.push_back(static_cast<std::int64_t>(j));
      ++starts[static_cast<std::size_t>(g) + 1];
    }
  }
  for (std::size_t g = 0; g < G; ++g) starts[g + 1] += starts[g];
  members.resize(kept.size());
  std::vector<std::int64_t> at(starts.begin(), starts.end() - 1);
  for (std::size_t k = 0; k < kept.size(); ++k)
    members[static_cast<std::size_t>(at[static_cast<std::size_t>(a.group[static_cast<std::size_t>(kept[k])])]++)] =
        static_cast<std::int64_t>(k);
  return named(names_of(module), {{"kept", column(kept)}, {"members", column(members)},
                                  {"starts", column(starts)}});
}

// The shared rules (common/kernels/rules.hpp) walked over a live run's trace
// on one money route: per bet the test before it, per spin the step after it
// and whether the run stops there, then the test before a next bet (when the
// last spin did not stop it) and the outcome label.
template <class Money>
Ref walked_rules(Names& names, Steps& L, const WalkRulesArgs& a) {
  const Lines lines(L);
  auto at = [&](double balance) {
    Money m(lines);
    if constexpr (std::is_same_v<Money, CentsMoney>) m.c = to_cents(balance); else m.b = balance;
    return m;
  };
  Money peak = at(a.balances.front());
  std::int64_t step = 0;
  Ref before = Ref::steal(PyList_New(0)), steps = Ref::steal(PyList_New(0)),
      stops = Ref::steal(PyList_New(0));
  bool floor_stop = false;
  for (std::size_t i = 0; i <= a.wins.size(); ++i) {
    const Money m = at(a.balances[i]);
    if (i > 0) {
      step = m.follow(peak, step, a.wins[i - 1] != 0);
      const bool stop = rules::stops_after_spin(m, lines);
      pyx::append(steps.get(), pyx::integer(step).get());
      pyx::append(stops.get(), pyx::boolean(stop).get());
      if (stop) break;
    }
    const rules::Before why = rules::before_bet(m, L.at(step), lines);
    floor_stop = why == rules::kFloor;
    pyx::append(before.get(), pyx::str(rules::kBeforeNames[why]).get());
  }
  const Money end = at(a.balances.back());
  return named(names, {{"before", before},
                       {"steps", steps},
                       {"stops", stops},
                       {"outcome", pyx::str(table::kOutcomeNames[rules::outcome(end, lines, floor_stop)])}});
}

// Both money routes: {"cents": ..., "doubles": ...}.
inline Ref py_walk_rules(PyObject* module, WalkRulesArgs& a) {
  Names& names = names_of(module);
  Steps L(a.settings);
  return named(names, {{"cents", walked_rules<CentsMoney>(names, L, a)},
                       {"doubles", walked_rules<DoubleMoney>(names, L, a)}});
}

}  // namespace velmora::lab::py
