// The predictive bounds tile by tile (transform/setup.hpp's tile_plan): each table is mapped
// along the walked parents above the tiles in sweeps over the whole table, and each tile is then
// mapped along the parents within it in cache and its corners gathered (transform/gather.hpp).
#include <new>

#include "bounds/pi_bounds.hpp"
#include "transform/butterfly.hpp"
#include "transform/corners.hpp"
#include "transform/gather.hpp"
#include "transform/setup.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

// Where a call keeps what it works on, in doubles from the start of work: one table of 2^n per
// table (the kept and then the mapped table), each member's tile buffers, and the gathering.
struct pi_layout {
  std::uint64_t tile = 0;  // one member's tile buffers: tables x 2^tb
  std::uint64_t tiles = 0;
  std::uint64_t heads = 0;
  std::uint64_t cands = 0;
  std::uint64_t total = 0;
};

pi_layout make_layout(int n, int tables, int tile_bits, int members, bool single) {
  const auto t = static_cast<std::uint64_t>(tables);
  const auto m = static_cast<std::uint64_t>(members);
  pi_layout l;
  l.tiles = t << n;
  if (single) {
    // One tile holds the whole table: it is mapped in the tables' own room, and recorded as the
    // walk records.
    l.total = l.tiles;
    return l;
  }
  l.tile = t << tile_bits;
  l.heads = l.tiles + m * l.tile;
  l.cands = l.heads + m * 2 * (sizeof(gather_list) / sizeof(double));
  l.total = l.cands + m * 2 * GATHER_CAP * (sizeof(gather_cand) / sizeof(double));
  return l;
}

}  // namespace

std::size_t pi_transform_work(int n, int ntab) {
  if (n == 0) return 0;
  const int members = team_size_for(n, TEAM_MAX);
  const tile_plan pl = make_plan(n);
  return static_cast<std::size_t>(
      make_layout(n, ntab == 2 ? 2 : 1, pl.tb, members, pl.hb == 0).total);
}

void pi_transform(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                  int* nties, std::uint32_t* vlist, double* work, const tf_options* opt) {
  if (n == 0) {
    // No corner to map: the walk reads the tables at configuration 0 and touches nothing else.
    pi_bounds(0, ntab, cpt, ppa, bounds, nties, vlist, work);
    return;
  }
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  const int tables = (ntab == 2) ? 2 : 1;
  const std::uint64_t N = std::uint64_t{1} << n;
  const parent_setup ps = make_setup(n, ppa, 0);
  const tile_plan pl = make_plan(ps.k);

  team_rec tm;
  // Never more members than the work was sized for (that of n parents, k <= n).
  team_open(tm, team_size_for(ps.k, o.threads));
  const tile_plan sized = make_plan(n);
  const pi_layout lay = make_layout(n, tables, sized.tb, team_size_for(n, TEAM_MAX), sized.hb == 0);
  // One tile holds every corner: it is mapped in the tables' room (this call's plan, for k <= n
  // kept parents, may have one tile where the work was sized for more).
  const bool single = pl.hb == 0;

  std::uint64_t cap = o.list_cap;
  std::uint32_t* list[2] = {vlist, o.list_cap ? vlist + o.list_cap : vlist};
  if (o.list_cap == TF_ROWS) {
    team_range(tm, 2 * N, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t e = lo; e < hi; ++e) vlist[e] = 0;
    });
    count_traffic(2 * N * sizeof(std::uint32_t));
    list[1] = vlist + N;
    cap = N;
  }

  // The tables mapped along the walked parents above the tiles, in place in work.
  axis_map tile_axes[32], top_axes[32];
  int ntile = 0, ntop = 0;
  for (int i = 0; i < n; ++i) {
    if (!(ps.free & parent_bit(n, i))) continue;
    const axis_map a = make_axis(1u << ps.cpos[i], ps.lo[i], ps.hi[i]);
    if (ps.cpos[i] < pl.tb) {
      tile_axes[ntile++] = a;
    } else {
      top_axes[ntop++] = a;
    }
  }
  const double* mapped[2] = {nullptr, nullptr};
  for (int t = 0; t < tables; ++t) {
    double* buf = work + static_cast<std::uint64_t>(t) * N;
    const double* root = kept_table(ps, cpt[t], buf, tm);
    if (ntop > 0) {
      apply_axes(ps.k, top_axes, ntop, root, buf, tm);
      root = buf;
    }
    mapped[t] = root;
  }
  if (tables == 1) mapped[1] = mapped[0];

  const int members = tm.size;
  auto* heads = reinterpret_cast<gather_list*>(work + lay.heads);
  auto* cands = reinterpret_cast<gather_cand*>(work + lay.cands);
  for (int v = 0; v < 2 * members && !single; ++v) {
    new (heads + v) gather_list;
    gather_reset(heads[v], (v & 1) != 0);
  }
  gather_seen seen;
  const corner_order order = make_order(n, ps.free, ps.cpos);
  const std::uint32_t fixed = static_cast<std::uint32_t>(((std::uint64_t{1} << ps.k) - 1) &
                                                         ~((std::uint64_t{1} << pl.tb) - 1));
  const std::uint64_t tiles = std::uint64_t{1} << pl.hb;
  const std::uint64_t reads = static_cast<std::uint64_t>(tables) * (sizeof(double) << ps.k);
  count_traffic(reads);

  // The corners of tile h, mapped along the tile's parents into member m's buffers.
  auto visit = [&](std::uint64_t h, int m, unit_sink& sk) {
    double* buf = single ? work : work + lay.tiles + static_cast<std::uint64_t>(m) * lay.tile;
    const std::uint64_t stride = single ? N : std::uint64_t{1} << pl.tb;
    const double* lower = buf;
    const double* upper = buf + (tables == 2 ? stride : 0);
    for (int t = 0; t < tables; ++t) {
      map_block(pl.tb, tile_axes, ntile, mapped[t] + (h << pl.tb),
                buf + static_cast<std::uint64_t>(t) * stride);
    }
    const unit_walk uw = make_unit_walk(order, fixed, static_cast<std::uint32_t>(h << pl.tb),
                                        [](std::uint32_t b) { return b; });
    record_unit(
        uw, sk,
        [&](std::uint32_t c, const double*, corner_pick& pk) {
          pk.y[0] = lower[c];
          pk.y[1] = upper[c];
          pk.tag[0] = pk.tag[1] = 0;
          pk.ok[0] = pk.ok[1] = true;
        },
        [&](const std::uint32_t* cs, unsigned count, const double* b, unsigned* open) {
          double thr[2];
          screen_of(b, thr);
          unsigned any = 0;
          for (unsigned i = 0; i < count; ++i) {
            open[i] = static_cast<unsigned>(lower[cs[i]] < thr[0]) |
                      static_cast<unsigned>(upper[cs[i]] > thr[1]);
            any |= open[i];
          }
          return any != 0;
        });
  };

  if (single) {
    // One tile holds every corner: the walk's own recording, in walk order.
    extreme_out out;
    out.list[0] = list[0];
    out.list[1] = list[1];
    out.cap = cap;
    unit_sink sk;
    sk.direct = &out;
    sk.o = &order;
    visit(0, 0, sk);
    // The map is monotone in the entries, so ordered tables give ordered values; the slack only
    // matters for tables that are not.
    order_bounds(out.bound[0], out.bound[1]);
    for (int p = 0; p < 2; ++p) {
      bounds[p] = out.bound[p];
      nties[p] = static_cast<int>(out.count[p]);
    }
    team_close(tm);
    return;
  }
  const std::uint64_t want = 4 * static_cast<std::uint64_t>(members);
  const std::uint64_t parts = tiles < want ? tiles : want;
  team_for_members(tm, static_cast<int>(parts), [&](int part, int m) {
    std::uint64_t lo, hi;
    part_range(tiles, part, static_cast<int>(parts), lo, hi);
    unit_sink sk;
    sk.g = heads + 2 * m;
    sk.c[0] = cands + static_cast<std::uint64_t>(2 * m) * GATHER_CAP;
    sk.c[1] = sk.c[0] + GATHER_CAP;
    sk.seen = &seen;
    for (std::uint64_t h = lo; h < hi; ++h) visit(h, m, sk);
  });

  gather_collect cl[2];
  unit_sink again;
  bool collect = false;
  for (int p = 0; p < 2; ++p) {
    const gather_merged mg = gather_merge(heads + p, 2, members, p == 1);
    bounds[p] = mg.bound;
    again.final_bound[p] = mg.bound;
    if (!mg.overflow) {
      nties[p] = static_cast<int>(gather_write(heads + p,
                                               cands + static_cast<std::uint64_t>(p) * GATHER_CAP,
                                               2, 2 * GATHER_CAP, members, mg, list[p], cap));
      continue;
    }
    cl[p].list = list[p];
    cl[p].cap = cap;
    cl[p].bound = mg.bound;
    cl[p].r = mg.r;
    again.collect[p] = &cl[p];
    collect = true;
  }
  order_bounds(bounds[0], bounds[1]);
  if (collect) {
    count_traffic(reads);
    for (std::uint64_t h = 0; h < tiles; ++h) visit(h, 0, again);
    for (int p = 0; p < 2; ++p) {
      if (again.collect[p] != nullptr) nties[p] = static_cast<int>(collect_finish(cl[p], order));
    }
  }
  team_close(tm);
}

}  // namespace ipb
