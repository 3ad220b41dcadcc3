/// \file
/// Interval tables from records by the imprecise Dirichlet model. For variable X and parent
/// configuration c with counts n(x, c) and N(c) = sum over x of n(x, c):
///
///     P(X = x | c) in [n(x, c) / (N(c) + s), (n(x, c) + s) / (N(c) + s)],   [0, 1] when N(c) = 0.
///
/// A record counts for a family (X and its parents) only where every variable of the family is
/// observed in it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/records.hpp"
#include "net/network.hpp"

namespace ipb::data {

/// The counts of every family: variable v, configuration c (the network's order, parent 0 the
/// most significant bit), state x at n[offset[v] + c * states + x] (two states per variable).
struct counts {
  std::vector<std::uint64_t> offset;  ///< per variable, and one past the last
  std::vector<std::uint64_t> n;
};

/// Counts the records `rows` (indices into `t`) over
/// the structure of `net` (its tables are not read). `t` must be read for `net`.
[[nodiscard]] counts count_rows(const net::network& net, const table& t,
                                std::span<const std::uint64_t> rows);
/// Counts every record of `t`.
[[nodiscard]] counts count_all(const net::network& net, const table& t);

/// `a` - `b`, entry by entry (b counted over a subset of a's records).
[[nodiscard]] counts subtract(const counts& a, const counts& b);

/// The network of `structure` (name, variables, states and parents in its order) with the
/// imprecise Dirichlet model's intervals for `c` and `s`. Errors: bad_argument (s negative or
/// not finite), out_of_memory.
[[nodiscard]] net::result<net::network> learn_from_counts(const net::network& structure,
                                                          const counts& c, double s);

/// count_all then learn_from_counts.
[[nodiscard]] net::result<net::network> learn(const net::network& structure, const table& t,
                                              double s);

/// The precise network at the centre of `net`: every entry at the midpoint of its interval
/// (for learnt tables, (n + s/2) / (N + s)).
[[nodiscard]] net::result<net::network> centre(const net::network& net);

}  // namespace ipb::data
