#include "driver/clock.hpp"

#include <chrono>

namespace ipb {
namespace {

// Read during static initialisation, before main runs.
const std::chrono::steady_clock::time_point program_start = std::chrono::steady_clock::now();

}  // namespace

std::int32_t elapsed_ms() {
  const auto since = std::chrono::steady_clock::now() - program_start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::int32_t>(ms);
}

}  // namespace ipb
