// A minimal independent chain solve for bench/solve.py: option 1, progression
// 2, no zero share, limits the stakes never reach (the three cases the bench
// times), in whole cents, one double per cell and nothing kept but what the
// figures need. A state is (peak, step, balance); the kernel works forward:
// the peaks from the lowest, within a peak the steps upward, each layer in
// one ascending pass (a win moves the balance up by a unit, a loss takes it
// to the next step's layer, so no layer has a cycle), only the range a layer
// reaches touched, cells that stop before a bet never carried on. The mean
// profit follows by Wald's identity (the visits times each step's mean net
// per spin), the stake and the spins from each layer's visits. The speed the
// engine's chain solve is held against; built by the bench with the engine's
// portable flags.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

constexpr double kWin = 30.0 / 37, kLoss = 7.0 / 37;  // side or cover; a miss or zero

}  // namespace

// unit, balance, goal and maximum loss in cents. out: Won, Lost, Tied, Table
// Limit, mean profit (cents), mean spins, mean staked (cents), the visits of
// each step summed (table time's input) and the final balances' count.
extern "C" void velmora_solve_kernel(std::int64_t unit, std::int64_t init, std::int64_t goal,
                                     std::int64_t loss, double* out) {
  const std::int64_t floor = init - loss, line = init + goal;
  // The grid: the base unit divides every step's amounts.
  const std::int64_t g = unit;
  const std::int64_t j_floor = -((init - floor) / g), j_top = (line - init + g - 1) / g - 1;
  const std::int64_t span = j_top - j_floor + 1;
  std::vector<double> peak(static_cast<std::size_t>(span), 0.0), cur(static_cast<std::size_t>(span), 0.0),
      next(static_cast<std::size_t>(span), 0.0);
  // Final balances from the floor less a step's total to the goal line and a unit past.
  std::int64_t steps = 0;
  while (5 * (unit << steps) <= line - floor) ++steps;
  const std::int64_t end_lo = j_floor - 5 * (std::int64_t{1} << steps) - 1;
  const std::int64_t end_hi = j_top + (std::int64_t{1} << steps) + 1;
  std::vector<double> ends(static_cast<std::size_t>(end_hi - end_lo + 1), 0.0);
  std::vector<double> visits_at(static_cast<std::size_t>(steps + 1), 0.0);
  double won = 0, lost = 0, tied = 0, limit = 0;
  auto end_at = [&](std::int64_t j, double p) { ends[static_cast<std::size_t>(j - end_lo)] += p; };
  peak[static_cast<std::size_t>(-j_floor)] = 1.0;
  const std::int64_t init_j = 0;
  for (std::int64_t P = 0; P <= j_top; ++P) {
    const double entry = peak[static_cast<std::size_t>(P - j_floor)];
    if (entry == 0) continue;
    cur[static_cast<std::size_t>(P - j_floor)] = entry;
    std::int64_t lo = P;
    for (std::int64_t k = 0;; ++k) {
      const std::int64_t u = std::int64_t{1} << k;  // the step's unit, in grid cells
      // Balances below this one cannot carry the step's total: they stop here.
      const std::int64_t bet_from = std::max(lo, j_floor + 5 * u);
      for (std::int64_t j = lo; j < bet_from && j <= P; ++j) {
        const double v = cur[static_cast<std::size_t>(j - j_floor)];
        if (v == 0) continue;
        cur[static_cast<std::size_t>(j - j_floor)] = 0;
        end_at(j, v);
        if (j < init_j) lost += v; else if (j == init_j) tied += v; else limit += v;
      }
      std::int64_t next_lo = P + 1;
      double sum = 0;
      for (std::int64_t j = bet_from; j <= P; ++j) {
        const double v = cur[static_cast<std::size_t>(j - j_floor)];
        if (v == 0) continue;
        cur[static_cast<std::size_t>(j - j_floor)] = 0;
        sum += v;
        const std::int64_t up = j + u, down = j - 5 * u;
        if (up > j_top) { won += v * kWin; end_at(up, v * kWin); }
        else if (up > P) peak[static_cast<std::size_t>(up - j_floor)] += v * kWin;
        else cur[static_cast<std::size_t>(up - j_floor)] += v * kWin;
        if (down < j_floor) { lost += v * kLoss; end_at(down, v * kLoss); }
        else { next[static_cast<std::size_t>(down - j_floor)] += v * kLoss; next_lo = std::min(next_lo, down); }
      }
      visits_at[static_cast<std::size_t>(k)] += sum;
      if (next_lo > P) break;
      std::swap(cur, next);
      lo = next_lo;
    }
  }
  double profit = 0, spins = 0, staked = 0;
  for (std::int64_t k = 0; k <= steps; ++k) {
    const double v = visits_at[static_cast<std::size_t>(k)], u = static_cast<double>(unit << k);
    spins += v, staked += v * 5 * u, profit += v * (-5 * u / 37);
  }
  std::int64_t n_ends = 0;
  for (const double p : ends) n_ends += p != 0;
  out[0] = won, out[1] = lost, out[2] = tied, out[3] = limit;
  out[4] = profit, out[5] = spins, out[6] = staked, out[7] = visits_at[0];
  out[8] = static_cast<double>(n_ends);
}
