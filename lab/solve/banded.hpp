// A band matrix and its LU, for the solves whose linear systems have one: a
// chain on the balance alone whose moves are bounded (a long walk of small
// stakes, whose sweeps would crawl), and optimal play's values under a
// fixed policy. Their matrices are I less a chain's moves, diagonally
// dominant (a cell's moves sum to at most 1), so Gaussian elimination needs
// no pivoting. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::lab::solve {

// The most operations (cells times the band's square) a chain's band solve
// may take (about half a second here), and the most cells its matrix may
// hold (64 MB).
constexpr std::int64_t kMaxBandWork = 400'000'000;
constexpr std::int64_t kMaxBandCells = 1 << 23;

// An n x n matrix with entries at most `lower` below and `upper` above its
// diagonal, held row by row, all else zero; factor() turns it into its LU.
class BandLu {
 public:
  BandLu(std::int64_t n, std::int64_t lower, std::int64_t upper)
      : n_(n), lower_(lower), upper_(upper), width_(lower + upper + 1),
        a_(static_cast<std::size_t>(n * width_), 0.0) {}

  double& at(std::int64_t row, std::int64_t col) {
    return a_[static_cast<std::size_t>(row * width_ + col - row + lower_)];
  }
  double at(std::int64_t row, std::int64_t col) const {
    return a_[static_cast<std::size_t>(row * width_ + col - row + lower_)];
  }

  // The LU in place (the multipliers below the diagonal), by Gaussian
  // elimination without pivoting; `spend(n)` is told of the work, n
  // multiply-adds at a time (it may throw to stop). False where a pivot is
  // not positive: the matrix is not what this solves.
  template <class Spend>
  bool factor(Spend&& spend) {
    for (std::int64_t k = 0; k < n_; ++k) {
      const double pivot = at(k, k);
      if (!(pivot > 0)) return false;
      const std::int64_t last_row = std::min(n_ - 1, k + lower_),
                         last_col = std::min(n_ - 1, k + upper_);
      for (std::int64_t r = k + 1; r <= last_row; ++r) {
        const double f = at(r, k) / pivot;
        at(r, k) = f;
        if (f == 0) continue;
        for (std::int64_t c = k + 1; c <= last_col; ++c) at(r, c) -= f * at(k, c);
      }
      spend((last_row - k + 1) * (last_col - k + 1));
    }
    return true;
  }

  // x becomes A^-1 x, once factored.
  void solve(std::vector<double>& x) const {
    for (std::int64_t k = 0; k < n_; ++k)
      for (std::int64_t r = k + 1; r <= std::min(n_ - 1, k + lower_); ++r)
        x[static_cast<std::size_t>(r)] -= at(r, k) * x[static_cast<std::size_t>(k)];
    for (std::int64_t k = n_ - 1; k >= 0; --k) {
      double t = x[static_cast<std::size_t>(k)];
      for (std::int64_t c = k + 1; c <= std::min(n_ - 1, k + upper_); ++c)
        t -= at(k, c) * x[static_cast<std::size_t>(c)];
      x[static_cast<std::size_t>(k)] = t / at(k, k);
    }
  }

 private:
  std::int64_t n_, lower_, upper_, width_;
  std::vector<double> a_;
};

}  // namespace velmora::lab::solve
