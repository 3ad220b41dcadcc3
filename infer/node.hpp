// The two computations of one variable X with parents U_0 .. U_{n-1} that the propagation
// chains: the predictive bounds of P(X = 1) given the parents' intervals, and the diagnostic
// messages to the parents given X's likelihood interval. They are the node routines of
// bounds/ and transform/, with a direct form for small nodes.
//
// Arguments shared by every routine here:
//   n       parents, 0 to 30 (0 to fast_max_parents for the fast_ routines); N = 2^n
//   lo, up  N entries each: the lower and upper table of P(X = 1 | configuration), configuration
//           x with parent i in bit n-1-i, lo[x] <= up[x]
//   ppa     2n doubles: [2i] lower, [2i+1] upper end of parent i's interval
// with the node routines' conventions: a parent end within EPS of 0 or 1 acts as exactly 0 or 1,
// and a parent whose ends are within EPS of each other stays at its lower end.
#pragma once

#include <cstdint>
#include <vector>

#include "infer/combine.hpp"
#include "infer/infer.hpp"

namespace ipb::infer {

/// Most parents of a node that node_engine::fast computes with the direct routines.
inline constexpr int fast_max_parents = 4;

/// Working memory of the general engines, grown when a node needs more and kept between calls.
struct node_scratch {
  std::vector<double> work;
  std::vector<double> bounds;
  std::vector<unsigned> nties;
};

/// Predictive bounds: [min over the corners of the parents' box of P(X = 1) under the lower
/// table, max of it under the upper table].
[[nodiscard]] interval node_pi(node_engine eng, int n, const double* lo, const double* up,
                               const double* ppa, node_scratch& scratch);

/// Diagnostic bounds: for every parent s with active[s] != 0, out[s] = the least and the greatest
/// normalised likelihood lambda(s = 1) / (lambda(0) + lambda(1)) of the evidence at and below X,
/// X's likelihood being anywhere in q, over every corner of the other parents and every table
/// between lo and up where the message is defined; NaN at both ends where it is defined nowhere.
/// Parent s's own interval is not read. Other entries of out are not touched.
void node_lambda(node_engine eng, int n, const double* lo, const double* up, const double* ppa,
                 interval q, const unsigned* active, interval* out, node_scratch& scratch);

/// The direct routines (n <= fast_max_parents): every corner value by a butterfly over the
/// parents in registers, with sums formed so that a value is exactly 0 (or 1) only where every
/// term makes it so. The diagnostic bounds at a corner whose monotone extreme is undefined take
/// the extreme over the tables where the message is defined.
[[nodiscard]] interval fast_pi(int n, const double* lo, const double* up, const double* ppa);
void fast_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                 const unsigned* active, interval* out);

/// Whether some distribution makes the message to parent s undefined: a corner of the other
/// parents (each at an end of its interval), an end of q that is exactly 0 or 1, and tables
/// between lo and up under which the evidence has likelihood 0 for both values of s. The
/// evidence then has probability 0 under some distributions (and positive under others if the
/// message is defined anywhere).
[[nodiscard]] bool lambda_zero_possible(int n, const double* lo, const double* up,
                                        const double* ppa, interval q, int s);

}  // namespace ipb::infer
