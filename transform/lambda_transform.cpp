#include <limits>

#include "bounds/extremes.hpp"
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

// The maps of one call run over planes: the tables themselves (the d sums) and, when an end of
// q needs them formed without cancellation, their complements (the k sums): plane
// form * tables + t for table t, form 0 the tables and form 1 the complements.
constexpr int MAX_PLANES = 4;

struct lambda_ctx {
  const parent_setup* ps;
  int tables;
  int planes;
  int plane_d[2];  // the plane of each table's entries, or -1
  int plane_k[2];  // the plane of each table's complements, or -1
  end_form form[2];
  std::uint64_t N;
  double* work;
  const double* q;
  double* bounds;
  unsigned* nties;
  std::uint32_t* vlists;
  std::uint32_t cap;
  bool compact;
  int rank[32];       // the position of each selected parent among the selected ones
  axis_map axis[32];  // the map of every kept parent, by parent index
  team_rec* tm;
};

double* level_buf(const lambda_ctx& cx, int level, int t) {
  return cx.work + (static_cast<std::uint64_t>(level) * static_cast<std::uint64_t>(cx.planes) +
                    static_cast<std::uint64_t>(t)) *
                       cx.N;
}

// Maps src along the parents list[0..len) into dst, for every plane.
void map_along(const lambda_ctx& cx, const int* list, int len, const double* const src[],
               double* const dst[]) {
  axis_map axes[32];
  for (int j = 0; j < len; ++j) axes[j] = cx.axis[list[j]];
  for (int t = 0; t < cx.planes; ++t) apply_axes(cx.ps->k, axes, len, src[t], dst[t], *cx.tm);
}

// The planes of a call with these needs: the entries unless only the complements are needed.
int plane_layout(int tables, const sum_needs& need, int plane_d[2], int plane_k[2]) {
  const bool d = need.d || !need.k;
  int planes = 0;
  for (int t = 0; t < 2; ++t) plane_d[t] = plane_k[t] = -1;
  if (d) {
    for (int t = 0; t < tables; ++t) plane_d[t] = planes++;
  }
  if (need.k) {
    for (int t = 0; t < tables; ++t) plane_k[t] = planes++;
  }
  return planes;
}

// Whether every message candidate of pass p at a corner with these sums lies beyond thr (at or
// above it for the minimum, at or below it for the maximum), whichever table each sum is taken
// from: the message A / (A + B) rises with A and falls with B, so the pair of the least A and
// the greatest B bounds it from below, and the other pair from above (the closed form that
// pick_message takes where the monotone vertex is undefined lies within those bounds too). A and
// B are formed as end_extreme forms them, so the test needs no division and holds to rounding.
bool beyond(int p, const end_form f[2], const node_sums& s, double thr) {
  for (int e = 0; e < 2; ++e) {
    const double(&x)[2][2] = f[e].uses_k ? s.k : s.d;
    const double a0 = f[e].u + f[e].w * x[0][1];
    const double a1 = f[e].u + f[e].w * x[1][1];
    const double b0 = f[e].u + f[e].w * x[0][0];
    const double b1 = f[e].u + f[e].w * x[1][0];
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

// Where the block screening of one end reads its sums: x = max(0, alpha + beta * v) for the
// value v of the lower (lo) or the upper (up) table's plane, as record_parent forms them (a sum
// formed directly is 0.5 v; one completed from the other kind is 0.5 - 0.5 v).
struct end_source {
  const double* lo;
  const double* up;
  double alpha, beta;
  double u, w;  // the end's likelihood form
};

inline double end_sum(const end_source& e, double v) {
  const double x = e.alpha + e.beta * v;
  return x > 0.0 ? x : 0.0;
}

// Whether beyond() screens out for both passes the corner whose entries sit at index i (the half
// s = 0) and i + sb (s = 1) of every source's planes, for both ends.
inline unsigned screened_both(const end_source* src, std::uint32_t i, std::uint32_t sb, double t0,
                              double t1) {
  unsigned out0 = 1, out1 = 1;
  for (int e = 0; e < 2; ++e) {
    const end_source& x = src[e];
    const double a0 = x.u + x.w * end_sum(x, x.lo[i + sb]);
    const double a1 = x.u + x.w * end_sum(x, x.up[i + sb]);
    const double b0 = x.u + x.w * end_sum(x, x.lo[i]);
    const double b1 = x.u + x.w * end_sum(x, x.up[i]);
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
// operations in the same order, in loops without branches so that they vectorise. The corners
// never have s's bit sb, so c | sb = c + sb. cs is increasing; when it is one run of indices the
// entries are read contiguously.
IPB_HOT bool lambda_block_open(const end_source* src, std::uint32_t sb, const std::uint32_t* cs,
                               unsigned count, const double* thr, unsigned* open) {
  const double t0 = thr[0], t1 = thr[1];
  unsigned any = 0;
  if (cs[count - 1] - cs[0] == count - 1) {
    end_source run[2] = {src[0], src[1]};
    for (end_source& r : run) {
      r.lo += cs[0];
      r.up += cs[0];
    }
    for (unsigned i = 0; i < count; ++i) {
      open[i] = screened_both(run, i, sb, t0, t1) ^ 1u;
      any |= open[i];
    }
    return any != 0;
  }
  for (unsigned i = 0; i < count; ++i) {
    open[i] = screened_both(src, cs[i], sb, t0, t1) ^ 1u;
    any |= open[i];
  }
  return any != 0;
}

}  // namespace tf_detail

namespace {

// The sums of corner c (index bit sb for s) from the planes mapped along every kept parent
// but s. The walk holds s at 0.5: each half of the split weighs one half.
inline void corner_sums(const lambda_ctx& cx, const double* const leaf[], std::uint32_t c,
                        std::uint32_t sb, node_sums& ns) {
  for (int t = 0; t < cx.tables; ++t) {
    if (cx.plane_d[t] >= 0) {
      const double* x = leaf[cx.plane_d[t]];
      ns.d[t][0] = 0.5 * x[c];
      ns.d[t][1] = 0.5 * x[c | sb];
    }
    if (cx.plane_k[t] >= 0) {
      const double* x = leaf[cx.plane_k[t]];
      ns.k[t][0] = 0.5 * x[c];
      ns.k[t][1] = 0.5 * x[c | sb];
    }
    if (cx.plane_k[t] < 0) derive_k(ns, t);
    if (cx.plane_d[t] < 0) derive_d(ns, t);
  }
}

// The extremes of parent s from the planes mapped along every kept parent but s.
void record_parent(const lambda_ctx& cx, int s, const double* const leaf[]) {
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
    const std::uint64_t slot = static_cast<std::uint64_t>(cx.compact ? cx.rank[s] : s);
    out.list[0] = cx.vlists + 2 * static_cast<std::uint64_t>(cx.cap) * slot;
    out.list[1] = out.list[0] + cx.cap;
    out.cap = cx.cap;
  }
  const corner_order order = make_order(n, ps.free & ~parent_bit(n, s), ps.cpos);
  const std::uint32_t sb = 1u << ps.cpos[s];
  // Where each end's screening reads its sums: the planes of its own form when they were mapped,
  // else those of the other form, completed.
  tf_detail::end_source src[2];
  for (int e = 0; e < 2; ++e) {
    const end_form& f = cx.form[e];
    const int* own = f.uses_k ? cx.plane_k : cx.plane_d;
    const int* other = f.uses_k ? cx.plane_d : cx.plane_k;
    const bool formed = own[0] >= 0;
    const int* pl = formed ? own : other;
    src[e].lo = leaf[pl[0]];
    src[e].up = leaf[pl[two ? 1 : 0]];
    src[e].alpha = formed ? 0.0 : 0.5;
    src[e].beta = formed ? 0.5 : -0.5;
    src[e].u = f.u;
    src[e].w = f.w;
  }
  record_corners(
      order, *cx.tm,
      [&](std::uint32_t c, const double* thr, corner_pick& pk) {
        node_sums ns;
        corner_sums(cx, leaf, c, sb, ns);
        if (!two) {
          // One table: both of its "tables" are the lower one.
          for (int b = 0; b < 2; ++b) {
            ns.d[1][b] = ns.d[0][b];
            ns.k[1][b] = ns.k[0][b];
          }
        }
        for (int p = 0; p < 2; ++p) {
          if (beyond(p, cx.form, ns, thr[p])) {
            pk.ok[p] = false;
            continue;
          }
          const message_pick m = pick_message(p, two, cx.form, ns);
          pk.y[p] = m.value;
          pk.tag[p] = m.tag;
          pk.ok[p] = m.defined;
        }
      },
      [&](const std::uint32_t* cs, unsigned count, const double* b, unsigned* open) {
        double thr[2];
        screen_of(b, thr);
        return tf_detail::lambda_block_open(src, sb, cs, count, thr, open);
      },
      out);
  double lo = out.count[0] ? out.bound[0] : std::numeric_limits<double>::quiet_NaN();
  double hi = out.count[1] ? out.bound[1] : std::numeric_limits<double>::quiet_NaN();
  order_bounds(lo, hi);
  cx.bounds[2 * s] = lo;
  cx.bounds[2 * s + 1] = hi;
  for (int p = 0; p < 2; ++p) cx.nties[2 * s + p] = out.count[p];
}

// src (at level `level` or the root) holds the tables mapped along every kept parent outside
// list[0..len); finishes the parents of the list.
void split(const lambda_ctx& cx, const int* list, int len, const double* const src[], int level) {
  if (len == 1) {
    record_parent(cx, list[0], src);
    return;
  }
  const int h = len / 2;
  double* next[MAX_PLANES];
  const double* next_c[MAX_PLANES];
  for (int t = 0; t < cx.planes; ++t) next_c[t] = next[t] = level_buf(cx, level + 1, t);
  map_along(cx, list + h, len - h, src, next);
  split(cx, list, h, next_c, level + 1);
  double* here[MAX_PLANES];
  const double* here_c[MAX_PLANES];
  for (int t = 0; t < cx.planes; ++t) here_c[t] = here[t] = level_buf(cx, level, t);
  map_along(cx, list, h, src, here);
  split(cx, list + h, len - h, here_c, level);
}

}  // namespace

namespace {

std::size_t work_for_planes(int n, int planes, const tf_options* opt) {
  if (n == 0) return 0;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  const auto levels = static_cast<std::size_t>(o.shared ? split_levels(n) : (n > 1 ? 2 : 1));
  return static_cast<std::size_t>(planes) * levels * (std::size_t{1} << n);
}

}  // namespace

std::size_t lambda_transform_work(int n, int ntab, const tf_options* opt) {
  return work_for_planes(n, 2 * (ntab == 2 ? 2 : 1), opt);
}

std::size_t lambda_transform_work(int n, int ntab, const double* q, const tf_options* opt) {
  int pd[2], pk[2];
  return work_for_planes(n, plane_layout(ntab == 2 ? 2 : 1, needed_sums(q), pd, pk), opt);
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
  cx.planes = plane_layout(cx.tables, needed_sums(q), cx.plane_d, cx.plane_k);
  make_end_forms(q, cx.form);
  cx.N = std::uint64_t{1} << n;
  cx.work = work;
  cx.q = q;
  cx.bounds = bounds;
  cx.nties = nties;
  cx.vlists = vlists;
  cx.cap = o.list_cap;
  cx.compact = o.compact != 0;
  for (int j = 0; j < len; ++j) cx.rank[list[j]] = j;
  for (int i = 0; i < n; ++i) {
    if (ps.kept & parent_bit(n, i)) cx.axis[i] = make_axis(1u << ps.cpos[i], ps.lo[i], ps.hi[i]);
  }
  team_rec tm;
  team_start(tm, team_size_for(ps.k, o.threads));
  cx.tm = &tm;

  // The root: the planes over the kept parents, mapped along the kept parents not selected.
  const double* root[MAX_PLANES] = {};
  int others[32];
  int nothers = 0;
  for (int i = 0; i < n; ++i) {
    if ((ps.kept & parent_bit(n, i)) && !(chosen & parent_bit(n, i))) others[nothers++] = i;
  }
  for (int t = 0; t < cx.tables; ++t) {
    if (cx.plane_d[t] >= 0) {
      root[cx.plane_d[t]] = kept_table(ps, cpt[t], level_buf(cx, 0, cx.plane_d[t]), tm);
    }
    if (cx.plane_k[t] >= 0) {
      root[cx.plane_k[t]] = kept_table(ps, cpt[t], level_buf(cx, 0, cx.plane_k[t]), tm, true);
    }
  }
  if (nothers > 0) {
    double* dst[MAX_PLANES];
    for (int t = 0; t < cx.planes; ++t) dst[t] = level_buf(cx, 0, t);
    map_along(cx, others, nothers, root, dst);
    for (int t = 0; t < cx.planes; ++t) root[t] = dst[t];
  }

  if (o.shared || len == 1) {
    split(cx, list, len, root, 0);
  } else {
    double* leaf[MAX_PLANES];
    const double* leaf_c[MAX_PLANES];
    for (int t = 0; t < cx.planes; ++t) leaf_c[t] = leaf[t] = level_buf(cx, 1, t);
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
  team_stop(tm);
}

}  // namespace ipb
