/// \file
/// Certified bounds of every state's posterior from the query's Markov blanket alone, for
/// networks of any state counts whose relevant part is too wide to eliminate.
///
/// Given the states u of its blanket, Q is independent of the rest, so P(Q = s | e) is a convex
/// combination over u of f_s(u) / Σ_t f_t(u), where f_t(u) is the product, over the tables that
/// hold Q (its own, and those of its children among the ancestors of the evidence: the others
/// sum to 1), of the entry at Q = t. Each ratio f_t / f_s is bounded over the tables' rows (the
/// one row for Q = t against the one for Q = s, at the same other parents and child state) and
/// every distribution of their sets, so P(Q = s | u, e) = 1 / (1 + Σ_{t≠s} f_t / f_s) is bounded
/// on every u and every distribution, rounded outward. Linear in the tables that hold Q, and
/// valid under the regular extension (u with P(u, e) = 0 carries no weight).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "net/network.hpp"

namespace ipb::infer {

/// {lower, upper} of P(Q = s | e) for each state s of `query` (unobserved), certified; `state`
/// holds every variable's observed state or -1. [0, 1] where an entry at Q = s can be 0.
[[nodiscard]] std::vector<std::array<double, 2>> multi_blanket_bounds(const net::network& net,
                                                                      const std::vector<int>& state,
                                                                      std::uint32_t query);

}  // namespace ipb::infer
