// A field of settings solved at once: best()'s candidates (every option x
// progression x zero share x base unit of one table), grouped by how the
// table sees their steps (settings whose reachable stakes are the same play
// every session alike, so one solve answers for the group) and each group
// solved once, on `threads` threads; after the solves, groups whose sessions
// bet at the same steps with the same stakes are one (merge_played_alike).
// Pure C++; the caller releases the GIL.
//
// The grouping is ladder()'s (velmora_lab._api.ladder): step k counts as
// reachable while its floor test passes for some balance at most the highest
// below the goal line less the previous step's stake; the key is the option,
// the (even-chance, cover, zero, total) cents of every reachable step and how
// they end (the floor, a limit, a refusal, a repeating flat tail, or still
// going after `max_ladder` steps).
//
// A key can run to `max_ladder` steps, so no candidate keeps one: each keeps
// its key's 128-bit hash and the groups are made by hash. The keys are
// checked as they are made: candidates that differ by the zero share alone
// are compared with the one before, the rest with the first key met under
// their hash (one kept per hash, within a budget). Only where some differ
// (a collision) or the budget ran out is every candidate checked against its
// group's first by building both keys again, and one that differs gets a
// group of its own: memory stays a few bytes per candidate however slowly
// the stakes grow.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "solve/chain.hpp"

namespace velmora::lab::solve {

// How a candidate's reachable steps end (ladder()'s ends), or that it can
// never place a first bet (its first step fails at the start already).
enum FieldEnd : int {
  kEndFloor, kEndLimit, kEndRefused, kEndRepeats, kEndUnchecked, kEndNever, kFieldEnds
};
constexpr const char* kFieldEndNames[kFieldEnds] = {"floor",   "limit",     "refused",
                                                    "repeats", "unchecked", "never"};

struct FieldSpec {
  Settings table;  // option, factors, zero share and base unit are the candidates'
  std::vector<int> options;
  std::vector<std::vector<double>> factors;
  std::vector<double> zeros;  // as the engine takes them (normalised)
  std::vector<double> units;  // ascending
  std::int64_t risk_c = 0;    // a final profit at most -risk_c counts as the risk
  std::int64_t max_states = kMaxStates, max_work = kMaxWork, max_ladder = 10'000;
  // The most states the groups may hold together (each by its estimate, at
  // most max_states: a solve ends there) for the field to be solved; above it
  // nothing is solved.
  double max_field_states = 1e300;
  std::int64_t max_field_rows = std::numeric_limits<std::int64_t>::max();  // groups, likewise
  int key_bits = 128;  // the bits of each key's hash that tell groups apart (fewer: tests)
};

struct FieldGroup {
  std::int64_t first = 0, count = 0;  // the first candidate's index, the candidates
  int end = kEndFloor;
  std::int32_t reached = 0;  // the reachable steps (before a refusal, a limit or the floor)
  bool solved = false;
  std::string error;  // why it was not solved (a cap): sample it
  double outcome[table::kOutcomes] = {}, by_outcome[table::kOutcomes] = {};
  double spins = 0, staked_c = 0, paid_c = 0, risk = 0;
  // About how many states its chain holds (0: not estimated), a bound of its grid: it
  // weighs the field, never a group (the solve alone says it is too large).
  double estimate = 0;
  std::int64_t states = 0;
  // The solve's: the steps some session bets at, the last a repeating one;
  // the key of how they are played (merge_played_alike's).
  std::int64_t bet_steps = 0;
  bool bets_repeat = false, repeat_bets_again = false;
  std::vector<std::int64_t> played;
  std::size_t played_hash = 0, once_hash = 0;  // its hash, and as bet once (see below)
};

struct FieldResult {
  std::int64_t units = 0;            // the units kept: those up to the largest that can bet
  std::int64_t never = 0;            // candidates (of those kept) that never bet at the start
  std::vector<std::int32_t> group;   // per candidate kept: its group, or -1 (never bets)
  std::vector<FieldGroup> groups;
  double estimated = 0;              // the groups' estimates, each at most max_states, summed
  bool too_large = false;            // more groups than max_field_rows, or estimated >
                                     // max_field_states: nothing was solved
  bool stopped = false;              // stop() cut the work short (unsolved groups follow;
                                     // before the groups were made, none)
};

// The most key values (8 bytes each, with each key's entry counted as some
// more) kept while the field's keys are built (see detail::KeyStore): 64 MB.
constexpr std::int64_t kKeyStoreValues = 8'000'000;

namespace detail {

// A key's 128-bit hash, fed one value at a time (two lanes, each through
// splitmix64's finaliser).
struct KeyHash {
  std::uint64_t a = 0x9e3779b97f4a7c15ULL, b = 0xc2b2ae3d27d4eb4fULL;
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  void add(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    a = mix(a ^ u) + 0x632be59bd9b4e019ULL;
    b = mix(b + u * 0xff51afd7ed558ccdULL) ^ (b >> 29);
  }
  bool operator==(const KeyHash&) const = default;
};

struct KeyHashOf {
  std::size_t operator()(const KeyHash& h) const {
    return static_cast<std::size_t>(h.a ^ (h.b * 0x9e3779b97f4a7c15ULL));
  }
};

inline KeyHash hash_of(const std::vector<std::int64_t>& key, int bits) {
  KeyHash h;
  for (std::int64_t v : key) h.add(v);
  h.add(static_cast<std::int64_t>(key.size()));
  if (bits < 128) {
    h.b = bits <= 64 ? 0 : h.b & ((1ULL << (bits - 64)) - 1);
    if (bits < 64) h.a &= (1ULL << bits) - 1;
  }
  return h;
}

// Groups by their keys' hashes, open addressed (found once for each run of
// the field's candidates, in order, on one thread).
class GroupsByHash {
 public:
  // The group of hash `h`, or `fresh`, taken as its group, when it has none.
  std::int32_t find_or_add(const KeyHash& h, std::int32_t fresh) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    return place(h, fresh);
  }

 private:
  struct Slot {
    KeyHash hash;
    std::int32_t group = -1;
  };
  std::int32_t place(const KeyHash& h, std::int32_t group) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = KeyHashOf{}(h) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.group < 0) {
        slot = {h, group};
        ++used_;
        return group;
      }
      if (slot.hash == h) return slot.group;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old)
      if (slot.group >= 0) place(slot.hash, slot.group);
  }
  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  std::size_t used_ = 0;
};

// The candidate's settings.
inline Settings candidate(const FieldSpec& f, std::size_t o, std::size_t p, std::size_t z,
                          std::size_t u) {
  Settings s = f.table;
  s.option = f.options[o];
  s.factors = f.factors[p];
  s.zero = f.zeros[z];
  s.base_unit = f.units[u];
  return s;
}

// Whether the settings can never place a first bet, on either money route:
// the start cannot bet, and nothing else moves the balance. It asks the
// first step alone, whose stakes the progression's factors never change.
inline bool never_bets(Steps& L) {
  const Step& first = L.at(0);
  const Lines lines(L);
  // The balance at the start, as whole cents and as the live run's double.
  const CentsMoney start(lines);
  const DoubleMoney live(lines);
  return first.terminal || start.floor_stop(first, lines) || live.floor_stop(first, lines) ||
         first.limit_stop >= 0;
}

// The key of how the table sees the reachable steps, as values into `key`
// (reused): the option, the (even-chance, cover, zero, total) cents of each
// reachable step, what ends them (the limit slot; the part refused and its
// stakes) and the end. Returns the end (kEndNever: no first bet, on either
// money route, and no key), or -1 once `halt` is set. `reached`: the
// reachable steps.
inline int ladder_key(Steps& L, std::int64_t max_ladder, const std::atomic<bool>& halt,
                      std::vector<std::int64_t>& key, std::int32_t& reached) {
  key.clear();
  reached = 0;
  const Settings& s = L.settings();
  const std::int64_t n = static_cast<std::int64_t>(std::max<std::size_t>(s.factors.size(), 1));
  const bool flat = s.factors.empty() || s.factors.back() == 1.0;
  if (never_bets(L)) return kEndNever;
  key.push_back(s.option);
  const std::int64_t count = flat ? std::min(max_ladder, n + 1) : max_ladder;
  std::int64_t before = 0, extra[4] = {};
  int end = -1, extras = 0;
  for (std::int64_t k = 0; k < count && end < 0; ++k) {
    if ((k & 255) == 255 && halt.load(std::memory_order_relaxed)) return -1;
    const Step& l = L.at(k);
    const std::int64_t room = l.terminal ? -1 : L.line_c() - 1 - l.floor_at;
    if (room < before) {
      end = kEndFloor;
    } else if (l.limit_stop >= 0) {
      end = kEndLimit;
      extra[extras++] = l.limit_stop;
    } else if (l.table_error >= 0) {
      end = kEndRefused;
      extra[extras++] = l.table_error;
      for (int p = 0; p < 3; ++p) extra[extras++] = l.stake_c[p];
    } else {
      key.insert(key.end(), {l.stake_c[kEc], l.stake_c[kCover], l.stake_c[kZero], l.total_c});
      before = l.total_c;
      ++reached;
    }
  }
  if (end < 0) end = flat ? kEndRepeats : kEndUnchecked;
  // A flat tail repeats its last step: the same steps before it repeat it too
  // ([1] and [1, 1] play alike).
  if (end == kEndRepeats)
    while (key.size() >= 9 && std::equal(key.end() - 4, key.end(), key.end() - 8)) key.resize(key.size() - 4);
  key.insert(key.end(), extra, extra + extras);
  key.push_back(end);
  return end;
}

// Runs work(i, halt) for i in [0, n) on `threads` threads, stopping early
// once stop() says so (polled by the caller's thread between waits; a long
// work(i) may look at `halt` itself). True when stopped.
template <class Work, class Stop>
bool parallel(std::int64_t n, long long threads, Work work, Stop stop) {
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> halt{false};
  long long running = 0;  // under `m`
  std::mutex m;
  std::condition_variable done;
  std::exception_ptr failed;
  std::atomic<bool> has_failed{false};
  auto serve = [&] {
    for (;;) {
      const std::int64_t i = next.fetch_add(1);
      if (i >= n || halt.load(std::memory_order_relaxed)) break;
      try {
        work(i, halt);
      } catch (...) {
        if (!has_failed.exchange(true)) failed = std::current_exception();
        halt = true;
      }
    }
    std::lock_guard<std::mutex> lock(m);
    if (--running == 0) done.notify_one();
  };
  std::vector<std::thread> pool;
  const long long t = std::max(1LL, std::min<long long>(threads, std::max<std::int64_t>(n, 1)));
  running = t;
  for (long long k = 0; k < t; ++k) pool.emplace_back(serve);
  bool stopped = false;
  // Woken as the last worker ends (a short phase costs no poll's wait), else
  // every 20 ms to poll stop().
  for (std::unique_lock<std::mutex> lock(m); running > 0;) {
    if (done.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; })) break;
    lock.unlock();
    if (!stopped && stop()) {
      stopped = true;
      halt = true;
    }
    lock.lock();
  }
  for (auto& th : pool) th.join();
  if (has_failed) std::rethrow_exception(failed);
  return stopped;
}

// The candidate's indices (option, progression, zero share, unit) in a field
// of `units` units.
struct Axes {
  std::size_t P, Z;
  void split(std::int64_t i, std::size_t units, std::size_t& o, std::size_t& p, std::size_t& z,
             std::size_t& u) const {
    const auto U = static_cast<std::int64_t>(units);
    u = static_cast<std::size_t>(i % U), i /= U;
    z = static_cast<std::size_t>(i % static_cast<std::int64_t>(Z)), i /= static_cast<std::int64_t>(Z);
    p = static_cast<std::size_t>(i % static_cast<std::int64_t>(P)), i /= static_cast<std::int64_t>(P);
    o = static_cast<std::size_t>(i);
  }
};

// The key of the kept candidate j (of a field cut to `units` units); its end
// (ladder_key's), and its reachable steps in `reached`.
inline int key_of(const FieldSpec& f, const Axes& ax, std::int64_t j, std::size_t units,
                  const std::atomic<bool>& halt, std::vector<std::int64_t>& key,
                  std::int32_t& reached) {
  std::size_t o, p, z, u;
  ax.split(j, units, o, p, z, u);
  Steps L(candidate(f, o, p, z, u));
  return ladder_key(L, f.max_ladder, halt, key, reached);
}

// The keys met while the field's keys are built, one per hash (the first
// met), up to a budget of values: each key is compared with its hash's as it
// is made, so that the keys need building again only when some differ (a
// collision) or the budget ran out before every hash had its key. Shared by
// the threads, in shards under their own locks.
class KeyStore {
 public:
  explicit KeyStore(std::int64_t budget) : left_(budget) {}

  // Whether `key` is its hash's key, taking it as that when the hash has
  // none; false also when the budget ran out first (the key is then unknown).
  bool agrees(const KeyHash& h, const std::vector<std::int64_t>& key) {
    Shard& shard = shards_[KeyHashOf{}(h) % kShards];
    std::lock_guard<std::mutex> lock(shard.m);
    auto it = shard.keys.find(h);
    if (it != shard.keys.end()) return it->second == key;
    // A key costs its values and about this many more for its entry.
    constexpr std::int64_t kEntry = 16;
    const auto cost = static_cast<std::int64_t>(key.size()) + kEntry;
    if (left_.fetch_sub(cost) < cost) return false;
    shard.keys.emplace(h, key);
    return true;
  }

 private:
  static constexpr std::size_t kShards = 256;
  struct alignas(64) Shard {
    std::mutex m;
    std::unordered_map<KeyHash, std::vector<std::int64_t>, KeyHashOf> keys;
  };
  Shard shards_[kShards];
  std::atomic<std::int64_t> left_;
};

// Each run's first candidate checked against its group's first (both keys
// built again); true when some differ, each marked in `odd` with the rest of
// its run, which share its key (`behind`: per candidate how many zero shares
// back its run's first is, 0 for a first).
template <class Stop>
bool check_keys(const FieldSpec& f, const Axes& ax, FieldResult& out, std::size_t units,
                long long threads, Stop stop, const std::vector<std::uint16_t>& behind,
                std::vector<std::uint8_t>& odd) {
  const std::size_t G = out.groups.size(), m = out.group.size();
  auto lead = [&](std::size_t j) { return out.group[j] >= 0 && behind[j] == 0; };
  // The runs' first candidates by group, in order (counting sort).
  std::vector<std::int64_t> start(G + 1, 0), members;
  for (std::size_t j = 0; j < m; ++j)
    if (lead(j)) ++start[static_cast<std::size_t>(out.group[j]) + 1];
  for (std::size_t g = 0; g < G; ++g) start[g + 1] += start[g];
  members.resize(static_cast<std::size_t>(start[G]));
  {
    std::vector<std::int64_t> at(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < m; ++j)
      if (lead(j)) members[static_cast<std::size_t>(at[static_cast<std::size_t>(out.group[j])]++)] = static_cast<std::int64_t>(j);
  }
  odd.assign(m, 0);
  std::atomic<bool> any{false};
  constexpr std::int64_t kChunk = 64;
  const std::int64_t total = start[G];
  out.stopped = parallel((total + kChunk - 1) / kChunk, threads,
                         [&](std::int64_t c, const std::atomic<bool>& halt) {
    std::vector<std::int64_t> rep, key;
    std::int32_t rep_g = -1, reached;
    for (std::int64_t t = c * kChunk; t < std::min(total, (c + 1) * kChunk); ++t) {
      const std::int64_t j = members[static_cast<std::size_t>(t)];
      const std::int32_t g = out.group[static_cast<std::size_t>(j)];
      const FieldGroup& grp = out.groups[static_cast<std::size_t>(g)];
      if (grp.count < 2 || j == grp.first) continue;
      if (g != rep_g) key_of(f, ax, grp.first, units, halt, rep, reached), rep_g = g;
      key_of(f, ax, j, units, halt, key, reached);
      if (halt.load(std::memory_order_relaxed)) return;
      if (key != rep) {
        odd[static_cast<std::size_t>(j)] = 1;
        any.store(true, std::memory_order_relaxed);
      }
    }
  }, stop);
  if (!any.load()) return false;
  for (std::size_t j = 0; j < m; ++j)
    if (out.group[j] >= 0 && behind[j] > 0) odd[j] = odd[j - behind[j] * units];
  return true;
}

// The groups numbered by their first candidates again, those left with no
// candidate dropped; `into`: per group the one its candidates joined (-1:
// none), followed in the same pass.
inline void renumber(FieldResult& out, const std::vector<std::int32_t>* into = nullptr) {
  std::vector<std::int32_t> order, renamed(out.groups.size(), -1);
  for (std::size_t g = 0; g < out.groups.size(); ++g)
    if (out.groups[g].count > 0) order.push_back(static_cast<std::int32_t>(g));
  std::sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
    return out.groups[static_cast<std::size_t>(x)].first < out.groups[static_cast<std::size_t>(y)].first;
  });
  std::vector<FieldGroup> groups;
  groups.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    renamed[static_cast<std::size_t>(order[k])] = static_cast<std::int32_t>(k);
    groups.push_back(std::move(out.groups[static_cast<std::size_t>(order[k])]));
  }
  out.groups = std::move(groups);
  if (into)
    for (std::size_t g = 0; g < renamed.size(); ++g)
      if ((*into)[g] >= 0) renamed[g] = renamed[static_cast<std::size_t>((*into)[g])];
  for (auto& g : out.group)
    if (g >= 0) g = renamed[static_cast<std::size_t>(g)];
}

// Candidates whose key differs from their group's first leave it for a group
// of their own key (one per old group and key); the groups are then numbered
// by their first candidate again, as without the collision.
inline void split_odd(const FieldSpec& f, const Axes& ax, FieldResult& out, std::size_t units,
                      const std::vector<std::uint8_t>& odd) {
  std::map<std::pair<std::int32_t, std::vector<std::int64_t>>, std::int32_t> split;
  std::vector<std::int64_t> key;
  const std::atomic<bool> never_halt{false};
  for (std::size_t j = 0; j < out.group.size(); ++j) {
    if (!odd[j]) continue;
    std::int32_t reached;
    const int end = key_of(f, ax, static_cast<std::int64_t>(j), units, never_halt, key, reached);
    const std::int32_t old = out.group[j];
    auto [it, fresh] = split.try_emplace({old, key}, static_cast<std::int32_t>(out.groups.size()));
    if (fresh) {
      FieldGroup g;
      g.first = static_cast<std::int64_t>(j);
      g.end = end;
      g.reached = reached;
      out.groups.push_back(g);
    }
    --out.groups[static_cast<std::size_t>(old)].count;
    ++out.groups[static_cast<std::size_t>(it->second)].count;
    out.group[j] = it->second;
  }
  renumber(out);
}

// Whether two solved groups' figures agree (as one chain's would, solved
// two ways: a walk on the balance alone and one with its peaks).
inline bool same_figures(const FieldGroup& a, const FieldGroup& b) {
  auto near = [](double x, double y) {
    return std::abs(x - y) <= 1e-11 * std::max(1.0, std::abs(x));
  };
  for (int k = 0; k < table::kOutcomes; ++k)
    if (!near(a.outcome[k], b.outcome[k]) || !near(a.by_outcome[k], b.by_outcome[k])) return false;
  return near(a.spins, b.spins) && near(a.staked_c, b.staked_c) && near(a.paid_c, b.paid_c) &&
         near(a.risk, b.risk);
}

// Whether a group's repeating last step can stand for those steps bet once
// each (see merge_played_alike).
inline bool bets_once(const FieldGroup& grp) {
  return grp.bets_repeat && !grp.repeat_bets_again;
}

// The key of the steps a solved group's sessions bet at (see
// merge_played_alike) and its hashes, made where the group is solved.
inline void played_key(Steps& L, int option, FieldGroup& grp) {
  grp.played = {option, grp.bets_repeat ? 1 : 0};
  for (std::int64_t k = 0; k < grp.bet_steps; ++k) {
    const Step& l = L.at(k);
    grp.played.insert(grp.played.end(),
                      {l.stake_c[kEc], l.stake_c[kCover], l.stake_c[kZero], l.total_c});
  }
  auto hash = [&](std::int64_t repeat) {
    KeyHash h;
    h.add(grp.played[0]);
    h.add(repeat);
    for (std::size_t i = 2; i < grp.played.size(); ++i) h.add(grp.played[i]);
    return KeyHashOf{}(h);
  };
  grp.played_hash = hash(grp.played[1]);
  if (bets_once(grp)) grp.once_hash = hash(0);
}

// Solved groups whose sessions bet at the same steps with the same stakes
// play alike, however their steps differ past those (steps every session
// stops before, by the floor or the table): one group each, the earliest
// candidate's. The key: the option, whether the last such step repeats and
// each one's (even-chance, cover, zero, total) cents. A solve does not tell
// the steps of a repeating last one apart: where no loss at it leads to
// another bet at it, such a group is also one that bets the same steps once
// each. The figures must agree too (a stop at the first step past the key,
// by the floor, a limit or the table, can still set groups apart).
inline void merge_played_alike(FieldResult& out) {
  // Per key's hash the groups found under it, by their own key or as bet
  // once (their figures may still differ).
  struct Seen {
    std::size_t group;
    bool once;
  };
  std::unordered_map<std::size_t, std::vector<Seen>> seen;
  seen.reserve(out.groups.size() * 2);
  auto same_key = [&](const FieldGroup& a, bool a_once, const FieldGroup& b, bool b_once) {
    return a.played.size() == b.played.size() && a.played[0] == b.played[0] &&
           (a_once ? 0 : a.played[1]) == (b_once ? 0 : b.played[1]) &&
           std::equal(a.played.begin() + 2, a.played.end(), b.played.begin() + 2);
  };
  bool merged = false;
  std::vector<std::int32_t> into(out.groups.size(), -1);
  for (std::size_t g = 0; g < out.groups.size(); ++g) {
    FieldGroup& grp = out.groups[g];
    if (!grp.solved || grp.bet_steps <= 0) continue;
    const std::pair<std::size_t, bool> keys[2] = {{grp.played_hash, false},
                                                  {grp.once_hash, true}};
    const int n = bets_once(grp) ? 2 : 1;
    std::int32_t found = -1;
    for (int k = 0; k < n && found < 0; ++k) {
      auto it = seen.find(keys[k].first);
      if (it == seen.end()) continue;
      for (const Seen& h : it->second)
        if (found < 0 && same_key(out.groups[h.group], h.once, grp, keys[k].second) &&
            same_figures(out.groups[h.group], grp))
          found = static_cast<std::int32_t>(h.group);
    }
    if (found < 0) {
      for (int k = 0; k < n; ++k) seen[keys[k].first].push_back({g, keys[k].second});
      continue;
    }
    out.groups[static_cast<std::size_t>(found)].count += grp.count;
    grp.count = 0;
    into[g] = found;
    merged = true;
  }
  if (merged) renumber(out, &into);
}

// About how many states the group's chain holds, or 0 when its steps cannot
// tell (found before any work: its balances lie on the grid of its steps'
// amounts' gcd, and it holds up to about (goal / grid) x (maximum loss /
// grid) states).
inline double estimate(Steps& L, std::int64_t max_ladder) {
  const Settings& st = L.settings();
  const bool flat = st.factors.empty() || st.factors.back() == 1.0;
  const std::int64_t nf = static_cast<std::int64_t>(std::max<std::size_t>(st.factors.size(), 1));
  std::int64_t g = 0;
  for (std::int64_t k = 0; k < max_ladder; ++k) {
    const Step& l = L.at(k);
    if (l.terminal || l.floor_at >= L.line_c() || l.limit_stop >= 0 || l.table_error >= 0) break;
    g = std::gcd(g, l.total_c);
    for (int q = 0; q < 3; ++q)
      if (q != kZero || l.zero_placed) g = std::gcd(g, l.credit_c[q]);
    if (flat && k >= nf) break;
  }
  if (g <= 0) return 0;
  const double up = static_cast<double>(L.line_c() - L.init_c()) / g + 1;
  const double down = static_cast<double>(L.init_c() - L.floor0()) / g + 1;
  return up * down;
}

}  // namespace detail

// Groups the field and solves each group once. `interrupt`, when given, is
// polled about every 20 ms from the calling thread (never from the solves'
// threads); once its poll throws, the work ends and the result says
// `stopped`: before the groups are made, with none; else the groups not
// solved by then carry no error and solved = false.
inline FieldResult solve_field(const FieldSpec& f, long long threads,
                               Interrupt* interrupt = nullptr) {
  bool interrupted = false;
  auto stop = [&] {
    if (interrupt && !interrupted) {
      try {
        interrupt->poll();
      } catch (...) {  // the poll's way of saying stop; the caller has its cause
        interrupted = true;
      }
    }
    return interrupted;
  };
  const std::size_t O = f.options.size(), P = f.factors.size(), Z = f.zeros.size(),
                    U = f.units.size();
  const detail::Axes ax{P, Z};
  const std::int64_t n = static_cast<std::int64_t>(O * P * Z * U);
  // Per candidate, each entry written by the keys' task that makes it (left
  // unset until then: the pages are first touched on the task's thread).
  auto hashes = std::make_unique_for_overwrite<detail::KeyHash[]>(static_cast<std::size_t>(n));
  auto ends = std::make_unique_for_overwrite<std::int8_t[]>(static_cast<std::size_t>(n));
  auto reached = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(n));
  auto back = std::make_unique_for_overwrite<std::uint16_t[]>(static_cast<std::size_t>(n));
  FieldResult out;
  auto stopped_early = [] {
    FieldResult none;
    none.stopped = true;
    return none;
  };
  // The keys' hashes, one task per option and progression, in ladders of
  // zero shares (the candidates that share the unit too, which differ by the
  // zero share alone): a key equal to the one of the zero share before
  // shares its candidate (`back`: how many zero shares back), found by the
  // whole keys, so that only each run's first takes a hash and its check.
  // Which options, zero shares and units never bet (detail::never_bets),
  // asked once for every progression.
  std::vector<std::uint8_t> never(O * Z * U);
  if (detail::parallel(static_cast<std::int64_t>(O * Z), threads,
                       [&](std::int64_t oz, const std::atomic<bool>&) {
        const std::size_t o = static_cast<std::size_t>(oz) / Z, z = static_cast<std::size_t>(oz) % Z;
        for (std::size_t u = 0; u < U; ++u) {
          Steps L(detail::candidate(f, o, 0, z, u));
          never[static_cast<std::size_t>(oz) * U + u] = detail::never_bets(L);
        }
      }, stop))
    return stopped_early();
  // Whether every run's first key agreed with its hash's (see KeyStore).
  std::atomic<bool> agreed{true};
  detail::KeyStore store(kKeyStoreValues);
  if (detail::parallel(static_cast<std::int64_t>(O * P), threads,
                       [&](std::int64_t op, const std::atomic<bool>& halt) {
        std::vector<std::int64_t> key, before;
        const std::size_t o = static_cast<std::size_t>(op) / P, p = static_cast<std::size_t>(op) % P;
        for (std::size_t u = 0; u < U; ++u) {
          bool run = false;  // the zero share before has a key
          std::size_t run_first = 0;
          for (std::size_t z = 0; z < Z; ++z) {
            const auto k = static_cast<std::size_t>(((o * P + p) * Z + z) * U + u);
            back[k] = 0;
            if (never[(o * Z + z) * U + u]) {
              ends[k] = kEndNever;
              reached[k] = 0;
              run = false;
              continue;
            }
            Steps L(detail::candidate(f, o, p, z, u));
            const int end = detail::ladder_key(L, f.max_ladder, halt, key, reached[k]);
            if (end < 0) return;
            ends[k] = static_cast<std::int8_t>(end);
            if (end == kEndNever) {
              run = false;
              continue;
            }
            if (run && key == before && z - run_first <= std::numeric_limits<std::uint16_t>::max()) {
              back[k] = static_cast<std::uint16_t>(z - run_first);
              continue;
            }
            hashes[k] = detail::hash_of(key, f.key_bits);
            if (!store.agrees(hashes[k], key)) agreed.store(false, std::memory_order_relaxed);
            run = true, run_first = z;
            std::swap(key, before);
          }
        }
      }, stop))
    return stopped_early();
  // The units up to the largest with which some candidate can bet.
  std::size_t kept = 0;
  for (std::size_t opz = 0; opz < O * P * Z; ++opz)
    for (std::size_t u = kept; u < U; ++u)
      if (ends[opz * U + u] != kEndNever) kept = u + 1;
  out.units = static_cast<std::int64_t>(kept);
  const std::int64_t m = static_cast<std::int64_t>(O * P * Z * kept);
  out.group.assign(static_cast<std::size_t>(m), -1);
  // The groups by hash of the runs' first candidates (a group's first
  // candidate is one: the rest of a run come after its first); the others
  // join their run's.
  std::vector<std::uint16_t> behind(static_cast<std::size_t>(m), 0);
  {
    detail::GroupsByHash by_hash;
    std::vector<std::int64_t> counts;  // the groups' counts, apart (the groups are large)
    const auto U_kept = static_cast<std::int64_t>(kept);
    std::int64_t j = 0;
    for (std::size_t opz = 0; opz < O * P * Z; ++opz) {
      if ((opz & 0xff) == 0xff && stop()) return stopped_early();
      for (std::size_t u = 0, i = opz * U; u < kept; ++u, ++i, ++j) {
        if (ends[i] == kEndNever) {
          ++out.never;
          continue;
        }
        std::int32_t g;
        if (back[i] > 0) {
          behind[static_cast<std::size_t>(j)] = back[i];
          g = out.group[static_cast<std::size_t>(j - back[i] * U_kept)];
        } else {
          const auto fresh = static_cast<std::int32_t>(out.groups.size());
          g = by_hash.find_or_add(hashes[i], fresh);
          if (g == fresh) {
            FieldGroup grp;
            grp.first = j;
            grp.end = ends[i];
            grp.reached = reached[i];
            out.groups.push_back(grp);
            counts.push_back(0);
          }
        }
        out.group[static_cast<std::size_t>(j)] = g;
        ++counts[static_cast<std::size_t>(g)];
      }
    }
    for (std::size_t g = 0; g < counts.size(); ++g) out.groups[g].count = counts[g];
  }
  hashes.reset(), ends.reset(), reached.reset(), back.reset();
  if (!agreed.load()) {
    std::vector<std::uint8_t> odd;
    const bool any = detail::check_keys(f, ax, out, kept, threads, stop, behind, odd);
    if (out.stopped) return stopped_early();
    if (any) detail::split_odd(f, ax, out, kept, odd);
  }
  if (static_cast<std::int64_t>(out.groups.size()) > f.max_field_rows) {
    out.too_large = true;
    return out;
  }
  // Each group's size, estimated before any solve: the field is solved only
  // when the groups hold at most max_field_states together. A group counts
  // at most max_states, where its solve gives up; the estimate (a grid's
  // bound) runs far above what most chains reach, so only the solve itself
  // says that a group is too large.
  std::vector<std::uint8_t> prepared(out.groups.size(), 0);
  if (detail::parallel(static_cast<std::int64_t>(out.groups.size()), threads,
                       [&](std::int64_t gi, const std::atomic<bool>&) {
        FieldGroup& grp = out.groups[static_cast<std::size_t>(gi)];
        std::size_t o, p, z, u;
        ax.split(grp.first, kept, o, p, z, u);
        Steps L(detail::candidate(f, o, p, z, u));
        if (!L.prepare(kPrepared)) return;
        prepared[static_cast<std::size_t>(gi)] = 1;
        grp.estimate = detail::estimate(L, f.max_ladder);
      }, stop)) {
    for (auto& g : out.groups) g.estimate = 0;
    out.stopped = true;
    return out;
  }
  for (std::size_t gi = 0; gi < out.groups.size(); ++gi)
    if (prepared[gi])
      out.estimated += std::min(out.groups[gi].estimate, static_cast<double>(f.max_states));
  if (out.estimated > f.max_field_states) {
    out.too_large = true;
    return out;
  }
  // One solve per group.
  out.stopped = detail::parallel(static_cast<std::int64_t>(out.groups.size()), threads,
                                 [&](std::int64_t gi, const std::atomic<bool>&) {
    FieldGroup& grp = out.groups[static_cast<std::size_t>(gi)];
    if (!prepared[static_cast<std::size_t>(gi)]) {
      grp.error = std::string(kNeedsDoubles) + kSampleAdvice;
      return;
    }
    std::size_t o, p, z, u;
    ax.split(grp.first, kept, o, p, z, u);
    Steps L(detail::candidate(f, o, p, z, u));
    L.prepare(kPrepared);
    try {
      const Solution s = solve(L, false, f.max_states, f.max_work);
      for (int k = 0; k < table::kOutcomes; ++k)
        grp.outcome[k] = s.outcome[k], grp.by_outcome[k] = s.profit_by_outcome[k];
      grp.spins = s.spins, grp.staked_c = s.staked_c, grp.paid_c = s.paid_c, grp.states = s.states;
      grp.bet_steps = s.bet_steps, grp.bets_repeat = s.bets_repeat;
      grp.repeat_bets_again = s.repeat_bets_again;
      detail::played_key(L, f.options[o], grp);
      for (const auto& [c, q] : s.profit)
        if (c <= -f.risk_c) grp.risk += q;
      grp.solved = true;
    } catch (const std::exception& e) {
      grp.error = e.what();
    }
  }, stop);
  if (!out.stopped) detail::merge_played_alike(out);
  return out;
}

}  // namespace velmora::lab::solve
