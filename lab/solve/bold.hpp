// Bold play, the lab's reference on the same table, solved exactly by the
// chain solve's own layer sweep (chain.hpp). Its state is the balance alone:
// at each spin one even-chance stake, the smallest multiple of the smallest
// chip that reaches the goal line on a win or, if less, the largest that
// keeps the balance at or above the floor (and at or above nothing), within
// the even-chance limit; it stops at the goal line or when no stake fits.
// So the whole chain is one layer, balances on the chip grid from the start,
// whose cycles (a loss, then a win back) the sweep solves (or, for a long
// walk of small stakes, detail::solve_layer_banded); what leaves it is
// carried forward to the final balances. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain.hpp"

namespace velmora::lab::solve {

// The most balances (on the chip grid, from the floor to the goal line) bold
// play is solved over: a far goal under a low even-chance limit is a long
// walk of small steps, whose sweeps grow with the square of its length.
constexpr std::int64_t kMaxBoldStates = 40'000;
// The most steps of that layer's sweeps (about a sixth of a second): a long
// walk of small stakes takes more, and is then solved directly as a band
// matrix (stakes of at most `band` chips) where that fits (detail::band_fits),
// else refused.
constexpr std::int64_t kMaxBoldWork = 20'000'000;

// A layer of n cells solved directly as a band matrix (detail::solve_layer_
// banded) where that fits; false where it would not, or does not settle.
// `interrupt`, when given, is polled as it works.
template <class Moves>
bool solve_banded_within_caps(detail::Layer& layer, std::int64_t n, std::int64_t band,
                              Moves&& moves, Interrupt* interrupt = nullptr) {
  detail::Budget polls;  // the band's own caps bound its work: this only polls
  polls.interrupt = interrupt;
  return detail::band_fits(n, band) && detail::solve_layer_banded(layer, band, moves, &polls);
}

struct BoldSolution {
  double won = 0;                                       // P(reach the goal line)
  std::vector<std::pair<std::int64_t, double>> profit;  // final profit cents, probability
  double mean_profit_c = 0;
  std::int64_t states = 0;  // balances reached
};

// Bold play from `start` cents to the goal line `line`, above `floor` (all in
// cents; the balance never goes below 0 either), with stakes in multiples of
// `chip` up to `cap` cents. Throws TooLarge (naming the cap)
// over more than kMaxBoldStates balances or kMaxBoldWork steps of the sweeps.
// `interrupt`, when given, is polled as the solve works.
inline BoldSolution solve_bold(std::int64_t start, std::int64_t line, std::int64_t floor,
                               std::int64_t chip, std::int64_t cap,
                               Interrupt* interrupt = nullptr) {
  using detail::ceildiv;
  using detail::floordiv;
  if (chip <= 0) throw std::invalid_argument("bold play needs a chip above nothing");
  const std::int64_t low = std::max<std::int64_t>(floor, 0);
  // Grid index j is the balance start + j * chip.
  const std::int64_t k_lo = ceildiv(low - start, chip);
  const std::int64_t k_hi = ceildiv(line - start, chip) - 1;  // the last balance below the line
  const std::int64_t n = k_hi - k_lo + 1;
  if (n > kMaxBoldStates)
    throw TooLarge("bold play over " + std::to_string(n) + " balances (a grid of " +
                   std::to_string(chip) +
                   " cents) is too large to solve exactly (at most " +
                   std::to_string(kMaxBoldStates) + ")");
  cap = floordiv(cap, chip) * chip;
  auto stake = [&](std::int64_t b) {
    const std::int64_t reach = ceildiv(line - b, chip) * chip;  // the smallest reaching the line
    const std::int64_t room = floordiv(std::min(b - floor, b), chip) * chip;
    return std::max<std::int64_t>(std::min({reach, room, cap}), 0);
  };
  const double p = kOnSide, q = 1 - kOnSide;

  BoldSolution out;
  detail::Tally ends(k_lo, k_hi + 1);
  auto end = [&](std::int64_t j, double pr) {
    ends.at(j).mass += pr;
    if (start + chip * j >= line) out.won += pr;
  };
  if (n <= 0 || k_lo > 0 || k_hi < 0) {  // the start is not a balance that plays
    end(0, 1.0);
  } else {
    detail::Layer layer;
    layer.reset(k_lo, k_hi);
    layer.add(0, 1.0);
    detail::Budget budget;
    budget.max = kMaxBoldWork;
    budget.interrupt = interrupt;
    auto moves = [&](std::int64_t i, detail::Inner* inner, int& m, double&) {
      const std::int64_t j = i + layer.base, b = start + chip * j, s = stake(b);
      if (s <= 0) return false;
      if (b + s < line) inner[m++] = {j + s / chip - layer.base, p};
      inner[m++] = {j - s / chip - layer.base, q};  // the stake keeps the balance on the grid
      return true;
    };
    bool solved = true;
    try {
      detail::sweep_layer(layer, budget, moves);
    } catch (const std::invalid_argument&) {
      solved = false;
    }
    if (!solved) {
      std::int64_t band = 1;
      for (std::int64_t j = k_lo; j <= k_hi; ++j)
        band = std::max(band, stake(start + chip * j) / chip);
      layer.reset(k_lo, k_hi);
      layer.add(0, 1.0);
      solved = solve_banded_within_caps(layer, n, band, moves, interrupt);
    }
    if (!solved)
      throw TooLarge("bold play over " + std::to_string(n) +
                     " balances does not settle within " +
                     std::to_string(kMaxBoldWork) +
                     " steps of its sweeps, nor fits a direct solve: too large to "
                     "solve exactly");
    // What leaves the layer: a win onto the line, or a balance where no stake fits.
    for (std::int64_t i = layer.lo; i <= layer.hi; ++i) {
      const double v = layer.visits[static_cast<std::size_t>(i)];
      if (v == 0) continue;
      ++out.states;
      const std::int64_t j = i + layer.base, s = stake(start + chip * j);
      if (s <= 0)
        end(j, v);
      else if (start + chip * j + s >= line)
        end(j + s / chip, v * p);
    }
  }
  ends.each([&](std::int64_t j, double pr) {
    out.profit.push_back({chip * j, pr});
    out.mean_profit_c += pr * static_cast<double>(chip * j);
  });
  return out;
}

}  // namespace velmora::lab::solve
