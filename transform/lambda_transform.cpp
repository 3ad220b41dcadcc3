#include <limits>
#include <new>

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
// one table of 2^k per table (two when the tables must be expanded or reduced first) and, per
// team member, the unit buffers of its recursion.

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

// Where a call keeps what it works on, in doubles from the start of work: the kept tables (when
// the caller's cannot be used as they are), the mapped tables, each member's unit buffers, and
// the gathering of the extremes.
struct lambda_layout {
  std::uint64_t root = 0;    // tables x 2^n, or nothing
  std::uint64_t mapped = 0;  // tables x 2^k
  std::uint64_t units = 0;   // members x levels x tables x 2^unit_bits
  std::uint64_t member = 0;  // one member's share of units
  std::uint64_t level = 0;   // one level of one member: tables x 2^unit_bits
  std::uint64_t heads = 0;   // members x n x 2 gather_list
  std::uint64_t cands = 0;   // members x n x 2 x GATHER_CAP gather_cand
  std::uint64_t total = 0;
};

lambda_layout make_layout(int n, int k, int tables, bool root, int members, int levels,
                          int unit_bits) {
  const auto t = static_cast<std::uint64_t>(tables);
  const auto mem = static_cast<std::uint64_t>(members);
  const auto un = static_cast<std::uint64_t>(n);
  lambda_layout l;
  std::uint64_t at = 0;
  l.root = at;
  if (root) at += t << n;
  l.mapped = at;
  at += t << k;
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
  bool shared;
  std::uint64_t N;
  double* work;
  lambda_layout lay;
  const double* q;
  double* bounds;
  unsigned* nties;
  std::uint32_t* vlists;
  std::uint32_t cap;
  axis_map axis[32];  // the map of every kept parent, by parent index
  team_rec* tm;
  int members;
  gather_list* heads;
  gather_cand* cands;
  gather_seen* seen;  // by parent index
};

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
  const double* src[2] = {nullptr, nullptr};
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
         (static_cast<std::uint64_t>(t) << cx.plan.unit_bits());
}

// Maps src along the parents list[0..len) into dst within a unit, for every table.
void map_unit(const lambda_ctx& cx, const phase_rec& ph, const int* list, int len,
              const double* const src[2], double* const dst[2]) {
  axis_map axes[32];
  for (int j = 0; j < len; ++j) axes[j] = ph.local[list[j]];
  for (int t = 0; t < cx.tables; ++t) map_block(ph.ub, axes, len, src[t], dst[t]);
}

// The extremes of parent s over the corners of one unit, from the unit's tables mapped along
// every kept parent but s.
void record_parent(const lambda_ctx& cx, const phase_rec& ph, const visit_rec& vs, int s,
                   const double* const leaf[2]) {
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
  const double* l0 = leaf[0];
  const double* l1 = leaf[two ? 1 : 0];
  const double* q = cx.q;
  record_unit(
      uw, sk,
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
      });
}

// src (at level `level` of the member's unit buffers, or the phase's input) holds a unit mapped
// along every kept parent outside list[0..len); finishes the parents of the list in the unit.
void split(const lambda_ctx& cx, const phase_rec& ph, const visit_rec& vs, const int* list, int len,
           const double* const src[2], int level) {
  if (len == 1) {
    record_parent(cx, ph, vs, list[0], src);
    return;
  }
  const int h = len / 2;
  double* next[2] = {level_buf(cx, vs, level + 1, 0), level_buf(cx, vs, level + 1, 1 % cx.tables)};
  map_unit(cx, ph, list + h, len - h, src, next);
  const double* const next_c[2] = {next[0], next[1]};
  split(cx, ph, vs, list, h, next_c, level + 1);
  double* here[2] = {level_buf(cx, vs, level, 0), level_buf(cx, vs, level, 1 % cx.tables)};
  map_unit(cx, ph, list, h, src, here);
  const double* const here_c[2] = {here[0], here[1]};
  split(cx, ph, vs, list + h, len - h, here_c, level);
}

// Finishes the phase's parents in unit u.
void visit_unit(const lambda_ctx& cx, const phase_rec& ph, visit_rec vs, std::uint64_t u) {
  vs.base = unit_base(cx.plan, ph.groups, u);
  if (vs.base & ph.skip) return;
  const std::uint64_t at = u << ph.ub;
  const double* src[2] = {ph.src[0] + at, ph.src[cx.tables - 1] + at};
  double* l0[2] = {level_buf(cx, vs, 0, 0), level_buf(cx, vs, 0, 1 % cx.tables)};
  if (ph.npre > 0) {
    for (int t = 0; t < cx.tables; ++t) map_block(ph.ub, ph.pre, ph.npre, src[t], l0[t]);
    src[0] = l0[0];
    src[1] = l0[1];
  }
  if (cx.shared || ph.len == 1) {
    split(cx, ph, vs, ph.list, ph.len, src, 0);
    return;
  }
  double* leaf[2] = {level_buf(cx, vs, 1, 0), level_buf(cx, vs, 1, 1 % cx.tables)};
  const double* const leaf_c[2] = {leaf[0], leaf[1]};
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
  return cx.vlists + 2 * static_cast<std::uint64_t>(cx.cap) * static_cast<std::uint64_t>(s) +
         static_cast<std::uint64_t>(p) * cx.cap;
}

void finish(const lambda_ctx& cx, int s, int p, double bound, unsigned count) {
  cx.bounds[2 * s + p] = count ? bound : std::numeric_limits<double>::quiet_NaN();
  cx.nties[2 * s + p] = count;
}

// Visits every unit of the phase on the team, gathers the extremes of its parents, and merges
// them; the lists that a member could not hold are collected on a second visit of the units.
// The bytes that one visit of the phase's units reads from its input.
std::uint64_t phase_reads(const lambda_ctx& cx, const phase_rec& ph) {
  std::uint64_t needed = 0;
  for (std::uint64_t u = 0; u < ph.units; ++u) {
    needed += (unit_base(cx.plan, ph.groups, u) & ph.skip) ? 0 : 1;
  }
  return needed * static_cast<std::uint64_t>(cx.tables) * (sizeof(double) << ph.ub);
}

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
      for (int p = 0; p < 2; ++p) finish(cx, s, p, out[s].bound[p], out[s].count[p]);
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
        finish(cx, s, p, mg.bound,
               gather_write(cx.heads + at, cx.cands + at * GATHER_CAP, stride, stride * GATHER_CAP,
                            cx.members, mg, list, cap));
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
  if (!again) return;
  count_traffic(reads);
  visit_rec vs;
  vs.collect = collect;
  vs.final_bound = final_bound;
  for (std::uint64_t u = 0; u < ph.units; ++u) visit_unit(cx, ph, vs, u);
  for (int j = 0; j < ph.len; ++j) {
    const int s = ph.list[j];
    const corner_order order = make_order(n, cx.ps->free & ~parent_bit(n, s), cx.ps->cpos);
    for (int p = 0; p < 2; ++p) {
      if (collect[s][p] != nullptr)
        finish(cx, s, p, cl[s][p].bound, collect_finish(cl[s][p], order));
    }
  }
}

// The work of one call: the layout for these parents, tables and options.
lambda_layout layout_for(int n, int k, int tables, bool root, int selected, int threads,
                         bool shared) {
  const tile_plan pl = make_plan(k);
  const int q = selected < pl.unit_bits() ? selected : pl.unit_bits();
  return make_layout(n, k, tables, root, team_size_for(k, threads), unit_levels(q, shared),
                     pl.unit_bits());
}

}  // namespace

std::size_t lambda_transform_work(int n, int ntab, const tf_options* opt) {
  if (n == 0) return 0;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  return static_cast<std::size_t>(
      layout_for(n, n, ntab == 2 ? 2 : 1, true, n, o.threads, o.shared != 0).total);
}

std::size_t lambda_transform_work_for(int n, int ntab, const cpd_rec* cpt, const double* ppa,
                                      const unsigned* active, const tf_options* opt) {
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
  bool root = false;
  for (int t = 0; t < tables; ++t) root = root || !kept_as_is(ps, cpt[t]);
  return static_cast<std::size_t>(
      layout_for(n, ps.k, tables, root, selected, o.threads, o.shared != 0).total);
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
  const int tables = (ntab == 2) ? 2 : 1;
  bool own_root = false;
  for (int t = 0; t < tables; ++t) own_root = own_root || !kept_as_is(ps, cpt[t]);

  lambda_ctx cx{};
  cx.ps = &ps;
  cx.plan = make_plan(ps.k);
  cx.tables = tables;
  cx.shared = o.shared != 0;
  cx.N = std::uint64_t{1} << n;
  cx.work = work;
  cx.lay = layout_for(n, ps.k, tables, own_root, len, o.threads, cx.shared);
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
  cx.members = tm.size;
  const std::uint64_t views =
      static_cast<std::uint64_t>(cx.members) * static_cast<std::uint64_t>(n) * 2;
  cx.heads = reinterpret_cast<gather_list*>(work + cx.lay.heads);
  cx.cands = reinterpret_cast<gather_cand*>(work + cx.lay.cands);
  for (std::uint64_t v = 0; v < views; ++v) {
    new (cx.heads + v) gather_list;
    gather_reset(cx.heads[v], (v & 1u) != 0);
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

  const tile_plan& pl = cx.plan;
  const std::uint64_t K = std::uint64_t{1} << ps.k;
  const double* root[2] = {nullptr, nullptr};
  // The call's own kept tables (used only when own_root) and mapped tables.
  double* rbuf[2] = {work + cx.lay.root, work + cx.lay.root + (tables == 2 ? cx.N : 0)};
  double* mapped[2] = {work + cx.lay.mapped, work + cx.lay.mapped + (tables == 2 ? K : 0)};
  for (int t = 0; t < tables; ++t) root[t] = kept_table(ps, cpt[t], rbuf[t], tm);
  if (tables == 1) root[1] = root[0];

  // The kept parents by where their bits lie.
  std::uint32_t skip = 0;
  phase_rec low, high;
  low.groups = false;
  low.ub = pl.tb;
  low.fixed = static_cast<std::uint32_t>((K - 1) & ~((std::uint64_t{1} << pl.tb) - 1));
  low.units = std::uint64_t{1} << pl.hb;
  high.groups = true;
  high.ub = pl.hb + pl.jb;
  high.fixed = static_cast<std::uint32_t>(((std::uint64_t{1} << pl.tb) - 1) &
                                          ~((std::uint64_t{1} << pl.jb) - 1));
  high.units = std::uint64_t{1} << (pl.tb - pl.jb);
  axis_map tile_axes[32], top_axes[32];
  int ntile = 0, ntop = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t pb = parent_bit(n, i);
    if (!(ps.kept & pb)) continue;
    const std::uint32_t b = 1u << ps.cpos[i];
    if (!(ps.free & pb)) skip |= b;
    const bool tile = ps.cpos[i] < pl.tb;
    if (tile) {
      tile_axes[ntile++] = cx.axis[i];
      low.local[i] = cx.axis[i];
      if (chosen & pb) {
        low.list[low.len++] = i;
      } else {
        low.pre[low.npre++] = cx.axis[i];
      }
    } else {
      top_axes[ntop++] = cx.axis[i];
      high.local[i] = make_axis(unit_bit(pl, true, b), ps.lo[i], ps.hi[i]);
      if (chosen & pb) {
        high.list[high.len++] = i;
      } else {
        high.pre[high.npre++] = high.local[i];
      }
    }
  }
  low.skip = high.skip = skip;

  // The parents above the tiles first: the tiles mapped along the tiles' parents, their segments
  // written to the super-groups, then every super-group.
  if (high.len > 0) {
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
        for (int t = 0; t < tables; ++t) {
          double* buf = level_buf(cx, vs, 0, t);
          map_block(pl.tb, tile_axes, ntile, root[t] + (h << pl.tb), buf);
          for (std::uint64_t g = 0; g < segs; ++g) {
            if (static_cast<std::uint32_t>(g << pl.jb) & skip) continue;
            const double* from = buf + (g << pl.jb);
            double* to = mapped[t] + (((g << pl.hb) + h) << pl.jb);
            for (std::uint64_t e = 0; e < seg; ++e) to[e] = from[e];
          }
        }
      }
    });
    std::uint64_t written = 0;
    for (std::uint64_t g = 0; g < segs; ++g)
      written += (static_cast<std::uint32_t>(g << pl.jb) & skip) ? 0 : 1;
    count_traffic(static_cast<std::uint64_t>(tables) * sizeof(double) *
                  (K + (written << (pl.hb + pl.jb))));
    high.src[0] = mapped[0];
    high.src[1] = mapped[tables - 1];
    run_phase(cx, high);
  }
  // Then the tiles' parents: the tables mapped along the parents above the tiles, in place when
  // they are the call's own, then every tile.
  if (low.len > 0) {
    const double* x[2] = {root[0], root[1]};
    if (ntop > 0) {
      for (int t = 0; t < tables; ++t) {
        double* dst = own_root ? rbuf[t] : mapped[t];
        apply_axes(ps.k, top_axes, ntop, root[t], dst, tm);
        x[t] = dst;
      }
      if (tables == 1) x[1] = x[0];
    }
    low.src[0] = x[0];
    low.src[1] = x[1];
    run_phase(cx, low);
  }
  team_close(tm);
}

}  // namespace ipb
