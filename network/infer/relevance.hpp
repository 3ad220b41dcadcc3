/// \file
/// The part of a network that a posterior depends on, as a product of factors over its
/// unobserved variables with every interval entry named as a parameter.
///
/// For a query Q and evidence e (observed variables and uncertain likelihoods), P(Q = 1 | e) is a
/// ratio of sums of products of table entries over the ancestors of Q and of the evidence (the
/// other variables are barren: their tables sum to 1 whatever their entries). With the observed
/// variables fixed, those products fall into groups over disjoint sets of unobserved variables
/// (the connected components of the moral ancestral graph without the observed variables); only
/// Q's group changes the ratio, the others multiply numerator and denominator alike. That group,
/// with the observed parents' and children's states put into its tables, is the reduced problem.
/// The other groups still decide whether the evidence can have probability 0, which the
/// evidence components below answer.
#pragma once

#include <cstdint>
#include <vector>

#include "infer/outward.hpp"
#include "infer/request.hpp"
#include "net/network.hpp"

namespace ipb::infer {

/// A free parameter of a reduced problem: a table entry, or an uncertain likelihood, whose value
/// ranges over [lo, hi] with lo < hi.
struct parameter {
  double lo = 0, hi = 0;
  std::uint64_t source = 0;  ///< position in the network's flat tables, or the index in ev.soft
  bool soft = false;
};

/// An entry of a factor: x, or 1 - x when `complement`, where x is parameter `param` or, when
/// param < 0, the constant `value`.
struct factor_entry {
  std::int32_t param = -1;
  std::uint8_t complement = 0;
  double value = 0;
};

/// A table over some unobserved variables of a reduced problem.
struct factor {
  /// Local variables, ascending; bit i of an entry's index is the state of scope[i].
  std::vector<std::uint32_t> scope;
  std::vector<factor_entry> entries;  ///< 2^scope.size()
  /// The local variable y whose own table (or likelihood) this is: for every state of the other
  /// variables the entries at y = 0 and y = 1 are 1 - x and x of one x. -1 otherwise.
  std::int32_t coupled = -1;
  std::uint32_t family = 0;  ///< the network variable whose table (or likelihood) it holds
  bool soft = false;         ///< an uncertain likelihood rather than a table
};

/// The ends of entry `fe` when x ranges over [a, b] (the ends of its parameter; both `value`
/// for a constant), rounded outward: 1 - x's are [1 - b, 1 - a].
inline void entry_ends(const factor_entry& fe, double a, double b, double& lo, double& hi) {
  if (fe.param < 0) a = b = fe.value;
  if (fe.complement) {
    lo = outward::one_minus_dn(b);
    hi = outward::one_minus_up(a);
  } else {
    lo = a;
    hi = b;
  }
}

struct reduced_problem {
  std::vector<std::uint32_t> vars;  ///< local index -> network variable (all unobserved)
  std::int32_t query = -1;          ///< local index of the query; -1 for an evidence component
  std::vector<parameter> params;
  std::vector<factor> factors;
  /// Observed network variables whose tables are among the factors, ascending.
  std::vector<std::uint32_t> observed;
};

/// The variables in `seeds` and all their ancestors (a flag per network variable).
[[nodiscard]] std::vector<std::uint8_t> ancestors(const net::network& net,
                                                  const std::vector<std::uint32_t>& seeds);

/// The reduced problem of `query` (unobserved, in range; evidence checked). With `prune` false
/// nothing is cut away: every variable and every table of the network is kept (for tests that
/// compare the two).
[[nodiscard]] reduced_problem reduce_for_query(const net::network& net, const evidence& ev,
                                               std::uint32_t query, bool prune = true);

/// P(e) as a product of independent evidence components: each component of the moral ancestral
/// graph of the evidence, and each factor over observed variables only (a problem without
/// variables). Empty evidence gives no components.
[[nodiscard]] std::vector<reduced_problem> evidence_components(const net::network& net,
                                                               const evidence& ev);

}  // namespace ipb::infer
