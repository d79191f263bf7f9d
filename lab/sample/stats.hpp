// Per-thread statistics of finished sessions: exact integer totals and
// integer histograms (for medians and percentiles), merged at the end.
// Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sample/session.hpp"

namespace velmora::lab {

// Counts of integer values: dense around the values seen, sparse beyond a
// span that would cost too much memory.
class Hist {
 public:
  void add(std::int64_t v, std::uint64_t k = 1) {
    if (dense_.empty()) {
      lo_ = v - kStart / 2;
      dense_.assign(kStart, 0);
    }
    std::int64_t off = v - lo_;
    if (off < 0 || off >= static_cast<std::int64_t>(dense_.size())) {
      if (!grow(v)) {
        sparse_[v] += k;
        return;
      }
      off = v - lo_;
    }
    dense_[static_cast<std::size_t>(off)] += k;
  }
  void merge(const Hist& o) {
    for (std::size_t i = 0; i < o.dense_.size(); ++i)
      if (o.dense_[i]) add(o.lo_ + static_cast<std::int64_t>(i), o.dense_[i]);
    for (const auto& [v, k] : o.sparse_) add(v, k);
  }
  std::vector<std::pair<std::int64_t, std::uint64_t>> sorted() const {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    const std::uint64_t* d = dense_.data();
    const std::size_t n = dense_.size();
    for (std::size_t i = 0; i < n;) {
      // A small run leaves most of the span empty: passed over eight counts at a time.
      if (i + 8 <= n && (d[i] | d[i + 1] | d[i + 2] | d[i + 3] | d[i + 4] | d[i + 5] | d[i + 6] |
                         d[i + 7]) == 0) {
        i += 8;
        continue;
      }
      if (d[i]) out.emplace_back(lo_ + static_cast<std::int64_t>(i), d[i]);
      ++i;
    }
    for (const auto& kv : sparse_) out.push_back(kv);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // At most 4 MiB dense per histogram and thread; rarer values beyond go to the map.
  static constexpr std::int64_t kStart = 1024, kMaxSpan = std::int64_t{1} << 19;
  bool grow(std::int64_t v) {
    const std::int64_t size = static_cast<std::int64_t>(dense_.size());
    std::int64_t lo = std::min(lo_, v), hi = std::max(lo_ + size, v + 1);
    const std::int64_t want = std::max(2 * size, hi - lo);
    if (want > kMaxSpan) return false;
    if (v < lo_) lo = hi - want; else hi = lo + want;
    std::vector<std::uint64_t> d(static_cast<std::size_t>(want), 0);
    std::copy(dense_.begin(), dense_.end(), d.begin() + (lo_ - lo));
    dense_.swap(d);
    lo_ = lo;
    return true;
  }
  std::int64_t lo_ = 0;
  std::vector<std::uint64_t> dense_;
  std::map<std::int64_t, std::uint64_t> sparse_;
};

// A two's-complement 128-bit total of 64-bit products, written out because
// MSVC has no __int128: sums of squares of cents outgrow 64 bits long before
// the amounts do.
struct Wide {
  std::uint64_t lo = 0, hi = 0;
  void add(const Wide& o) {
    const std::uint64_t l = lo + o.lo;
    hi += o.hi + (l < lo);
    lo = l;
  }
  void add_product(std::int64_t a, std::int64_t b) { add(product(a, b)); }
  static Wide product(std::int64_t a, std::int64_t b) {
    const bool negative = (a < 0) != (b < 0);
    const std::uint64_t ua = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    const std::uint64_t ub = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    constexpr std::uint64_t kLow = 0xffffffffu;
    const std::uint64_t a0 = ua & kLow, a1 = ua >> 32, b0 = ub & kLow, b1 = ub >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & kLow) + (p10 & kLow);
    Wide w;
    w.lo = (mid << 32) | (p00 & kLow);
    w.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    if (negative) {  // two's complement of the magnitude
      w.lo = ~w.lo + 1;
      w.hi = ~w.hi + (w.lo == 0);
    }
    return w;
  }
};

struct Acc {
  std::int64_t counts[table::kOutcomes] = {};
  // Per outcome: the profit of its sessions, summed.
  std::int64_t profit_by[table::kOutcomes] = {};
  // Per session products, summed: the variances and covariance behind the
  // intervals of the mean profit and of the profit per unit staked.
  Wide profit_sq, staked_sq, profit_staked;
  std::int64_t sessions = 0, spins = 0, staked = 0, paid = 0, profit = 0, drawdown = 0;
  std::int64_t longest_no_win = 0;
  Hist profit_hist, spins_hist, drawdown_hist;
  // The largest stake of each session, and the table's time (a 128-bit sum).
  std::int64_t largest = 0;
  Hist largest_hist;
  Wide table_us;

  void add(const SessionOut& o, std::int64_t init_c) {
    const std::int64_t profit_c = o.final_c - init_c;
    ++counts[o.code];
    profit_by[o.code] += profit_c;
    profit_sq.add_product(profit_c, profit_c);
    staked_sq.add_product(o.staked_c, o.staked_c);
    profit_staked.add_product(profit_c, o.staked_c);
    ++sessions;
    spins += o.spins;
    staked += o.staked_c;
    paid += o.paid_c;
    profit += profit_c;
    drawdown += o.drawdown_c;
    longest_no_win = std::max(longest_no_win, o.longest_no_win);
    profit_hist.add(profit_c);
    spins_hist.add(o.spins);
    drawdown_hist.add(o.drawdown_c);
    largest += o.largest_c;
    largest_hist.add(o.largest_c);
    table_us.add(Wide{static_cast<std::uint64_t>(o.table_us), 0});  // never negative
  }
  void merge(const Acc& o) {
    for (int i = 0; i < table::kOutcomes; ++i) counts[i] += o.counts[i], profit_by[i] += o.profit_by[i];
    profit_sq.add(o.profit_sq);
    staked_sq.add(o.staked_sq);
    profit_staked.add(o.profit_staked);
    sessions += o.sessions;
    spins += o.spins;
    staked += o.staked;
    paid += o.paid;
    profit += o.profit;
    drawdown += o.drawdown;
    longest_no_win = std::max(longest_no_win, o.longest_no_win);
    profit_hist.merge(o.profit_hist);
    spins_hist.merge(o.spins_hist);
    drawdown_hist.merge(o.drawdown_hist);
    largest += o.largest;
    largest_hist.merge(o.largest_hist);
    table_us.add(o.table_us);
  }
};

}  // namespace velmora::lab
