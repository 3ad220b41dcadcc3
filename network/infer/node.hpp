// The two computations of one variable X with parents U_0 .. U_{n-1} that the propagation
// chains: the predictive bounds of P(X = 1) given the parents' intervals, and the diagnostic
// messages to the parents given X's likelihood interval. They are the node routines of
// bounds/ and transform/, with a direct form for small nodes.
//
// Arguments shared by every routine here:
//   n       parents, 0 to 30 (0 to fast_max_parents for the fast_ routines); N = 2^n
//   lo, up  N entries each: the lower and upper table of P(X = 1 | configuration), configuration
//           x with parent i in bit n-1-i, lo[x] <= up[x] (probabilities)
//   ppa     2n odds codes (infer/combine.hpp): [2i] lower, [2i+1] upper end of parent i's
//           interval
// Results are odds codes too. The direct routines take every value as it is, however near 0 or
// 1: their results are accurate to a few units in the last place relative to both the
// probability and its complement, and exactly 0 or 1 only where exact zeros in the inputs make
// them so (products that would leave the double range are done in logarithms). The node routines
// of bounds/ and transform/ (the general and checked engines, and node_engine::fast above
// exact_max_parents) read the ends as probabilities with their own convention (an end within EPS
// of 0 or 1 acts as exactly 0 or 1, and a parent whose ends are within EPS of each other stays
// at its lower end): their results are taken only where that convention cannot engage and their
// rounding cannot matter (every parent end and end of q exactly 0 or 1 or within
// [1e-6, 1 - 1e-6], each interval a point or wider than 1e-6, every result within
// [1e-3, 1 - 1e-3]), and the direct routines compute the node otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "infer/combine.hpp"
#include "infer/request.hpp"

namespace ipb::infer {

/// Most parents of a node that the fast_ routines take (unrolled for each count).
inline constexpr int fast_max_parents = 4;
/// Most parents of a node that node_engine::fast always computes with the direct routines
/// (above fast_max_parents with working memory from the scratch, direct_bytes(n)); above, it
/// tries the general routines first.
inline constexpr int exact_max_parents = 16;

/// Bytes of scratch the direct routines take for a node of n parents: about 16 2^n (the size of
/// the node's two tables) above fast_max_parents, 0 up to it.
[[nodiscard]] std::uint64_t direct_bytes(int n);

/// Working memory of the node routines, grown when a node needs more and kept between calls.
struct node_scratch {
  std::vector<double> work;  // the general routines', and the direct ones' above fast_max_parents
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
/// parents, the sums for X = 1 and for X = 0 apart so that each keeps its relative precision and
/// is exactly 0 only where every term is. The diagnostic bounds at a corner whose monotone
/// extreme is undefined take the extreme over the tables where the message is defined.
[[nodiscard]] interval fast_pi(int n, const double* lo, const double* up, const double* ppa);
void fast_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                 const unsigned* active, interval* out);

/// Whether some distribution makes the message to parent s undefined: a corner of the other
/// parents (each at an end of its interval), an end of q that is exactly 0 or 1 (code 0 or
/// +inf), and tables
/// between lo and up under which the evidence has likelihood 0 for both values of s. The
/// evidence then has probability 0 under some distributions (and positive under others if the
/// message is defined anywhere).
[[nodiscard]] bool lambda_zero_possible(int n, const double* lo, const double* up,
                                        const double* ppa, interval q, int s);

}  // namespace ipb::infer
