// What the tests and the fuzz targets draw values from: one generator step, and the values at
// and near the ends of [0, 1] that a draw should hit far more often than a uniform one would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/tolerance.hpp"

namespace ipb::draws {

// One step of the 64-bit linear congruential generator the tests and fuzz targets share; the
// callers take their bits from the top of the state.
inline std::uint64_t step(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return s;
}

// Probabilities: the ends and points just inside their EPS neighbourhoods.
inline constexpr double NEAR_ENDS[] = {0.0, 1.0, 1e-9, 1.0 - 1e-9};

// Table entries: the ends, one far below any tolerance, and points within EPS of each end.
inline constexpr double ENTRY_ENDS[] = {0.0, 1.0, 1e-300, 5e-9, 1.0 - 5e-9};

// ends[pick] when pick is one of its positions, else middle() (called only then, so that it may
// draw from the generator).
template <std::size_t K, class Middle>
double end_or(std::uint32_t pick, const double (&ends)[K], Middle middle) {
  return pick < K ? ends[pick] : middle();
}

}  // namespace ipb::draws
