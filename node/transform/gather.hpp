// Gathering the extremes of the corners of a walk visited unit by unit, in any order and on any
// number of threads, with the results of visiting them one by one in walk order.
//
// The walk's rule (bounds/extremes.hpp) makes a list that starts at the first walk position r
// whose value is exactly the extreme B, followed by every later corner within EPS of B. Both are
// independent of the visiting order: B is the exact extreme, r the least position that reaches it
// exactly, and the list every position from r on whose value lies within EPS of B, in walk
// order. Each member of a team gathers, per list, its own exact extreme, the least position that
// reaches it, and every corner within EPS of its running extreme (a superset of its share of the
// final list, since the running extreme never lies below B); the lists are then merged. A member
// that finds more than GATHER_CAP such corners marks the list as overflowing: the caller then
// visits its units once more, knowing B and r, and collects the list itself (collect_*).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "bounds/extremes.hpp"
#include "bounds/walk.hpp"
#include "kernel/tolerance.hpp"
#include "transform/corners.hpp"
#include "support/team.hpp"

namespace ipb {

// Corners within EPS of its running extreme that one member holds per list and extreme.
inline constexpr std::uint32_t GATHER_CAP = 32;
inline constexpr std::uint64_t NO_POSITION = ~std::uint64_t{0};

struct gather_cand {
  std::uint32_t pos;    // walk position
  std::uint32_t entry;  // the list entry: tag << 30 | corner mask
  double y;
};

// One member's view of one extreme of one list.
struct gather_list {
  double best;
  std::uint64_t first;  // least position whose value is exactly best
  std::uint32_t count;  // candidates held
  std::uint32_t overflow;
};

inline void gather_reset(gather_list& g, bool max) {
  g.best = max ? -1.0 : 2.0;
  g.first = NO_POSITION;
  g.count = 0;
  g.overflow = 0;
}

// Offers the value y of the corner at walk position pos, whose list entry is `entry`.
template <bool Max>
inline void gather_offer(gather_list& g, gather_cand* c, double y, std::uint32_t pos,
                         std::uint32_t entry) {
  if (Max ? (y > g.best) : (y < g.best)) {
    g.best = y;
    g.first = pos;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < g.count; ++i) {
      if (near_equal(c[i].y, y)) c[kept++] = c[i];
    }
    g.count = kept;
  } else if (y == g.best) {
    if (pos < g.first) g.first = pos;
  } else if (!near_equal(y, g.best)) {
    return;
  }
  if (g.count < GATHER_CAP) {
    c[g.count++] = gather_cand{pos, entry, y};
  } else {
    g.overflow = 1;
  }
}

// The merged extreme of a list: bound (initial value when no corner was defined), r, and whether
// a member overflowed.
struct gather_merged {
  double bound;
  std::uint64_t r;
  bool overflow;
};

// Merges the views g[m * stride] of `members` members.
inline gather_merged gather_merge(const gather_list* g, std::uint64_t stride, int members,
                                  bool max) {
  gather_merged out{max ? -1.0 : 2.0, NO_POSITION, false};
  for (int m = 0; m < members; ++m) {
    const gather_list& x = g[static_cast<std::uint64_t>(m) * stride];
    out.overflow = out.overflow || x.overflow != 0;
    if (x.first == NO_POSITION) continue;
    if (max ? (x.best > out.bound) : (x.best < out.bound)) {
      out.bound = x.best;
      out.r = x.first;
    } else if (x.best == out.bound && x.first < out.r) {
      out.r = x.first;
    }
  }
  return out;
}

// Writes the merged list of a list that did not overflow: every candidate of every member at r
// or later within EPS of the bound, in walk order; the first cap go to list. Returns the count.
inline unsigned gather_write(const gather_list* g, const gather_cand* c, std::uint64_t stride,
                             std::uint64_t cand_stride, int members, const gather_merged& mg,
                             std::uint32_t* list, std::uint64_t cap) {
  if (mg.r == NO_POSITION) return 0;
  std::uint64_t keep[TEAM_MAX * GATHER_CAP];
  unsigned count = 0;
  for (int m = 0; m < members; ++m) {
    const gather_list& x = g[static_cast<std::uint64_t>(m) * stride];
    const gather_cand* cs = c + static_cast<std::uint64_t>(m) * cand_stride;
    for (std::uint32_t i = 0; i < x.count; ++i) {
      if (cs[i].pos >= mg.r && near_equal(cs[i].y, mg.bound)) {
        keep[count++] = (std::uint64_t{cs[i].pos} << 32) | cs[i].entry;
      }
    }
  }
  std::sort(keep, keep + count);
  const std::uint64_t n = count < cap ? count : cap;
  for (std::uint64_t i = 0; i < n; ++i) list[i] = static_cast<std::uint32_t>(keep[i]);
  return count;
}

// Collecting an overflowing list on a second visit: the positions at r or later within EPS of
// the bound, of which the list keeps the first cap (a max-heap of packed tag << 30 | position in
// the list's own slots while the visit lasts).
struct gather_collect {
  std::uint32_t* list = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t held = 0;
  std::uint64_t count = 0;
  double bound = 0.0;
  std::uint64_t r = 0;
};

inline void collect_offer(gather_collect& gc, double y, std::uint32_t pos, std::uint32_t tag) {
  if (pos < gc.r || !near_equal(y, gc.bound)) return;
  ++gc.count;
  if (gc.cap == 0) return;
  const std::uint32_t packed = (tag << 30) | pos;
  constexpr std::uint32_t mask = 0x3fffffffu;
  auto less = [](std::uint32_t a, std::uint32_t b) { return (a & mask) < (b & mask); };
  if (gc.held < gc.cap) {
    gc.list[gc.held++] = packed;
    std::push_heap(gc.list, gc.list + gc.held, less);
  } else if (pos < (gc.list[0] & mask)) {
    std::pop_heap(gc.list, gc.list + gc.held, less);
    gc.list[gc.held - 1] = packed;
    std::push_heap(gc.list, gc.list + gc.held, less);
  }
}

// Turns the collected positions into list entries in walk order, with the walk order o of the
// list. Returns the count.
inline unsigned collect_finish(gather_collect& gc, const corner_order& o) {
  constexpr std::uint32_t mask = 0x3fffffffu;
  std::sort(gc.list, gc.list + gc.held,
            [](std::uint32_t a, std::uint32_t b) { return (a & mask) < (b & mask); });
  for (std::uint64_t i = 0; i < gc.held; ++i) {
    const std::uint32_t pos = gc.list[i] & mask;
    const std::uint32_t g = pos ^ (pos >> 1);
    std::uint32_t v = 0;
    for (int j = 0; j < o.w; ++j) {
      if ((g >> j) & 1u) v |= o.vbit[j];
    }
    gc.list[i] = (gc.list[i] & ~mask) | v;
  }
  return static_cast<unsigned>(gc.count);
}

// The walk position of Gray code g.
inline std::uint32_t gray_position(std::uint32_t g) {
  g ^= g >> 1;
  g ^= g >> 2;
  g ^= g >> 4;
  g ^= g >> 8;
  g ^= g >> 16;
  return g;
}

// One unit of a walk: the corners whose fixed index bits are those of the unit, visited through
// the unit's local index. Local Gray bit j (in increasing global order) moves local index bit
// cbit[j], corner-mask bit vbit[j] and global Gray bit gbit[j]; the unit's fixed bits contribute
// v0 to the corner masks and g0 to the Gray codes.
struct unit_walk {
  int m = 0;
  std::uint32_t cbit[32] = {};
  std::uint32_t vbit[32] = {};
  std::uint32_t gbit[32] = {};
  std::uint32_t v0 = 0;
  std::uint32_t g0 = 0;
};

// The unit of walk o whose fixed index bits are `fixed` (global index bits) with values `base`;
// local(b) gives the local index bit of a global index bit b that is not fixed.
template <class Local>
inline unit_walk make_unit_walk(const corner_order& o, std::uint32_t fixed, std::uint32_t base,
                                Local&& local) {
  unit_walk u;
  for (int j = 0; j < o.w; ++j) {
    const std::uint32_t b = o.cbit[j];
    if (fixed & b) {
      if (base & b) {
        u.v0 |= o.vbit[j];
        u.g0 |= 1u << j;
      }
    } else {
      u.cbit[u.m] = local(b);
      u.vbit[u.m] = o.vbit[j];
      u.gbit[u.m] = 1u << j;
      ++u.m;
    }
  }
  return u;
}

// Visits the corners of unit u in blocks of up to 2^SCREEN_BITS (every subset of its lowest
// local Gray bits): screen(cs, count, open) marks the corners of a block that need a visit (cs
// the local indices, increasing), and f(c, v, pos) visits one (local index, corner mask, walk
// position).
template <class Screen, class F>
inline void for_unit(const unit_walk& u, Screen&& screen, F&& f) {
  constexpr std::uint32_t MAXB = 1u << SCREEN_BITS;
  const int mb = u.m < SCREEN_BITS ? u.m : SCREEN_BITS;
  const std::uint32_t size = 1u << mb;
  std::uint32_t off[MAXB], voff[MAXB], poff[MAXB], cs[MAXB];
  unsigned open[MAXB];
  off[0] = voff[0] = poff[0] = 0;
  for (int j = 0; j < mb; ++j) {
    const std::uint32_t half = 1u << j;
    for (std::uint32_t i = 0; i < half; ++i) {
      off[half + i] = off[i] | u.cbit[j];
      voff[half + i] = voff[i] | u.vbit[j];
      poff[half + i] = poff[i] ^ gray_position(u.gbit[j]);
    }
  }
  const std::uint64_t blocks = std::uint64_t{1} << (u.m - mb);
  for (std::uint64_t bl = 0; bl < blocks; ++bl) {
    std::uint32_t c = 0, v = u.v0, g = u.g0;
    for (int j = mb; j < u.m; ++j) {
      if ((bl >> (j - mb)) & 1u) {
        c |= u.cbit[j];
        v |= u.vbit[j];
        g |= u.gbit[j];
      }
    }
    for (std::uint32_t i = 0; i < size; ++i) cs[i] = c | off[i];
    if (!screen(static_cast<const std::uint32_t*>(cs), size, static_cast<unsigned*>(open))) {
      continue;
    }
    const std::uint32_t p = gray_position(g);
    for (std::uint32_t i = 0; i < size; ++i) {
      if (open[i]) f(cs[i], v | voff[i], p ^ poff[i]);
    }
  }
}

// The best values that any member has gathered for one list, which every member screens with.
struct gather_seen {
  std::atomic<double> b[2] = {2.0, -1.0};
};

inline void raise_seen(gather_seen& s, int p, double y) {
  double cur = s.b[p].load(std::memory_order_relaxed);
  if (p == 0) {
    while (y < cur && !s.b[p].compare_exchange_weak(cur, y, std::memory_order_relaxed)) {
    }
  } else {
    while (y > cur && !s.b[p].compare_exchange_weak(cur, y, std::memory_order_relaxed)) {
    }
  }
}

// The bounds a member screens with: its own, tightened by what any member has seen.
inline void joint_bounds(const gather_list* g, const gather_seen& s, double b[2]) {
  const double s0 = s.b[0].load(std::memory_order_relaxed);
  const double s1 = s.b[1].load(std::memory_order_relaxed);
  b[0] = g[0].best < s0 ? g[0].best : s0;
  b[1] = g[1].best > s1 ? g[1].best : s1;
}

// Where one visit of a unit records one list: a member's two views (min and max, with their
// candidates) and the shared best values; or, on the second visit of an overflowing list, its
// two collections (a null collection takes nothing) and the merged bounds.
struct unit_sink {
  // A unit that holds every corner of the walk can be visited in walk order and recorded as the
  // walk records, into out (the same lists, counts and stale entries); o is then the walk order.
  extreme_out* direct = nullptr;
  const corner_order* o = nullptr;
  gather_list* g = nullptr;  // [0] min, [1] max
  gather_cand* c[2] = {};    // GATHER_CAP candidates each
  gather_seen* seen = nullptr;
  gather_collect* collect[2] = {};
  double final_bound[2] = {2.0, -1.0};
};

// Visits the corners of unit u (with sk.direct: every corner of walk sk.o, in walk order, the
// unit's local index being the walk's index): eval(c, thr, pick) gives the candidates of the corner
// of local index c (and may clear pick.ok[p] for one it proves to lie beyond thr[p]); screen(cs,
// count, b, open) may clear open[i] only for a corner none of whose candidates can reach or tie
// bounds b, as for_screened asks. The candidates go to the sink.
template <class Eval, class Screen>
inline void record_unit(const unit_walk& u, unit_sink& sk, Eval&& eval, Screen&& screen) {
  const std::uint32_t tag_shift = 30;
  if (sk.direct != nullptr) {
    extreme_out& out = *sk.direct;
    const std::uint64_t corners = std::uint64_t{1} << sk.o->w;
    for_screened(*sk.o, 0, corners, out.bound, screen,
                 [&](std::uint64_t, std::uint32_t v, std::uint32_t c) {
                   corner_pick pk;
                   double thr[2];
                   screen_of(out.bound, thr);
                   eval(c, static_cast<const double*>(thr), pk);
                   if (pk.ok[0]) {
                     record_capped<false>(out.bound[0], out.count[0], out.list[0], out.cap, pk.y[0],
                                          (pk.tag[0] << tag_shift) | v);
                   }
                   if (pk.ok[1]) {
                     record_capped<true>(out.bound[1], out.count[1], out.list[1], out.cap, pk.y[1],
                                         (pk.tag[1] << tag_shift) | v);
                   }
                 });
    return;
  }
  if (sk.g != nullptr) {
    for_unit(
        u,
        [&](const std::uint32_t* cs, unsigned count, unsigned* open) {
          double b[2];
          joint_bounds(sk.g, *sk.seen, b);
          return screen(cs, count, static_cast<const double*>(b), open);
        },
        [&](std::uint32_t c, std::uint32_t v, std::uint32_t pos) {
          double b[2], thr[2];
          joint_bounds(sk.g, *sk.seen, b);
          screen_of(b, thr);
          corner_pick pk;
          eval(c, static_cast<const double*>(thr), pk);
          if (pk.ok[0]) {
            const double before = sk.g[0].best;
            gather_offer<false>(sk.g[0], sk.c[0], pk.y[0], pos, (pk.tag[0] << tag_shift) | v);
            if (sk.g[0].best != before) raise_seen(*sk.seen, 0, sk.g[0].best);
          }
          if (pk.ok[1]) {
            const double before = sk.g[1].best;
            gather_offer<true>(sk.g[1], sk.c[1], pk.y[1], pos, (pk.tag[1] << tag_shift) | v);
            if (sk.g[1].best != before) raise_seen(*sk.seen, 1, sk.g[1].best);
          }
        });
    return;
  }
  double thr[2];
  screen_of(sk.final_bound, thr);
  for_unit(
      u,
      [&](const std::uint32_t* cs, unsigned count, unsigned* open) {
        return screen(cs, count, static_cast<const double*>(sk.final_bound), open);
      },
      [&](std::uint32_t c, std::uint32_t, std::uint32_t pos) {
        corner_pick pk;
        eval(c, static_cast<const double*>(thr), pk);
        for (int p = 0; p < 2; ++p) {
          if (sk.collect[p] != nullptr && pk.ok[p]) {
            collect_offer(*sk.collect[p], pk.y[p], pos, pk.tag[p]);
          }
        }
      });
}

}  // namespace ipb
