#include "transform/butterfly.hpp"

#include <algorithm>
#include <cstring>

#include "kernel/hot.hpp"

namespace ipb {
namespace {

// Index bits below LOW_BITS form one block of 2^LOW_BITS doubles (64 KB), swept in cache; the
// parents above it are taken GROUP at a time on tiles of 2^GROUP rows of contiguous segments.
constexpr int LOW_BITS = 13;
constexpr int GROUP = 5;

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

// Tiles t_lo..t_hi of a sweep over the parents axes[0..g): each tile is 2^g rows of seg
// contiguous doubles, the rows apart by the parents' bits; `outer` lists the other index bits.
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
    int i0 = 0;
    if (src != dst) {
      // The first parent reads the source rows and writes the destination's.
      const double* y = src + base;
      for (std::uint32_t r = 0; r < rows; r += 2) {
        pair_rows_from(y + offset[r], y + offset[r | 1u], x + offset[r], x + offset[r | 1u], seg,
                       axes[0]);
      }
      i0 = 1;
    }
    for (int i = i0; i < g; ++i) {
      const std::uint32_t ib = 1u << i;
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (r & ib) continue;
        pair_rows(x + offset[r], x + offset[r | ib], seg, axes[i]);
      }
    }
  }
}

}  // namespace tf_detail

void map_block(int u, const axis_map* axes, int na, const double* src, double* dst) {
  if (na == 0 && src == dst) return;
  tf_detail::sweep_low(u, axes, na, src, dst, 0, 1);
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
    const int segbits = lb - g;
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
    from = dst;
  }
}

}  // namespace ipb
