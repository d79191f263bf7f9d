// The session loop's recorders, a template parameter of it: none at all
// (fast mode, whose hooks compile away) or every detail (one exact session).
// Pure C++.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora::lab {

// No recording at all (fast mode): the loop's detail hooks compile away.
struct NoDetail {
  static constexpr bool kDetail = false;
  void watched(int) {}
  void before_place(double) {}
  void chip(int, int, std::int64_t) {}
  void settled(int, std::int64_t, std::int64_t, std::int64_t) {}
};

// Every detail (one exact session): the rounds as the table records them,
// the balance before each bet.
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

}  // namespace velmora::lab
