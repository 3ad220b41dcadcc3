// Recording a running extreme and the list of corners that reach it.
#pragma once

#include <cstdint>

#include "kernel/tolerance.hpp"

namespace ipb {

// Offers the value y of a corner whose list entry is `entry` to a running minimum (Max false) or
// maximum (Max true). A strict improvement becomes the bound and restarts the list with this
// entry alone; a value within EPS of the bound that does not beat it is appended and leaves the
// bound as it is. Both comparisons with the bound are exact; only the tie test uses EPS.
template <bool Max>
inline void record_extreme(double& bound, unsigned& count, std::uint32_t* list, double y,
                           std::uint32_t entry) {
  if (Max ? (y > bound) : (y < bound)) {
    bound = y;
    list[0] = entry;
    count = 1;
  } else if (near_equal(y, bound)) {
    list[count++] = entry;
  }
}

// How far rounding may put a minimum above its maximum. For tables whose lower entries lie
// nowhere above the upper ones the exact minimum is never above the exact maximum, but the two
// come from different tables, possibly stored differently and so summed in a different order:
// where they coincide, the computed pair can come out inverted by a few rounding units. A pair
// inverted by at most this much is closed to the maximum; a wider inversion can only come from
// inverted tables, which the core accepts, and is left as it is.
inline constexpr double ORDER_SLACK = 0x1p-36;

inline void order_bounds(double& lo, double& hi) {
  if (lo > hi && lo - hi <= ORDER_SLACK) lo = hi;
}

}  // namespace ipb
