// Conversion in: the engine's arguments as C++ settings, counts, generator
// states and array views, each range checked once here with the message the
// Python API's tests expect.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/mt19937.hpp"
#include "model/settings.hpp"
#include "pyargs.hpp"
#include "pyref.hpp"
#include "sample/batch.hpp"
#include "sample/session.hpp"
#include "solve/chain.hpp"
#include "solve/field.hpp"
#include "solve/optimal.hpp"

namespace velmora::lab::py {

using kernels::MtState;
using kernels::MtStream;
using pyx::Ref;

// The items of a sequence as a tuple that this call owns: each item's
// conversion may run Python code, which could change a list under the loop
// and free the item being read.
inline Ref items_of(PyObject* seq, const char* message = "expected a sequence") {
  Ref fast = Ref::steal(PySequence_Fast(seq, message));
  if (PyList_Check(fast.get())) return Ref::steal(PyList_AsTuple(fast.get()));
  return fast;
}

inline std::vector<long long> ints(PyObject* seq) {
  Ref items = items_of(seq);
  std::vector<long long> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
    out.push_back(pyx::whole(PyTuple_GET_ITEM(items.get(), i)));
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

[[noreturn]] inline void refuse(PyObject* type, const char* fmt, PyObject* value) {
  PyErr_Format(type, fmt, value);
  throw pyx::Error{};
}

// A finite double with low <= x <= high (or low < x), ValueError naming it otherwise.
inline double ranged(PyObject* o, const char* name, double low, double high, bool low_open = false) {
  const double v = pyx::real_number(o);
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
inline long long ranged(long long v, const char* name, long long low, long long high) {
  if (v < low || v > high) {
    PyErr_Format(PyExc_ValueError, "engine settings: %s must be from %lld to %lld, not %lld", name,
                 low, high, v);
    throw pyx::Error{};
  }
  return v;
}

inline std::vector<double> ranged_all(PyObject* seq, const char* name, double low, double high,
                               bool low_open = false) {
  Ref items = items_of(seq);
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
    out.push_back(ranged(PyTuple_GET_ITEM(items.get(), i), name, low, high, low_open));
  return out;
}

// ValueError unless the ladder's stakes keep growing (table::ladder_ends).
// `shown` is the factors as the caller gave them, for the message.
inline void check_progression(PyObject* shown, const std::vector<double>& factors, double base_unit) {
  if (!table::ladder_ends(factors, base_unit)) {
    refuse(PyExc_ValueError,
           "progression %R: the last factor repeats, so the stakes would shrink to nothing and a "
           "session would never end; the last factor must be at least 1 and leave a stake of at "
           "least one cent",
           shown);
  }
}


// The values of a settings dict in SettingKey order, each owned from the
// moment it is read: a later lookup can run a key's __eq__ (a str subclass
// with a colliding hash), which may replace an earlier value in the dict.
// TypeError naming a key missing or not known.
inline std::array<Ref, kSettingKeys> setting_values(PyObject* d) {
  if (!PyDict_Check(d)) {
    PyErr_Format(PyExc_TypeError, "engine settings must be a dict, not %.200s",
                 Py_TYPE(d)->tp_name);
    throw pyx::Error{};
  }
  std::array<Ref, kSettingKeys> v;
  for (int k = 0; k < kSettingKeys; ++k) {
    PyObject* found = PyDict_GetItemWithError(d, pyx::str(kSettingNames[k]).get());
    if (!found) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "engine settings: missing '%s'", kSettingNames[k]);
      throw pyx::Error{};
    }
    v[k] = Ref::borrow(found);
  }
  if (PyDict_GET_SIZE(d) != kSettingKeys) {
    PyObject *key, *value;
    for (Py_ssize_t pos = 0; PyDict_Next(d, &pos, &key, &value);) {
      bool known = false;
      for (const char* name : kSettingNames)
        known |= PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
      if (!known) {
        Ref shown = Ref::borrow(key);  // its repr may run code that changes the dict
        PyErr_Format(PyExc_TypeError, "engine settings: unexpected key %R", shown.get());
        throw pyx::Error{};
      }
    }
  }
  return v;
}

inline Settings parse_settings(PyObject* dict) {
  // Owned for the parse: a value's conversion may run code that changes the dict.
  Ref held = Ref::borrow(dict);
  const std::array<Ref, kSettingKeys> v = setting_values(dict);
  auto at = [&](int k) { return v[k].get(); };
  constexpr double M = kMaxMagnitude;
  Settings s;
  s.option = static_cast<int>(ranged(pyx::whole(at(kOption)), "option", 1, 2));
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
      ranged(pyx::whole(at(kTableCents)), "the table's balance in cents", -kMaxCents, kMaxCents);
  check_progression(at(kFactors), s.factors, s.base_unit);
  return s;
}

// Settings with their steps built once (a capsule of this name): calls that
// play the same settings again copy the steps instead of building them,
// play the same settings again copy the steps instead of building them,
// which costs a small call more than its sessions. Read-only once made.
struct Prepared {
  Steps steps;
  bool cents = false;  // Steps::prepare: whole cents hold for every step
};
constexpr const char* kPreparedName = "velmora_lab._engine.prepared";
// Settings of more steps get no handle: remembered settings would hold them all.
constexpr std::uint64_t kMaxPreparedSteps = 256;

inline Prepared prepare_settings(PyObject* dict) {
  Prepared p{Steps(parse_settings(dict))};
  p.cents = p.steps.prepare(kPrepared);
  return p;
}

// The steps of a settings dict, or a copy of a handle's.
inline Prepared steps_of(PyObject* settings) {
  if (PyCapsule_IsValid(settings, kPreparedName))
    return *static_cast<const Prepared*>(PyCapsule_GetPointer(settings, kPreparedName));
  return prepare_settings(settings);
}

inline void drop_prepared(PyObject* capsule) {
  delete static_cast<Prepared*>(PyCapsule_GetPointer(capsule, kPreparedName));
}

// The words as setstate() reads them: each through PyLong_AsUnsignedLong,
// kept modulo 2**32; the index from 0 to 624.
inline MtState parse_state(PyObject* words) {
  Ref items = items_of(words);
  if (PyTuple_GET_SIZE(items.get()) != kernels::kStateWords + 1) {
    PyErr_SetString(PyExc_ValueError, "a generator state has 624 words and an index");
    throw pyx::Error{};
  }
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  MtState st;
  for (int i = 0; i < kernels::kStateWords; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(item[i]);
    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw pyx::Error{};
    st.words[i] = static_cast<std::uint32_t>(w);
  }
  const long long index = pyx::whole(item[kernels::kStateWords]);
  if (index < 0 || index > kernels::kStateWords) {
    PyErr_SetString(PyExc_ValueError, "a generator state has 624 words and an index");
    throw pyx::Error{};
  }
  st.index = static_cast<int>(index);
  return st;
}

// (get, put) when `state` is a pair of callables, the generator's own
// getstate and setstate (glue.hpp's Hold), else nulls: its 625 words.
inline std::pair<PyObject*, PyObject*> held_generator(PyObject* state) {
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2 &&
      PyCallable_Check(PyTuple_GET_ITEM(state, 0)) && PyCallable_Check(PyTuple_GET_ITEM(state, 1)))
    return {PyTuple_GET_ITEM(state, 0), PyTuple_GET_ITEM(state, 1)};
  return {nullptr, nullptr};
}

// The sessions of a run, or of each cell of a sweep.
inline long long session_count(PyObject* o) {
  return pyx::whole_in(o, "sessions", 1, kMaxSessions, "2**62");
}

// A fast-mode seed: any int, kept modulo 2**64.
inline std::uint64_t fast_seed(PyObject* o) {
  const std::uint64_t v = PyLong_AsUnsignedLongLongMask(o);
  if (PyErr_Occurred()) throw pyx::Error{};
  return v;
}

// -- each entry point's arguments, in the order of its parameters; each
// member is read and checked as it is initialised (in declaration order).

using pyx::Bound;
using pyx::Param;

struct PrepareArgs {
  static constexpr pyx::Text name = "prepare";
  static constexpr Param params[] = {{"settings"}};
  PyObject* settings;
  explicit PrepareArgs(const Bound& a) : settings(a["settings"]) {}
};

struct CheckArgs {
  static constexpr pyx::Text name = "check_progression";
  static constexpr Param params[] = {{"factors"}, {"base_unit"}};
  // (the base unit is read first, as it always was)
  double base_unit;
  PyObject* shown;  // the factors as given, for the message
  std::vector<double> factors;
  explicit CheckArgs(const Bound& a)
      : base_unit(ranged(a["base_unit"], "the base unit", 0, kMaxMagnitude, true)),
        shown(a["factors"]),
        factors(ranged_all(shown, "each factor", 0, std::numeric_limits<double>::max(), true)) {}
};

// steps() and ladder(): the settings and how many of their first steps.
template <pyx::Text Name, long long kMost>
struct StepsArgsOf {
  static constexpr pyx::Text name = Name;
  static constexpr Param params[] = {{"settings"}, {"count"}};
  Settings settings;
  long long count;
  explicit StepsArgsOf(const Bound& a)
      : settings(parse_settings(a["settings"])), count(pyx::whole_in(a["count"], "count", 0, kMost)) {}
};
using StepsArgs = StepsArgsOf<"steps", 1000>;
using LadderArgs = StepsArgsOf<"ladder", kMaxLadder>;

struct SessionArgs {
  static constexpr pyx::Text name = "session";
  static constexpr Param params[] = {{"settings"}, {"table_seed"}, {"state"}, {"doubles_route"}};
  Prepared prepared;
  long long table_seed;
  PyObject* state;  // 625 words, or the generator's getrandbits
  bool doubles_route;  // the double route even where whole cents hold
  explicit SessionArgs(const Bound& a)
      : prepared(steps_of(a["settings"])), table_seed(pyx::whole(a["table_seed"])),
        state(a["state"]), doubles_route(pyx::flag(a["doubles_route"])) {}
};

struct RunArgs {
  static constexpr pyx::Text name = "run";
  static constexpr Param params[] = {{"settings"}, {"sessions"}, {"seed"},  {"exact"},
                                     {"threads"},  {"paths"},    {"arrays"}, {"progress"},
                                     {"state"},    {"doubles_route"}};
  long long sessions;
  bool exact;
  long long threads;
  long long paths;
  PyObject* settings;  // read once the counts are checked
  PyObject* seed;      // exact mode: the first table seed; fast mode: the streams' seed
  PyObject* arrays;
  PyObject* progress;
  PyObject* state;
  bool doubles_route;  // the double route even where whole cents hold
  explicit RunArgs(const Bound& a)
      : sessions(session_count(a["sessions"])), exact(pyx::flag(a["exact"])),
        threads(pyx::whole(a["threads"])), paths(pyx::whole_in(a["paths"], "paths", 0, kMaxPaths)),
        settings(a["settings"]), seed(a["seed"]), arrays(a["arrays"]), progress(a["progress"]),
        state(a["state"]), doubles_route(pyx::flag(a["doubles_route"])) {}
};

struct RunWithinArgs {
  static constexpr pyx::Text name = "run_within";
  static constexpr Param params[] = {{"settings"}, {"sessions"},      {"seed"},  {"exact"},
                                     {"threads"},  {"paths"},         {"arrays"}, {"progress"},
                                     {"state"},    {"doubles_route"}, {"max_passes"}};
  long long max_passes;
  RunArgs run;
  explicit RunWithinArgs(const Bound& a)
      : max_passes(pyx::whole_at_least(a["max_passes"], "max_passes", 1)), run(a) {}
};

struct SweepArgs {
  static constexpr pyx::Text name = "sweep";
  static constexpr Param params[] = {{"cells"}, {"sessions"}, {"seed"}, {"threads"}, {"progress"}};
  long long sessions;
  std::uint64_t seed;
  long long threads;
  PyObject* cells;
  PyObject* progress;
  explicit SweepArgs(const Bound& a)
      : sessions(session_count(a["sessions"])), seed(fast_seed(a["seed"])),
        threads(pyx::whole(a["threads"])), cells(a["cells"]), progress(a["progress"]) {}
};

// solve() and solve_within(): `max_work` is the budget, the solve's cap for solve().
struct SolveArgs {
  static constexpr pyx::Text name = "solve";
  static constexpr Param params[] = {{"settings"}, {"spins"}};
  Prepared prepared;
  long long max_work;
  bool spins;
  explicit SolveArgs(const Bound& a)
      : prepared(steps_of(a["settings"])), max_work(solve::kMaxWork),
        spins(pyx::flag(a["spins"])) {}
};

struct SolveWithinArgs {
  static constexpr pyx::Text name = "solve_within";
  static constexpr Param params[] = {{"settings"}, {"max_work"}, {"spins"}};
  Prepared prepared;
  long long max_work;
  bool spins;
  explicit SolveWithinArgs(const Bound& a)
      : prepared(steps_of(a["settings"])),
        max_work(pyx::whole_at_least(a["max_work"], "max_work", 1, false)),
        spins(pyx::flag(a["spins"])) {}
};

// One of bold play's amounts, in cents within the engine's range.
inline std::int64_t bold_cents(PyObject* o, const char* what) {
  const long long v = pyx::whole(o);
  if (v < -kMaxCents || v > kMaxCents)
    throw std::invalid_argument(std::string("bold play's ") + what +
                                " is out of the engine's range of cents");
  return v;
}

struct SolveBoldArgs {
  static constexpr pyx::Text name = "solve_bold";
  static constexpr Param params[] = {{"start"}, {"line"}, {"floor"}, {"chip"}, {"cap"}};
  std::int64_t start, line, floor, chip, cap;
  explicit SolveBoldArgs(const Bound& a)
      : start(bold_cents(a["start"], "start")), line(bold_cents(a["line"], "line")),
        floor(bold_cents(a["floor"], "floor")), chip(bold_cents(a["chip"], "chip")),
        cap(bold_cents(a["cap"], "cap")) {}
};

// Optimal play's table: the start, goal line and floor as bold play takes
// them, the chips (cents, any order) and the seven limits (cents, in slot order).
struct SolveOptimalArgs {
  static constexpr pyx::Text name = "solve_optimal";
  static constexpr Param params[] = {{"start"}, {"line"}, {"floor"}, {"chips"}, {"limits"}};
  std::int64_t start, line, floor;
  std::vector<std::int64_t> chips_desc;
  std::int64_t limits[kSlots] = {};
  explicit SolveOptimalArgs(const Bound& a)
      : start(bold_cents(a["start"], "start")), line(bold_cents(a["line"], "line")),
        floor(bold_cents(a["floor"], "floor")) {
    for (long long c : ints(a["chips"])) chips_desc.push_back(ranged(c, "chip cents", 1, kMaxCents));
    std::sort(chips_desc.rbegin(), chips_desc.rend());
    const std::vector<long long> lim = ints(a["limits"]);
    if (lim.size() != kSlots || chips_desc.empty() ||
        chips_desc.size() > static_cast<std::size_t>(kMaxChips)) {
      PyErr_SetString(PyExc_ValueError, "optimal play: 7 limits and 1 to MAX_CHIPS chips");
      throw pyx::Error{};
    }
    for (int i = 0; i < kSlots; ++i) limits[i] = ranged(lim[i], "limit cents", 0, kMaxCents);
  }
};

// best()'s field: every option x factor list x zero share x unit of the table.
struct FieldArgs {
  static constexpr pyx::Text name = "solve_field";
  static constexpr Param params[] = {{"settings"},
                                     {"options"},
                                     {"factors"},
                                     {"zeros"},
                                     {"units"},
                                     {"risk_cents"},
                                     {"max_states"},
                                     {"threads"},
                                     {"max_field_states", Param::keyword, "None"},
                                     {"max_field_rows", Param::keyword, "None"},
                                     {"key_bits", Param::keyword, "128"},
                                     {"max_work", Param::keyword, "None"}};
  solve::FieldSpec field;
  long long threads = 1;
  explicit FieldArgs(const Bound& a) {
    solve::FieldSpec& f = field;
    f.table = parse_settings(a["settings"]);
    for (long long o : ints(a["options"]))
      f.options.push_back(static_cast<int>(ranged(o, "option", 1, 2)));
    PyObject* factors = a["factors"];
    {
      Ref lists = items_of(factors, "factors must be a sequence of factor lists");
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lists.get()); ++i)
        f.factors.push_back(ranged_all(PyTuple_GET_ITEM(lists.get(), i), "each factor", 0,
                                       std::numeric_limits<double>::max(), true));
    }
    f.zeros = ranged_all(a["zeros"], "the zero share", 0, 0.5);
    f.units = ranged_all(a["units"], "the base unit", 0, kMaxMagnitude, true);
    f.risk_c = ranged(pyx::whole(a["risk_cents"]), "risk_cents", 0, kMaxCents);
    f.max_states = ranged(pyx::whole(a["max_states"]), "max_states", 1, solve::kMaxStates);
    // Each group's budget of work: the caller's, else a few steps a state.
    f.max_work = std::min<std::int64_t>(solve::kMaxWork, f.max_states * 4);
    if (PyObject* most = a["max_work"]; most && most != Py_None)
      f.max_work = ranged(pyx::whole(most), "max_work", 1, solve::kMaxWork);
    f.max_ladder = kMaxLadder;
    threads = ranged(pyx::whole(a["threads"]), "threads", 1, 1024);
    if (PyObject* most = a["max_field_states"]; most && most != Py_None)
      f.max_field_states = static_cast<double>(
          ranged(pyx::whole(most), "max_field_states", 1, std::numeric_limits<long long>::max()));
    if (PyObject* most = a["max_field_rows"]; most && most != Py_None)
      f.max_field_rows =
          ranged(pyx::whole(most), "max_field_rows", 1, std::numeric_limits<long long>::max());
    a.read("key_bits", f.key_bits,
           [](PyObject* o) { return static_cast<int>(ranged(pyx::whole(o), "key_bits", 1, 128)); });
    for (const auto& fs : f.factors)
      for (double u : f.units) check_progression(factors, fs, u);
    if (f.options.empty() || f.factors.empty() || f.zeros.empty() || f.units.empty() ||
        static_cast<double>(f.options.size()) * f.factors.size() * f.zeros.size() *
                f.units.size() >
            5e7) {
      PyErr_SetString(PyExc_ValueError, "solve_field takes 1 to 5e7 candidates");
      throw pyx::Error{};
    }
  }
};

// field_members(): solve_field()'s groups per candidate (native int32) and
// which groups are kept (one byte per group, nonzero: kept).
struct MembersArgs {
  static constexpr pyx::Text name = "field_members";
  static constexpr Param params[] = {{"group"}, {"keep"}};
  std::vector<std::int32_t> group;
  std::vector<std::uint8_t> keep;
  explicit MembersArgs(const Bound& a) {
    auto bytes = [](PyObject* o, const char* what) {
      if (!PyBytes_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
        throw pyx::Error{};
      }
      return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    };
    const std::string_view g = bytes(a["group"], "group"), k = bytes(a["keep"], "keep");
    if (g.size() % sizeof(std::int32_t)) {
      PyErr_SetString(PyExc_ValueError, "group must hold whole int32 values");
      throw pyx::Error{};
    }
    group.resize(g.size() / sizeof(std::int32_t));
    if (!g.empty()) std::memcpy(group.data(), g.data(), g.size());
    keep.assign(k.begin(), k.end());
    for (std::int32_t v : group)
      if (v < -1 || v >= static_cast<std::int64_t>(keep.size())) {
        PyErr_SetString(PyExc_ValueError, "each group must be -1 or one of keep's");
        throw pyx::Error{};
      }
  }
};

// _walk_rules(): settings and a live run's trace, its balance before each bet
// and the final one (balances), and whether each spin paid (wins).
struct WalkRulesArgs {
  static constexpr pyx::Text name = "_walk_rules";
  static constexpr Param params[] = {{"settings"}, {"balances"}, {"wins"}};
  Settings settings;
  std::vector<double> balances;
  std::vector<long long> wins;
  explicit WalkRulesArgs(const Bound& a)
      : settings(parse_settings(a["settings"])),
        balances(ranged_all(a["balances"], "each balance", -kMaxMagnitude, kMaxMagnitude)),
        wins(ints(a["wins"])) {
    if (balances.empty() || wins.size() + 1 != balances.size()) {
      PyErr_SetString(PyExc_ValueError, "one balance more than spins");
      throw pyx::Error{};
    }
  }
};

// The job's counts and seeds from run()'s arguments; exact mode also takes
// the shared generator's state into `shared` and plays on one thread.
inline void setup_job(Job& job, const RunArgs& a, MtState& shared, long long& threads) {
  job.sessions = a.sessions;
  job.exact = a.exact;
  threads = a.threads;
  job.paths = a.paths;
  if (job.exact) {
    job.first_seed = pyx::whole(a.seed);
    // Session i plays table seed first_seed + i. A guard: simulate() refuses
    // such seeds first, in its own words (settings.exact_seeds_problem).
    if (job.first_seed > std::numeric_limits<long long>::max() - (job.sessions - 1)) {
      PyErr_SetString(PyExc_OverflowError, "exact mode: the last table seed is above 2**63 - 1");
      throw pyx::Error{};
    }
    // The generator's get and put (glue.hpp's Hold): the run holds the
    // generator, taking its words now.
    if (PyObject* get = held_generator(a.state).first)
      shared = parse_state(pyx::call(get).get());
    else
      shared = parse_state(a.state);
    threads = 1;  // the shared generator runs through the sessions in order
  } else {
    job.seed = fast_seed(a.seed);
  }
}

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
    PyObject* found = PyDict_GetItemWithError(dict, pyx::str(key).get());
    if (!found) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "arrays lack %s", key);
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

}  // namespace velmora::lab::py
