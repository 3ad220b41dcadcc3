// Search options for tests: no time budget, so that what a search finds depends on neither the
// machine nor its load.
#pragma once

#include <cstdint>

#include "infer/search.hpp"

namespace ipb::testing {

// No time budget, at most max_nodes branch-and-bound nodes per bound (0: no cap), on `threads`
// threads.
inline infer::search_options untimed(std::uint64_t max_nodes = 0, int threads = 1) {
  infer::search_options o;
  o.budget = 0;
  o.max_nodes = max_nodes;
  o.threads = threads;
  return o;
}

}  // namespace ipb::testing
