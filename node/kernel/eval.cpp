#include "kernel/eval.hpp"

#include "kernel/dense_pass.hpp"
#include "kernel/hot.hpp"
#include "kernel/sparse_pass.hpp"
#include "kernel/tolerance.hpp"

namespace ipb {
namespace {

constexpr std::uint32_t bit_of(int n, int i) { return 1u << (n - 1 - i); }

// Tables of fewer than one chunk of entries (n <= 3): the pass entry by entry.
template <bool Scale, bool Sum>
void small_dense_pass(double* e, std::uint32_t N, std::uint32_t m, double r0, double r1,
                      std::uint32_t tb, std::uint32_t ones, std::uint32_t zeros, double sum[2]) {
  const std::uint32_t clamp = ones | zeros;
  double s0 = 0.0, s1 = 0.0;
  for (std::uint32_t x = 0; x < N; ++x) {
    if constexpr (Scale) e[x] *= (x & m) ? r1 : r0;
    if constexpr (Sum) {
      if ((x & clamp) == ones) ((x & tb) ? s1 : s0) += e[x];
    }
  }
  if constexpr (Sum) {
    sum[0] = s0;
    sum[1] = s1;
  }
}

// Full evaluations go through the table tile by tile, applying every parent's factor and then
// the sum to one tile while it sits in the first-level cache. Each entry still receives its
// factors in parent order, so the result is the same as that of one pass per parent.
constexpr std::uint32_t DENSE_TILE = 2048;
constexpr std::size_t SPARSE_TILE = 1024;

// Turns the sums of a complemented CPD_SPARSE1 copy back into sums of the table's own entries:
// the weights of the half with the target at 0 add up to 1 - v, those of the other half to v.
inline void uncomplement(double sum[2], double v) {
  sum[0] = (1.0 - v) - sum[0];
  sum[1] = v - sum[1];
}

// Clamp masks of the parent values, and the unclamped parents in parent order.
inline int clamp_masks(int n, std::uint32_t z[2], const double* pm, int* unclamped) {
  z[0] = z[1] = 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t b = bit_of(n, i);
    const bool one = near_one(pm[i]);
    const bool zero = near_zero(pm[i]);
    if (one) z[0] |= b;
    if (zero) z[1] |= b;
    if (!one && !zero) unclamped[count++] = i;
  }
  return count;
}

// The row of the case table for a step of the parent with bit m: updates the masks at m and
// returns the factor pair, or false when the row has no factor pass.
inline bool step_case(std::uint32_t z[2], std::uint32_t m, double p_old, double p_new, double& r0,
                      double& r1) {
  const int code = 8 * near_zero(p_old) + 4 * near_one(p_old) + 2 * near_zero(p_new) +
                   static_cast<int>(near_one(p_new));
  switch (code) {
    case 0:
      r0 = (1.0 - p_new) / (1.0 - p_old);
      r1 = p_new / p_old;
      return true;
    case 1:
      z[0] |= m;
      r0 = 1.0 / (1.0 - p_old);
      r1 = 1.0 / p_old;
      return true;
    case 2:
      z[1] |= m;
      r0 = 1.0 / (1.0 - p_old);
      r1 = 1.0 / p_old;
      return true;
    case 4:
      z[0] &= ~m;
      r0 = 1.0 - p_new;
      r1 = p_new;
      return true;
    case 6:
      z[1] |= m;
      z[0] &= ~m;
      return false;
    case 8:
      z[1] &= ~m;
      r0 = 1.0 - p_new;
      r1 = p_new;
      return true;
    case 9:
      z[0] |= m;
      z[1] &= ~m;
      return false;
    default:
      // Only values outside [0, 1] reach here; no row is defined for them, so nothing changes
      // but the sums, which are summed again.
      return false;
  }
}

}  // namespace

IPB_HOT void eval_dense(int n, int target, std::uint32_t z[2], double sum[2], double* data,
                        const double* pm) {
  const std::uint32_t N = 1u << n;
  int unclamped[32];
  const int u = clamp_masks(n, z, pm, unclamped);
  const std::uint32_t tb = bit_of(n, target);
  if (N < dense::W) {
    for (int j = 0; j < u; ++j) {
      const int i = unclamped[j];
      small_dense_pass<true, false>(data, N, bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1], sum);
    }
    small_dense_pass<false, true>(data, N, 0, 1.0, 1.0, tb, z[0], z[1], sum);
    return;
  }
  const std::uint32_t T = N < DENSE_TILE ? N : DENSE_TILE;
  dense::lane_sums acc{};
  for (std::uint32_t base = 0; base < N; base += T) {
    for (int j = 0; j + 1 < u; ++j) {
      const int i = unclamped[j];
      const dense::pass_args a{bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1]};
      dense::pass<true, false>(data, base, T, a, acc);
    }
    if (u > 0) {
      const int i = unclamped[u - 1];
      const dense::pass_args a{bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1]};
      dense::pass<true, true>(data, base, T, a, acc);
    } else {
      const dense::pass_args a{0, 1.0, 1.0, tb, z[0], z[1]};
      dense::pass<false, true>(data, base, T, a, acc);
    }
  }
  dense::reduce(acc, tb, z[0], z[1], sum);
}

IPB_HOT void eval_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                         std::int32_t count, const std::uint32_t* idx, double* data,
                         const double* pm) {
  int unclamped[32];
  const int u = clamp_masks(n, z, pm, unclamped);
  const std::uint32_t tb = bit_of(n, target);
  const auto len = static_cast<std::size_t>(count);
  sparse::lane_sums acc;
  for (std::size_t base = 0; base < len; base += SPARSE_TILE) {
    const std::size_t end = (len - base < SPARSE_TILE) ? len : base + SPARSE_TILE;
    for (int j = 0; j + 1 < u; ++j) {
      const int i = unclamped[j];
      const auto a = sparse::make_args(bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1]);
      sparse::pass<true, false>(data, idx, base, end, a, acc);
    }
    if (u > 0) {
      const int i = unclamped[u - 1];
      const auto a = sparse::make_args(bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1]);
      sparse::pass<true, true>(data, idx, base, end, a, acc);
    } else {
      const auto a = sparse::make_args(0, 1.0, 1.0, tb, z[0], z[1]);
      sparse::pass<false, true>(data, idx, base, end, a, acc);
    }
  }
  sparse::reduce(acc, sum);
  if (kind == CPD_SPARSE1) uncomplement(sum, pm[target]);
}

IPB_HOT void step_dense(int n, int target, std::uint32_t z[2], double sum[2], double* data, int k,
                        double p_old, double p_new) {
  if (near_equal(p_old, p_new)) return;
  const std::uint32_t m = bit_of(n, k);
  double r0 = 1.0, r1 = 1.0;
  const std::uint32_t N = 1u << n;
  const std::uint32_t tb = bit_of(n, target);
  const bool scales = step_case(z, m, p_old, p_new, r0, r1);
  if (N < dense::W) {
    if (scales) {
      small_dense_pass<true, true>(data, N, m, r0, r1, tb, z[0], z[1], sum);
    } else {
      small_dense_pass<false, true>(data, N, m, r0, r1, tb, z[0], z[1], sum);
    }
    return;
  }
  const dense::pass_args a{m, r0, r1, tb, z[0], z[1]};
  dense::lane_sums acc{};
  if (scales) {
    dense::pass<true, true>(data, 0, N, a, acc);
  } else {
    dense::pass<false, true>(data, 0, N, a, acc);
  }
  dense::reduce(acc, tb, z[0], z[1], sum);
}

IPB_HOT void step_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                         std::int32_t count, const std::uint32_t* idx, double* data, int k,
                         double p_old, double p_new, double v_target) {
  if (near_equal(p_old, p_new)) return;
  const std::uint32_t m = bit_of(n, k);
  double r0 = 1.0, r1 = 1.0;
  const std::uint32_t tb = bit_of(n, target);
  const bool scales = step_case(z, m, p_old, p_new, r0, r1);
  const auto a = sparse::make_args(m, r0, r1, tb, z[0], z[1]);
  const auto len = static_cast<std::size_t>(count);
  sparse::lane_sums acc;
  if (scales) {
    sparse::pass<true, true>(data, idx, 0, len, a, acc);
  } else {
    sparse::pass<false, true>(data, idx, 0, len, a, acc);
  }
  sparse::reduce(acc, sum);
  if (kind == CPD_SPARSE1) uncomplement(sum, v_target);
}

void eval_full(int n, int target, std::uint32_t z[2], double sum[2], const table_rec* t,
               const double* pm) {
  if (t->kind == CPD_DENSE) {
    eval_dense(n, target, z, sum, t->data, pm);
  } else {
    eval_sparse(n, target, z, sum, t->kind, t->count, t->idx, t->data, pm);
  }
}

void eval_step(int n, int target, std::uint32_t z[2], double sum[2], const table_rec* t, int k,
               double p_old, double p_new, double v_target) {
  if (t->kind == CPD_DENSE) {
    step_dense(n, target, z, sum, t->data, k, p_old, p_new);
  } else {
    step_sparse(n, target, z, sum, t->kind, t->count, t->idx, t->data, k, p_old, p_new, v_target);
  }
}

}  // namespace ipb
