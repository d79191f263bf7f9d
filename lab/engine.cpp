// velmora_lab._engine: the session engine behind velmora_lab's Python API.
//   session(settings, table_seed, state, exact_doubles)  one exact session with every detail
//   run(settings, sessions, seed, exact, threads, paths, arrays, progress, state, exact_doubles)
//   run_within(..., max_passes)  run() cut once about max_passes passes are played
//   sweep(cells, sessions, seed, threads, progress)  run() of many settings in one batch
//   check_progression(factors, base_unit)  ValueError if no session could end
//   prepare(settings)  the settings with their steps built, which session() and run() take
//                      in their place
//   solve(settings, spins)  the fast mode's sessions of these settings as a chain, solved
//                           exactly (with spins: the spins' percentiles too)
//   solve_within(settings, max_work, spins)  solve() within a budget of work
//   solve_bold(start, line, floor, chip, cap)  bold play on a table (cents), solved exactly
//   solve_field(settings, options, factors, zeros, units, risk_cents, max_states, threads)
//                           best()'s field, grouped by its steps and each group solved once
// Each takes its arguments by position or by name and checks their ranges (it
// is importable on its own). `settings` is the dict of plain numbers
// Config.engine_args() builds (kSettingNames); `state` the shared generator's
// 625 words (getstate()[1]), played on a copy and returned advanced; for
// run() also the pair of the generator's own getstate and setstate
// (batch.hpp's Hold), through which an exact run holds the generator itself; for session() the generator's
// getrandbits, which its picks then call. exact_doubles=True
// takes the double route even where whole cents hold, so that tests can
// compare the two routes. A session's stop comes back as a record with named keys
// (kStopKeyNames). The module also carries the table's names and constants
// (velmora_lab.table re-exports them).
//
// The rooms: the table (common/kernels/table.hpp), the stake steps
// (levels.hpp), the session loop (session.hpp), the draw sources (draws.hpp),
// the batch (batch.hpp) and the statistics (stats.hpp); this file is the glue:
// arguments in, results out, the module's constants.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "batch.hpp"
#include "draws.hpp"
#include "kernels/mt19937.hpp"
#include "pymodule.hpp"
#include "session.hpp"
#include "solve/bold.hpp"
#include "solve/chain.hpp"
#include "solve/field.hpp"
#include "stats.hpp"

namespace velmora::lab {
namespace {

using kernels::MtState;
using kernels::MtStream;
using pyx::Ref;

// -- the results' keys ---------------------------------------------------------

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

Names& names_of(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state) throw pyx::Error{};
  if (!state->names) state->names = new Names;
  return *state->names;
}

int clear_module(PyObject* module) {
  if (auto* state = static_cast<ModuleState*>(PyModule_GetState(module))) {
    delete state->names;
    state->names = nullptr;
  }
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// {"name": value, ...} with the module's keys.
Ref named(Names& names, std::initializer_list<std::pair<const char*, pyx::Handle>> items) {
  Ref d = Ref::steal(PyDict_New());
  for (const auto& [key, value] : items) pyx::check(PyDict_SetItem(d.get(), names(key), value));
  return d;
}

// -- arguments ----------------------------------------------------------------

double as_double(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw pyx::Error{};
  return v;
}
long long as_ll(PyObject* o) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw pyx::Error{};
  return v;
}
std::vector<long long> ints(PyObject* seq) {
  Ref fast = Ref::steal(PySequence_Fast(seq, "expected a sequence"));
  std::vector<long long> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    out.push_back(as_ll(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

// The engine's own ranges, whatever called it: amounts (currency units) and
// cents within these keep every step's arithmetic, its cents thresholds and
// its ledgers far from overflow.
constexpr double kMaxMagnitude = 0x1p40;
constexpr long long kMaxCents = 1LL << 47;
// At most this many sessions in one run (block counts stay far from overflow).
constexpr long long kMaxSessions = 1LL << 62;
// Sample paths one run keeps (each one a list of balances).
constexpr long long kMaxPaths = 10'000;
// The most steps ladder() gives.
constexpr long long kMaxLadder = 10'000;

[[noreturn]] void refuse(PyObject* type, const char* fmt, PyObject* value) {
  PyErr_Format(type, fmt, value);
  throw pyx::Error{};
}

// A finite double with low <= x <= high (or low < x), ValueError naming it otherwise.
double ranged(PyObject* o, const char* name, double low, double high, bool low_open = false) {
  const double v = as_double(o);
  if (!(std::isfinite(v) && (low_open ? v > low : v >= low) && v <= high)) {
    char range[96];
    std::snprintf(range, sizeof range, "%s %.17g and at most %.17g", low_open ? "above" : "at least",
                  low, high);
    Ref shown = pyx::real(v);
    PyErr_Format(PyExc_ValueError, "engine settings: %s must be finite, %s, not %R", name, range,
                 shown.get());
    throw pyx::Error{};
  }
  return v;
}
long long ranged(long long v, const char* name, long long low, long long high) {
  if (v < low || v > high) {
    PyErr_Format(PyExc_ValueError, "engine settings: %s must be from %lld to %lld, not %lld", name,
                 low, high, v);
    throw pyx::Error{};
  }
  return v;
}

std::vector<double> ranged_all(PyObject* seq, const char* name, double low, double high,
                               bool low_open = false) {
  Ref fast = Ref::steal(PySequence_Fast(seq, "expected a sequence"));
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    out.push_back(ranged(PySequence_Fast_GET_ITEM(fast.get(), i), name, low, high, low_open));
  return out;
}

// ValueError unless the ladder's stakes keep growing (table::ladder_ends).
// `shown` is the factors as the caller gave them, for the message.
void check_progression(PyObject* shown, const std::vector<double>& factors, double base_unit) {
  if (!table::ladder_ends(factors, base_unit)) {
    refuse(PyExc_ValueError,
           "progression %R: the last factor repeats, so the stakes would shrink to nothing and a "
           "session would never end; the last factor must be at least 1 and leave a stake of at "
           "least one cent",
           shown);
  }
}

// The settings the engine takes, by name: a dict with exactly these keys
// (velmora_lab's Config.engine_args() builds it).
enum SettingKey {
  kOption, kFactors, kZeroShare, kBaseUnit, kInitial, kFloor, kLine, kMinChip, kChipCents,
  kLimits, kLimitCents, kTableCents, kSettingKeys
};
constexpr const char* kSettingNames[kSettingKeys] = {
    "option", "factors", "zero_share", "base_unit", "initial", "floor", "line", "min_chip",
    "chip_cents", "limits", "limit_cents", "table_cents"};

// The values of a settings dict in SettingKey order (borrowed from it, which
// the caller holds); TypeError naming a key missing or not known.
std::array<PyObject*, kSettingKeys> setting_values(PyObject* d) {
  if (!PyDict_Check(d)) {
    PyErr_Format(PyExc_TypeError, "engine settings must be a dict, not %.200s",
                 Py_TYPE(d)->tp_name);
    throw pyx::Error{};
  }
  std::array<PyObject*, kSettingKeys> v{};
  for (int k = 0; k < kSettingKeys; ++k) {
    v[k] = PyDict_GetItemString(d, kSettingNames[k]);
    if (!v[k]) {
      PyErr_Format(PyExc_TypeError, "engine settings: missing '%s'", kSettingNames[k]);
      throw pyx::Error{};
    }
  }
  if (PyDict_GET_SIZE(d) != kSettingKeys) {
    PyObject *key, *value;
    for (Py_ssize_t pos = 0; PyDict_Next(d, &pos, &key, &value);) {
      bool known = false;
      for (const char* name : kSettingNames)
        known |= PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
      if (!known) {
        PyErr_Format(PyExc_TypeError, "engine settings: unexpected key %R", key);
        throw pyx::Error{};
      }
    }
  }
  return v;
}

Settings parse_settings(PyObject* dict) {
  // Owned for the parse: a value's conversion may run code that changes the dict.
  Ref held = Ref::borrow(dict);
  const std::array<PyObject*, kSettingKeys> raw = setting_values(dict);
  std::array<Ref, kSettingKeys> v;
  for (int k = 0; k < kSettingKeys; ++k) v[k] = Ref::borrow(raw[k]);
  auto at = [&](int k) { return v[k].get(); };
  constexpr double M = kMaxMagnitude;
  Settings s;
  s.option = static_cast<int>(ranged(as_ll(at(kOption)), "option", 1, 2));
  s.factors = ranged_all(at(kFactors), "each factor", 0, std::numeric_limits<double>::max(), true);
  s.zero = ranged(at(kZeroShare), "the zero share", 0, 0.5);
  s.base_unit = ranged(at(kBaseUnit), "the base unit", 0, M, true);
  s.initial = ranged(at(kInitial), "the balance", -M, M);
  s.floor = ranged(at(kFloor), "the loss floor", -M, M);
  s.line = ranged(at(kLine), "the goal line", -M, M);
  s.min_unit = ranged(at(kMinChip), "the smallest chip", 0, M, true);
  for (long long c : ints(at(kChipCents)))
    s.chips_desc.push_back(ranged(c, "chip cents", 1, kMaxCents));
  std::sort(s.chips_desc.rbegin(), s.chips_desc.rend());
  const std::vector<double> lim = ranged_all(at(kLimits), "each limit", 0, M);
  const std::vector<long long> lim_c = ints(at(kLimitCents));
  if (lim.size() != kSlots || lim_c.size() != kSlots || s.chips_desc.empty() ||
      s.chips_desc.size() > static_cast<std::size_t>(kMaxChips)) {
    PyErr_SetString(PyExc_ValueError, "engine settings: 7 limits and 1 to MAX_CHIPS chips");
    throw pyx::Error{};
  }
  for (int i = 0; i < kSlots; ++i)
    s.limits[i] = lim[i], s.limit_cents[i] = ranged(lim_c[i], "limit cents", 0, kMaxCents);
  s.start_cents =
      ranged(as_ll(at(kTableCents)), "the table's balance in cents", -kMaxCents, kMaxCents);
  check_progression(at(kFactors), s.factors, s.base_unit);
  return s;
}

// Settings with their steps built once (a capsule of this name): calls that
// play the same settings again copy the steps instead of building them,
// which costs a small call more than its sessions. Read-only once made.
struct Prepared {
  Levels levels;
  bool cents = false;  // Levels::prepare: whole cents hold for every step
};
constexpr const char* kPreparedName = "velmora_lab._engine.prepared";
// Settings of more steps get no handle: remembered settings would hold them all.
constexpr std::uint64_t kMaxPreparedSteps = 256;

Prepared prepare_settings(PyObject* dict) {
  Prepared p{Levels(parse_settings(dict))};
  p.cents = p.levels.prepare(kPrepared);
  return p;
}

// The steps of a settings dict, or a copy of a handle's.
Prepared steps_of(PyObject* settings) {
  if (PyCapsule_IsValid(settings, kPreparedName))
    return *static_cast<const Prepared*>(PyCapsule_GetPointer(settings, kPreparedName));
  return prepare_settings(settings);
}

void drop_prepared(PyObject* capsule) {
  delete static_cast<Prepared*>(PyCapsule_GetPointer(capsule, kPreparedName));
}

using PrepareSig = pyx::Signature<pyx::Takes::keywords, "prepare", "settings">;

Ref py_prepare(PyObject*, PyObject* const* a) {
  auto p = std::make_unique<Prepared>(prepare_settings(a[0]));
  if (p->levels.ready() > kMaxPreparedSteps) return pyx::none();
  Ref out = Ref::steal(PyCapsule_New(p.get(), kPreparedName, drop_prepared));
  p.release();  // the capsule's now
  return out;
}

// The words as setstate() reads them: each through PyLong_AsUnsignedLong,
// kept modulo 2**32; the index from 0 to 624.
MtState parse_state(PyObject* words) {
  Ref fast = Ref::steal(PySequence_Fast(words, "expected a sequence"));
  if (PySequence_Fast_GET_SIZE(fast.get()) != kernels::kStateWords + 1) {
    PyErr_SetString(PyExc_ValueError, "a generator state has 624 words and an index");
    throw pyx::Error{};
  }
  PyObject** item = PySequence_Fast_ITEMS(fast.get());
  MtState st;
  for (int i = 0; i < kernels::kStateWords; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(item[i]);
    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw pyx::Error{};
    st.words[i] = static_cast<std::uint32_t>(w);
  }
  const long long index = as_ll(item[kernels::kStateWords]);
  if (index < 0 || index > kernels::kStateWords) {
    PyErr_SetString(PyExc_ValueError, "a generator state has 624 words and an index");
    throw pyx::Error{};
  }
  st.index = static_cast<int>(index);
  return st;
}

// A tuple, as setstate() takes it.
Ref state_tuple(const MtState& st) {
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
Ref stop_record(Names& names, const SessionOut& o) {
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

// -- one session with every detail -------------------------------------------

// A list of the reals (balances, one path).
Ref reals(const std::vector<double>& of) {
  Ref out = Ref::steal(PyList_New(0));
  for (double v : of) pyx::check(PyList_Append(out.get(), pyx::real(v).get()));
  return out;
}

// The recorder's rounds packed as native int64 words, read into Python's
// form only when asked: per round its result, staked, paid, balance (cents)
// and number of bets, then per bet its area (an index of AREAS), index and
// cents.
Ref packed_rounds(const DetailRec& rec) {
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
std::int64_t elapsed_us(const DetailRec& rec) {
  std::int64_t us = 0;
  for (std::size_t i = 0; i < rec.rounds.size(); ++i)
    us += i < 2 ? table::probe_us()
                : table::spin_us(static_cast<std::int64_t>(rec.rounds[i].bets.size()));
  return us;
}

// The picks of a session through the shared generator's own getrandbits,
// called as random.Random's _randbelow and shuffle call it: the generator
// advances itself, exactly as in the live run, and its 624 words are never
// copied in or out. An error it raises ends the session as it ends the run.
class CalledPicks : public kernels::MtDraws<CalledPicks> {
 public:
  explicit CalledPicks(pyx::Handle getrandbits) : getrandbits_(getrandbits) {}

  // What randbelow and shuffle draw on: the generator's own getrandbits(k).
  std::uint32_t getrandbits(int k) {
    Ref r = pyx::call(getrandbits_, k);
    const unsigned long v = PyLong_Check(r.get()) ? PyLong_AsUnsignedLong(r.get()) : 0;
    // Widened before the shift: where long has 32 bits (Windows), v >> 32
    // would be undefined.
    if (!PyLong_Check(r.get()) || (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) ||
        (std::uint64_t{v} >> k) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "the generator's getrandbits(%d) gave %R, not a whole number from 0 to "
                   "2**%d - 1",
                   k, r.get(), k);
      throw pyx::Error{};
    }
    return static_cast<std::uint32_t>(v);
  }

 private:
  pyx::Handle getrandbits_;  // the caller's argument, alive for the call
};

// The table's wheel with its results kept, the picks called.
struct CalledDraw {
  RecordingDraw table;  // its own shared stream is not used
  CalledPicks picks;
  std::uint32_t wheel() { return table.wheel(); }
  std::uint32_t pick(std::uint32_t n) { return picks.randbelow(n); }
  void shuffle(int* x, int n) { picks.shuffle(x, n); }
};

using SessionSig =
    pyx::Signature<pyx::Takes::keywords, "session", "settings", "table_seed", "state",
                   "exact_doubles">;

// The session with every detail, played on `draw`; state() gives what the
// result holds under "state", read once the session is over.
template <class Draw, class State>
Ref played_session(Names& names, Prepared& steps, bool exact_doubles, Draw& draw,
                   const std::vector<int>& results, State state) {
  Levels& L = steps.levels;
  const bool cents = steps.cents && !exact_doubles;
  DetailRec rec(L.settings().start_cents);
  // Ctrl-C in a session that runs long (the GIL is held here): the
  // KeyboardInterrupt ends it, the generator as far as it drew.
  struct Signals final : Ticker {
    bool tick() override {
      if (PyErr_CheckSignals() < 0) throw pyx::Error{};
      return false;
    }
  } signals;
  const SessionOut o = play_route(cents, L, draw, rec, table::kPastSpins, nullptr, &signals);
  rec.series.push_back(o.final_value);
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
                       {"state", state()}});
}

// `state`: the shared generator's 625 words, played on a copy and returned
// advanced, or its getrandbits, which each pick calls ("state" is then None).
Ref py_session(PyObject* module, PyObject* const* a) {
  Names& names = names_of(module);
  Prepared steps = steps_of(a[0]);
  const long long seed = as_ll(a[1]);
  std::vector<int> results;
  TableSeeds<1> own;  // the table's generator, which the draws read in place
  own.seed(seed, 1);
  if (PyCallable_Check(a[2])) {
    CalledDraw draw{RecordingDraw{ExactDraw::on(own, 0, nullptr), &results},
                    CalledPicks(a[2])};
    return played_session(names, steps, pyx::truthy(a[3]), draw, results,
                          [] { return pyx::none(); });
  }
  MtStream shared(parse_state(a[2]));
  RecordingDraw draw{ExactDraw::on(own, 0, &shared), &results};
  return played_session(names, steps, pyx::truthy(a[3]), draw, results,
                        [&] { return state_tuple(shared.state()); });
}

// -- many sessions ---------------------------------------------------------------

// Writable views of the numpy arrays the API allocated, held for the run.
class Buffers {
 public:
  ~Buffers() {
    for (auto& b : views_) PyBuffer_Release(&b);
  }
  void* get(PyObject* dict, const char* key, Py_ssize_t itemsize, std::int64_t n) {
    if (!PyDict_Check(dict)) {
      PyErr_SetString(PyExc_TypeError, "arrays must be a dict of arrays");
      throw pyx::Error{};
    }
    // Owned: a buffer export may run code that changes the dict.
    PyObject* found = PyDict_GetItemString(dict, key);
    if (!found) {
      PyErr_Format(PyExc_KeyError, "arrays lack %s", key);
      throw pyx::Error{};
    }
    Ref obj = Ref::borrow(found);
    views_.emplace_back();
    if (PyObject_GetBuffer(obj.get(), &views_.back(),
                           PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      views_.pop_back();
      throw pyx::Error{};
    }
    // len / itemsize: the product itemsize * n can overflow.
    if (views_.back().itemsize != itemsize || views_.back().len / itemsize < n) {
      PyErr_Format(PyExc_ValueError, "array %s has the wrong type or size", key);
      throw pyx::Error{};
    }
    return views_.back().buf;
  }

  // The per-session arrays of a dict of them (None: none kept).
  void bind(PyObject* arrays, std::int64_t n, Job& job) {
    if (arrays == Py_None) return;
    job.want_arrays = true;
    job.arrays.profit = static_cast<double*>(get(arrays, "profit", 8, n));
    job.arrays.spins = static_cast<std::int64_t*>(get(arrays, "spins", 8, n));
    job.arrays.drawdown = static_cast<double*>(get(arrays, "drawdown", 8, n));
    job.arrays.staked = static_cast<double*>(get(arrays, "staked", 8, n));
    job.arrays.paid = static_cast<double*>(get(arrays, "paid", 8, n));
    job.arrays.outcome = static_cast<std::int8_t*>(get(arrays, "outcome", 1, n));
  }

 private:
  std::vector<Py_buffer> views_;
};

Ref hist_list(const Hist& h) {
  Ref out = Ref::steal(PyList_New(0));
  for (const auto& [v, k] : h.sorted()) {
    Ref pair = pyx::tuple({pyx::integer(v).get(), Ref::steal(PyLong_FromUnsignedLongLong(k)).get()});
    pyx::check(PyList_Append(out.get(), pair.get()));
  }
  return out;
}

// (get, put) when `state` is a pair of callables, the generator's own
// getstate and setstate (batch.hpp's Hold), else nulls: its 625 words.
std::pair<PyObject*, PyObject*> held_generator(PyObject* state) {
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2 &&
      PyCallable_Check(PyTuple_GET_ITEM(state, 0)) && PyCallable_Check(PyTuple_GET_ITEM(state, 1)))
    return {PyTuple_GET_ITEM(state, 0), PyTuple_GET_ITEM(state, 1)};
  return {nullptr, nullptr};
}

// The job's counts and seeds, checked; exact mode also takes the shared
// generator's state into `shared` and plays on one thread.
void setup_job(Job& job, PyObject* const* a, MtState& shared, long long& threads) {
  job.sessions = as_ll(a[1]);
  job.exact = pyx::truthy(a[3]);
  threads = as_ll(a[4]);
  job.paths = as_ll(a[5]);
  if (job.sessions < 1 || job.sessions > kMaxSessions) {
    PyErr_Format(PyExc_ValueError, "sessions must be from 1 to 2**62, not %lld",
                 static_cast<long long>(job.sessions));
    throw pyx::Error{};
  }
  if (job.paths < 0 || job.paths > kMaxPaths) {
    PyErr_Format(PyExc_ValueError, "paths must be from 0 to %lld, not %lld", kMaxPaths,
                 static_cast<long long>(job.paths));
    throw pyx::Error{};
  }
  if (job.exact) {
    job.first_seed = as_ll(a[2]);
    // Session i plays table seed first_seed + i.
    if (job.first_seed > std::numeric_limits<long long>::max() - (job.sessions - 1)) {
      PyErr_SetString(PyExc_OverflowError, "exact mode: the last table seed is above 2**63 - 1");
      throw pyx::Error{};
    }
    // The generator's get and put (batch.hpp's Hold): the run holds the
    // generator, taking its words now.
    if (PyObject* get = held_generator(a[8]).first)
      shared = parse_state(pyx::call(get).get());
    else
      shared = parse_state(a[8]);
    threads = 1;  // the shared generator runs through the sessions in order
  } else {
    job.seed = PyLong_AsUnsignedLongLongMask(a[2]);
    if (PyErr_Occurred()) throw pyx::Error{};
  }
}

// A 128-bit total as a Python int: (signed high word << 64) | low word.
Ref wide_integer(const Wide& v) {
  // Most totals fit 64 bits: the high word is then the low word's sign.
  const auto low_signed = static_cast<std::int64_t>(v.lo);
  if (v.hi == (low_signed < 0 ? ~std::uint64_t{0} : 0)) return pyx::integer(low_signed);
  Ref high = pyx::integer(static_cast<long long>(v.hi));
  Ref low = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v.lo)));
  Ref moved = Ref::steal(PyNumber_Lshift(high.get(), pyx::integer(64).get()));
  return Ref::steal(PyNumber_Or(moved.get(), low.get()));
}

// {outcome label: value}
Ref per_outcome(Names& names, const std::int64_t (&of)[table::kOutcomes]) {
  Ref out = Ref::steal(PyDict_New());
  for (int k = 0; k < table::kOutcomes; ++k)
    pyx::check(PyDict_SetItem(out.get(), names(table::kOutcomeNames[k]), pyx::integer(of[k]).get()));
  return out;
}

// A cell's exact totals: what a sweep reports of it.
Ref cell_totals(Names& names, const Job& job, const Acc& total, bool interrupted,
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
Ref kept_runs(Job& job, const Acc& total) {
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
Ref run_result(Names& names, Job& job, const BatchEnd& end, const MtStream& shared) {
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

using RunSig = pyx::Signature<pyx::Takes::keywords, "run", "settings", "sessions", "seed",
                              "exact", "threads", "paths", "arrays", "progress", "state",
                              "exact_doubles">;

MtState state_of(PyObject* words) { return parse_state(words); }

// run() and run_within(): `max_passes` is the budget (0: none).
Ref run_job(PyObject* module, PyObject* const* a, long long max_passes) {
  Names& names = names_of(module);
  Job job;
  MtState shared_state{};
  long long threads = 1;
  setup_job(job, a, shared_state, threads);
  job.max_passes = max_passes;
  const Prepared steps = steps_of(a[0]);
  const bool exact_doubles = pyx::truthy(a[9]);
  job.cells.push_back(Cell{&steps.levels, steps.cents && !exact_doubles});
  MtStream shared(shared_state);
  job.shared = &shared;
  Buffers buffers;
  buffers.bind(a[6], job.sessions, job);
  Hold hold;
  if (job.exact) {
    const auto [get, put] = held_generator(a[8]);
    hold = {get, put, &shared, state_tuple, state_of};
  }
  const BatchEnd end = run_batch(job, threads, a[7], hold);
  return run_result(names, job, end, shared);
}

Ref py_run(PyObject* module, PyObject* const* a) { return run_job(module, a, 0); }

using RunWithinSig =
    pyx::Signature<pyx::Takes::keywords, "run_within", "settings", "sessions", "seed", "exact",
                   "threads", "paths", "arrays", "progress", "state", "exact_doubles",
                   "max_passes">;

Ref py_run_within(PyObject* module, PyObject* const* a) {
  const long long max_passes = as_ll(a[10]);
  if (max_passes < 1) {
    PyErr_Format(PyExc_ValueError, "max_passes must be at least 1, not %lld", max_passes);
    throw pyx::Error{};
  }
  return run_job(module, a, max_passes);
}

using StepsSig = pyx::Signature<pyx::Takes::keywords, "steps", "settings", "count">;

// The first `count` steps as the run stakes them: (unit, stake on zero, total,
// stops at a limit), for saying what rounding the zero stake to chips makes of it.
Ref py_steps(PyObject*, PyObject* const* a) {
  const Settings s = parse_settings(a[0]);
  const long long count = as_ll(a[1]);
  if (count < 0 || count > 1000) {
    PyErr_Format(PyExc_ValueError, "count must be from 0 to 1000, not %lld", count);
    throw pyx::Error{};
  }
  Levels L(s);
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Level& l = L.at(i);
    pyx::append(out.get(), pyx::tuple({pyx::real(l.unit).get(), pyx::real(l.stake[kZero]).get(),
                                       pyx::real(l.total).get(),
                                       pyx::boolean(l.limit_stop >= 0).get()}).get());
  }
  return out;
}

using LadderSig = pyx::Signature<pyx::Takes::keywords, "ladder", "settings", "count">;

// The first `count` steps as the table sees them, for telling which settings
// play alike and which the table can refuse: per step (stake on the even
// chance, on each cover and on zero in cents, the total in cents, its room:
// how far below the highest balance under the goal line the balance may be
// for the step's floor test to pass, negative when none passes, the limit
// slot the run stops at or -1, the part the table refuses or -1).
Ref py_ladder(PyObject*, PyObject* const* a) {
  const Settings s = parse_settings(a[0]);
  const long long count = as_ll(a[1]);
  if (count < 0 || count > kMaxLadder) {
    PyErr_Format(PyExc_ValueError, "count must be from 0 to %lld, not %lld", kMaxLadder, count);
    throw pyx::Error{};
  }
  Levels L(s);
  Ref out = Ref::steal(PyList_New(0));
  for (long long i = 0; i < count; ++i) {
    const Level& l = L.at(i);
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

using SweepSig = pyx::Signature<pyx::Takes::keywords, "sweep", "cells", "sessions", "seed",
                                "threads", "progress">;

// Every cell's sessions in one batch: each cell plays what run() would play
// for it in fast mode with this seed. {"cells": each cell's totals, up to
// the first one a Ctrl-C cut short (the cells after it are left out),
// "interrupted": whether Ctrl-C ended the batch}.
Ref py_sweep(PyObject* module, PyObject* const* a) {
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
  std::vector<Levels> levels;
  levels.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    levels.emplace_back(parse_settings(PySequence_Fast_GET_ITEM(fast.get(), i)));
  for (Levels& L : levels) job.cells.push_back(Cell{&L, L.prepare(kPrepared)});
  const BatchEnd end = run_batch(job, threads, a[4]);
  Ref cells = Ref::steal(PyList_New(0));
  for (const Cell& cell : job.cells) {
    Ref totals = cell_totals(names, job, cell.total, false);
    pyx::check(PyList_Append(cells.get(), totals.get()));
    if (cell.total.sessions < job.sessions) break;
  }
  return named(names, {{"cells", cells}, {"interrupted", pyx::boolean(end.interrupted)}});
}

using SolveSig = pyx::Signature<pyx::Takes::keywords, "solve", "settings", "spins">;

// The chain solve of the settings the fast mode plays (solve/chain.hpp), off
// the GIL: every outcome's probability, the final profit's distribution
// (cents, probability), the means per session and, with `spins`, the spins'
// median and 99th percentile (NaN without, or where the solve's cap on them
// is reached first).
Ref solved(Names& names, Prepared& steps, bool spins, std::int64_t max_work) {
  if (!steps.cents)
    throw std::invalid_argument(
        "whole cents do not hold for these settings' steps, so the fast mode plays them in "
        "doubles; sample them with simulate()");
  solve::Solution sol;
  std::exception_ptr failed;
  PyThreadState* released = PyEval_SaveThread();
  try {
    sol = solve::solve(steps.levels, spins, solve::kMaxStates, max_work);
  } catch (const std::runtime_error& e) {  // a deep step's whole cents (CentsMoney::check)
    failed = std::make_exception_ptr(
        std::invalid_argument(std::string(e.what()) + "; sample these settings with simulate()"));
  } catch (...) {
    failed = std::current_exception();
  }
  PyEval_RestoreThread(released);
  if (failed) std::rethrow_exception(failed);
  Ref outcomes = Ref::steal(PyDict_New()), by_outcome = Ref::steal(PyDict_New());
  for (int k = 0; k < table::kOutcomes; ++k) {
    pyx::check(PyDict_SetItem(outcomes.get(), names(table::kOutcomeNames[k]),
                              pyx::real(sol.outcome[k]).get()));
    pyx::check(PyDict_SetItem(by_outcome.get(), names(table::kOutcomeNames[k]),
                              pyx::real(sol.profit_by_outcome[k]).get()));
  }
  Ref profit = Ref::steal(PyList_New(0));
  for (const auto& [c, p] : sol.profit)
    pyx::append(profit.get(), pyx::tuple({pyx::integer(c).get(), pyx::real(p).get()}).get());
  return named(names, {{"outcomes", outcomes},
                       {"profit", profit},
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

Ref py_solve(PyObject* module, PyObject* const* a) {
  Prepared steps = steps_of(a[0]);
  return solved(names_of(module), steps, pyx::truthy(a[1]), solve::kMaxWork);
}

using SolveWithinSig =
    pyx::Signature<pyx::Takes::keywords, "solve_within", "settings", "max_work", "spins">;

// solve() within a budget of `max_work` steps of the layers' sweeps (at most
// the solve's cap): ValueError when it is spent, so that a caller with a
// share of a run's time (the flat reference, the summary) samples instead of
// waiting on a solve that no Ctrl-C can stop.
Ref py_solve_within(PyObject* module, PyObject* const* a) {
  Prepared steps = steps_of(a[0]);
  const long long max_work = as_ll(a[1]);
  if (max_work < 1) throw std::invalid_argument("max_work must be at least 1");
  return solved(names_of(module), steps, pyx::truthy(a[2]), max_work);
}

using SolveBoldSig =
    pyx::Signature<pyx::Takes::keywords, "solve_bold", "start", "line", "floor", "chip", "cap">;

// Bold play on a table (solve/bold.hpp), all amounts in cents: the chance of
// reaching the goal line, the final profit's distribution and its mean, and
// the balances reached.
Ref py_solve_bold(PyObject* module, PyObject* const* a) {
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
  std::exception_ptr failed;
  PyThreadState* released = PyEval_SaveThread();
  try {
    sol = solve::solve_bold(v[0], v[1], v[2], v[3], v[4]);
  } catch (...) {
    failed = std::current_exception();
  }
  PyEval_RestoreThread(released);
  if (failed) std::rethrow_exception(failed);
  Ref profit = Ref::steal(PyList_New(0));
  for (const auto& [c, p] : sol.profit)
    pyx::append(profit.get(), pyx::tuple({pyx::integer(c).get(), pyx::real(p).get()}).get());
  return named(names, {{"success_rate", pyx::real(sol.won)},
                       {"profit", profit},
                       {"mean_profit", pyx::real(sol.mean_profit_c)},
                       {"states", pyx::integer(sol.states)}});
}

using FieldSig = pyx::Signature<pyx::Takes::keywords, "solve_field", "settings", "options",
                                "factors", "zeros", "units", "risk_cents", "max_states",
                                "threads">;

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
Ref py_solve_field(PyObject* module, PyObject* const* a) {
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
  std::exception_ptr failed;
  PyThreadState* released = PyEval_SaveThread();
  try {
    r = solve::solve_field(f, threads, [&] {
      PyEval_RestoreThread(released);
      const bool cut = PyErr_CheckSignals() < 0;
      if (cut) PyErr_Clear();  // raised again below, once the threads are done
      released = PyEval_SaveThread();
      interrupted |= cut;
      return interrupted;
    });
  } catch (...) {
    failed = std::current_exception();
  }
  PyEval_RestoreThread(released);
  if (failed) std::rethrow_exception(failed);
  Ref groups = Ref::steal(PyList_New(0));
  for (const auto& g : r.groups) {
    Ref p = Ref::steal(PyTuple_New(table::kOutcomes)), b = Ref::steal(PyTuple_New(table::kOutcomes));
    for (int k = 0; k < table::kOutcomes; ++k) {
      PyTuple_SET_ITEM(p.get(), k, pyx::real(g.outcome[k]).release());
      PyTuple_SET_ITEM(b.get(), k, pyx::real(g.by_outcome[k]).release());
    }
    Ref error = g.solved || g.error.empty() ? pyx::none() : pyx::str(g.error.c_str());
    pyx::append(groups.get(),
                pyx::tuple({pyx::integer(g.first).get(), pyx::integer(g.count).get(),
                            pyx::integer(g.end).get(), pyx::integer(g.states).get(),
                            error.get(), g.solved ? p.get() : Py_None,
                            g.solved ? b.get() : Py_None, pyx::real(g.spins).get(),
                            pyx::real(g.staked_c).get(), pyx::real(g.paid_c).get(),
                            pyx::real(g.risk).get()}).get());
  }
  Ref group = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(r.group.data()),
      static_cast<Py_ssize_t>(r.group.size() * sizeof(std::int32_t))));
  if (!group) throw pyx::Error{};
  return named(names, {{"units", pyx::integer(r.units)},
                       {"never", pyx::integer(r.never)},
                       {"group", group},
                       {"groups", groups},
                       {"interrupted", pyx::boolean(interrupted)}});
}

using CheckSig =
    pyx::Signature<pyx::Takes::keywords, "check_progression", "factors", "base_unit">;

Ref py_check_progression(PyObject*, PyObject* const* a) {
  PyObject *factors = a[0], *base_unit = a[1];
  check_progression(factors,
                    ranged_all(factors, "each factor", 0, std::numeric_limits<double>::max(), true),
                    ranged(base_unit, "the base unit", 0, kMaxMagnitude, true));
  return pyx::none();
}

// -- the table's names and constants, for velmora_lab.table ----------------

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
  pyx::check(PyModule_AddIntConstant(m, "MAX_PATHS", kMaxPaths));
  pyx::bind(m, "MAX_STATES", pyx::integer(solve::kMaxStates));
  pyx::bind(m, "MAX_BOLD_STATES", pyx::integer(solve::kMaxBoldStates));
  pyx::bind(m, "MAX_WORK", pyx::integer(solve::kMaxWork));
  pyx::check(PyModule_AddIntConstant(m, "MAX_CHIPS", kMaxChips));
  pyx::check(PyModule_AddIntConstant(m, "MAX_LADDER", kMaxLadder));
  pyx::bind(m, "LIMIT_KINDS", names(kSlotNames));
  pyx::bind(m, "AREAS", names(kAreaNames));
  pyx::bind(m, "RETURNS", per_area(table::kReturns));
  pyx::bind(m, "AREA_LIMITS", per_area(table::kAreaSlot));
  pyx::bind(m, "OUTCOMES", names(table::kOutcomeNames));
  pyx::bind(m, "STOPS", names(kStopNames));
  pyx::bind(m, "ERRORS", names(kErrorNames));
  pyx::bind(m, "STOP_KEYS", names(kStopKeyNames));
  pyx::bind(m, "SETTINGS", names(kSettingNames));
  Ref options = Ref::steal(PyDict_New());
  for (int o = 1; o <= 2; ++o)
    pyx::check(PyDict_SetItem(options.get(), pyx::integer(o).get(), pyx::str(table::plan(o).name).get()));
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
    pyx::function<PrepareSig, py_prepare,
                  "The settings with their steps built once, for session() and run() to take "
                  "in their place (None for settings of very many steps).">(),
    pyx::function<CheckSig, py_check_progression,
                  "ValueError when the factors at this base unit leave a session that never "
                  "ends.">(),
    pyx::function<StepsSig, py_steps,
                  "The first `count` steps: (unit, stake on zero, total, stops at a limit) "
                  "each.">(),
    pyx::function<LadderSig, py_ladder,
                  "The first `count` steps as the table sees them: (even-chance, cover and "
                  "zero stakes and total in cents, room below the goal line for its floor "
                  "test, limit slot stopped at or -1, part refused or -1) each.">(),
    pyx::function<SessionSig, py_session,
                  "One exact session with every detail: a dict with its outcome, its stop "
                  "record, rounds, series and the generator's state after it.">(),
    pyx::function<RunSig, py_run,
                  "Many sessions on `threads` threads: a dict of exact totals and "
                  "histograms.">(),
    pyx::function<RunWithinSig, py_run_within,
                  "run() within a budget: the sessions in play are cut once about max_passes "
                  "passes are played in all (\"capped\"; the sessions played to their end "
                  "count).">(),
    pyx::function<SweepSig, py_sweep,
                  "Fast-mode sessions of many cells (settings dicts) in one batch: a list "
                  "of each cell's exact totals.">(),
    pyx::function<SolveSig, py_solve,
                  "The fast mode's sessions of these settings as a Markov chain, solved "
                  "exactly: a dict of probabilities, the final profit's distribution and "
                  "means per session.">(),
    pyx::function<SolveWithinSig, py_solve_within,
                  "solve() within a budget of max_work steps of the layers' sweeps: "
                  "ValueError when it is spent.">(),
    pyx::function<SolveBoldSig, py_solve_bold,
                  "Bold play on a table (cents), solved exactly as a chain over its "
                  "balances: its success rate, final profit's distribution and mean.">(),
    pyx::function<FieldSig, py_solve_field,
                  "best()'s field (every option x factor list x zero share x unit of one "
                  "table) grouped by its reachable steps, each group solved once on `threads` "
                  "threads: a dict of the groups and each candidate's group.">(),
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmora_lab._engine",
                       "The lab's C++ session engine (use velmora_lab's functions).",
                       sizeof(ModuleState), kMethods, pyx::IsolatedModule<exec_module>::slots,
                       nullptr, clear_module, free_module};

}  // namespace
}  // namespace velmora::lab

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&velmora::lab::kModule); }
