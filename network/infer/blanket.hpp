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
#include <cstdint>
#include <vector>

#include "infer/relevance.hpp"

namespace ipb::infer {

/// {lower, upper} of P(Q = 1 | e) for the reduced problem `pb` (pb.query >= 0), certified; [0, 1]
/// where an entry at Q = 1 (or at Q = 0) can be 0.
[[nodiscard]] std::array<double, 2> blanket_bounds(const reduced_problem& pb);

/// A problem over a region R of pb's variables that holds the query, whose certified bounds hold
/// for pb's posterior. Given the states b of R's boundary B (the variables outside R that share
/// a factor with R), the query depends on the factors that touch R alone, so P(Q = 1 | e) is a
/// convex combination over b of their posterior at b. A factor that reaches into B is replaced by
/// one over its variables in R whose entries range over their ends at every b and over the box
/// (new parameters; a table whose own variable is in R keeps its entries' 1 - x, x pairs). The
/// region's box then holds every one of those posteriors, so its certified lower and upper ends
/// hold for pb; its vertices are not pb's, so its inner ends mean nothing for pb. With R = {Q}
/// this is the blanket's bound above, by a search instead of a formula.
/// `in_region[v]` (size pb.vars.size()) marks R; the query must be in it.
[[nodiscard]] reduced_problem region_problem(const reduced_problem& pb,
                                             const std::vector<std::uint8_t>& in_region);

/// pb's variables in the order a growing region takes them: breadth first from the query over
/// shared factors, ties to the lower index. Variables no factor links to the query come last.
[[nodiscard]] std::vector<std::uint32_t> region_order(const reduced_problem& pb);

}  // namespace ipb::infer
