// Full evaluation and single-parent update of one working copy of a conditional table.
//
// With parent values v_i (the probability that parent i is 1) and table entries p(x), the
// kernel computes the split sums
//
//   sum[b] = sum over configurations x with parent `target` equal to b of p(x) * w(x),
//   w(x)   = product over parents i of (v_i if parent i is 1 in x, else 1 - v_i),
//
// the probability that the child is 1 and parent `target` is b. A parent whose value lies
// within EPS of 0 or 1 is clamped: it contributes no factor, its bit goes into the clamp mask
// `ones` (z[0]) or `zeros` (z[1]), and the configurations that contradict the clamp are left out
// of the sums (they stay weighted, so that they are right when the clamp is lifted).
//
// The entries of the working copy are weighted in place. A CPD_SPARSE1 working copy holds 1 - p
// in place of every listed p; the kernel turns its sums back into sums of p.
//
// Calling order on one working copy: one eval_full on freshly copied entries, then any number of
// eval_step calls, each for the change of one parent, with the same z and sum.
//
// Limits the caller guarantees (nothing is tested): 1 <= n <= 30, 0 <= target < n, 0 <= k < n,
// every parent value in [0, 1], and the table consistent with n. Nothing allocates.
#pragma once

#include <cstdint>

#include "kernel/cpd.hpp"

namespace ipb {

// Weights the fresh entries of `t` by the parent values pm[0..n-1] and writes the clamp masks
// z (ones, zeros) and the split sums by parent `target`.
void eval_full(int n, int target, std::uint32_t z[2], double sum[2], const table_rec* t,
               const double* pm);

// Brings entries, z and sum up to date after parent k moved from p_old to p_new. v_target is
// the value of parent `target` at the new corner (only CPD_SPARSE1 reads it). When p_old and
// p_new are within EPS of each other nothing is touched.
void eval_step(int n, int target, std::uint32_t z[2], double sum[2], const table_rec* t, int k,
               double p_old, double p_new, double v_target);

// The storage-specific routines behind the two entry points.
void eval_dense(int n, int target, std::uint32_t z[2], double sum[2], double* data,
                const double* pm);
void eval_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                 std::int32_t count, const std::uint32_t* idx, double* data, const double* pm);
void step_dense(int n, int target, std::uint32_t z[2], double sum[2], double* data, int k,
                double p_old, double p_new);
void step_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                 std::int32_t count, const std::uint32_t* idx, double* data, int k, double p_old,
                 double p_new, double v_target);

}  // namespace ipb
