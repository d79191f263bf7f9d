// Python's round(x, 2) on doubles, bit for bit: the exact binary value of x is
// taken to the nearest multiple of 0.01 (an exact tie goes to the even last
// digit), and the result is the double nearest to that decimal. Pure C++ so
// that a differential test can build it on its own; the analysis and the lab
// both use it.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/isa.hpp"

namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE {

// Nearest integer to p, ties to even, for |p| < 2^52 (the default rounding
// mode does the work; -ffp-contract=off and no -ffast-math keep it honest).
inline double rint_small(double p) {
  const double magic = std::copysign(0x1p52, p);
  return (p + magic) - magic;
}

namespace detail {

// 2^44 <= |x| < 2^52: x has at most 8 fractional bits and every double of its
// binade is a multiple of u = ulp(x), so the answer is trunc(x) plus the
// cents, rounded to a multiple of u.
inline double round2_large(double x) {
  const double xi = std::trunc(x);
  const double cents = rint_small((x - xi) * 100.0);  // both steps exact here
  const double ac = std::fabs(cents);
  if (ac == 100.0) return xi + std::copysign(1.0, x);
  int exp2;
  std::frexp(x, &exp2);           // |x| in [2^(exp2-1), 2^exp2)
  const int s = 53 - exp2;        // u = 2^-s, 1 <= s <= 8
  // m = round(ac * 2^s / 100) in units of u; the final last bit is m's own
  // parity because xi * 2^s is even (s >= 1).
  const std::int64_t num = static_cast<std::int64_t>(ac) << s;
  std::int64_t m = num / 100;
  const std::int64_t twice_rem = 2 * (num % 100);
  if (twice_rem > 100 || (twice_rem == 100 && (m & 1))) ++m;
  return xi + std::copysign(std::ldexp(static_cast<double>(m), -s), x);
}

}  // namespace detail

// round(x, 2) for any double, as CPython's float.__round__ gives it.
inline double round2(double x) {
  const double ax = std::fabs(x);
  if (!(ax < 0x1p44)) {
    if (!(ax < 0x1p52)) return x;  // integral, infinite or NaN: unchanged
    return detail::round2_large(x);
  }
  const double p = x * 100.0;
  double n = rint_small(p);
  const double off = p - n;  // exact
  if (off == 0.5 || off == -0.5) {
    // p is a half-integer, so the product's rounding error decides the side.
    // Dekker: x * 100 == p + err exactly (100 needs no split).
    const double c = 134217729.0 * x;  // 2^27 + 1
    const double hi = c - (c - x);
    const double lo = x - hi;
    const double err = (hi * 100.0 - p) + lo * 100.0;
    const double below = p - 0.5;
    if (err > 0) n = below + 1.0;
    else if (err < 0) n = below;
  }
  return std::copysign(n / 100.0, x);
}

}  // namespace velmora::kernels::inline VELMORA_ISA_NAMESPACE
