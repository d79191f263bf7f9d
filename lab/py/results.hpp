// Results out: the engine's C++ totals, stop records, rounds and solutions
// as the dicts, lists and bytes velmora_lab reads, with keys made once per
// module.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sample/batch.hpp"
#include "kernels/mt19937.hpp"
#include "pyref.hpp"
#include "sample/session.hpp"
#include "solve/bold.hpp"
#include "solve/chain.hpp"
#include "solve/field.hpp"
#include "solve/optimal.hpp"
#include "sample/stats.hpp"

namespace velmora::lab::py {

using kernels::MtState;
using kernels::MtStream;
using pyx::Ref;

// The keys of the result dicts, each made once per module (every interpreter
// has its own module): a key made and interned anew costs more than most values.
class Names {
 public:
  PyObject* operator()(const char* name) {
    Ref& made = made_[name];
    if (!made) made = Ref::steal(PyUnicode_InternFromString(name));
    return made.get();
  }

 private:
  std::unordered_map<const char*, Ref> made_;  // by the literal's address
};

struct ModuleState {
  Names* names;
};

inline Names& names_of(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state) throw pyx::Error{};
  if (!state->names) state->names = new Names;
  return *state->names;
}

inline int clear_module(PyObject* module) {
  if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) {
    delete state->names;
    state->names = nullptr;
  }
  return 0;
}

inline void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// {"name": value, ...} with the module's keys.
inline Ref named(Names& names, std::initializer_list<std::pair<const char*, pyx::Handle>> items) {
  Ref d = Ref::steal(PyDict_New());
  for (const auto& [key, value] : items) pyx::check(PyDict_SetItem(d.get(), names(key), value));
  return d;
}
// A tuple, as setstate() takes it.
inline Ref state_tuple(const MtState& st) {
  Ref out = Ref::steal(PyTuple_New(kernels::kStateWords + 1));
  for (int i = 0; i < kernels::kStateWords; ++i)
    PyTuple_SET_ITEM(out.get(), i, PyLong_FromUnsignedLong(st.words[i]));
  PyTuple_SET_ITEM(out.get(), kernels::kStateWords, PyLong_FromLong(st.index));
  for (int i = 0; i <= kernels::kStateWords; ++i)
    if (!PyTuple_GET_ITEM(out.get(), i)) throw pyx::Error{};
  return out;
}

using table::kAreaNames;
using table::kSlotNames;

// The stop record: every stop has every key, None where it does not apply.
enum StopKey { kKind, kStake, kSpins, kSlot, kError, kArea, kIndex, kCents, kChip, kStopKeys };
constexpr const char* kStopKeyNames[kStopKeys] = {"kind",  "stake", "spins", "slot", "error",
                                                  "area",  "index", "cents", "chip"};
// kind    one of STOPS
// stake   floor: the step's total; limit: the stake above its limit; chips: the amount
// spins   rounds with a stake before the stop
// slot    limit and area: the limit slot (an index of LIMIT_KINDS)
// error   one of ERRORS (a table error only)
// area    chips and area: the area's name; index: the area's index (area)
// cents   balance: the table's balance; area: the area's chips with the one refused
// chip    balance: the chip refused, in cents
inline Ref stop_record(Names& names, const SessionOut& o) {
  std::array<Ref, kStopKeys> v;
  v[kKind] = pyx::str(kStopNames[o.stop]);
  v[kSpins] = pyx::integer(o.spins);
  switch (o.stop) {
    case kStopFloor:
      v[kStake] = pyx::real(o.stop_total);
      break;
    case kStopLimit:
      v[kStake] = pyx::real(o.stop_stake);
      v[kSlot] = pyx::integer(o.stop_slot);
      break;
    case kStopError:
      v[kError] = pyx::str(kErrorNames[o.err_kind]);
      if (o.err_kind == kErrChips) {
        v[kArea] = pyx::str(kAreaNames[o.err_area]);
        v[kStake] = pyx::real(o.err_amount);
      } else if (o.err_kind == kErrBalance) {
        v[kCents] = pyx::integer(o.err_a);
        v[kChip] = pyx::integer(o.err_b);
      } else {
        v[kArea] = pyx::str(kAreaNames[o.err_area]);
        v[kIndex] = pyx::integer(o.err_index);
        v[kCents] = pyx::integer(o.err_a);
        v[kSlot] = pyx::integer(o.err_b);
      }
      break;
    default:
      break;
  }
  Ref d = Ref::steal(PyDict_New());
  for (int k = 0; k < kStopKeys; ++k)
    pyx::check(PyDict_SetItem(d.get(), names(kStopKeyNames[k]), v[k] ? v[k].get() : Py_None));
  return d;
}

// A list of the reals (balances, one path).
inline Ref reals(const std::vector<double>& of) {
  Ref out = Ref::steal(PyList_New(0));
  for (double v : of) pyx::check(PyList_Append(out.get(), pyx::real(v).get()));
  return out;
}

// The recorder's rounds packed as native int64 words, read into Python's
// form only when asked: per round its result, staked, paid, balance (cents)
// and number of bets, then per bet its area (an index of AREAS), index and
// cents.
inline Ref packed_rounds(const DetailRec& rec) {
  std::size_t n = 0;
  for (const auto& r : rec.rounds) n += 5 + 3 * r.bets.size();
  std::vector<std::int64_t> words;
  words.reserve(n);
  for (const auto& r : rec.rounds) {
    words.insert(words.end(), {r.result, r.staked, r.paid, r.balance,
                               static_cast<std::int64_t>(r.bets.size())});
    for (const auto& [kind, index, c] : r.bets) words.insert(words.end(), {kind, index, c});
  }
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(words.data()),
                                              static_cast<Py_ssize_t>(words.size() * 8)));
}

// The virtual clock: two probes, then per spin the chips, the close and the result.
inline std::int64_t elapsed_us(const DetailRec& rec) {
  std::int64_t us = 0;
  for (std::size_t i = 0; i < rec.rounds.size(); ++i)
    us += i < 2 ? table::probe_us()
                : table::spin_us(static_cast<std::int64_t>(rec.rounds[i].bets.size()));
  return us;
}

inline Ref hist_list(const Hist& h) {
  Ref out = Ref::steal(PyList_New(0));
  for (const auto& [v, k] : h.sorted()) {
    Ref pair = pyx::tuple({pyx::integer(v).get(), Ref::steal(PyLong_FromUnsignedLongLong(k)).get()});
    pyx::check(PyList_Append(out.get(), pair.get()));
  }
  return out;
}

// A 128-bit total as a Python int: (signed high word << 64) | low word.
inline Ref wide_integer(const Wide& v) {
  // Most totals fit 64 bits: the high word is then the low word's sign.
  const auto low_signed = static_cast<std::int64_t>(v.lo);
  if (v.hi == (low_signed < 0 ? ~std::uint64_t{0} : 0)) return pyx::integer(low_signed);
  Ref high = pyx::integer(static_cast<long long>(v.hi));
  Ref low = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v.lo)));
  Ref moved = Ref::steal(PyNumber_Lshift(high.get(), pyx::integer(64).get()));
  return Ref::steal(PyNumber_Or(moved.get(), low.get()));
}

// {outcome label: value}
inline Ref per_outcome(Names& names, const std::int64_t (&of)[table::kOutcomes]) {
  Ref out = Ref::steal(PyDict_New());
  for (int k = 0; k < table::kOutcomes; ++k)
    pyx::check(PyDict_SetItem(out.get(), names(table::kOutcomeNames[k]), pyx::integer(of[k]).get()));
  return out;
}

// A cell's exact totals: what a sweep reports of it.
inline Ref cell_totals(Names& names, const Job& job, const Acc& total, bool interrupted,
                bool capped = false) {
  Ref outcomes = per_outcome(names, total.counts);
  return named(
      names,
      {{"outcomes", outcomes},
       {"sessions", pyx::integer(total.sessions)},
       // (a run cut by its budget is not interrupted: "capped" says so)
       {"interrupted", pyx::boolean(interrupted || (total.sessions < job.sessions && !capped))},
       {"spins_total", pyx::integer(total.spins)},
       {"staked", pyx::integer(total.staked)},
       {"paid", pyx::integer(total.paid)},
       {"profit_sum", pyx::integer(total.profit)},
       {"profit_by_outcome", per_outcome(names, total.profit_by)},
       {"profit_sq", wide_integer(total.profit_sq)},
       {"staked_sq", wide_integer(total.staked_sq)},
       {"profit_staked", wide_integer(total.profit_staked)},
       {"drawdown_sum", pyx::integer(total.drawdown)},
       {"longest_no_win", pyx::integer(total.longest_no_win)}});
}

// Cell 0's sessions played to their end as a list of [first, last) runs,
// in order (None when every session was).
inline Ref kept_runs(Job& job, const Acc& total) {
  if (total.sessions == job.sessions || !job.want_arrays) return pyx::none();
  std::sort(job.kept.begin(), job.kept.end());
  Ref out = Ref::steal(PyList_New(0));
  std::int64_t first = 0, last = -1;
  auto put = [&] {
    if (last > first) pyx::append(out.get(), pyx::tuple({pyx::integer(first).get(),
                                                         pyx::integer(last).get()}).get());
  };
  for (const auto& [a, b] : job.kept) {
    if (a == last) {
      last = b;
      continue;
    }
    put();
    first = a, last = b;
  }
  put();
  return out;
}

// The run's exact totals, histograms and sample paths.
inline Ref run_result(Names& names, Job& job, const BatchEnd& end, const MtStream& shared) {
  const Cell& cell = job.cells.front();
  const Acc& total = cell.total;
  Ref out = cell_totals(names, job, total, end.interrupted, end.capped);
  Ref path_list = Ref::steal(PyList_New(0));
  for (const auto& [i, p] : job.path_of) pyx::check(PyList_Append(path_list.get(), reals(p).get()));
  const std::pair<const char*, Ref> more[] = {
      {"profit_hist", hist_list(total.profit_hist)},
      {"spins_hist", hist_list(total.spins_hist)},
      {"drawdown_hist", hist_list(total.drawdown_hist)},
      {"cents_route", pyx::boolean(cell.cents)},
      {"paths", path_list},
      {"state", job.exact ? state_tuple(shared.state()) : pyx::none()},
      {"largest_sum", pyx::integer(total.largest)},
      {"largest_hist", hist_list(total.largest_hist)},
      {"table_us", wide_integer(total.table_us)},
      {"capped", pyx::boolean(end.capped)},
      {"kept", kept_runs(job, total)}};
  for (const auto& [key, value] : more)
    pyx::check(PyDict_SetItem(out.get(), names(key), value.get()));
  return out;
}
// The first `count` steps as the run stakes them: per step a dict of its
// unit, its stake on zero, its total and whether it stops at a limit
// (stops), for saying what rounding the zero stake to chips makes of it.
inline Ref step_rows(Names& names, Steps& L, long long count) {
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Step& l = L.at(i);
    pyx::append(out.get(), named(names, {{"unit", pyx::real(l.unit)},
                                         {"zero", pyx::real(l.stake[kZero])},
                                         {"total", pyx::real(l.total)},
                                         {"stops", pyx::boolean(l.limit_stop >= 0)}}).get());
  }
  return out;
}

// The first `count` steps as the table sees them, for telling which settings
// play alike and which the table can refuse: per step a dict of the stake
// on the even chance, on each cover and on zero in cents (even_chance, cover,
// zero), the total in cents, its room (how far below the highest balance
// under the goal line the balance may be for the step's floor test to pass,
// negative when none passes), the limit slot the run stops at or -1
// (limit_slot) and the part the table refuses or -1 (refused).
inline Ref ladder_rows(Names& names, Steps& L, long long count) {
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Step& l = L.at(i);
    const std::int64_t room = l.terminal ? -1 : L.line_c() - 1 - l.floor_at;
    pyx::append(out.get(), named(names, {{"even_chance", pyx::integer(l.stake_c[kEc])},
                                         {"cover", pyx::integer(l.stake_c[kCover])},
                                         {"zero", pyx::integer(l.stake_c[kZero])},
                                         {"total", pyx::integer(l.total_c)},
                                         {"room", pyx::integer(room)},
                                         {"limit_slot", pyx::integer(l.limit_stop)},
                                         {"refused", pyx::integer(l.table_error)}}).get());
  }
  return out;
}

// The session with every detail: what session() returns; `state` is what
// the result holds under "state".
inline Ref session_result(Names& names, const SessionOut& o, bool cents, const DetailRec& rec,
                          const std::vector<int>& results, Ref state) {
  Ref past = Ref::steal(PyList_New(0));
  for (int r : results) pyx::check(PyList_Append(past.get(), pyx::integer(r).get()));
  return named(names, {{"outcome", pyx::str(table::kOutcomeNames[o.code])},
                       {"stop", stop_record(names, o)},
                       {"balance", pyx::real(o.final_value)},
                       {"spins", pyx::integer(o.spins)},
                       {"passes", pyx::integer(o.passes)},
                       {"staked", pyx::integer(o.staked_c)},
                       {"paid", pyx::integer(o.paid_c)},
                       {"cents_route", pyx::boolean(cents)},
                       {"rounds", packed_rounds(rec)},
                       {"series", reals(rec.series)},
                       {"results", past},
                       {"elapsed_us", pyx::integer(elapsed_us(rec))},
                       {"state", state}});
}

// [(cents, probability), ...]
inline Ref distribution(const std::vector<std::pair<std::int64_t, double>>& of) {
  Ref out = Ref::steal(PyList_New(0));
  for (const auto& [c, p] : of)
    pyx::append(out.get(), pyx::tuple({pyx::integer(c).get(), pyx::real(p).get()}).get());
  return out;
}

// A distribution as two columns of native values, the amounts (int64) and
// their probabilities (double), ascending: two objects where pairs would
// take three a point (the chain solve's call's largest fixed cost); read
// with memoryview.cast when asked for.
inline Ref distribution_columns(const std::vector<std::pair<std::int64_t, double>>& of) {
  const auto bytes = static_cast<Py_ssize_t>(of.size() * 8);
  Ref amounts = Ref::steal(PyBytes_FromStringAndSize(nullptr, bytes)),
      probabilities = Ref::steal(PyBytes_FromStringAndSize(nullptr, bytes));
  if (!amounts || !probabilities) throw pyx::Error{};
  char* a = PyBytes_AS_STRING(amounts.get());
  char* p = PyBytes_AS_STRING(probabilities.get());
  for (std::size_t i = 0; i < of.size(); ++i) {
    std::memcpy(a + 8 * i, &of[i].first, 8);
    std::memcpy(p + 8 * i, &of[i].second, 8);
  }
  return pyx::tuple({amounts.get(), probabilities.get()});
}

// The chain solve's figures: what solve() and solve_within() return.
inline Ref solution_result(Names& names, const solve::Solution& sol) {
  Ref outcomes = Ref::steal(PyDict_New()), by_outcome = Ref::steal(PyDict_New());
  for (int k = 0; k < table::kOutcomes; ++k) {
    pyx::check(PyDict_SetItem(outcomes.get(), names(table::kOutcomeNames[k]),
                              pyx::real(sol.outcome[k]).get()));
    pyx::check(PyDict_SetItem(by_outcome.get(), names(table::kOutcomeNames[k]),
                              pyx::real(sol.profit_by_outcome[k]).get()));
  }
  return named(names, {{"outcomes", outcomes},
                       {"profit", distribution_columns(sol.profit)},
                       {"profit_by_outcome", by_outcome},
                       {"mean_spins", pyx::real(sol.spins)},
                       {"mean_staked", pyx::real(sol.staked_c)},
                       {"mean_paid", pyx::real(sol.paid_c)},
                       {"mean_table_us", pyx::real(sol.table_us)},
                       {"median_spins", pyx::real(sol.median_spins)},
                       {"p99_spins", pyx::real(sol.p99_spins)},
                       {"spins_left", pyx::real(sol.spins_left)},
                       {"rounds", pyx::integer(sol.rounds)},
                       {"states", pyx::integer(sol.states)}});
}

// Bold play's figures: what solve_bold() returns.
inline Ref bold_result(Names& names, const solve::BoldSolution& sol) {
  return named(names, {{"success_rate", pyx::real(sol.won)},
                       {"profit", distribution(sol.profit)},
                       {"mean_profit", pyx::real(sol.mean_profit_c)},
                       {"states", pyx::integer(sol.states)}});
}

// Optimal play's figures: what solve_optimal() returns, the policy as named
// columns (balance, kind's limit slot, stake) over the balances that can bet,
// in cents.
inline Ref optimal_result(Names& names, const solve::OptimalSolution& sol) {
  Ref balance = Ref::steal(PyList_New(0)), kind = Ref::steal(PyList_New(0)),
      stake = Ref::steal(PyList_New(0));
  if (!balance || !kind || !stake) throw pyx::Error{};
  for (const solve::OptimalBet& b : sol.policy) {
    pyx::append(balance.get(), pyx::integer(b.balance_c).get());
    pyx::append(kind.get(), pyx::integer(b.kind).get());
    pyx::append(stake.get(), pyx::integer(b.stake_c).get());
  }
  Ref policy = named(names, {{"balance", balance}, {"kind", kind}, {"stake", stake}});
  return named(names, {{"success_rate", pyx::real(sol.won)},
                       {"chain_success_rate", pyx::real(sol.chain_won)},
                       {"mean_profit", pyx::real(sol.mean_profit_c)},
                       {"mean_spins", pyx::real(sol.mean_spins)},
                       {"states", pyx::integer(sol.states)},
                       {"sweeps", pyx::integer(sol.sweeps)},
                       {"passes", pyx::integer(sol.passes)},
                       {"policy", policy}});
}

// A column of native values as bytes (memoryview.cast reads it).
template <class T>
Ref column(const std::vector<T>& values) {
  Ref out = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                 static_cast<Py_ssize_t>(values.size() * sizeof(T))));
  if (!out) throw pyx::Error{};
  return out;
}

// best()'s field as solve_field() returns it: the groups as named columns
// of native values, one entry per group (outcomes and by_outcome: kOutcomes
// per group, in OUTCOMES order), the errors of those not solved by group,
// and per candidate kept its group (results.hpp's _Field in _engine.pyi).
inline Ref field_result(Names& names, const solve::FieldResult& r, bool interrupted) {
  const std::size_t G = r.groups.size();
  std::vector<std::int64_t> first(G), count(G), states(G), bet_steps(G);
  std::vector<std::int8_t> end(G);
  std::vector<std::int32_t> reached(G);
  std::vector<std::uint8_t> solved(G), bets_repeat(G);
  std::vector<double> outcomes(G * table::kOutcomes), by_outcome(G * table::kOutcomes), spins(G),
      staked(G), paid(G), risk(G), estimate(G);
  Ref errors = Ref::steal(PyDict_New());
  for (std::size_t k = 0; k < G; ++k) {
    const solve::FieldGroup& g = r.groups[k];
    first[k] = g.first, count[k] = g.count, states[k] = g.states;
    end[k] = static_cast<std::int8_t>(g.end), reached[k] = g.reached, solved[k] = g.solved;
    for (int q = 0; q < table::kOutcomes; ++q)
      outcomes[k * table::kOutcomes + q] = g.outcome[q],
      by_outcome[k * table::kOutcomes + q] = g.by_outcome[q];
    spins[k] = g.spins, staked[k] = g.staked_c, paid[k] = g.paid_c, risk[k] = g.risk;
    estimate[k] = g.estimate;
    bet_steps[k] = g.bet_steps, bets_repeat[k] = g.bets_repeat;
    if (!g.solved && !g.error.empty())
      pyx::check(PyDict_SetItem(errors.get(), pyx::integer(static_cast<long long>(k)).get(),
                                pyx::str(g.error.c_str()).get()));
  }
  Ref groups = named(names, {{"first", column(first)},
                             {"count", column(count)},
                             {"end", column(end)},
                             {"reached", column(reached)},
                             {"states", column(states)},
                             {"solved", column(solved)},
                             {"outcomes", column(outcomes)},
                             {"by_outcome", column(by_outcome)},
                             {"spins", column(spins)},
                             {"staked", column(staked)},
                             {"paid", column(paid)},
                             {"risk", column(risk)},
                             {"estimate", column(estimate)},
                             {"bet_steps", column(bet_steps)},
                             {"bets_repeat", column(bets_repeat)},
                             {"errors", errors}});
  return named(names, {{"units", pyx::integer(r.units)},
                       {"never", pyx::integer(r.never)},
                       {"group", column(r.group)},
                       {"groups", groups},
                       {"size", pyx::integer(static_cast<long long>(G))},
                       {"estimated", pyx::real(r.estimated)},
                       {"too_large", pyx::boolean(r.too_large)},
                       {"interrupted", pyx::boolean(interrupted)}});
}

}  // namespace velmora::lab::py
