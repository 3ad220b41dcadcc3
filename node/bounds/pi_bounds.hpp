// Predictive bounds: the least and the greatest probability that the child is 1 over the corners
// of the parents' interval box, with the corners that reach them.
#pragma once

#include <cstdint>

#include "bounds/walk.hpp"
#include "kernel/cpd.hpp"
#include "kernel/eval.hpp"

namespace ipb {

// n        parents, 0 to 30; N = 2^n.
// ntab     2: two-table mode, the lower table cpt[0] gives the minimum and the upper table
//          cpt[1] the maximum; any other value: the lower table gives both and cpt[1] is never
//          read.
// cpt      the table pair; never modified (entries are copied, indices read in place).
// ppa      2n doubles: [2i] the lower, [2i+1] the upper end of P(parent i = 1), each in [0, 1].
// bounds   out, 2 doubles: [0] the minimum, [1] the maximum, each in [0, 1]. For tables whose
//          lower entries lie nowhere above the upper ones the minimum is never above the
//          maximum (a pair that rounding leaves inverted by at most ORDER_SLACK is closed).
// nties    out, 2 ints: the number of corners listed for the minimum and for the maximum.
// vlist    out, 2N words: row 0 (entries 0..N-1) the corners that reach the minimum, row 1
//          (entries N..2N-1) those that reach the maximum, each in walk order: the corner that set
//          the bound, then every later corner within EPS of it. Only the first nties[t] entries
//          of row t are meaningful; the others hold 0 or corners of a bound beaten later.
// scratch  work, room for cpt[0].count doubles, plus cpt[1].count in two-table mode.
//
// A parent is walked when its ends are at least EPS apart; any other parent stays at its lower
// end and its bit is never set. A CPD_SPARSE1 table is summed by its complements and turned
// back with the clamped weights, so it gives what its dense meaning gives. With n = 0 the bounds
// are the tables' values at configuration 0, nties = {0, 0}, and vlist and scratch are not
// written. Nothing is allocated or tested.
void pi_bounds(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds, int* nties,
               std::uint32_t* vlist, double* scratch);

// The probability that the child is 1 at a corner from the split sums of a working copy: their
// total, or 1 minus it for a copy of complements, within [0, 1] (rounding may leave a total a few
// units outside).
[[nodiscard]] inline double corner_probability(const work_table& t, const double sum[2]) {
  const double total = sum[0] + sum[1];
  const double p = t.complement ? 1.0 - total : total;
  return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
}

// The walk behind pi_bounds, for callers that want every corner's value: calls
// visit(v, lower, upper) for each corner mask v in walk order, with the probability that the
// child is 1 under the lower and under the upper table (the lower one twice in single-table
// mode), each in [0, 1]. Needs n >= 1 and the same scratch as pi_bounds.
template <class Visit>
void pi_walk(int n, int ntab, const table_rec* cpt, const double* ppa, double* scratch,
             Visit&& visit) {
  const int tables = (ntab == 2) ? 2 : 1;
  work_table t[2];
  std::uint32_t z[2][2];
  double sum[2][2];
  walk_corners(
      n, ppa, free_mask(n, ppa),
      [&](double* pm) {
        // Each table in its native form, which costs its stored entries alone.
        double* at = scratch;
        for (int u = 0; u < tables; ++u) {
          t[u] = working_copy(n, cpt[u], native_complement(cpt[u]), at);
          at += t[u].rec.count;
          eval_full(n, 0, z[u], sum[u], &t[u].rec, pm);
        }
      },
      [&](int k, double p_old, double p_new, std::uint32_t) {
        for (int u = 0; u < tables; ++u) {
          eval_step(n, 0, z[u], sum[u], &t[u].rec, k, p_old, p_new, 0.0);
        }
      },
      [&](std::uint32_t v) {
        const double lower = corner_probability(t[0], sum[0]);
        const double upper = (tables == 2) ? corner_probability(t[1], sum[1]) : lower;
        visit(v, lower, upper);
      });
}

}  // namespace ipb
