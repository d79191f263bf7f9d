// velmora_lab._engine: the session engine behind velmora_lab's Python API.
//   session(args, table_seed, state)  one exact session with every detail
//   run(args, sessions, seed, exact, threads, paths, arrays, progress, state)
//   check_progression(factors, base_unit)  ValueError if no session could end
// Each checks its own arguments' ranges (it is importable on its own) and
// MAX_PATHS is the most sample paths run() keeps, MAX_CHIPS the most chip values.
// `args` is the tuple of plain numbers Config.engine_args() builds; `state`
// the shared generator's 625 words (getstate()[1]), returned advanced.
// exact_doubles=True takes the double route even where whole cents hold, so
// that tests can compare the two routes.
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

Settings parse_settings(PyObject* args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 12) {
    PyErr_SetString(PyExc_TypeError, "engine settings must be a 12-tuple");
    throw pyx::Error{};
  }
  auto at = [&](int i) { return PyTuple_GET_ITEM(args, i); };
  constexpr double M = kMaxMagnitude;
  Settings s;
  s.option = static_cast<int>(ranged(as_ll(at(0)), "option", 1, 2));
  s.factors = ranged_all(at(1), "each factor", 0, std::numeric_limits<double>::max(), true);
  s.zero = ranged(at(2), "the zero share", 0, 0.5);
  s.base_unit = ranged(at(3), "the base unit", 0, M, true);
  s.initial = ranged(at(4), "the balance", -M, M);
  s.floor = ranged(at(5), "the loss floor", -M, M);
  s.line = ranged(at(6), "the goal line", -M, M);
  s.min_unit = ranged(at(7), "the smallest chip", 0, M, true);
  for (long long c : ints(at(8))) s.chips_desc.push_back(ranged(c, "chip cents", 1, kMaxCents));
  std::sort(s.chips_desc.rbegin(), s.chips_desc.rend());
  const std::vector<double> lim = ranged_all(at(9), "each limit", 0, M);
  const std::vector<long long> lim_c = ints(at(10));
  if (lim.size() != 7 || lim_c.size() != 7 || s.chips_desc.empty() ||
      s.chips_desc.size() > static_cast<std::size_t>(kMaxChips)) {
    PyErr_SetString(PyExc_ValueError, "engine settings: 7 limits and 1 to MAX_CHIPS chips");
    throw pyx::Error{};
  }
  for (int i = 0; i < 7; ++i)
    s.limits[i] = lim[i], s.limit_cents[i] = ranged(lim_c[i], "limit cents", 0, kMaxCents);
  s.start_cents = ranged(as_ll(at(11)), "the table's balance in cents", -kMaxCents, kMaxCents);
  check_progression(at(1), s.factors, s.base_unit);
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

// A 128-bit total as a Python int: high word shifted onto the low one.
Ref wide_integer(Wide v) {
  Ref high = pyx::integer(static_cast<long long>(v >> 64));
  Ref low = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  Ref moved = Ref::steal(PyNumber_Lshift(high.get(), pyx::integer(64).get()));
  return Ref::steal(PyNumber_Or(moved.get(), low.get()));
}

const char* const kAreaNames[] = {"low", "high", "six", "street", "number"};
const char* const kSlotNames[] = {"straight up", "split", "street", "corner", "double street",
                                  "dozen or column", "even chance"};

// The stop as the API formats it (see velmora_lab._api).
Ref stop_tuple(const SessionOut& o, std::int64_t spins) {
  switch (o.stop) {
    case kStopFloor:
      return pyx::tuple({pyx::str("floor").get(), pyx::real(o.stop_total).get(),
                         pyx::integer(spins).get()});
    case kStopGoal:
      return pyx::tuple({pyx::str("goal").get()});
    case kStopLimit:
      return pyx::tuple({pyx::str("limit").get(), pyx::str(kSlotNames[o.stop_slot]).get(),
                         pyx::real(o.stop_stake).get(), pyx::integer(o.stop_slot).get()});
    case kStopBelow:
      return pyx::tuple({pyx::str("below").get()});
    default:
      break;
  }
  Ref err = pyx::str("error");
  if (o.err_kind == kErrChips)
    return pyx::tuple({err.get(), pyx::str("chips").get(), pyx::str(kAreaNames[o.err_area]).get(),
                       pyx::real(o.err_amount).get()});
  if (o.err_kind == kErrBalance)
    return pyx::tuple({err.get(), pyx::str("balance").get(), pyx::integer(o.err_a).get(),
                       pyx::integer(o.err_b).get()});
  return pyx::tuple({err.get(), pyx::str("area").get(), pyx::str(kAreaNames[o.err_area]).get(),
                     pyx::integer(o.err_index).get(), pyx::integer(o.err_a).get(),
                     pyx::integer(o.err_b).get()});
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

// Records the 20 past results as the table draws them.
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

PyObject* py_session(PyObject*, PyObject* args) {
  return pyx::boundary([&]() -> Ref {
    PyObject *cfg, *words;
    long long seed;
    int exact_doubles = 0;
    if (!PyArg_ParseTuple(args, "OLO|p", &cfg, &seed, &words, &exact_doubles)) throw pyx::Error{};
    const Settings s = parse_settings(cfg);
    MtStream shared(parse_state(words));
    Levels L(s);
    const bool cents = L.prepare(kPrepared) && !exact_doubles;
    std::vector<int> results;
    RecordingDraw draw{{MtStream(kernels::mt_seeded(abs_seed(seed))), &shared}, &results};
    DetailRec rec(s.start_cents);
    const SessionOut o = play_route(cents, L, draw, rec, 20, nullptr);
    Ref d = Ref::steal(PyDict_New());
    set_item(d.get(), "code", pyx::integer(o.code));
    set_item(d.get(), "stop", stop_tuple(o, o.spins));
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
      us += i < 2 ? 15'000'000 + 100'000 + 20'000'000
                  : static_cast<std::int64_t>(rec.rounds[i].bets.size()) * 50'000 + 15'000'000 +
                        200'000 + 20'000'000;
    set_item(d.get(), "elapsed_us", pyx::integer(us));
    set_item(d.get(), "state", state_list(shared.state()));
    return d;
  });
}

// -- many sessions ---------------------------------------------------------------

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
      o = play_route(job.cents, L, draw, rec, 20, p);
    } else {
      o = play_route(job.cents, L, fast, rec, 12, p);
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

PyObject* py_run(PyObject*, PyObject* args) {
  return pyx::boundary([&]() -> Ref {
    PyObject *cfg, *seed_obj, *arrays, *progress, *words;
    long long sessions, threads, paths;
    int exact, exact_doubles = 0;
    if (!PyArg_ParseTuple(args, "OLOpLLOOO|p", &cfg, &sessions, &seed_obj, &exact, &threads, &paths,
                          &arrays, &progress, &words, &exact_doubles))
      throw pyx::Error{};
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
    Ref counts = Ref::steal(PyList_New(0));
    for (std::int64_t c : total.counts) pyx::check(PyList_Append(counts.get(), pyx::integer(c).get()));
    set_item(d.get(), "counts", counts);
    Ref profit_by = Ref::steal(PyList_New(0));
    for (std::int64_t c : total.profit_by)
      pyx::check(PyList_Append(profit_by.get(), pyx::integer(c).get()));
    set_item(d.get(), "profit_by_outcome", profit_by);
    set_item(d.get(), "profit_sq", wide_integer(total.profit_sq));
    set_item(d.get(), "staked_sq", wide_integer(total.staked_sq));
    set_item(d.get(), "profit_staked", wide_integer(total.profit_staked));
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
  });
}

// The first `count` steps as the run stakes them: (unit, stake on zero, total,
// stops at a limit), for saying what rounding the zero stake to chips makes of it.
PyObject* py_steps(PyObject*, PyObject* args) {
  return pyx::boundary([&]() -> Ref {
    PyObject* cfg;
    long long count;
    if (!PyArg_ParseTuple(args, "OL", &cfg, &count)) throw pyx::Error{};
    if (count < 0 || count > 1000) {
      PyErr_Format(PyExc_ValueError, "count must be from 0 to 1000, not %lld", count);
      throw pyx::Error{};
    }
    const Settings s = parse_settings(cfg);
    Levels L(s);
    Ref out = Ref::steal(PyList_New(0));
    for (long long i = 0; i < count; ++i) {
      const Level& l = L.at(i);
      pyx::append(out.get(), pyx::tuple({pyx::real(l.unit).get(), pyx::real(l.stake[kZero]).get(),
                                         pyx::real(l.total).get(),
                                         pyx::boolean(l.limit_stop >= 0).get()}).get());
    }
    return out;
  });
}

PyObject* py_check_progression(PyObject*, PyObject* args) {
  return pyx::boundary([&]() -> Ref {
    PyObject *factors, *base_unit;
    if (!PyArg_ParseTuple(args, "OO", &factors, &base_unit)) throw pyx::Error{};
    check_progression(factors,
                      ranged_all(factors, "each factor", 0, std::numeric_limits<double>::max(), true),
                      ranged(base_unit, "the base unit", 0, kMaxMagnitude, true));
    return pyx::none();
  });
}

void exec_module(PyObject* m) {
  pyx::check(PyModule_AddIntConstant(m, "MAX_PATHS", kMaxPaths));
  pyx::check(PyModule_AddIntConstant(m, "MAX_CHIPS", kMaxChips));
}

PyMethodDef kMethods[] = {
    {"check_progression", py_check_progression, METH_VARARGS,
     "check_progression($module, factors, base_unit, /)\n--\n\n"
     "ValueError when the factors at this base unit leave a session that never ends."},
    {"steps", py_steps, METH_VARARGS,
     "steps($module, args, count, /)\n--\n\n"
     "The first `count` steps: (unit, stake on zero, total, stops at a limit) each."},
    {"session", py_session, METH_VARARGS,
     "session($module, args, table_seed, state, exact_doubles=False, /)\n--\n\n"
     "One exact session with every detail; returns a dict."},
    {"run", py_run, METH_VARARGS,
     "run($module, args, sessions, seed, exact, threads, paths, arrays, progress, state, "
     "exact_doubles=False, /)\n--\n\n"
     "Many sessions on `threads` threads; returns a dict of exact totals and histograms."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmora_lab._engine",
                       "The lab's C++ session engine (use velmora_lab's functions).", 0, kMethods,
                       pyx::IsolatedModule<exec_module>::slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velmora::lab

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&velmora::lab::kModule); }
