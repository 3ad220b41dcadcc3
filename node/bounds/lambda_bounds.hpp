// Diagnostic bounds: for every selected parent s, the least and the greatest normalised
// likelihood message that the child sends to s, with the corners that reach them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bounds/message.hpp"
#include "bounds/walk.hpp"
#include "kernel/cpd.hpp"
#include "kernel/eval.hpp"

namespace ipb {

// n        parents, 0 to 30; N = 2^n.
// ntab     2: two-table mode (the bounds range over every table between cpt[0] and cpt[1]);
//          any other value: single-table mode, cpt[1] is never read.
// cpt      the table pair; never modified.
// ppa      2n doubles, the parent intervals ([2i] lower, [2i+1] upper end), each in [0, 1].
// bounds   out, 2n doubles: [2s] the minimum and [2s+1] the maximum of the message to parent s,
//          each in [0, 1]. The message is defined where the evidence has a positive likelihood
//          under some value of s (exactly: see bounds/message.hpp); the bounds are the extremes
//          over every corner, end of q and (two-table mode) table between the two at which it
//          is defined. A parent for which no corner, end and table defines it gets NaN for both.
// q        2 doubles in [0, 1], the ends of the child's likelihood interval, in either order.
// nties    out, 2n words: [2s] the length of the minimiser list, [2s+1] of the maximiser list.
// vlists   out, n*N words. Row s (entries s*N .. s*N+N-1) is cleared when s is computed; the
//          minimiser list starts at s*N, the maximiser list at s*N + N/2. An entry holds the end
//          tag in bits 31-30 (0: q[0] gave the value, 1: q[1], 2: both within EPS) and the
//          corner mask below (bit n-1-i set when parent i is at its upper end). The bits of s
//          and of parents narrower than EPS are never set. Lists follow the same rules as those
//          of pi_bounds: the corner that set the bound, then the later corners within EPS of it.
// scratch  work, lambda_scratch(n, ntab, cpt, q) doubles, overwritten.
// size     the doubles that scratch holds. Below lambda_scratch(n, ntab, cpt, q) the call writes
//          nothing at all and returns false; it returns true otherwise.
// active   n words: nonzero computes parent s; zero leaves its bounds, counts and row untouched.
//
// Parent s is held at 0.5 and never walked, so its own interval does not matter. With n = 0
// nothing is written. Nothing is allocated; apart from the size of scratch nothing is tested.
//
// The scratch once needed the tables' counts alone, whatever q; it may now need more, so the
// call takes its size and refuses scratch that is too small.
[[nodiscard]] bool lambda_bounds(int n, int ntab, const table_rec* cpt, const double* ppa,
                                 double* bounds, const double* q, unsigned* nties,
                                 std::uint32_t* vlists, double* scratch, std::size_t size,
                                 const unsigned* active);

// Doubles of scratch that lambda_bounds and lambda_walk need for these tables and this q: one
// working copy of each table used (the lower one alone in single-table mode) per form of sums
// that q asks to be formed without cancellation (bounds/message.hpp: the entries' where an end
// lies within EXACT_BAND of 1, the complements' where one lies within EXACT_BAND of 0, the
// storage's own form when neither). A copy in a form that the storage holds takes the table's
// count (a dense table holds both); one in the other form takes 2^n (a sparse table expanded to
// every configuration). So it is the tables' counts when q asks for no form a storage lacks, and
// at most 2^(n+2) doubles; 0 for n = 0.
[[nodiscard]] std::size_t lambda_scratch(int n, int ntab, const table_rec* cpt, const double* q);

// The walk behind lambda_bounds for one parent s, for callers that record the corners their own
// way: walks the free parents other than s (`free` is free_mask(n, ppa)) with s held at 0.5,
// making the working copies that `need` asks for (needed_sums(q)) in `scratch` (lambda_scratch
// doubles), and calls visit(v, sums) at every corner mask v in walk order, with sums the
// node_sums of the corner (table 1 only in two-table mode). Needs n >= 1.
template <class Visit>
void lambda_walk(int n, int ntab, const table_rec* cpt, const double* ppa, int s,
                 std::uint32_t free, const sum_needs& need, double* scratch, Visit&& visit) {
  const int tables = (ntab == 2) ? 2 : 1;
  bool forms[2][2] = {};
  int nforms[2] = {0, 0};
  for (int u = 0; u < tables; ++u) nforms[u] = copy_forms(cpt[u], need.d, need.k, forms[u]);
  work_table t[4];
  int owner[4] = {};
  int copies = 0;
  std::uint32_t z[4][2];
  double sum[4][2] = {};
  node_sums ns{};
  walk_corners(
      n, ppa, free & ~parent_bit(n, s),
      [&](double* pm) {
        pm[s] = 0.5;
        double* at = scratch;
        copies = 0;
        for (int u = 0; u < tables; ++u) {
          for (int j = 0; j < nforms[u]; ++j) {
            t[copies] = working_copy(n, cpt[u], forms[u][j], at);
            at += t[copies].rec.count;
            owner[copies] = u;
            eval_full(n, s, z[copies], sum[copies], &t[copies].rec, pm);
            ++copies;
          }
        }
      },
      [&](int k, double p_old, double p_new, std::uint32_t) {
        for (int c = 0; c < copies; ++c) {
          eval_step(n, s, z[c], sum[c], &t[c].rec, k, p_old, p_new, 0.5);
        }
      },
      [&](std::uint32_t v) {
        bool have_d[2] = {false, false}, have_k[2] = {false, false};
        for (int c = 0; c < copies; ++c) {
          const int u = owner[c];
          double(&dst)[2] = t[c].complement ? ns.k[u] : ns.d[u];
          dst[0] = sum[c][0];
          dst[1] = sum[c][1];
          (t[c].complement ? have_k : have_d)[u] = true;
        }
        for (int u = 0; u < tables; ++u) {
          if (!have_k[u]) derive_k(ns, u);
          if (!have_d[u]) derive_d(ns, u);
        }
        visit(v, static_cast<const node_sums&>(ns));
      });
}

}  // namespace ipb
