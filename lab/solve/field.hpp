// A field of settings solved at once: best()'s candidates (every option x
// progression x zero share x base unit of one table), grouped by how the
// table sees their steps (settings whose reachable stakes are the same play
// every session alike, so one solve answers for the group) and each group
// solved once, on `threads` threads. Pure C++; the caller releases the GIL.
//
// The grouping is ladder()'s (velmora_lab._api.ladder): step k counts as
// reachable while its floor test passes for some balance at most the highest
// below the goal line less the previous step's stake; the key is the option,
// the (even-chance, cover, zero, total) cents of every reachable step and how
// they end (the floor, a limit, a refusal, a repeating flat tail, or still
// going after `max_ladder` steps).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "solve/chain.hpp"

namespace velmora::lab::solve {

// How a candidate's reachable steps end (ladder()'s ends), or that it can
// never place a first bet (its first step fails at the start already).
enum FieldEnd : int { kEndFloor, kEndLimit, kEndRefused, kEndRepeats, kEndUnchecked, kEndNever };

struct FieldSpec {
  Settings table;  // option, factors, zero share and base unit are the candidates'
  std::vector<int> options;
  std::vector<std::vector<double>> factors;
  std::vector<double> zeros;  // as the engine takes them (normalised)
  std::vector<double> units;  // ascending
  std::int64_t risk_c = 0;    // a final profit at most -risk_c counts as the risk
  std::int64_t max_states = kMaxStates, max_work = kMaxWork, max_ladder = 10'000;
};

struct FieldGroup {
  std::int64_t first = 0, count = 0;  // the first candidate's index, the candidates
  int end = kEndFloor;
  bool solved = false;
  std::string error;  // why it was not solved (a cap): sample it
  double outcome[table::kOutcomes] = {}, by_outcome[table::kOutcomes] = {};
  double spins = 0, staked_c = 0, paid_c = 0, risk = 0;
  std::int64_t states = 0;
};

struct FieldResult {
  std::int64_t units = 0;            // the units kept: those up to the largest that can bet
  std::int64_t never = 0;            // candidates (of those kept) that never bet at the start
  std::vector<std::int32_t> group;   // per candidate kept: its group, or -1 (never bets)
  std::vector<FieldGroup> groups;
  bool stopped = false;              // stop() cut the solves short (unsolved groups follow)
};

namespace detail {

inline void put(std::string& key, std::int64_t v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  key.append(b, sizeof v);
}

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

// The key of how the table sees the reachable steps, and how they end.
inline std::string ladder_key(Steps& L, std::int64_t max_ladder, int& end) {
  const Settings& s = L.settings();
  const std::int64_t n = static_cast<std::int64_t>(std::max<std::size_t>(s.factors.size(), 1));
  const bool flat = s.factors.empty() || s.factors.back() == 1.0;
  {
    const Step& first = L.at(0);
    const Lines lines(L);
    const CentsMoney start(lines);  // the balance at the start
    // The start cannot bet, and nothing else moves the balance.
    if (first.terminal || start.floor_stop(first, lines) || first.limit_stop >= 0) {
      end = kEndNever;
      return {};
    }
  }
  std::string key;
  key.push_back(static_cast<char>(s.option));
  const std::int64_t count = flat ? std::min(max_ladder, n + 1) : max_ladder;
  std::int64_t before = 0;
  std::vector<std::array<std::int64_t, 4>> reached;
  end = -1;
  for (std::int64_t k = 0; k < count && end < 0; ++k) {
    const Step& l = L.at(k);
    const std::int64_t room = l.terminal ? -1 : L.line_c() - 1 - l.floor_at;
    if (room < before) {
      end = kEndFloor;
    } else if (l.limit_stop >= 0) {
      end = kEndLimit;
      put(key, l.limit_stop);
    } else if (l.table_error >= 0) {
      end = kEndRefused;
      put(key, l.table_error);
      for (int p = 0; p < 3; ++p) put(key, l.stake_c[p]);
    } else {
      reached.push_back({l.stake_c[kEc], l.stake_c[kCover], l.stake_c[kZero], l.total_c});
      before = l.total_c;
    }
  }
  if (end < 0) end = flat ? kEndRepeats : kEndUnchecked;
  // A flat tail repeats its last step: the same steps before it repeat it too
  // ([1] and [1, 1] play alike).
  if (end == kEndRepeats)
    while (reached.size() >= 2 && reached.back() == reached[reached.size() - 2]) reached.pop_back();
  for (const auto& r : reached)
    for (std::int64_t v : r) put(key, v);
  key.push_back(static_cast<char>(end));
  return key;
}

// Runs work(i) for i in [0, n) on `threads` threads, stopping early once
// stop() says so (polled by the caller's thread between waits).
template <class Work, class Stop>
bool parallel(std::int64_t n, long long threads, Work work, Stop stop) {
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> halt{false};
  std::atomic<long long> running{0};
  std::exception_ptr failed;
  std::atomic<bool> has_failed{false};
  auto serve = [&] {
    for (;;) {
      const std::int64_t i = next.fetch_add(1);
      if (i >= n || halt.load(std::memory_order_relaxed)) break;
      try {
        work(i);
      } catch (...) {
        if (!has_failed.exchange(true)) failed = std::current_exception();
        halt = true;
      }
    }
    running.fetch_sub(1);
  };
  std::vector<std::thread> pool;
  const long long t = std::max(1LL, threads);
  running = t;
  for (long long k = 0; k < t; ++k) pool.emplace_back(serve);
  bool stopped = false;
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!stopped && stop()) {
      stopped = true;
      halt = true;
    }
  }
  for (auto& th : pool) th.join();
  if (has_failed) std::rethrow_exception(failed);
  return stopped;
}

}  // namespace detail

// Groups the field and solves each group once. `stop()` is polled about
// every 20 ms from the calling thread; once it says true the solves end
// (the groups not solved by then carry no error and solved = false).
template <class Stop>
FieldResult solve_field(const FieldSpec& f, long long threads, Stop stop) {
  const std::size_t O = f.options.size(), P = f.factors.size(), Z = f.zeros.size(),
                    U = f.units.size();
  const std::int64_t n = static_cast<std::int64_t>(O * P * Z * U);
  std::vector<std::string> keys(static_cast<std::size_t>(n));
  std::vector<std::int8_t> ends(static_cast<std::size_t>(n));
  auto index = [&](std::int64_t i, std::size_t& o, std::size_t& p, std::size_t& z,
                   std::size_t& u, std::size_t units) {
    std::int64_t r = i;
    u = static_cast<std::size_t>(r % static_cast<std::int64_t>(units)), r /= static_cast<std::int64_t>(units);
    z = static_cast<std::size_t>(r % static_cast<std::int64_t>(Z)), r /= static_cast<std::int64_t>(Z);
    p = static_cast<std::size_t>(r % static_cast<std::int64_t>(P)), r /= static_cast<std::int64_t>(P);
    o = static_cast<std::size_t>(r);
  };
  FieldResult out;
  // The keys, in chunks of candidates per task.
  constexpr std::int64_t kChunk = 256;
  detail::parallel((n + kChunk - 1) / kChunk, threads, [&](std::int64_t c) {
    for (std::int64_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      std::size_t o, p, z, u;
      index(i, o, p, z, u, U);
      Steps L(detail::candidate(f, o, p, z, u));
      int end;
      keys[static_cast<std::size_t>(i)] = detail::ladder_key(L, f.max_ladder, end);
      ends[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(end);
    }
  }, [] { return false; });
  // The units up to the largest with which some candidate can bet.
  std::size_t kept = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (ends[static_cast<std::size_t>(i)] != kEndNever)
      kept = std::max(kept, static_cast<std::size_t>(i % static_cast<std::int64_t>(U)) + 1);
  out.units = static_cast<std::int64_t>(kept);
  const std::int64_t m = static_cast<std::int64_t>(O * P * Z * kept);
  out.group.assign(static_cast<std::size_t>(m), -1);
  std::unordered_map<std::string, std::int32_t> by_key;
  by_key.reserve(1024);
  for (std::int64_t j = 0; j < m; ++j) {
    std::size_t o, p, z, u;
    index(j, o, p, z, u, kept);
    const std::size_t i = ((o * P + p) * Z + z) * U + u;
    if (ends[i] == kEndNever) {
      ++out.never;
      continue;
    }
    auto [it, fresh] = by_key.try_emplace(std::move(keys[i]), static_cast<std::int32_t>(out.groups.size()));
    if (fresh) {
      FieldGroup g;
      g.first = j;
      g.end = ends[i];
      out.groups.push_back(g);
    }
    out.group[static_cast<std::size_t>(j)] = it->second;
    ++out.groups[static_cast<std::size_t>(it->second)].count;
  }
  keys = {};
  // One solve per group.
  out.stopped = detail::parallel(static_cast<std::int64_t>(out.groups.size()), threads,
                                 [&](std::int64_t gi) {
    FieldGroup& grp = out.groups[static_cast<std::size_t>(gi)];
    std::size_t o, p, z, u;
    index(grp.first, o, p, z, u, kept);
    Steps L(detail::candidate(f, o, p, z, u));
    if (!L.prepare(kPrepared)) {
      grp.error = "whole cents do not hold for these settings' steps, so the fast mode plays them "
                "in doubles; sample them with simulate()";
      return;
    }
    // A chain too large to solve is mostly found before any work: its balances
    // lie on the grid of its steps' amounts' gcd, and it holds
    // up to about (goal / grid) x (maximum loss / grid) states.
    {
      const Settings& st = L.settings();
      const bool flat = st.factors.empty() || st.factors.back() == 1.0;
      const std::int64_t nf = static_cast<std::int64_t>(std::max<std::size_t>(st.factors.size(), 1));
      std::int64_t g = 0;
      for (std::int64_t k = 0; k < f.max_ladder; ++k) {
        const Step& l = L.at(k);
        if (l.terminal || l.floor_at >= L.line_c() || l.limit_stop >= 0 || l.table_error >= 0)
          break;
        g = std::gcd(g, l.total_c);
        for (int q = 0; q < 3; ++q)
          if (q != kZero || l.zero_placed) g = std::gcd(g, l.credit_c[q]);
        if (flat && k >= nf) break;
      }
      if (g > 0) {
        const double up = static_cast<double>(L.line_c() - L.init_c()) / g + 1;
        const double down = static_cast<double>(L.init_c() - L.floor0()) / g + 1;
        if (up * down > static_cast<double>(f.max_states)) {
          grp.error = "has about " + std::to_string(static_cast<long long>(up * down)) +
                    " reachable states, more than " + std::to_string(f.max_states) +
                    " (best()'s cap on a solve); sample it";
          return;
        }
      }
    }
    try {
      const Solution s = solve(L, false, f.max_states, f.max_work);
      for (int k = 0; k < table::kOutcomes; ++k)
        grp.outcome[k] = s.outcome[k], grp.by_outcome[k] = s.profit_by_outcome[k];
      grp.spins = s.spins, grp.staked_c = s.staked_c, grp.paid_c = s.paid_c, grp.states = s.states;
      for (const auto& [c, q] : s.profit)
        if (c <= -f.risk_c) grp.risk += q;
      grp.solved = true;
    } catch (const std::exception& e) {
      grp.error = e.what();
    }
  }, stop);
  return out;
}

}  // namespace velmora::lab::solve
