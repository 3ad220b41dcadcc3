#include "transform/butterfly.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernel/hot.hpp"
#include "transform/setup.hpp"

namespace ipb {
namespace {

// Index bits below LOW_BITS form one block of 2^LOW_BITS doubles (32 KB, the transform's tiles),
// swept in cache; the parents above it are taken GROUP at a time on tiles of 2^GROUP rows of
// contiguous segments, 2^SWEEP_BITS doubles (64 KB) in all.
constexpr int LOW_BITS = 12;
constexpr int GROUP = 6;
constexpr int SWEEP_BITS = 13;

// The butterflies between rows p and q of len entries.
inline void pair_rows(double* __restrict p, double* __restrict q, std::uint64_t len,
                      const axis_map& m) {
  const double a0 = m.a0, a1 = m.a1, b0 = m.b0, b1 = m.b1;
  for (std::uint64_t j = 0; j < len; ++j) {
    const double e0 = p[j];
    const double e1 = q[j];
    p[j] = a0 * e0 + a1 * e1;
    q[j] = b0 * e0 + b1 * e1;
  }
}

// The butterflies from rows sp, sq of the source into rows dp, dq of a distinct destination.
inline void pair_rows_from(const double* __restrict sp, const double* __restrict sq,
                           double* __restrict dp, double* __restrict dq, std::uint64_t len,
                           const axis_map& m) {
  const double a0 = m.a0, a1 = m.a1, b0 = m.b0, b1 = m.b1;
  for (std::uint64_t j = 0; j < len; ++j) {
    const double e0 = sp[j];
    const double e1 = sq[j];
    dp[j] = a0 * e0 + a1 * e1;
    dq[j] = b0 * e0 + b1 * e1;
  }
}

// One parent inside a block of len doubles, stride h = its bit.
inline void axis_in_block(double* __restrict x, std::uint64_t len, const axis_map& m) {
  const std::uint64_t h = m.bit;
  const double a0 = m.a0, a1 = m.a1, b0 = m.b0, b1 = m.b1;
  if (h == 1) {
    for (std::uint64_t j = 0; j < len; j += 2) {
      const double e0 = x[j];
      const double e1 = x[j + 1];
      x[j] = a0 * e0 + a1 * e1;
      x[j + 1] = b0 * e0 + b1 * e1;
    }
  } else if (h == 2) {
    for (std::uint64_t j = 0; j < len; j += 4) {
      for (std::uint64_t u = 0; u < 2; ++u) {
        const double e0 = x[j + u];
        const double e1 = x[j + u + 2];
        x[j + u] = a0 * e0 + a1 * e1;
        x[j + u + 2] = b0 * e0 + b1 * e1;
      }
    }
  } else {
    for (std::uint64_t j = 0; j < len; j += 2 * h) pair_rows(x + j, x + j + h, h, m);
  }
}

}  // namespace

// The sweeps are external so that the loader can pick their clones.
namespace tf_detail {

IPB_HOT void sweep_low(int lb, const axis_map* axes, int na, const double* src, double* dst,
                       std::uint64_t b_lo, std::uint64_t b_hi) {
  const std::uint64_t len = std::uint64_t{1} << lb;
  for (std::uint64_t b = b_lo; b < b_hi; ++b) {
    double* x = dst + b * len;
    int a0 = 0;
    if (src != dst) {
      // A parent of stride 4 or more reads the source block directly; otherwise copy it first.
      const double* y = src + b * len;
      if (na > 0 && axes[0].bit >= 4) {
        const std::uint64_t h = axes[0].bit;
        for (std::uint64_t j = 0; j < len; j += 2 * h) {
          pair_rows_from(y + j, y + j + h, x + j, x + j + h, h, axes[0]);
        }
        a0 = 1;
      } else {
        std::memcpy(x, y, len * sizeof(double));
      }
    }
    for (int a = a0; a < na; ++a) axis_in_block(x, len, axes[a]);
  }
}

// Four doubles, for the butterflies of strides below 4 within one vector.
typedef double v4d __attribute__((vector_size(32)));

// The parents of strides 1, 2, 4 and 8 (those of S1..S8) over len doubles (a multiple of 16),
// sixteen at a time in registers, in that order; each entry takes exactly the operations of one
// sweep per parent.
template <bool S1, bool S2, bool S4, bool S8>
[[gnu::always_inline]] inline void small_axes(const double* y, double* x, std::uint64_t len,
                                              const axis_map* const* m) {
  // Stride 1 pairs lanes (0, 1) and (2, 3): lane l takes lo * e_even + hi * e_odd with the
  // weights of the lane's side; stride 2 pairs (0, 2) and (1, 3) likewise.
  const axis_map none{0, 0.0, 0.0, 0.0, 0.0};
  const axis_map& m1 = S1 ? *m[0] : none;
  const axis_map& m2 = S2 ? *m[1] : none;
  const axis_map& m4 = S4 ? *m[2] : none;
  const axis_map& m8 = S8 ? *m[3] : none;
  const v4d lo1 = {m1.a0, m1.b0, m1.a0, m1.b0}, hi1 = {m1.a1, m1.b1, m1.a1, m1.b1};
  const v4d lo2 = {m2.a0, m2.a0, m2.b0, m2.b0}, hi2 = {m2.a1, m2.a1, m2.b1, m2.b1};
  const v4d a40 = {m4.a0, m4.a0, m4.a0, m4.a0}, a41 = {m4.a1, m4.a1, m4.a1, m4.a1};
  const v4d b40 = {m4.b0, m4.b0, m4.b0, m4.b0}, b41 = {m4.b1, m4.b1, m4.b1, m4.b1};
  const v4d a80 = {m8.a0, m8.a0, m8.a0, m8.a0}, a81 = {m8.a1, m8.a1, m8.a1, m8.a1};
  const v4d b80 = {m8.b0, m8.b0, m8.b0, m8.b0}, b81 = {m8.b1, m8.b1, m8.b1, m8.b1};
  for (std::uint64_t j = 0; j < len; j += 16) {
    v4d v0, v1, v2, v3;
    std::memcpy(&v0, y + j, sizeof(v4d));
    std::memcpy(&v1, y + j + 4, sizeof(v4d));
    std::memcpy(&v2, y + j + 8, sizeof(v4d));
    std::memcpy(&v3, y + j + 12, sizeof(v4d));
    if constexpr (S1) {
      v0 = lo1 * __builtin_shufflevector(v0, v0, 0, 0, 2, 2) +
           hi1 * __builtin_shufflevector(v0, v0, 1, 1, 3, 3);
      v1 = lo1 * __builtin_shufflevector(v1, v1, 0, 0, 2, 2) +
           hi1 * __builtin_shufflevector(v1, v1, 1, 1, 3, 3);
      v2 = lo1 * __builtin_shufflevector(v2, v2, 0, 0, 2, 2) +
           hi1 * __builtin_shufflevector(v2, v2, 1, 1, 3, 3);
      v3 = lo1 * __builtin_shufflevector(v3, v3, 0, 0, 2, 2) +
           hi1 * __builtin_shufflevector(v3, v3, 1, 1, 3, 3);
    }
    if constexpr (S2) {
      v0 = lo2 * __builtin_shufflevector(v0, v0, 0, 1, 0, 1) +
           hi2 * __builtin_shufflevector(v0, v0, 2, 3, 2, 3);
      v1 = lo2 * __builtin_shufflevector(v1, v1, 0, 1, 0, 1) +
           hi2 * __builtin_shufflevector(v1, v1, 2, 3, 2, 3);
      v2 = lo2 * __builtin_shufflevector(v2, v2, 0, 1, 0, 1) +
           hi2 * __builtin_shufflevector(v2, v2, 2, 3, 2, 3);
      v3 = lo2 * __builtin_shufflevector(v3, v3, 0, 1, 0, 1) +
           hi2 * __builtin_shufflevector(v3, v3, 2, 3, 2, 3);
    }
    if constexpr (S4) {
      const v4d e0 = v0, e1 = v1, e2 = v2, e3 = v3;
      v0 = a40 * e0 + a41 * e1;
      v1 = b40 * e0 + b41 * e1;
      v2 = a40 * e2 + a41 * e3;
      v3 = b40 * e2 + b41 * e3;
    }
    if constexpr (S8) {
      const v4d e0 = v0, e1 = v1, e2 = v2, e3 = v3;
      v0 = a80 * e0 + a81 * e2;
      v2 = b80 * e0 + b81 * e2;
      v1 = a80 * e1 + a81 * e3;
      v3 = b80 * e1 + b81 * e3;
    }
    std::memcpy(x + j, &v0, sizeof(v4d));
    std::memcpy(x + j + 4, &v1, sizeof(v4d));
    std::memcpy(x + j + 8, &v2, sizeof(v4d));
    std::memcpy(x + j + 12, &v3, sizeof(v4d));
  }
}

// small_axes for the parents present among m[0..4) (strides 1, 2, 4, 8; null where absent).
[[gnu::always_inline]] inline void small_axes(const double* y, double* x, std::uint64_t len,
                                              const axis_map* const* m) {
  const unsigned which = (m[0] ? 1u : 0u) | (m[1] ? 2u : 0u) | (m[2] ? 4u : 0u) | (m[3] ? 8u : 0u);
  switch (which) {
    case 1:
      return small_axes<true, false, false, false>(y, x, len, m);
    case 2:
      return small_axes<false, true, false, false>(y, x, len, m);
    case 3:
      return small_axes<true, true, false, false>(y, x, len, m);
    case 4:
      return small_axes<false, false, true, false>(y, x, len, m);
    case 5:
      return small_axes<true, false, true, false>(y, x, len, m);
    case 6:
      return small_axes<false, true, true, false>(y, x, len, m);
    case 7:
      return small_axes<true, true, true, false>(y, x, len, m);
    case 8:
      return small_axes<false, false, false, true>(y, x, len, m);
    case 9:
      return small_axes<true, false, false, true>(y, x, len, m);
    case 10:
      return small_axes<false, true, false, true>(y, x, len, m);
    case 11:
      return small_axes<true, true, false, true>(y, x, len, m);
    case 12:
      return small_axes<false, false, true, true>(y, x, len, m);
    case 13:
      return small_axes<true, false, true, true>(y, x, len, m);
    case 14:
      return small_axes<false, true, true, true>(y, x, len, m);
    case 15:
      return small_axes<true, true, true, true>(y, x, len, m);
    default:
      return;
  }
}

// The butterflies of two parents on four rows of len entries, in place: rows p0, p1 differ in
// the first parent, as do p2, p3; p0, p2 in the second. The first parent's butterflies come
// first, as two sweeps would do them.
[[gnu::always_inline]] inline void quad_rows(double* __restrict p0, double* __restrict p1,
                                             double* __restrict p2, double* __restrict p3,
                                             std::uint64_t len, const axis_map& a,
                                             const axis_map& b) {
  const double a0 = a.a0, a1 = a.a1, ab0 = a.b0, ab1 = a.b1;
  const double b0 = b.a0, b1 = b.a1, bb0 = b.b0, bb1 = b.b1;
  for (std::uint64_t t = 0; t < len; ++t) {
    const double e0 = p0[t], e1 = p1[t], e2 = p2[t], e3 = p3[t];
    const double f0 = a0 * e0 + a1 * e1, f1 = ab0 * e0 + ab1 * e1;
    const double f2 = a0 * e2 + a1 * e3, f3 = ab0 * e2 + ab1 * e3;
    p0[t] = b0 * f0 + b1 * f2;
    p1[t] = b0 * f1 + b1 * f3;
    p2[t] = bb0 * f0 + bb1 * f2;
    p3[t] = bb0 * f1 + bb1 * f3;
  }
}

// The same from four rows of a distinct source.
[[gnu::always_inline]] inline void quad_rows_from(
    const double* __restrict y0, const double* __restrict y1, const double* __restrict y2,
    const double* __restrict y3, double* __restrict p0, double* __restrict p1,
    double* __restrict p2, double* __restrict p3, std::uint64_t len, const axis_map& a,
    const axis_map& b) {
  const double a0 = a.a0, a1 = a.a1, ab0 = a.b0, ab1 = a.b1;
  const double b0 = b.a0, b1 = b.a1, bb0 = b.b0, bb1 = b.b1;
  for (std::uint64_t t = 0; t < len; ++t) {
    const double e0 = y0[t], e1 = y1[t], e2 = y2[t], e3 = y3[t];
    const double f0 = a0 * e0 + a1 * e1, f1 = ab0 * e0 + ab1 * e1;
    const double f2 = a0 * e2 + a1 * e3, f3 = ab0 * e2 + ab1 * e3;
    p0[t] = b0 * f0 + b1 * f2;
    p1[t] = b0 * f1 + b1 * f3;
    p2[t] = bb0 * f0 + bb1 * f2;
    p3[t] = bb0 * f1 + bb1 * f3;
  }
}

// Two parents of strides h1 < h2 (both 4 or more) over len doubles in one sweep.
[[gnu::always_inline]] inline void axis_pair(const double* y, double* x, std::uint64_t len,
                                             const axis_map& a, const axis_map& b) {
  const std::uint64_t h1 = a.bit, h2 = b.bit;
  for (std::uint64_t j = 0; j < len; j += 2 * h2) {
    for (std::uint64_t i = 0; i < h2; i += 2 * h1) {
      double* x0 = x + j + i;
      if (y == x) {
        quad_rows(x0, x0 + h1, x0 + h2, x0 + h2 + h1, h1, a, b);
      } else {
        const double* y0 = y + j + i;
        quad_rows_from(y0, y0 + h1, y0 + h2, y0 + h2 + h1, x0, x0 + h1, x0 + h2, x0 + h2 + h1, h1,
                       a, b);
      }
    }
  }
}

// One parent of stride h (4 or more) over len doubles.
[[gnu::always_inline]] inline void axis_one(const double* y, double* x, std::uint64_t len,
                                            const axis_map& m) {
  const std::uint64_t h = m.bit;
  for (std::uint64_t j = 0; j < len; j += 2 * h) {
    if (y == x) {
      pair_rows(x + j, x + j + h, h, m);
    } else {
      pair_rows_from(y + j, y + j + h, x + j, x + j + h, h, m);
    }
  }
}

// Tiles t_lo..t_hi of a sweep over the parents axes[0..g): each tile is 2^g rows of seg
// contiguous doubles, the rows apart by the parents' bits; `outer` lists the other index bits.
// The parents are taken two at a time, in the order given, on groups of four rows.
IPB_HOT void sweep_high(const axis_map* axes, int g, std::uint64_t seg, const int* outer,
                        int nouter, const double* src, double* dst, std::uint64_t t_lo,
                        std::uint64_t t_hi) {
  const std::uint32_t rows = 1u << g;
  std::uint64_t offset[1u << GROUP];
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint64_t o = 0;
    for (int i = 0; i < g; ++i) {
      if (r & (1u << i)) o += axes[i].bit;
    }
    offset[r] = o;
  }
  for (std::uint64_t t = t_lo; t < t_hi; ++t) {
    std::uint64_t base = 0;
    for (int i = 0; i < nouter; ++i) {
      if (t & (std::uint64_t{1} << i)) base |= std::uint64_t{1} << outer[i];
    }
    double* x = dst + base;
    int i = 0;
    if (src != dst) {
      // The first parents read the source rows and write the destination's.
      const double* y = src + base;
      if (g >= 2) {
        for (std::uint32_t r = 0; r < rows; r += 4) {
          quad_rows_from(y + offset[r], y + offset[r | 1u], y + offset[r | 2u], y + offset[r | 3u],
                         x + offset[r], x + offset[r | 1u], x + offset[r | 2u], x + offset[r | 3u],
                         seg, axes[0], axes[1]);
        }
        i = 2;
      } else {
        for (std::uint32_t r = 0; r < rows; r += 2) {
          pair_rows_from(y + offset[r], y + offset[r | 1u], x + offset[r], x + offset[r | 1u], seg,
                         axes[0]);
        }
        i = 1;
      }
    }
    for (; i + 1 < g; i += 2) {
      const std::uint32_t ib = 1u << i, jb = 2u << i;
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (r & (ib | jb)) continue;
        quad_rows(x + offset[r], x + offset[r | ib], x + offset[r | jb], x + offset[r | ib | jb],
                  seg, axes[i], axes[i + 1]);
      }
    }
    if (i < g) {
      const std::uint32_t ib = 1u << i;
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (r & ib) continue;
        pair_rows(x + offset[r], x + offset[r | ib], seg, axes[i]);
      }
    }
  }
}

// map_block: the parents in increasing stride, those of strides below 16 in one sweep, the others
// two to a sweep; the first sweep reads src.
IPB_HOT void block_map(int u, const axis_map* axes, int na, const double* src, double* dst) {
  const std::uint64_t len = std::uint64_t{1} << u;
  axis_map sorted[32];
  std::copy(axes, axes + na, sorted);
  std::sort(sorted, sorted + na,
            [](const axis_map& x, const axis_map& y) { return x.bit < y.bit; });
  if (u < 4) {
    // Too small for the vectors: one sweep per parent.
    sweep_low(u, sorted, na, src, dst, 0, 1);
    return;
  }
  const double* from = src;
  int i = 0;
  const axis_map* small[4] = {};
  while (i < na && sorted[i].bit < 16) {
    small[std::countr_zero(sorted[i].bit)] = &sorted[i];
    ++i;
  }
  if (i > 0) {
    small_axes(from, dst, len, small);
    from = dst;
  }
  for (; i + 1 < na; i += 2) {
    axis_pair(from, dst, len, sorted[i], sorted[i + 1]);
    from = dst;
  }
  if (i < na) {
    axis_one(from, dst, len, sorted[i]);
    from = dst;
  }
  if (from != dst) std::memcpy(dst, src, len * sizeof(double));
}

}  // namespace tf_detail

void map_block(int u, const axis_map* axes, int na, const double* src, double* dst) {
  if (na == 0 && src == dst) return;
  tf_detail::block_map(u, axes, na, src, dst);
}

void apply_axes(int k, const axis_map* axes, int na, const double* src, double* dst, team_rec& tm) {
  axis_map sorted[32];
  std::copy(axes, axes + na, sorted);
  std::sort(sorted, sorted + na,
            [](const axis_map& x, const axis_map& y) { return x.bit < y.bit; });
  const int lb = std::min(k, LOW_BITS);
  int nlow = 0;
  while (nlow < na && sorted[nlow].bit < (1u << lb)) ++nlow;
  const std::uint64_t size = std::uint64_t{1} << k;

  const double* from = src;
  if (nlow > 0 || na == 0) {
    if (na == 0 && src == dst) return;
    const std::uint64_t blocks = size >> lb;
    team_range(tm, blocks, [&](std::uint64_t lo, std::uint64_t hi) {
      tf_detail::sweep_low(lb, sorted, nlow, from, dst, lo, hi);
    });
    count_traffic(2 * size * sizeof(double));
    from = dst;
  }
  // The other parents in groups of nearly equal size, at most GROUP each.
  const int nhigh = na - nlow;
  const int groups = (nhigh + GROUP - 1) / GROUP;
  int at = nlow;
  for (int gi = 0; gi < groups; ++gi) {
    const int g = (nhigh * (gi + 1)) / groups - (nhigh * gi) / groups;
    const axis_map* grp = sorted + at;
    at += g;
    const int segbits = std::max(0, std::min(lb, SWEEP_BITS - g));
    const std::uint64_t seg = std::uint64_t{1} << segbits;
    int outer[32];
    int nouter = 0;
    for (int b = segbits; b < k; ++b) {
      bool in = false;
      for (int i = 0; i < g; ++i) in = in || (grp[i].bit == (1u << b));
      if (!in) outer[nouter++] = b;
    }
    const std::uint64_t tiles = std::uint64_t{1} << nouter;
    team_range(tm, tiles, [&](std::uint64_t lo, std::uint64_t hi) {
      tf_detail::sweep_high(grp, g, seg, outer, nouter, from, dst, lo, hi);
    });
    count_traffic(2 * size * sizeof(double));
    from = dst;
  }
}

}  // namespace ipb
