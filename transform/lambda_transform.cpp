#include <limits>

#include "bounds/message.hpp"
#include "kernel/hot.hpp"
#include "transform/butterfly.hpp"
#include "transform/corners.hpp"
#include "transform/setup.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

// Levels of buffers the recursive split of q parents needs: the first half is mapped into the
// next level, the second half in place.
int split_levels(int q) {
  if (q <= 1) return 1;
  const int h = q / 2;
  const int first = 1 + split_levels(h);
  const int second = split_levels(q - h);
  return first > second ? first : second;
}

struct lambda_ctx {
  const parent_setup* ps;
  int tables;
  std::uint64_t N;
  double* work;
  const double* q;
  double* bounds;
  unsigned* nties;
  std::uint32_t* vlists;
  std::uint32_t cap;
  axis_map axis[32];  // the map of every kept parent, by parent index
  team_rec* tm;
};

double* level_buf(const lambda_ctx& cx, int level, int t) {
  return cx.work + (static_cast<std::uint64_t>(level) * static_cast<std::uint64_t>(cx.tables) +
                    static_cast<std::uint64_t>(t)) *
                       cx.N;
}

// Maps src along the parents list[0..len) into dst, for every table.
void map_along(const lambda_ctx& cx, const int* list, int len, const double* const src[2],
               double* const dst[2]) {
  axis_map axes[32];
  for (int j = 0; j < len; ++j) axes[j] = cx.axis[list[j]];
  for (int t = 0; t < cx.tables; ++t) apply_axes(cx.ps->k, axes, len, src[t], dst[t], *cx.tm);
}

// Whether every message candidate of pass p at a corner with these sums lies beyond thr (at or
// above it for the minimum, at or below it for the maximum), whichever table each sum is taken
// from: the message A / (A + B) rises with A and falls with B, so the pair of the least A and
// the greatest B bounds it from below, and the other pair from above. A and B are formed as
// message_value forms them, so the test needs no division and holds to rounding.
bool beyond(int p, const double q[2], const double sum[2][2], double thr) {
  for (int e = 0; e < 2; ++e) {
    const double lam = q[e];
    const double a0 = (1.0 - lam) + (4.0 * lam - 2.0) * sum[0][1];
    const double a1 = (1.0 - lam) + (4.0 * lam - 2.0) * sum[1][1];
    const double b0 = (1.0 - lam) + (4.0 * lam - 2.0) * sum[0][0];
    const double b1 = (1.0 - lam) + (4.0 * lam - 2.0) * sum[1][0];
    const double a = (p == 0) == (a0 < a1) ? a0 : a1;
    const double b = (p == 0) == (b0 > b1) ? b0 : b1;
    const double ab = a + b;
    const bool out = ab > 0.0 && (p == 0 ? a >= thr * ab : a <= thr * ab);
    if (!out) return false;
  }
  return true;
}

}  // namespace

// External so that the loader can pick its clones.
namespace tf_detail {

// Whether beyond() screens out for both passes the corner whose sums are these.
inline unsigned screened_both(double s00, double s01, double s10, double s11, const double* u,
                              const double* w, double t0, double t1) {
  unsigned out0 = 1, out1 = 1;
  for (int e = 0; e < 2; ++e) {
    const double a0 = u[e] + w[e] * s01;
    const double a1 = u[e] + w[e] * s11;
    const double b0 = u[e] + w[e] * s00;
    const double b1 = u[e] + w[e] * s10;
    const double amin = a0 < a1 ? a0 : a1;
    const double amax = a0 < a1 ? a1 : a0;
    const double bmax = b0 > b1 ? b0 : b1;
    const double bmin = b0 > b1 ? b1 : b0;
    const double ab0 = amin + bmax;
    const double ab1 = amax + bmin;
    out0 &= static_cast<unsigned>(ab0 > 0.0) & static_cast<unsigned>(amin >= t0 * ab0);
    out1 &= static_cast<unsigned>(ab1 > 0.0) & static_cast<unsigned>(amax <= t1 * ab1);
  }
  return out0 & out1;
}

// Sets open[i] to 0 when beyond() screens corner cs[i] out for both passes, to 1 otherwise,
// and returns whether any is 1. The sums are taken as record_parent takes them, with the same
// operations in the same order, in loops without branches so that they vectorise. cs is
// increasing; when it is one run of indices the entries are read contiguously.
IPB_HOT bool lambda_block_open(const double* l0, const double* l1, std::uint32_t sb,
                               const std::uint32_t* cs, unsigned count, const double* q,
                               const double* thr, unsigned* open) {
  const double t0 = thr[0], t1 = thr[1];
  double u[2], w[2];
  for (int e = 0; e < 2; ++e) {
    u[e] = 1.0 - q[e];
    w[e] = 4.0 * q[e] - 2.0;
  }
  unsigned any = 0;
  if (cs[count - 1] - cs[0] == count - 1) {
    const double* x0 = l0 + cs[0];
    const double* x1 = l1 + cs[0];
    for (unsigned i = 0; i < count; ++i) {
      open[i] = screened_both(0.5 * x0[i], 0.5 * x0[i + sb], 0.5 * x1[i], 0.5 * x1[i + sb], u, w,
                              t0, t1) ^
                1u;
      any |= open[i];
    }
    return any != 0;
  }
  for (unsigned i = 0; i < count; ++i) {
    const std::uint32_t c = cs[i];
    open[i] =
        screened_both(0.5 * l0[c], 0.5 * l0[c | sb], 0.5 * l1[c], 0.5 * l1[c | sb], u, w, t0, t1) ^
        1u;
    any |= open[i];
  }
  return any != 0;
}

}  // namespace tf_detail

namespace {

// The extremes of parent s from the tables mapped along every kept parent but s.
void record_parent(const lambda_ctx& cx, int s, const double* const leaf[2]) {
  const parent_setup& ps = *cx.ps;
  const int n = ps.n;
  const bool two = cx.tables == 2;
  extreme_out out;
  if (cx.cap == TF_ROWS) {
    std::uint32_t* row = cx.vlists + static_cast<std::uint64_t>(s) * cx.N;
    team_range(*cx.tm, cx.N, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t e = lo; e < hi; ++e) row[e] = 0;
    });
    out.list[0] = row;
    out.list[1] = row + cx.N / 2;
    out.cap = cx.N / 2;
  } else if (cx.cap > 0) {
    out.list[0] =
        cx.vlists + 2 * static_cast<std::uint64_t>(cx.cap) * static_cast<std::uint64_t>(s);
    out.list[1] = out.list[0] + cx.cap;
    out.cap = cx.cap;
  }
  const corner_order order = make_order(n, ps.free & ~parent_bit(n, s), ps.cpos);
  const std::uint32_t sb = 1u << ps.cpos[s];
  const double* l0 = leaf[0];
  const double* l1 = leaf[two ? 1 : 0];
  const double* q = cx.q;
  record_corners(
      order, *cx.tm,
      [&](std::uint32_t c, const double* thr, corner_pick& pk) {
        // The walk holds s at 0.5: each half of the split weighs one half.
        double sum[2][2];
        sum[0][0] = 0.5 * l0[c];
        sum[0][1] = 0.5 * l0[c | sb];
        sum[1][0] = 0.5 * l1[c];
        sum[1][1] = 0.5 * l1[c | sb];
        for (int p = 0; p < 2; ++p) {
          if (beyond(p, q, sum, thr[p])) {
            pk.ok[p] = false;
            continue;
          }
          const message_pick m = pick_message(p, two, q, sum);
          pk.y[p] = m.value;
          pk.tag[p] = m.tag;
          pk.ok[p] = m.defined;
        }
      },
      [&](const std::uint32_t* cs, unsigned count, const double* b, unsigned* open) {
        double thr[2];
        screen_of(b, thr);
        return tf_detail::lambda_block_open(l0, l1, sb, cs, count, q, thr, open);
      },
      out);
  for (int p = 0; p < 2; ++p) {
    cx.bounds[2 * s + p] = out.count[p] ? out.bound[p] : std::numeric_limits<double>::quiet_NaN();
    cx.nties[2 * s + p] = out.count[p];
  }
}

// src (at level `level` or the root) holds the tables mapped along every kept parent outside
// list[0..len); finishes the parents of the list.
void split(const lambda_ctx& cx, const int* list, int len, const double* const src[2], int level) {
  if (len == 1) {
    record_parent(cx, list[0], src);
    return;
  }
  const int h = len / 2;
  double* next[2] = {level_buf(cx, level + 1, 0), level_buf(cx, level + 1, 1 % cx.tables)};
  map_along(cx, list + h, len - h, src, next);
  const double* const next_c[2] = {next[0], next[1]};
  split(cx, list, h, next_c, level + 1);
  double* here[2] = {level_buf(cx, level, 0), level_buf(cx, level, 1 % cx.tables)};
  map_along(cx, list, h, src, here);
  const double* const here_c[2] = {here[0], here[1]};
  split(cx, list + h, len - h, here_c, level);
}

}  // namespace

std::size_t lambda_transform_work(int n, int ntab, const tf_options* opt) {
  if (n == 0) return 0;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  const auto levels = static_cast<std::size_t>(o.shared ? split_levels(n) : (n > 1 ? 2 : 1));
  return (ntab == 2 ? 2u : 1u) * levels * (std::size_t{1} << n);
}

void lambda_transform(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* bounds,
                      const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                      const unsigned* active, const tf_options* opt) {
  if (n == 0) return;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  std::uint32_t chosen = 0;
  int list[32];
  int len = 0;
  for (int s = 0; s < n; ++s) {
    if (active[s] != 0) {
      chosen |= parent_bit(n, s);
      list[len++] = s;
    }
  }
  if (len == 0) return;
  // A selected parent stays in the index even when it is not walked: its two halves are the
  // split sums. Elsewhere it is mapped at its lower end on both sides.
  const parent_setup ps = make_setup(n, ppa, chosen);

  lambda_ctx cx{};
  cx.ps = &ps;
  cx.tables = (ntab == 2) ? 2 : 1;
  cx.N = std::uint64_t{1} << n;
  cx.work = work;
  cx.q = q;
  cx.bounds = bounds;
  cx.nties = nties;
  cx.vlists = vlists;
  cx.cap = o.list_cap;
  for (int i = 0; i < n; ++i) {
    if (ps.kept & parent_bit(n, i)) cx.axis[i] = make_axis(1u << ps.cpos[i], ps.lo[i], ps.hi[i]);
  }
  team_rec tm;
  team_open(tm, team_size_for(ps.k, o.threads));
  cx.tm = &tm;

  // The root: the tables over the kept parents, mapped along the kept parents not selected.
  const double* root[2] = {nullptr, nullptr};
  int others[32];
  int nothers = 0;
  for (int i = 0; i < n; ++i) {
    if ((ps.kept & parent_bit(n, i)) && !(chosen & parent_bit(n, i))) others[nothers++] = i;
  }
  for (int t = 0; t < cx.tables; ++t) {
    double* buf = level_buf(cx, 0, t);
    root[t] = kept_table(ps, cpt[t], buf, tm);
  }
  if (nothers > 0) {
    double* dst[2] = {level_buf(cx, 0, 0), level_buf(cx, 0, 1 % cx.tables)};
    map_along(cx, others, nothers, root, dst);
    root[0] = dst[0];
    root[1] = dst[1];
  }
  if (cx.tables == 1) root[1] = root[0];

  if (o.shared || len == 1) {
    split(cx, list, len, root, 0);
  } else {
    double* leaf[2] = {level_buf(cx, 1, 0), level_buf(cx, 1, 1 % cx.tables)};
    const double* const leaf_c[2] = {leaf[0], leaf[1]};
    for (int j = 0; j < len; ++j) {
      int rest[32];
      int nrest = 0;
      for (int u = 0; u < len; ++u) {
        if (u != j) rest[nrest++] = list[u];
      }
      map_along(cx, rest, nrest, root, leaf);
      record_parent(cx, list[j], leaf_c);
    }
  }
  team_close(tm);
}

}  // namespace ipb
