// The one tolerance of the system and the three strict tests built on it.
#pragma once

#include <cmath>

namespace ipb {

inline constexpr double EPS = 1e-8;

// Each test is strict: a distance of exactly EPS is not near, and a NaN is never near.
[[nodiscard]] inline bool near_zero(double x) { return std::fabs(x) < EPS; }
[[nodiscard]] inline bool near_one(double x) { return std::fabs(1.0 - x) < EPS; }
[[nodiscard]] inline bool near_equal(double a, double b) { return std::fabs(a - b) < EPS; }

}  // namespace ipb
