// Diagnostic bounds: for every selected parent s, the least and the greatest normalised
// likelihood message that the child sends to s, with the corners that reach them.
#pragma once

#include <cstdint>

#include "bounds/walk.hpp"
#include "kernel/cpd.hpp"
#include "kernel/eval.hpp"

namespace ipb {

// n        parents, 0 to 30; N = 2^n.
// ntab     2: two-table mode (the bounds range over every table between cpt[0] and cpt[1]);
//          any other value: single-table mode, cpt[1] is never read.
// cpt      the table pair; never modified.
// ppa      2n doubles, the parent intervals ([2i] lower, [2i+1] upper end), each in [0, 1].
// bounds   out, 2n doubles: [2s] the minimum and [2s+1] the maximum of the message to parent s.
//          A parent at none of whose corners either end of q gives a defined message (the
//          evidence has likelihood below EPS under both values of s) gets NaN for both.
// q        2 doubles in [0, 1], the ends of the child's likelihood interval, in either order.
// nties    out, 2n words: [2s] the length of the minimiser list, [2s+1] of the maximiser list.
// vlists   out, n*N words. Row s (entries s*N .. s*N+N-1) is cleared when s is computed; the
//          minimiser list starts at s*N, the maximiser list at s*N + N/2. An entry holds the end
//          tag in bits 31-30 (0: q[0] gave the value, 1: q[1], 2: both within EPS) and the
//          corner mask below (bit n-1-i set when parent i is at its upper end). The bits of s
//          and of parents narrower than EPS are never set. Lists follow the same rules as those
//          of pi_bounds: the corner that set the bound, then the later corners within EPS of it.
// scratch  work, room for cpt[0].count doubles, plus cpt[1].count in two-table mode.
// active   n words: nonzero computes parent s; zero leaves its bounds, counts and row untouched.
//
// Parent s is held at 0.5 and never walked, so its own interval does not matter. With n = 0
// nothing is written. Nothing is allocated or tested.
void lambda_bounds(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* bounds,
                   const double* q, unsigned* nties, std::uint32_t* vlists, double* scratch,
                   const unsigned* active);

// The walk behind lambda_bounds for one parent s, for callers that record the corners their own
// way: makes fresh working copies in `scratch`, walks the free parents other than s (`free` is
// free_mask(n, ppa)) with s held at 0.5, and calls visit(v, sum) at every corner mask v in walk
// order, with sum[t][b] the split sum of table t (0 lower, 1 upper; the lower one only in
// single-table mode) for s = b. Needs n >= 1.
template <class Visit>
void lambda_walk(int n, int ntab, const cpd_rec* cpt, const double* ppa, int s, std::uint32_t free,
                 double* scratch, Visit&& visit) {
  cpd_rec t[2];
  const int tables = working_copies(ntab, cpt, scratch, t);
  std::uint32_t z[2][2];
  double sum[2][2] = {};
  walk_corners(
      n, ppa, free & ~parent_bit(n, s),
      [&](double* pm) {
        pm[s] = 0.5;
        for (int u = 0; u < tables; ++u) eval_full(n, s, z[u], sum[u], &t[u], pm);
      },
      [&](int k, double p_old, double p_new, std::uint32_t) {
        for (int u = 0; u < tables; ++u) {
          eval_step(n, s, z[u], sum[u], &t[u], k, p_old, p_new, 0.5);
        }
      },
      [&](std::uint32_t v) { visit(v, sum); });
}

}  // namespace ipb
