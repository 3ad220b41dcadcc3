/// \file
/// Certified bounds of a posterior from the query's Markov blanket alone, for relevant parts too
/// wide to eliminate.
///
/// Given every variable of its Markov blanket, the query is independent of the rest of the
/// network and of the evidence outside it, so P(Q = 1 | e) is a convex combination, over the
/// blanket's unobserved states u, of P(Q = 1 | u, e) = 1 / (1 + R(u)), where R(u) is the product,
/// over the factors that contain Q, of the factor's entry at Q = 0 over its entry at Q = 1. Each
/// ratio is bounded over every state of the factor's other variables and every value of its
/// entries, and the product of the bounds bounds R on every distribution and every u: the
/// posterior lies in [1 / (1 + R_max), 1 / (1 + R_min)]. Linear in the blanket, rounded outward,
/// and valid under the regular extension (each P(Q | u, e) with P(u, e) > 0 is such a ratio).
#pragma once

#include <array>

#include "infer/relevance.hpp"

namespace ipb::infer {

/// {lower, upper} of P(Q = 1 | e) for the reduced problem `pb` (pb.query >= 0), certified; [0, 1]
/// where an entry at Q = 1 (or at Q = 0) can be 0.
[[nodiscard]] std::array<double, 2> blanket_bounds(const reduced_problem& pb);

}  // namespace ipb::infer
