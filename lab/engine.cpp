// velmora_lab._engine: the session engine behind velmora_lab's Python API.
//   session(settings, table_seed, state, exact_doubles)  one exact session with every detail
//   run(settings, sessions, seed, exact, threads, paths, arrays, progress, state, exact_doubles)
//   check_progression(factors, base_unit)  ValueError if no session could end
// Each takes its arguments by position or by name and checks their ranges (it
// is importable on its own). `settings` is the dict of plain numbers
// Config.engine_args() builds (kSettingNames); `state` the shared generator's
// 625 words (getstate()[1]), returned advanced. exact_doubles=True takes the
// double route even where whole cents hold, so that tests can compare the
// two routes. A session's stop comes back as a record with named keys
// (kStopKeyNames). The module also carries the table's names and constants
// (velmora_lab.table re-exports them).
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/mt19937.hpp"
#include "pymodule.hpp"
#include "session.hpp"
#include "stats.hpp"

namespace velmora::lab {
namespace {

using kernels::MtState;
using kernels::MtStream;
using pyx::Ref;

// -- draw sources -------------------------------------------------------------

// The live run's sources: the table's own Random(seed) for the wheel, the
// shared generator for the picks.
struct ExactDraw {
  MtStream wheel_rng;
  MtStream* shared;
  std::uint32_t wheel() { return wheel_rng.randbelow(37); }
  std::uint32_t pick(std::uint32_t n) { return shared->randbelow(n); }
  void shuffle(int* x, int n) { shared->shuffle(x, n); }
};

inline std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Fast mode: xoshiro256++ per block of sessions, seeded by SplitMix64 from
// the run's seed mixed with the block's index; unbiased bounded draws
// (Lemire's multiply-and-reject).
struct FastDraw {
  std::uint64_t s[4];
  FastDraw(std::uint64_t seed, std::uint64_t block) {
    std::uint64_t x = seed;
    std::uint64_t mixed = splitmix64(x) ^ (block * 0xd1b54a32d192ed03ull);
    mixed = splitmix64(mixed) + block;
    for (auto& w : s) w = splitmix64(mixed);
  }
  static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // 32 random bits: each 64-bit output serves two draws.
  std::uint64_t spare = 0;
  bool have_spare = false;
  std::uint32_t next32() {
    if (have_spare) {
      have_spare = false;
      return static_cast<std::uint32_t>(spare);
    }
    spare = next();
    have_spare = true;
    return static_cast<std::uint32_t>(spare >> 32);
  }
  std::uint32_t below(std::uint32_t n) {
    std::uint64_t m = static_cast<std::uint64_t>(next32()) * n;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    if (low < n) [[unlikely]] {
      const std::uint32_t t = (0u - n) % n;
      while (low < t) {
        m = static_cast<std::uint64_t>(next32()) * n;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }
  std::uint32_t wheel() { return below(37); }
  std::uint32_t pick(std::uint32_t n) { return below(n); }
  void shuffle(int* x, int n) {
    for (int i = n - 1; i >= 1; --i) std::swap(x[i], x[below(static_cast<std::uint32_t>(i + 1))]);
  }
};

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
// More threads than this are not started (each holds its own totals); the
// results are the same for any count.
constexpr long long kMaxThreads = 512;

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

// Past the list the last factor repeats: below 1, or at 1 on a unit that
// rounds to nothing, the stakes would never grow again and no session end;
// nor would they when the factors' product underflows to 0.
// `shown` is the factors as the caller gave them, for the message.
void check_progression(PyObject* shown, const std::vector<double>& factors, double base_unit) {
  double m = 1.0;
  for (double f : factors) m *= f;
  const double last = factors.empty() ? 1.0 : factors.back();
  if (last < 1.0 || m == 0 || (last == 1.0 && kernels::round2(base_unit * m) == 0)) {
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

MtState parse_state(PyObject* words) {
  const std::vector<long long> w = ints(words);
  if (w.size() != kernels::kStateWords + 1 || w.back() < 0 || w.back() > kernels::kStateWords) {
    PyErr_SetString(PyExc_ValueError, "a generator state has 624 words and an index");
    throw pyx::Error{};
  }
  MtState st;
  for (int i = 0; i < kernels::kStateWords; ++i) st.words[i] = static_cast<std::uint32_t>(w[i]);
  st.index = static_cast<int>(w.back());
  return st;
}

Ref state_list(const MtState& st) {
  Ref out = Ref::steal(PyList_New(kernels::kStateWords + 1));
  for (int i = 0; i < kernels::kStateWords; ++i)
    PyList_SET_ITEM(out.get(), i, PyLong_FromUnsignedLong(st.words[i]));
  PyList_SET_ITEM(out.get(), kernels::kStateWords, PyLong_FromLong(st.index));
  for (int i = 0; i <= kernels::kStateWords; ++i)
    if (!PyList_GET_ITEM(out.get(), i)) throw pyx::Error{};
  return out;
}

std::uint64_t abs_seed(long long seed) {
  return seed < 0 ? 0ull - static_cast<std::uint64_t>(seed) : static_cast<std::uint64_t>(seed);
}

void set_item(PyObject* d, const char* key, const Ref& v) {
  pyx::check(PyDict_SetItemString(d, key, v.get()));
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
Ref stop_record(const SessionOut& o) {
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
    pyx::check(PyDict_SetItemString(d.get(), kStopKeyNames[k], v[k] ? v[k].get() : Py_None));
  return d;
}

// -- one session with every detail -------------------------------------------

struct DetailRec {
  static constexpr bool kDetail = true;
  struct Round {
    int result;
    std::vector<std::tuple<int, int, std::int64_t>> bets;
    std::int64_t staked, paid, balance;
  };
  std::vector<Round> rounds;
  std::vector<std::tuple<int, int, std::int64_t>> layout;
  std::vector<double> series;
  std::int64_t table_c;
  explicit DetailRec(std::int64_t start) : table_c(start) {}
  void watched(int r) { rounds.push_back({r, {}, 0, 0, table_c}); }
  void before_place(double balance) { series.push_back(balance); }
  void chip(int kind, int index, std::int64_t cents) { layout.emplace_back(kind, index, cents); }
  void settled(int r, std::int64_t, std::int64_t paid, std::int64_t balance) {
    std::int64_t staked = 0;
    for (const auto& b : layout) staked += std::get<2>(b);
    rounds.push_back({r, std::move(layout), staked, paid, balance});
    layout.clear();
    table_c = balance;
  }
};

// Records the past results as the table draws them.
struct RecordingDraw : ExactDraw {
  std::vector<int>* results;
  std::uint32_t wheel() {
    const std::uint32_t r = ExactDraw::wheel();
    results->push_back(static_cast<int>(r));
    return r;
  }
};

template <class Draw, class Rec>
SessionOut play_route(bool cents, Levels& L, Draw& draw, Rec& rec, int past,
                      std::vector<double>* path) {
  if (cents) return play<CentsMoney>(L, draw, rec, past, path);
  return play<DoubleMoney>(L, draw, rec, past, path);
}

constexpr std::int64_t kPrepared = 4096;

using SessionSig =
    pyx::Signature<pyx::Takes::keywords, "session", "settings", "table_seed", "state",
                   "exact_doubles">;

Ref py_session(PyObject*, PyObject* const* a) {
  {
    PyObject* cfg = a[0];
    const long long seed = as_ll(a[1]);
    PyObject* words = a[2];
    const bool exact_doubles = pyx::truthy(a[3]);
    const Settings s = parse_settings(cfg);
    MtStream shared(parse_state(words));
    Levels L(s);
    const bool cents = L.prepare(kPrepared) && !exact_doubles;
    std::vector<int> results;
    RecordingDraw draw{{MtStream(kernels::mt_seeded(abs_seed(seed))), &shared}, &results};
    DetailRec rec(s.start_cents);
    const SessionOut o = play_route(cents, L, draw, rec, table::kPastSpins, nullptr);
    Ref d = Ref::steal(PyDict_New());
    set_item(d.get(), "outcome", pyx::str(table::kOutcomeNames[o.code]));
    set_item(d.get(), "stop", stop_record(o));
    set_item(d.get(), "balance", pyx::real(o.final_value));
    set_item(d.get(), "spins", pyx::integer(o.spins));
    set_item(d.get(), "passes", pyx::integer(o.passes));
    set_item(d.get(), "staked", pyx::integer(o.staked_c));
    set_item(d.get(), "paid", pyx::integer(o.paid_c));
    set_item(d.get(), "cents_route", pyx::boolean(cents));
    Ref rounds = Ref::steal(PyList_New(0));
    for (const auto& r : rec.rounds) {
      Ref bets = Ref::steal(PyList_New(0));
      for (const auto& [kind, index, c] : r.bets) {
        Ref bet = pyx::tuple({pyx::str(kAreaNames[kind]).get(), pyx::integer(index).get(),
                              pyx::integer(c).get()});
        pyx::check(PyList_Append(bets.get(), bet.get()));
      }
      Ref row = pyx::tuple({pyx::integer(r.result).get(), bets.get(), pyx::integer(r.staked).get(),
                            pyx::integer(r.paid).get(), pyx::integer(r.balance).get()});
      pyx::check(PyList_Append(rounds.get(), row.get()));
    }
    set_item(d.get(), "rounds", rounds);
    Ref series = Ref::steal(PyList_New(0));
    rec.series.push_back(o.final_value);
    for (double v : rec.series) pyx::check(PyList_Append(series.get(), pyx::real(v).get()));
    set_item(d.get(), "series", series);
    Ref past = Ref::steal(PyList_New(0));
    for (int r : results) pyx::check(PyList_Append(past.get(), pyx::integer(r).get()));
    set_item(d.get(), "results", past);
    // The virtual clock: two probes, then per spin the chips, the close and the result.
    std::int64_t us = 0;
    for (std::size_t i = 0; i < rec.rounds.size(); ++i)
      us += i < 2 ? table::probe_us()
                  : table::spin_us(static_cast<std::int64_t>(rec.rounds[i].bets.size()));
    set_item(d.get(), "elapsed_us", pyx::integer(us));
    set_item(d.get(), "state", state_list(shared.state()));
    return d;
  }
}

// -- many sessions ---------------------------------------------------------------

// Fast mode draws only the past spins the picks can see: the first bet looks
// at the 14 newest results, these and the two probes' spins.
constexpr int kFastPastSpins = 12;

constexpr std::int64_t kBlock = 256;  // sessions per block (and per fast-mode stream)

struct Arrays {
  double* profit = nullptr;
  std::int64_t* spins = nullptr;
  double* drawdown = nullptr;
  double* staked = nullptr;
  double* paid = nullptr;
  std::int8_t* outcome = nullptr;
};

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

 private:
  std::vector<Py_buffer> views_;
};

struct Job {
  const Levels* levels;
  bool cents;
  bool exact;
  std::uint64_t seed;        // fast mode
  long long first_seed;      // exact mode: table seed of session 0
  MtStream* shared;          // exact mode
  std::int64_t sessions;
  std::int64_t paths;
  Arrays arrays;
  bool want_arrays = false;

  std::atomic<std::int64_t> next_block{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr failure;
  std::map<std::int64_t, std::vector<double>> path_of;
};

void run_block(Job& job, Levels& L, std::int64_t b, Acc& acc,
               std::map<std::int64_t, std::vector<double>>& paths) {
  const std::int64_t first = b * kBlock;
  const std::int64_t last = std::min(job.sessions, first + kBlock);
  FastDraw fast(job.seed, static_cast<std::uint64_t>(b));
  NoDetail rec;
  std::vector<double> path;
  for (std::int64_t i = first; i < last; ++i) {
    std::vector<double>* p = nullptr;
    if (i < job.paths) {
      path.clear();
      p = &path;
    }
    SessionOut o;
    if (job.exact) {
      const long long seed = job.first_seed + i;
      ExactDraw draw{MtStream(kernels::mt_seeded(abs_seed(seed))), job.shared};
      o = play_route(job.cents, L, draw, rec, table::kPastSpins, p);
    } else {
      o = play_route(job.cents, L, fast, rec, kFastPastSpins, p);
    }
    acc.add(o, L.init_c());
    if (p) paths.emplace(i, path);
    if (job.want_arrays) {
      const Arrays& a = job.arrays;
      a.profit[i] = static_cast<double>(o.final_c - L.init_c()) / 100.0;
      a.spins[i] = o.spins;
      a.drawdown[i] = static_cast<double>(o.drawdown_c) / 100.0;
      a.staked[i] = static_cast<double>(o.staked_c) / 100.0;
      a.paid[i] = static_cast<double>(o.paid_c) / 100.0;
      a.outcome[i] = static_cast<std::int8_t>(o.code);
    }
  }
}

void worker(Job& job, Acc& out) {
  try {
    // Everything a thread writes per session lives on its own stack and heap.
    Acc acc;
    Levels L = *job.levels;
    std::map<std::int64_t, std::vector<double>> paths;
    const std::int64_t blocks = (job.sessions + kBlock - 1) / kBlock;
    while (!job.stop.load(std::memory_order_relaxed)) {
      const std::int64_t b = job.next_block.fetch_add(1);
      if (b >= blocks) break;
      run_block(job, L, b, acc, paths);
      job.done.fetch_add(std::min(job.sessions, (b + 1) * kBlock) - b * kBlock);
    }
    std::lock_guard<std::mutex> lock(job.mu);
    job.path_of.merge(paths);
    out = std::move(acc);
  } catch (...) {
    std::lock_guard<std::mutex> lock(job.mu);
    if (!job.failure) job.failure = std::current_exception();
    job.stop = true;
  }
  {
    std::lock_guard<std::mutex> lock(job.mu);
    job.running.fetch_sub(1);
  }
  job.cv.notify_all();
}

Ref hist_list(const Hist& h) {
  Ref out = Ref::steal(PyList_New(0));
  for (const auto& [v, k] : h.sorted()) {
    Ref pair = pyx::tuple({pyx::integer(v).get(), Ref::steal(PyLong_FromUnsignedLongLong(k)).get()});
    pyx::check(PyList_Append(out.get(), pair.get()));
  }
  return out;
}

using RunSig = pyx::Signature<pyx::Takes::keywords, "run", "settings", "sessions", "seed",
                              "exact", "threads", "paths", "arrays", "progress", "state",
                              "exact_doubles">;

Ref py_run(PyObject*, PyObject* const* a) {
  {
    PyObject* cfg = a[0];
    const long long sessions = as_ll(a[1]);
    PyObject* seed_obj = a[2];
    const bool exact = pyx::truthy(a[3]);
    long long threads = as_ll(a[4]);
    const long long paths = as_ll(a[5]);
    PyObject *arrays = a[6], *progress = a[7], *words = a[8];
    const bool exact_doubles = pyx::truthy(a[9]);
    if (sessions < 1 || sessions > kMaxSessions) {
      PyErr_Format(PyExc_ValueError, "sessions must be from 1 to 2**62, not %lld", sessions);
      throw pyx::Error{};
    }
    if (paths < 0 || paths > kMaxPaths) {
      PyErr_Format(PyExc_ValueError, "paths must be from 0 to %lld, not %lld", kMaxPaths, paths);
      throw pyx::Error{};
    }
    const Settings s = parse_settings(cfg);
    Levels L(s);
    Job job;
    job.cents = L.prepare(kPrepared) && !exact_doubles;
    job.levels = &L;
    job.exact = exact != 0;
    job.sessions = sessions;
    job.paths = paths;
    MtState shared_state{};
    if (job.exact) {
      job.first_seed = as_ll(seed_obj);
      // Session i plays table seed first_seed + i.
      if (job.first_seed > std::numeric_limits<long long>::max() - (sessions - 1)) {
        PyErr_SetString(PyExc_OverflowError, "exact mode: the last table seed is above 2**63 - 1");
        throw pyx::Error{};
      }
      shared_state = parse_state(words);
      threads = 1;  // the shared generator runs through the sessions in order
    } else {
      job.seed = PyLong_AsUnsignedLongLongMask(seed_obj);
      if (PyErr_Occurred()) throw pyx::Error{};
    }
    MtStream shared(shared_state);
    job.shared = &shared;
    Buffers buffers;
    if (arrays != Py_None) {
      job.want_arrays = true;
      job.arrays.profit = static_cast<double*>(buffers.get(arrays, "profit", 8, sessions));
      job.arrays.spins = static_cast<std::int64_t*>(buffers.get(arrays, "spins", 8, sessions));
      job.arrays.drawdown = static_cast<double*>(buffers.get(arrays, "drawdown", 8, sessions));
      job.arrays.staked = static_cast<double*>(buffers.get(arrays, "staked", 8, sessions));
      job.arrays.paid = static_cast<double*>(buffers.get(arrays, "paid", 8, sessions));
      job.arrays.outcome = static_cast<std::int8_t*>(buffers.get(arrays, "outcome", 1, sessions));
    }
    const std::int64_t blocks = (sessions + kBlock - 1) / kBlock;
    if (threads > blocks) threads = blocks;
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (threads < 1) threads = 1;

    std::vector<Acc> accs(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    bool interrupted = false;
    PyObject* pending = nullptr;  // an error raised by progress or a signal handler
    job.running = static_cast<int>(threads);
    PyThreadState* released = PyEval_SaveThread();
    bool started = true;
    try {
      for (long long t = 0; t < threads; ++t)
        pool.emplace_back(worker, std::ref(job), std::ref(accs[t]));
    } catch (const std::system_error&) {
      started = false;  // the workers already running stop after their block
      job.stop = true;
      std::lock_guard<std::mutex> lock(job.mu);
      job.running.fetch_sub(static_cast<int>(threads - static_cast<long long>(pool.size())));
    }
    std::int64_t reported = -1;
    for (;;) {
      bool finished;
      {
        std::unique_lock<std::mutex> lock(job.mu);
        finished = job.cv.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return job.running.load() == 0; });
      }
      if (finished) break;
      // Between blocks: report progress and look at Ctrl-C with the GIL held.
      PyEval_RestoreThread(released);
      const std::int64_t done = job.done.load();
      if (progress != Py_None && done != reported && !pending) {
        reported = done;
        if (PyObject* r = PyObject_CallOneArg(progress, pyx::integer(done).get()))
          Ref::steal(r);
        else
          pending = PyErr_GetRaisedException();
      }
      if (!pending && PyErr_CheckSignals() < 0) pending = PyErr_GetRaisedException();
      if (pending) job.stop = true;
      released = PyEval_SaveThread();
    }
    for (auto& th : pool) th.join();
    PyEval_RestoreThread(released);
    if (!started) {
      PyErr_SetString(PyExc_RuntimeError, "lab engine: cannot start its threads");
      throw pyx::Error{};
    }
    Ref pending_ref = pending ? Ref::steal(pending) : Ref();
    if (pending_ref) {
      if (PyErr_GivenExceptionMatches(pending_ref.get(), PyExc_KeyboardInterrupt)) {
        interrupted = true;
      } else {
        PyErr_SetRaisedException(pending_ref.release());
        throw pyx::Error{};
      }
    }
    if (job.failure) std::rethrow_exception(job.failure);  // the boundary maps its kind
    Acc total;
    for (const Acc& a : accs) total.merge(a);
    if (progress != Py_None && !interrupted) {
      Ref r = pyx::call(progress, pyx::integer(total.sessions).get());
    }

    Ref d = Ref::steal(PyDict_New());
    Ref outcomes = Ref::steal(PyDict_New());
    for (int k = 0; k < table::kOutcomes; ++k)
      set_item(outcomes.get(), table::kOutcomeNames[k], pyx::integer(total.counts[k]));
    set_item(d.get(), "outcomes", outcomes);
    set_item(d.get(), "sessions", pyx::integer(total.sessions));
    set_item(d.get(), "interrupted", pyx::boolean(interrupted || total.sessions < sessions));
    set_item(d.get(), "spins_total", pyx::integer(total.spins));
    set_item(d.get(), "staked", pyx::integer(total.staked));
    set_item(d.get(), "paid", pyx::integer(total.paid));
    set_item(d.get(), "profit_sum", pyx::integer(total.profit));
    set_item(d.get(), "drawdown_sum", pyx::integer(total.drawdown));
    set_item(d.get(), "longest_no_win", pyx::integer(total.longest_no_win));
    set_item(d.get(), "profit_hist", hist_list(total.profit_hist));
    set_item(d.get(), "spins_hist", hist_list(total.spins_hist));
    set_item(d.get(), "drawdown_hist", hist_list(total.drawdown_hist));
    set_item(d.get(), "cents_route", pyx::boolean(job.cents));
    Ref path_list = Ref::steal(PyList_New(0));
    for (const auto& [i, p] : job.path_of) {
      Ref one = Ref::steal(PyList_New(0));
      for (double v : p) pyx::check(PyList_Append(one.get(), pyx::real(v).get()));
      pyx::check(PyList_Append(path_list.get(), one.get()));
    }
    set_item(d.get(), "paths", path_list);
    set_item(d.get(), "state", job.exact ? state_list(shared.state()) : pyx::none());
    return d;
  }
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
  pyx::check(PyModule_AddIntConstant(m, "MAX_CHIPS", kMaxChips));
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
    pyx::function<CheckSig, py_check_progression,
                  "ValueError when the factors at this base unit leave a session that never "
                  "ends.">(),
    pyx::function<SessionSig, py_session,
                  "One exact session with every detail: a dict with its outcome, its stop "
                  "record, rounds, series and the generator's state after it.">(),
    pyx::function<RunSig, py_run,
                  "Many sessions on `threads` threads: a dict of exact totals and "
                  "histograms.">(),
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmora_lab._engine",
                       "The lab's C++ session engine (use velmora_lab's functions).", 0, kMethods,
                       pyx::IsolatedModule<exec_module>::slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velmora::lab

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&velmora::lab::kModule); }
