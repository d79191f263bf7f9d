// Money as whole cents: the double nearest c / 100 for a whole number c, and
// the cent at which a test on such doubles changes its answer. The analysis
// and the lab carry balances this way where it provably gives the doubles'
// own results. Pure C++.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/isa.hpp"

#include "kernels/rounding.hpp"

namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE {

inline double from_cents(std::int64_t c) { return static_cast<double>(c) / 100.0; }

// The cents of a two-decimal amount; the caller has checked that it is finite
// and far below 2^52 cents.
inline std::int64_t to_cents(double twodec) {
  return static_cast<std::int64_t>(rint_small(twodec * 100.0));
}

// Smallest c with pred(c), for a predicate monotone in c, searched from
// guess; false when it lies more than `steps` cents away.
template <class Pred>
bool cents_threshold(double guess, Pred pred, std::int64_t& out, int steps = 64) {
  std::int64_t c = static_cast<std::int64_t>(std::floor(guess));
  for (int step = 0; step < steps; ++step) {
    if (!pred(c)) {
      ++c;
    } else if (pred(c - 1)) {
      --c;
    } else {
      out = c;
      return true;
    }
  }
  return false;
}

}  // namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE
