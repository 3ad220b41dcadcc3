#include "kernel/eval.hpp"

#include "kernel/tolerance.hpp"

// The hot routines are compiled twice, for plain x86-64 and for AVX2 machines, and the loader
// picks the clone that the processor runs. Floating-point contraction is off for the whole
// library, so both clones perform the same operations in the same order and return bit-identical
// results.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(IPB_NO_CLONES)
#define IPB_HOT __attribute__((target_clones("arch=haswell", "default")))
#else
#define IPB_HOT
#endif

namespace ipb {
namespace {

constexpr std::uint32_t bit_of(int n, int i) { return 1u << (n - 1 - i); }

// What one pass over the entries does: multiply, sum, or both in one sweep.
enum class pass { scale, sum, scale_sum };

// Dense entries are processed in chunks of W consecutive configurations. Within a chunk the
// factor, the side of the split and the clamp test follow fixed lane patterns taken from the
// low bits of the configuration; above the chunk they are constant over runs of R entries, so
// that the inner loops carry no per-entry branch and one accumulator per lane.
constexpr std::uint32_t W = 16;

struct lanes {
  double v[W];
};

template <pass P>
inline void run_scale_sum2(double* __restrict e, std::uint32_t len, const lanes& f,
                           const lanes& w0, const lanes& w1, lanes& a0, lanes& a1) {
  for (std::uint32_t i = 0; i < len; i += W) {
    for (std::uint32_t j = 0; j < W; ++j) {
      double x = e[i + j];
      if constexpr (P != pass::sum) {
        x *= f.v[j];
        e[i + j] = x;
      }
      a0.v[j] += x * w0.v[j];
      a1.v[j] += x * w1.v[j];
    }
  }
}

template <pass P, bool Weighted>
inline void run_scale_sum1(double* __restrict e, std::uint32_t len, const lanes& f, const lanes& w,
                           lanes& a) {
  for (std::uint32_t i = 0; i < len; i += W) {
    for (std::uint32_t j = 0; j < W; ++j) {
      double x = e[i + j];
      if constexpr (P != pass::sum) {
        x *= f.v[j];
        e[i + j] = x;
      }
      if constexpr (Weighted) {
        a.v[j] += x * w.v[j];
      } else {
        a.v[j] += x;
      }
    }
  }
}

inline void run_scale(double* __restrict e, std::uint32_t len, const lanes& f) {
  for (std::uint32_t i = 0; i < len; i += W) {
    for (std::uint32_t j = 0; j < W; ++j) e[i + j] *= f.v[j];
  }
}

inline double lane_total(const lanes& a) {
  double s = 0.0;
  for (std::uint32_t j = 0; j < W; ++j) s += a.v[j];
  return s;
}

// One pass over the N = 2^n entries of a dense table. Scaling multiplies every entry by r1 when
// its configuration has bit m set and by r0 otherwise; summing adds every entry whose
// configuration agrees with the clamp masks to sum[1] when it has bit tb set and to sum[0]
// otherwise.
template <pass P>
void dense_pass(double* __restrict e, std::uint32_t N, std::uint32_t m, double r0, double r1,
                std::uint32_t tb, std::uint32_t ones, std::uint32_t zeros, double sum[2]) {
  const std::uint32_t clamp = ones | zeros;
  if (N < W) {
    double s0 = 0.0, s1 = 0.0;
    for (std::uint32_t x = 0; x < N; ++x) {
      if constexpr (P != pass::sum) e[x] *= (x & m) ? r1 : r0;
      if constexpr (P != pass::scale) {
        if ((x & clamp) == ones) ((x & tb) ? s1 : s0) += e[x];
      }
    }
    if constexpr (P != pass::scale) {
      sum[0] = s0;
      sum[1] = s1;
    }
    return;
  }

  constexpr std::uint32_t low = W - 1;
  lanes fac[2], keep, w0, w1, zero{}, a0{}, a1{};
  for (std::uint32_t j = 0; j < W; ++j) {
    const bool lo_set = (j & m & low) != 0;
    fac[0].v[j] = (m & low) ? (lo_set ? r1 : r0) : r0;
    fac[1].v[j] = (m & low) ? (lo_set ? r1 : r0) : r1;
    keep.v[j] = ((j & clamp & low) == (ones & low)) ? 1.0 : 0.0;
    w0.v[j] = (j & tb) ? 0.0 : keep.v[j];
    w1.v[j] = (j & tb) ? keep.v[j] : 0.0;
  }
  const bool weighted = (clamp & low) != 0;
  const bool split_in_chunk = (tb & low) != 0;

  // Runs end wherever a bit above the chunk that the pass looks at changes.
  std::uint32_t hi = 0;
  if constexpr (P != pass::scale) hi |= clamp | tb;
  if constexpr (P != pass::sum) hi |= m;
  hi &= (N - 1) & ~low;
  const std::uint32_t run = hi ? (hi & (0u - hi)) : N;

  for (std::uint32_t c = 0; c < N; c += run) {
    double* __restrict r = e + c;
    const lanes& f = fac[(c & m) != 0];
    const bool counted = (c & clamp & ~low) == (ones & ~low);
    if constexpr (P == pass::scale) {
      run_scale(r, run, f);
      continue;
    } else {
      if (!counted) {
        if constexpr (P == pass::scale_sum) run_scale(r, run, f);
        continue;
      }
      if (split_in_chunk) {
        run_scale_sum2<P>(r, run, f, w0, w1, a0, a1);
      } else if (weighted) {
        run_scale_sum1<P, true>(r, run, f, keep, (c & tb) ? a1 : a0);
      } else {
        run_scale_sum1<P, false>(r, run, f, zero, (c & tb) ? a1 : a0);
      }
    }
  }
  if constexpr (P != pass::scale) {
    sum[0] = lane_total(a0);
    sum[1] = lane_total(a1);
  }
}

// The same pass over the stored entries of a sparse table; the tests on each entry's
// configuration are selects, not branches, and the sums run in W independent lanes.
template <pass P>
void sparse_pass(double* __restrict e, const std::uint32_t* __restrict idx, std::int32_t count,
                 std::uint32_t m, double r0, double r1, std::uint32_t tb, std::uint32_t ones,
                 std::uint32_t zeros, double sum[2]) {
  constexpr std::uint32_t L = 8;
  double a0[L] = {}, a1[L] = {};
  const auto len = static_cast<std::uint32_t>(count);
  std::uint32_t i = 0;
  auto entry = [&](std::uint32_t at, std::uint32_t lane) {
    const std::uint32_t x = idx[at];
    double v = e[at];
    if constexpr (P != pass::sum) {
      v *= (x & m) ? r1 : r0;
      e[at] = v;
    }
    if constexpr (P != pass::scale) {
      const bool kept = (((~x & ones) | (x & zeros)) == 0);
      const bool side = (x & tb) != 0;
      a0[lane] += (kept && !side) ? v : 0.0;
      a1[lane] += (kept && side) ? v : 0.0;
    }
  };
  for (; i + L <= len; i += L) {
    for (std::uint32_t j = 0; j < L; ++j) entry(i + j, j);
  }
  for (std::uint32_t j = 0; i < len; ++i, ++j) entry(i, j);
  if constexpr (P != pass::scale) {
    double s0 = 0.0, s1 = 0.0;
    for (std::uint32_t j = 0; j < L; ++j) {
      s0 += a0[j];
      s1 += a1[j];
    }
    sum[0] = s0;
    sum[1] = s1;
  }
}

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
inline bool step_case(std::uint32_t z[2], std::uint32_t m, double p_old, double p_new,
                      double& r0, double& r1) {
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
  for (int j = 0; j < u; ++j) {
    const int i = unclamped[j];
    dense_pass<pass::scale>(data, N, bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1], sum);
  }
  dense_pass<pass::sum>(data, N, 0, 1.0, 1.0, tb, z[0], z[1], sum);
}

IPB_HOT void eval_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                         std::int32_t count, const std::uint32_t* idx, double* data,
                         const double* pm) {
  int unclamped[32];
  const int u = clamp_masks(n, z, pm, unclamped);
  const std::uint32_t tb = bit_of(n, target);
  for (int j = 0; j < u; ++j) {
    const int i = unclamped[j];
    sparse_pass<pass::scale>(data, idx, count, bit_of(n, i), 1.0 - pm[i], pm[i], tb, z[0], z[1],
                             sum);
  }
  sparse_pass<pass::sum>(data, idx, count, 0, 1.0, 1.0, tb, z[0], z[1], sum);
  if (kind == CPD_SPARSE1) uncomplement(sum, pm[target]);
}

IPB_HOT void step_dense(int n, int target, std::uint32_t z[2], double sum[2], double* data, int k,
                        double p_old, double p_new) {
  if (near_equal(p_old, p_new)) return;
  const std::uint32_t m = bit_of(n, k);
  double r0 = 1.0, r1 = 1.0;
  const std::uint32_t N = 1u << n;
  const std::uint32_t tb = bit_of(n, target);
  if (step_case(z, m, p_old, p_new, r0, r1)) {
    dense_pass<pass::scale_sum>(data, N, m, r0, r1, tb, z[0], z[1], sum);
  } else {
    dense_pass<pass::sum>(data, N, 0, 1.0, 1.0, tb, z[0], z[1], sum);
  }
}

IPB_HOT void step_sparse(int n, int target, std::uint32_t z[2], double sum[2], std::int32_t kind,
                         std::int32_t count, const std::uint32_t* idx, double* data, int k,
                         double p_old, double p_new, double v_target) {
  if (near_equal(p_old, p_new)) return;
  const std::uint32_t m = bit_of(n, k);
  double r0 = 1.0, r1 = 1.0;
  const std::uint32_t tb = bit_of(n, target);
  if (step_case(z, m, p_old, p_new, r0, r1)) {
    sparse_pass<pass::scale_sum>(data, idx, count, m, r0, r1, tb, z[0], z[1], sum);
  } else {
    sparse_pass<pass::sum>(data, idx, count, 0, 1.0, 1.0, tb, z[0], z[1], sum);
  }
  if (kind == CPD_SPARSE1) uncomplement(sum, v_target);
}

void eval_full(int n, int target, std::uint32_t z[2], double sum[2], const cpd_rec* t,
               const double* pm) {
  if (t->kind == CPD_DENSE) {
    eval_dense(n, target, z, sum, t->data, pm);
  } else {
    eval_sparse(n, target, z, sum, t->kind, t->count, t->idx, t->data, pm);
  }
}

void eval_step(int n, int target, std::uint32_t z[2], double sum[2], const cpd_rec* t, int k,
               double p_old, double p_new, double v_target) {
  if (t->kind == CPD_DENSE) {
    step_dense(n, target, z, sum, t->data, k, p_old, p_new);
  } else {
    step_sparse(n, target, z, sum, t->kind, t->count, t->idx, t->data, k, p_old, p_new, v_target);
  }
}

}  // namespace ipb
