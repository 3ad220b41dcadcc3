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
// bounds   out, 2 doubles: [0] the minimum, [1] the maximum.
// nties    out, 2 ints: the number of corners listed for the minimum and for the maximum.
// vlist    out, 2N words: row 0 (entries 0..N-1) the corners that reach the minimum, row 1
//          (entries N..2N-1) those that reach the maximum, each in walk order: the corner that set
//          the bound, then every later corner within EPS of it. Only the first nties[t] entries
//          of row t are meaningful; the others hold 0 or corners of a bound beaten later.
// scratch  work, room for cpt[0].count doubles, plus cpt[1].count in two-table mode.
//
// A parent is walked when its ends are at least EPS apart; any other parent stays at its lower
// end and its bit is never set. With n = 0 the bounds are the tables' values at configuration 0,
// nties = {0, 0}, and vlist and scratch are not written. Nothing is allocated or tested.
void pi_bounds(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* bounds, int* nties,
               std::uint32_t* vlist, double* scratch);

// The walk behind pi_bounds, for callers that want every corner's value: calls
// visit(v, lower, upper) for each corner mask v in walk order, with the probability that the
// child is 1 under the lower and under the upper table (the lower one twice in single-table
// mode). Needs n >= 1 and the same scratch as pi_bounds.
template <class Visit>
void pi_walk(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* scratch,
             Visit&& visit) {
  cpd_rec t[2];
  const int tables = working_copies(ntab, cpt, scratch, t);
  std::uint32_t z[2][2];
  double sum[2][2];
  walk_corners(
      n, ppa, free_mask(n, ppa),
      [&](double* pm) {
        for (int u = 0; u < tables; ++u) eval_full(n, 0, z[u], sum[u], &t[u], pm);
      },
      [&](int k, double p_old, double p_new, std::uint32_t v) {
        const double v_target = ppa[(v & parent_bit(n, 0)) ? 1 : 0];
        for (int u = 0; u < tables; ++u) {
          eval_step(n, 0, z[u], sum[u], &t[u], k, p_old, p_new, v_target);
        }
      },
      [&](std::uint32_t v) {
        const double lower = sum[0][0] + sum[0][1];
        const double upper = (tables == 2) ? sum[1][0] + sum[1][1] : lower;
        visit(v, lower, upper);
      });
}

}  // namespace ipb
