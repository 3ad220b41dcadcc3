/// \file
/// Graphviz DOT (write only): the network's DAG, one box per variable with its name and, when
/// given, the bounds of a posterior drawn on it, so that a user can look at the network (for
/// example `dot -Tsvg net.dot -o net.svg`) instead of reading a table.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "net/network.hpp"

namespace ipb::formats {

/// Per-variable results to draw on the nodes, all indexed by variable (size() entries each).
/// `lower` and `upper` bound P(variable = state 1); a NaN pair (not computed) draws the name
/// alone. `observed`, when not empty, marks observed variables (drawn filled, with the state
/// that the bounds give: upper 0 means state 0, lower 1 state 1). `kind`, when not empty, says
/// what each pair is, as ipb::infer::result_kind numbers it (2 a certified bracket, 3 an estimate
/// without guarantee; others exact): the label then says "bracket" or "estimate".
struct dot_posterior {
  std::span<const double> lower, upper;
  std::span<const std::uint8_t> observed;
  std::span<const std::uint8_t> kind = {};
  /// When not empty: every state's bounds, variable by variable in index order, state_count(v)
  /// entries per variable (the sum of the state counts in all). A node then draws one line
  /// "P(STATE) = [lower, upper]" per state (NaN pairs and observed variables as above), and
  /// `lower` and `upper` may be empty.
  std::span<const double> state_lower = {}, state_upper = {};
};

/// Writes `net` as a DOT digraph: variables in index order (node ids v0, v1, ...), then one edge
/// per parent, in each variable's table order. Without `posterior` a node shows the variable's
/// name; with it, also "P(STATE1) = [lower, upper]" to 6 decimals (every state's, with the
/// per-state spans), followed by "bracket" or "estimate" where `kind` says so, or "observed:
/// STATE". Errors: bad_argument when the posterior's spans are not size() long (observed and
/// kind may be empty) or the per-state spans not the states' count long; io when the stream
/// fails.
[[nodiscard]] net::error write_dot(const net::network& net, std::ostream& out,
                                   const dot_posterior* posterior = nullptr);

/// The same into a string.
[[nodiscard]] net::result<std::string> to_dot(const net::network& net,
                                              const dot_posterior* posterior = nullptr);

}  // namespace ipb::formats
