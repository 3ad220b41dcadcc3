#include <limits>
#include <new>

#include "bounds/extremes.hpp"
#include "bounds/message.hpp"
#include "kernel/hot.hpp"
#include "transform/butterfly.hpp"
#include "transform/corners.hpp"
#include "transform/gather.hpp"
#include "transform/setup.hpp"
#include "transform/transform.hpp"

// The diagnostic bounds in two phases over units that stay in cache (transform/setup.hpp's
// tile_plan). The parents whose index bits lie in the tiles (below tb) are finished tile by tile:
// the tables are first mapped along every kept parent above the tiles, in sweeps over the whole
// table, and each tile then splits its own parents recursively in cache. The parents above the
// tiles are finished super-group by super-group: each tile of the tables is mapped along every
// parent of the tiles in cache and its segments written to the super-groups they belong to, and
// each super-group then splits its own parents recursively in cache. The extremes of every parent
// are gathered unit by unit (transform/gather.hpp). Beyond the caller's tables the call needs
// one table of 2^k per plane (two when the tables must be expanded, reduced or complemented
// first) and, per team member, the unit buffers of its recursion.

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

// Buffer levels per member for the phases of q parents at most.
int unit_levels(int q, bool shared) { return shared ? split_levels(q) : (q > 1 ? 2 : 1); }

// The maps of one call run over planes: the tables themselves (the d sums) and, when an end of
// q needs them formed without cancellation, their complements (the k sums): plane
// form * tables + t for table t, form 0 the tables and form 1 the complements.
constexpr int MAX_PLANES = 4;

// Where a call keeps what it works on, in doubles from the start of work: the kept planes (when
// the caller's tables cannot be used as they are), the mapped planes, each member's unit
// buffers, and the gathering of the extremes.
struct lambda_layout {
  std::uint64_t root = 0;    // planes x 2^n, or nothing
  std::uint64_t mapped = 0;  // planes x 2^k
  std::uint64_t units = 0;   // members x levels x planes x 2^unit_bits
  std::uint64_t member = 0;  // one member's share of units
  std::uint64_t level = 0;   // one level of one member: planes x 2^unit_bits
  std::uint64_t plane = 0;   // one plane of a level
  std::uint64_t heads = 0;   // members x n x 2 gather_list
  std::uint64_t cands = 0;   // members x n x 2 x GATHER_CAP gather_cand
  std::uint64_t total = 0;
};

lambda_layout make_layout(int n, int k, int planes, bool root, int members, int levels,
                          int unit_bits, bool single) {
  const auto t = static_cast<std::uint64_t>(planes);
  const auto mem = static_cast<std::uint64_t>(members);
  const auto un = static_cast<std::uint64_t>(n);
  lambda_layout l;
  std::uint64_t at = 0;
  if (single) {
    // One unit holds the whole table, and the first member alone works on it: its levels of
    // planes of 2^k, nothing mapped outside the unit or gathered. The first level also holds the
    // kept planes, each made in 2^n doubles and reduced to 2^k in place; they are made in plane
    // order, so that making one spills only over the room of planes (and levels) not yet used.
    l.plane = std::uint64_t{1} << k;
    l.level = t * l.plane;
    l.member = static_cast<std::uint64_t>(levels) * l.level;
    const std::uint64_t making = root ? (t - 1) * l.plane + (std::uint64_t{1} << n) : 0;
    l.total = l.member > making ? l.member : making;
    return l;
  }
  l.root = at;
  if (root) at += t << n;
  l.mapped = at;
  at += t << k;
  l.plane = std::uint64_t{1} << unit_bits;
  l.level = t << unit_bits;
  l.member = static_cast<std::uint64_t>(levels) * l.level;
  l.units = at;
  at += mem * l.member;
  static_assert(sizeof(gather_list) % sizeof(double) == 0 &&
                sizeof(gather_cand) % sizeof(double) == 0);
  l.heads = at;
  at += mem * un * 2 * (sizeof(gather_list) / sizeof(double));
  l.cands = at;
  at += mem * un * 2 * GATHER_CAP * (sizeof(gather_cand) / sizeof(double));
  l.total = at;
  return l;
}

struct lambda_ctx {
  const parent_setup* ps;
  tile_plan plan;
  int tables;
  int planes;
  int plane_d[2];  // the plane of each table's entries, or -1
  int plane_k[2];  // the plane of each table's complements, or -1
  end_form form[2];
  bool shared;
  std::uint64_t N;
  double* work;
  lambda_layout lay;
  const double* q;
  double* bounds;
  unsigned* nties;
  std::uint32_t* vlists;
  std::uint32_t cap;
  bool compact;
  int rank[32];       // the position of each selected parent among the selected ones
  axis_map axis[32];  // the map of every kept parent, by parent index
  team_rec* tm;
  int members;
  gather_list* heads;
  gather_cand* cands;
  gather_seen* seen;  // by parent index
};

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

// One phase: the units, the parents finished in them and where their input lies.
struct phase_rec {
  bool groups = false;      // super-groups (true) or tiles
  int ub = 0;               // unit bits
  std::uint32_t fixed = 0;  // the index bits that are the same throughout a unit
  std::uint32_t skip = 0;   // index bits of kept parents that no walk moves
  std::uint64_t units = 0;
  int list[32] = {};  // the parents finished here
  int len = 0;
  axis_map pre[32] = {};  // the other kept parents still to map in each unit, in unit bits
  int npre = 0;
  axis_map local[32] = {};  // every kept parent's map in unit bits, by parent index
  const double* src[MAX_PLANES] = {};
};

// The unit index bit of index bit b (a single bit, not fixed in the phase's units).
std::uint32_t unit_bit(const tile_plan& pl, bool groups, std::uint32_t b) {
  if (!groups || b < (1u << pl.jb)) return b;
  return b >> (pl.tb - pl.jb);
}

// The index bits fixed in unit u.
std::uint32_t unit_base(const tile_plan& pl, bool groups, std::uint64_t u) {
  return static_cast<std::uint32_t>(u << (groups ? pl.jb : pl.tb));
}

// What one visit of one unit records: gathering into member m's views, or collecting the lists
// of `collect` (by parent, then extreme; null where not collected) with the merged bounds.
struct visit_rec {
  int member = 0;
  std::uint32_t base = 0;
  extreme_out* direct = nullptr;  // by parent: the walk's recording, for a phase of one unit
  gather_collect* const (*collect)[2] = nullptr;
  const double (*final_bound)[2] = nullptr;
};

double* level_buf(const lambda_ctx& cx, const visit_rec& vs, int level, int t) {
  return cx.work + cx.lay.units + static_cast<std::uint64_t>(vs.member) * cx.lay.member +
         static_cast<std::uint64_t>(level) * cx.lay.level +
         static_cast<std::uint64_t>(t) * cx.lay.plane;
}

// Maps src along the parents list[0..len) into dst within a unit, for every plane.
void map_unit(const lambda_ctx& cx, const phase_rec& ph, const int* list, int len,
              const double* const src[], double* const dst[]) {
  axis_map axes[32];
  for (int j = 0; j < len; ++j) axes[j] = ph.local[list[j]];
  for (int t = 0; t < cx.planes; ++t) map_block(ph.ub, axes, len, src[t], dst[t]);
}

// The unit buffers of one level of a member, one per plane.
void level_bufs(const lambda_ctx& cx, const visit_rec& vs, int level, double* buf[],
                const double* cbuf[]) {
  for (int t = 0; t < cx.planes; ++t) cbuf[t] = buf[t] = level_buf(cx, vs, level, t);
}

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

// The extremes of parent s over the corners of one unit, from the unit's planes mapped along
// every kept parent but s.
void record_parent(const lambda_ctx& cx, const phase_rec& ph, const visit_rec& vs, int s,
                   const double* const leaf[]) {
  const parent_setup& ps = *cx.ps;
  const int n = ps.n;
  const bool two = cx.tables == 2;
  unit_sink sk;
  const corner_order order = make_order(n, ps.free & ~parent_bit(n, s), ps.cpos);
  if (vs.direct != nullptr) {
    sk.direct = vs.direct + s;
    sk.o = &order;
  } else if (vs.collect != nullptr) {
    if (vs.collect[s][0] == nullptr && vs.collect[s][1] == nullptr) return;
    sk.collect[0] = vs.collect[s][0];
    sk.collect[1] = vs.collect[s][1];
    sk.final_bound[0] = vs.final_bound[s][0];
    sk.final_bound[1] = vs.final_bound[s][1];
  } else {
    const std::uint64_t at =
        (static_cast<std::uint64_t>(vs.member) * static_cast<std::uint64_t>(n) +
         static_cast<std::uint64_t>(s)) *
        2;
    sk.g = cx.heads + at;
    sk.c[0] = cx.cands + at * GATHER_CAP;
    sk.c[1] = sk.c[0] + GATHER_CAP;
    sk.seen = cx.seen + s;
  }
  const unit_walk uw = make_unit_walk(
      order, ph.fixed, vs.base, [&](std::uint32_t b) { return unit_bit(cx.plan, ph.groups, b); });
  const std::uint32_t sb = ph.local[s].bit;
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
  record_unit(
      uw, sk,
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
      });
}

// src (at level `level` of the member's unit buffers, or the phase's input) holds a unit mapped
// along every kept parent outside list[0..len); finishes the parents of the list in the unit.
void split(const lambda_ctx& cx, const phase_rec& ph, const visit_rec& vs, const int* list, int len,
           const double* const src[], int level) {
  if (len == 1) {
    record_parent(cx, ph, vs, list[0], src);
    return;
  }
  const int h = len / 2;
  double* next[MAX_PLANES];
  const double* next_c[MAX_PLANES];
  level_bufs(cx, vs, level + 1, next, next_c);
  map_unit(cx, ph, list + h, len - h, src, next);
  split(cx, ph, vs, list, h, next_c, level + 1);
  double* here[MAX_PLANES];
  const double* here_c[MAX_PLANES];
  level_bufs(cx, vs, level, here, here_c);
  map_unit(cx, ph, list, h, src, here);
  split(cx, ph, vs, list + h, len - h, here_c, level);
}

// Finishes the phase's parents in unit u.
void visit_unit(const lambda_ctx& cx, const phase_rec& ph, visit_rec vs, std::uint64_t u) {
  vs.base = unit_base(cx.plan, ph.groups, u);
  if (vs.base & ph.skip) return;
  const std::uint64_t at = u << ph.ub;
  const double* src[MAX_PLANES] = {};
  for (int t = 0; t < cx.planes; ++t) src[t] = ph.src[t] + at;
  if (ph.npre > 0) {
    double* l0[MAX_PLANES];
    const double* l0_c[MAX_PLANES];
    level_bufs(cx, vs, 0, l0, l0_c);
    for (int t = 0; t < cx.planes; ++t) map_block(ph.ub, ph.pre, ph.npre, src[t], l0[t]);
    for (int t = 0; t < cx.planes; ++t) src[t] = l0_c[t];
  }
  if (cx.shared || ph.len == 1) {
    split(cx, ph, vs, ph.list, ph.len, src, 0);
    return;
  }
  double* leaf[MAX_PLANES];
  const double* leaf_c[MAX_PLANES];
  level_bufs(cx, vs, 1, leaf, leaf_c);
  for (int j = 0; j < ph.len; ++j) {
    int rest[32];
    int nrest = 0;
    for (int i = 0; i < ph.len; ++i) {
      if (i != j) rest[nrest++] = ph.list[i];
    }
    map_unit(cx, ph, rest, nrest, src, leaf);
    record_parent(cx, ph, vs, ph.list[j], leaf_c);
  }
}

// The list of parent s for extreme p, and its capacity.
std::uint32_t* list_of(const lambda_ctx& cx, int s, int p, std::uint64_t& cap) {
  if (cx.cap == TF_ROWS) {
    cap = cx.N / 2;
    return cx.vlists + static_cast<std::uint64_t>(s) * cx.N + static_cast<std::uint64_t>(p) * cap;
  }
  cap = cx.cap;
  if (cx.cap == 0) return nullptr;
  const std::uint64_t slot = static_cast<std::uint64_t>(cx.compact ? cx.rank[s] : s);
  return cx.vlists + 2 * static_cast<std::uint64_t>(cx.cap) * slot +
         static_cast<std::uint64_t>(p) * cx.cap;
}

// The bounds and counts of parent s; a bound no corner reached is NaN.
void finish(const lambda_ctx& cx, int s, const double bound[2], const unsigned count[2]) {
  double lo = count[0] ? bound[0] : std::numeric_limits<double>::quiet_NaN();
  double hi = count[1] ? bound[1] : std::numeric_limits<double>::quiet_NaN();
  order_bounds(lo, hi);
  cx.bounds[2 * s] = lo;
  cx.bounds[2 * s + 1] = hi;
  for (int p = 0; p < 2; ++p) cx.nties[2 * s + p] = count[p];
}

// The bytes that one visit of the phase's units reads from its input.
std::uint64_t phase_reads(const lambda_ctx& cx, const phase_rec& ph) {
  std::uint64_t needed = 0;
  for (std::uint64_t u = 0; u < ph.units; ++u) {
    needed += (unit_base(cx.plan, ph.groups, u) & ph.skip) ? 0 : 1;
  }
  return needed * static_cast<std::uint64_t>(cx.planes) * (sizeof(double) << ph.ub);
}

// Visits every unit of the phase on the team, gathers the extremes of its parents, and merges
// them; the lists that a member could not hold are collected on a second visit of the units.
void run_phase(const lambda_ctx& cx, const phase_rec& ph) {
  const std::uint64_t reads = phase_reads(cx, ph);
  count_traffic(reads);
  if (ph.units == 1) {
    // One unit holds every corner: the walk's own recording, in walk order.
    extreme_out out[32];
    for (int j = 0; j < ph.len; ++j) {
      const int s = ph.list[j];
      std::uint64_t cap = 0;
      out[s].list[0] = list_of(cx, s, 0, cap);
      out[s].list[1] = list_of(cx, s, 1, cap);
      out[s].cap = cap;
    }
    visit_rec vs;
    vs.direct = out;
    visit_unit(cx, ph, vs, 0);
    for (int j = 0; j < ph.len; ++j) {
      const int s = ph.list[j];
      finish(cx, s, out[s].bound, out[s].count);
    }
    return;
  }
  team_rec& tm = *cx.tm;
  const std::uint64_t want = 4 * static_cast<std::uint64_t>(tm.size);
  const std::uint64_t parts = ph.units < want ? ph.units : want;
  team_for_members(tm, static_cast<int>(parts), [&](int part, int m) {
    std::uint64_t lo, hi;
    part_range(ph.units, part, static_cast<int>(parts), lo, hi);
    visit_rec vs;
    vs.member = m;
    for (std::uint64_t u = lo; u < hi; ++u) visit_unit(cx, ph, vs, u);
  });

  const int n = cx.ps->n;
  const std::uint64_t stride = 2 * static_cast<std::uint64_t>(n);
  gather_collect cl[32][2];
  gather_collect* collect[32][2] = {};
  double final_bound[32][2] = {};
  unsigned count[32][2] = {};
  bool again = false;
  for (int j = 0; j < ph.len; ++j) {
    const int s = ph.list[j];
    for (int p = 0; p < 2; ++p) {
      const std::uint64_t at = static_cast<std::uint64_t>(s) * 2 + static_cast<std::uint64_t>(p);
      const gather_merged mg = gather_merge(cx.heads + at, stride, cx.members, p == 1);
      final_bound[s][p] = mg.bound;
      std::uint64_t cap = 0;
      std::uint32_t* list = list_of(cx, s, p, cap);
      if (!mg.overflow) {
        count[s][p] = gather_write(cx.heads + at, cx.cands + at * GATHER_CAP, stride,
                                   stride * GATHER_CAP, cx.members, mg, list, cap);
        continue;
      }
      cl[s][p].list = list;
      cl[s][p].cap = cap;
      cl[s][p].bound = mg.bound;
      cl[s][p].r = mg.r;
      collect[s][p] = &cl[s][p];
      again = true;
    }
  }
  if (again) {
    count_traffic(reads);
    visit_rec vs;
    vs.collect = collect;
    vs.final_bound = final_bound;
    for (std::uint64_t u = 0; u < ph.units; ++u) visit_unit(cx, ph, vs, u);
  }
  for (int j = 0; j < ph.len; ++j) {
    const int s = ph.list[j];
    const corner_order order = make_order(n, cx.ps->free & ~parent_bit(n, s), cx.ps->cpos);
    for (int p = 0; p < 2; ++p) {
      if (collect[s][p] != nullptr) count[s][p] = collect_finish(cl[s][p], order);
    }
    finish(cx, s, final_bound[s], count[s]);
  }
}

// The work of one call: the layout for these parents, planes and options.
lambda_layout layout_for(int n, int k, int planes, bool root, int selected, int threads,
                         bool shared) {
  const tile_plan pl = make_plan(k);
  const int q = selected < pl.unit_bits() ? selected : pl.unit_bits();
  return make_layout(n, k, planes, root, team_size_for(k, threads), unit_levels(q, shared),
                     pl.unit_bits(), pl.hb == 0);
}

// Whether the call maps planes of its own (kept tables, complements) rather than the caller's
// tables as they stand.
// as_is[t] tells whether table t's entries serve as they stand.
bool needs_root(const parent_setup& ps, int tables, const table_rec* cpt, const int plane_k[2],
                bool as_is[2]) {
  bool root = false;
  for (int t = 0; t < tables; ++t) {
    as_is[t] = kept_as_is(ps, cpt[t]);
    root = root || !as_is[t] || plane_k[t] >= 0;
  }
  return root;
}

// The most work that a call on any node of n parents takes: a call keeps k parents (1 to n, the
// walked and the selected ones) and shapes its layout by k, one unit holding them all up to 12,
// so that a node with fewer kept parents can need more than one with all of them; the most is
// taken with every kept parent selected and planes of the call's own.
std::size_t any_node_work(int n, int planes, const tf_options* opt) {
  if (n == 0) return 0;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  std::uint64_t most = 0;
  for (int k = 1; k <= n; ++k) {
    const std::uint64_t w = layout_for(n, k, planes, true, k, o.threads, o.shared != 0).total;
    most = w > most ? w : most;
  }
  return static_cast<std::size_t>(most);
}

}  // namespace

std::size_t lambda_transform_work(int n, int ntab, const tf_options* opt) {
  return any_node_work(n, 2 * (ntab == 2 ? 2 : 1), opt);
}

std::size_t lambda_transform_work(int n, int ntab, const double* q, const tf_options* opt) {
  int pd[2], pk[2];
  return any_node_work(n, plane_layout(ntab == 2 ? 2 : 1, needed_sums(q), pd, pk), opt);
}

std::size_t lambda_transform_work_for(int n, int ntab, const table_rec* cpt, const double* ppa,
                                      const double* q, const unsigned* active,
                                      const tf_options* opt) {
  if (n == 0) return 0;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  std::uint32_t chosen = 0;
  int selected = 0;
  for (int s = 0; s < n; ++s) {
    if (active[s] != 0) {
      chosen |= parent_bit(n, s);
      ++selected;
    }
  }
  if (selected == 0) return 0;
  const parent_setup ps = make_setup(n, ppa, chosen);
  const int tables = ntab == 2 ? 2 : 1;
  int pd[2], pk[2];
  const int planes = plane_layout(tables, needed_sums(q), pd, pk);
  bool as_is[2];
  return static_cast<std::size_t>(layout_for(n, ps.k, planes,
                                             needs_root(ps, tables, cpt, pk, as_is), selected,
                                             o.threads, o.shared != 0)
                                      .total);
}

namespace {

// The planes over the kept parents: the caller's tables where they serve as they stand, the
// call's own kept (or complemented) tables otherwise; and where they go once mapped.
struct root_planes {
  const double* root[MAX_PLANES] = {};
  double* rbuf[MAX_PLANES] = {};
  double* mapped[MAX_PLANES] = {};
};

root_planes make_root_planes(const lambda_ctx& cx, const table_rec* cpt, const bool as_is[2]) {
  const parent_setup& ps = *cx.ps;
  const tile_plan& pl = cx.plan;
  const std::uint64_t K = std::uint64_t{1} << ps.k;
  team_rec& tm = *cx.tm;
  double* work = cx.work;
  root_planes rp;
  for (int t = 0; t < cx.planes; ++t) {
    if (pl.hb == 0) {
      rp.rbuf[t] = level_buf(cx, visit_rec{}, 0, t);
      continue;
    }
    rp.rbuf[t] = work + cx.lay.root + static_cast<std::uint64_t>(t) * cx.N;
    rp.mapped[t] = work + cx.lay.mapped + static_cast<std::uint64_t>(t) * K;
  }
  // In plane order (the entries' planes come first), as the layout of one unit needs.
  for (int t = 0; t < cx.tables; ++t) {
    if (cx.plane_d[t] >= 0) {
      rp.root[cx.plane_d[t]] =
          as_is[t] ? cpt[t].data : kept_table(ps, cpt[t], rp.rbuf[cx.plane_d[t]], tm);
    }
  }
  for (int t = 0; t < cx.tables; ++t) {
    if (cx.plane_k[t] >= 0) {
      rp.root[cx.plane_k[t]] = kept_table(ps, cpt[t], rp.rbuf[cx.plane_k[t]], tm, true);
    }
  }
  return rp;
}

// The kept parents by where their bits lie: within the tiles (the low phase) or above them (the
// high phase), selected ones walked, the others mapped beforehand.
struct kept_split {
  phase_rec low, high;
  axis_map tile_axes[32], top_axes[32];
  int ntile = 0, ntop = 0;
  std::uint32_t skip = 0;  // the bits of kept parents that are not free
};

void split_kept(const lambda_ctx& cx, int n, std::uint32_t chosen, kept_split& sp) {
  const parent_setup& ps = *cx.ps;
  const tile_plan& pl = cx.plan;
  const std::uint64_t K = std::uint64_t{1} << ps.k;
  phase_rec& low = sp.low;
  phase_rec& high = sp.high;
  low.groups = false;
  low.ub = pl.tb;
  low.fixed = static_cast<std::uint32_t>((K - 1) & ~((std::uint64_t{1} << pl.tb) - 1));
  low.units = std::uint64_t{1} << pl.hb;
  high.groups = true;
  high.ub = pl.hb + pl.jb;
  high.fixed = static_cast<std::uint32_t>(((std::uint64_t{1} << pl.tb) - 1) &
                                          ~((std::uint64_t{1} << pl.jb) - 1));
  high.units = std::uint64_t{1} << (pl.tb - pl.jb);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t pb = parent_bit(n, i);
    if (!(ps.kept & pb)) continue;
    const std::uint32_t b = 1u << ps.cpos[i];
    if (!(ps.free & pb)) sp.skip |= b;
    const bool tile = ps.cpos[i] < pl.tb;
    if (tile) {
      sp.tile_axes[sp.ntile++] = cx.axis[i];
      low.local[i] = cx.axis[i];
      if (chosen & pb) {
        low.list[low.len++] = i;
      } else {
        low.pre[low.npre++] = cx.axis[i];
      }
    } else {
      sp.top_axes[sp.ntop++] = cx.axis[i];
      high.local[i] = make_axis(unit_bit(pl, true, b), ps.lo[i], ps.hi[i]);
      if (chosen & pb) {
        high.list[high.len++] = i;
      } else {
        high.pre[high.npre++] = high.local[i];
      }
    }
  }
  low.skip = high.skip = sp.skip;
}

// The parents above the tiles: the tiles mapped along the tiles' parents, their segments written
// to the super-groups, then every super-group.
void run_high(const lambda_ctx& cx, kept_split& sp, const root_planes& rp) {
  const tile_plan& pl = cx.plan;
  const std::uint64_t K = std::uint64_t{1} << cx.ps->k;
  team_rec& tm = *cx.tm;
  const int P = cx.planes;
  const std::uint32_t skip = sp.skip;
  phase_rec& high = sp.high;
  const std::uint64_t tiles = std::uint64_t{1} << pl.hb;
  const std::uint64_t seg = std::uint64_t{1} << pl.jb;
  const std::uint64_t segs = std::uint64_t{1} << (pl.tb - pl.jb);
  const std::uint64_t want = 4 * static_cast<std::uint64_t>(tm.size);
  const std::uint64_t parts = tiles < want ? tiles : want;
  team_for_members(tm, static_cast<int>(parts), [&](int part, int m) {
    std::uint64_t lo, hi;
    part_range(tiles, part, static_cast<int>(parts), lo, hi);
    visit_rec vs;
    vs.member = m;
    for (std::uint64_t h = lo; h < hi; ++h) {
      for (int t = 0; t < P; ++t) {
        double* buf = level_buf(cx, vs, 0, t);
        map_block(pl.tb, sp.tile_axes, sp.ntile, rp.root[t] + (h << pl.tb), buf);
        for (std::uint64_t g = 0; g < segs; ++g) {
          if (static_cast<std::uint32_t>(g << pl.jb) & skip) continue;
          const double* from = buf + (g << pl.jb);
          double* to = rp.mapped[t] + (((g << pl.hb) + h) << pl.jb);
          for (std::uint64_t e = 0; e < seg; ++e) to[e] = from[e];
        }
      }
    }
  });
  std::uint64_t written = 0;
  for (std::uint64_t g = 0; g < segs; ++g) {
    written += (static_cast<std::uint32_t>(g << pl.jb) & skip) ? 0 : 1;
  }
  count_traffic(static_cast<std::uint64_t>(P) * sizeof(double) *
                (K + (written << (pl.hb + pl.jb))));
  for (int t = 0; t < P; ++t) high.src[t] = rp.mapped[t];
  run_phase(cx, high);
}

// The tiles' parents: the planes mapped along the parents above the tiles, in place when they
// are the call's own, then every tile.
void run_low(const lambda_ctx& cx, kept_split& sp, const root_planes& rp, bool own_root) {
  phase_rec& low = sp.low;
  for (int t = 0; t < cx.planes; ++t) {
    low.src[t] = rp.root[t];
    if (sp.ntop == 0) continue;
    double* dst = own_root ? rp.rbuf[t] : rp.mapped[t];
    apply_axes(cx.ps->k, sp.top_axes, sp.ntop, rp.root[t], dst, *cx.tm);
    low.src[t] = dst;
  }
  run_phase(cx, low);
}

}  // namespace

void lambda_transform(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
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
  cx.plan = make_plan(ps.k);
  cx.tables = (ntab == 2) ? 2 : 1;
  cx.planes = plane_layout(cx.tables, needed_sums(q), cx.plane_d, cx.plane_k);
  make_end_forms(q, cx.form);
  const int P = cx.planes;
  bool as_is[2] = {false, false};
  const bool own_root = needs_root(ps, cx.tables, cpt, cx.plane_k, as_is);
  cx.shared = o.shared != 0;
  cx.N = std::uint64_t{1} << n;
  cx.work = work;
  cx.lay = layout_for(n, ps.k, P, own_root, len, o.threads, cx.shared);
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
  team_open(tm, team_size_for(ps.k, o.threads));
  cx.tm = &tm;
  cx.members = tm.size;
  const std::uint64_t views =
      static_cast<std::uint64_t>(cx.members) * static_cast<std::uint64_t>(n) * 2;
  if (cx.plan.hb > 0) {
    // Phases of many units gather their extremes; one unit records them as the walk does.
    cx.heads = reinterpret_cast<gather_list*>(work + cx.lay.heads);
    cx.cands = reinterpret_cast<gather_cand*>(work + cx.lay.cands);
    for (std::uint64_t v = 0; v < views; ++v) {
      new (cx.heads + v) gather_list;
      gather_reset(cx.heads[v], (v & 1u) != 0);
    }
  }
  gather_seen seen[32];
  cx.seen = seen;
  if (cx.cap == TF_ROWS) {
    for (int j = 0; j < len; ++j) {
      std::uint32_t* row = vlists + static_cast<std::uint64_t>(list[j]) * cx.N;
      team_range(tm, cx.N, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t e = lo; e < hi; ++e) row[e] = 0;
      });
      count_traffic(cx.N * sizeof(std::uint32_t));
    }
  }

  // The planes over the kept parents: the caller's tables where they serve as they stand, the
  // call's own kept (or complemented) tables otherwise; and where they go once mapped.
  const root_planes rp = make_root_planes(cx, cpt, as_is);

  kept_split sp;
  split_kept(cx, n, chosen, sp);

  // The parents above the tiles first, then the tiles' parents.
  if (sp.high.len > 0) run_high(cx, sp, rp);
  if (sp.low.len > 0) run_low(cx, sp, rp, own_root);
  team_close(tm);
}

}  // namespace ipb
