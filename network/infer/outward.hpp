/// \file
/// Outward rounding for the certified bounds of the search: each operation rounds to nearest and
/// then steps one unit in the last place away from the true value, so a lower end never rises
/// above the exact result and an upper end never falls below it. Exact zeros stay zero where the
/// exact result is zero (a product with a zero factor, a sum of two zeros), which keeps the test
/// "can this evidence have positive probability" exact.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ipb::infer::outward {

/// The next double below x (x finite; -0 and +0 step to -denorm_min).
inline double below(double x) {
  if (x == 0) return -std::numeric_limits<double>::denorm_min();
  const auto b = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? b - 1 : b + 1);
}
/// The next double above x (x finite).
inline double above(double x) {
  if (x == 0) return std::numeric_limits<double>::denorm_min();
  const auto b = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? b + 1 : b - 1);
}

/// Lower and upper ends of a * b for any signs. A rounded result of 0 from non-zero factors is an
/// underflow and steps to the side of the true sign.
inline double mul_dn(double a, double b) {
  const double r = a * b;
  if (r == 0) {
    if (a == 0 || b == 0) return 0.0;
    return std::signbit(a) != std::signbit(b) ? -std::numeric_limits<double>::denorm_min() : 0.0;
  }
  return below(r);
}
inline double mul_up(double a, double b) {
  const double r = a * b;
  if (r == 0) {
    if (a == 0 || b == 0) return 0.0;
    return std::signbit(a) != std::signbit(b) ? 0.0 : std::numeric_limits<double>::denorm_min();
  }
  return above(r);
}
/// Lower and upper ends of a + b. A sum that rounds to 0 is exactly 0 (no underflow in addition).
inline double add_dn(double a, double b) {
  const double r = a + b;
  return r == 0 ? 0.0 : below(r);
}
inline double add_up(double a, double b) {
  const double r = a + b;
  return r == 0 ? 0.0 : above(r);
}
/// Lower and upper ends of 1 - x for x in [0, 1]; exact where 1 - x is representable.
inline double one_minus_dn(double x) {
  const double r = 1.0 - x;
  // Fast two-sum: the rounding error of 1 - x is (1 - r) - x, computed exactly since |x| <= 1.
  const double err = (1.0 - r) - x;
  return err < 0 ? below(r) : r;
}
inline double one_minus_up(double x) {
  const double r = 1.0 - x;
  const double err = (1.0 - r) - x;
  return err > 0 ? above(r) : r;
}
/// Lower and upper ends of a / (a + b) for a, b >= 0, a + b > 0.
inline double ratio_dn(double a, double b) {
  const double s = add_up(a, b);
  const double r = a / s;
  return r == 0 ? 0.0 : below(r);
}
inline double ratio_up(double a, double b) {
  const double s = add_dn(a, b);
  if (s <= 0) return 1.0;
  const double r = a / s;
  return r >= 1 ? 1.0 : above(r);
}

/// Bounds of a ratio x / y of non-negative quantities over cases given by their ends
/// x in [lx, ux], y in [ly, uy]: hi the largest, lo the least (inf where y can be 0); a ratio
/// 0 / 0 counts as either end.
struct ratio_range {
  double lo = std::numeric_limits<double>::infinity(), hi = 0;
  void take(double lx, double ux, double ly, double uy) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double up = ly > 0 ? above(ux / ly) : inf;
    const double dn = uy > 0 ? (lx > 0 ? below(lx / uy) : 0.0) : (lx > 0 ? inf : 0.0);
    hi = std::max(hi, up);
    lo = std::min(lo, std::max(0.0, dn));
  }
};

}  // namespace ipb::infer::outward
