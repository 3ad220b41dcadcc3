// Elapsed real time since the program started, in whole milliseconds.
#pragma once

#include <cstdint>

namespace ipb {

[[nodiscard]] std::int32_t elapsed_ms();

// Seconds between two readings, with the resolution of one millisecond.
[[nodiscard]] inline double seconds_between(std::int32_t earlier, std::int32_t later) {
  return static_cast<double>(later - earlier) / 1000.0;
}

}  // namespace ipb
