// Visiting the corner values of a finished map in walk order and recording the extremes, with
// the same restart and append rule as the walk and lists of a given capacity.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

#include "bounds/extremes.hpp"
#include "bounds/walk.hpp"
#include "transform/team.hpp"

namespace ipb {

// The walked parents in walk order: Gray bit j moves corner-mask bit vbit[j] and array-index bit
// cbit[j].
struct corner_order {
  int w = 0;
  std::uint32_t vbit[32] = {};
  std::uint32_t cbit[32] = {};
};

// The parents of `walked` in walk order (the largest index holds Gray bit 0); cpos[i] is the
// array-index bit position of parent i.
inline corner_order make_order(int n, std::uint32_t walked, const int* cpos) {
  corner_order o;
  for (int i = n - 1; i >= 0; --i) {
    if (walked & parent_bit(n, i)) {
      o.vbit[o.w] = parent_bit(n, i);
      o.cbit[o.w] = 1u << cpos[i];
      ++o.w;
    }
  }
  return o;
}

// Calls f(l, v, c) for the walk positions l = lo..hi-1, v the corner mask and c the array index.
template <class F>
inline void for_corners(const corner_order& o, std::uint64_t lo, std::uint64_t hi, F&& f) {
  if (lo >= hi) return;
  const std::uint64_t g = lo ^ (lo >> 1);
  std::uint32_t v = 0, c = 0;
  for (int j = 0; j < o.w; ++j) {
    if ((g >> j) & 1u) {
      v |= o.vbit[j];
      c |= o.cbit[j];
    }
  }
  f(lo, v, c);
  for (std::uint64_t l = lo + 1; l < hi; ++l) {
    const int j = std::countr_zero(l);
    v ^= o.vbit[j];
    c ^= o.cbit[j];
    f(l, v, c);
  }
}

// Walk positions are screened in aligned blocks of 2^SCREEN_BITS: a batch test marks the
// corners of a block that may change the extremes, and only those are visited.
inline constexpr int SCREEN_BITS = 5;

// The array-index offsets (off) and corner-mask offsets (voff) of the corners of one aligned
// block of 2^m walk positions (m <= w): every subset of Gray bits 0..m-1, in binary order.
inline void block_offsets(const corner_order& o, int m, std::uint32_t* off, std::uint32_t* voff) {
  off[0] = 0;
  voff[0] = 0;
  for (int j = 0; j < m; ++j) {
    const std::uint32_t half = 1u << j;
    for (std::uint32_t i = 0; i < half; ++i) {
      off[half + i] = off[i] | o.cbit[j];
      voff[half + i] = voff[i] | o.vbit[j];
    }
  }
}

// Calls f(l, v, c) as for_corners does for the positions lo..hi-1, leaving out the corners that
// screen(cs, count, b, open) clears. screen sets open[i] to 0 or 1 for the corner of array
// index cs[i] of one block, and returns whether any is 1; b is the running bounds as the visits
// left them. A corner screened out at the start of its block stays out for the whole block,
// since the bounds only tighten, so skipping it then is exact.
template <class Screen, class F>
inline void for_screened(const corner_order& o, std::uint64_t lo, std::uint64_t hi, const double* b,
                         Screen&& screen, F&& f) {
  constexpr std::uint64_t MAXB = std::uint64_t{1} << SCREEN_BITS;
  const int m = o.w < SCREEN_BITS ? o.w : SCREEN_BITS;
  const std::uint64_t size = std::uint64_t{1} << m;
  std::uint32_t off[MAXB], voff[MAXB], cs[MAXB];
  unsigned open[MAXB];
  block_offsets(o, m, off, voff);
  for (std::uint64_t l0 = lo & ~(size - 1); l0 < hi; l0 += size) {
    const std::uint64_t g = l0 ^ (l0 >> 1);
    std::uint32_t base = 0, vbase = 0;
    for (int j = m; j < o.w; ++j) {
      if ((g >> j) & 1u) {
        base |= o.cbit[j];
        vbase |= o.vbit[j];
      }
    }
    for (std::uint64_t i = 0; i < size; ++i) cs[i] = base | off[i];
    // A block cut by lo or hi is screened whole.
    if (!screen(static_cast<const std::uint32_t*>(cs), static_cast<unsigned>(size), b,
                static_cast<unsigned*>(open))) {
      continue;
    }
    const std::uint64_t from = l0 > lo ? l0 : lo;
    const std::uint64_t to = l0 + size < hi ? l0 + size : hi;
    for (std::uint64_t l = from; l < to; ++l) {
      // The corner of position l is the subset of its Gray code's low m bits.
      const std::uint64_t i = (l ^ (l >> 1)) & (size - 1);
      if (open[i]) f(l, vbase | voff[i], base | off[i]);
    }
  }
}

// The two candidates of one corner: [0] for the minimum, [1] for the maximum.
struct corner_pick {
  double y[2];
  std::uint32_t tag[2];
  bool ok[2];
};

// Where the extremes go: list p holds up to cap entries; count counts every listed corner.
struct extreme_out {
  double bound[2] = {2.0, -1.0};
  unsigned count[2] = {0, 0};
  std::uint32_t* list[2] = {nullptr, nullptr};
  std::uint64_t cap = 0;
};

// record_extreme on a list that keeps only its first cap entries: a restart is the offer that
// moves the bound, an append the one that is recorded without moving it.
template <bool Max>
inline void record_capped(double& bound, unsigned& count, std::uint32_t* list, std::uint64_t cap,
                          double y, std::uint32_t entry) {
  const double before = bound;
  unsigned hit = 0;
  std::uint32_t slot = 0;
  record_extreme<Max>(bound, hit, &slot, y, entry);
  if (hit == 0) return;
  if (bound != before) count = 0;
  if (count < cap) list[count] = entry;
  ++count;
}

// How far from a bound a candidate must lie to be left out unseen: the rounding of the
// evaluators' screening tests is far below it.
inline constexpr double SCREEN_MARGIN = 1e-12;

// The screening thresholds for running bounds b: a candidate for the minimum at or above thr[0],
// or for the maximum at or below thr[1], can neither move the bound nor tie with it.
inline void screen_of(const double b[2], double thr[2]) {
  thr[0] = b[0] + EPS + SCREEN_MARGIN;
  thr[1] = b[1] - EPS - SCREEN_MARGIN;
}

// Visits every corner of o in walk order, calling eval(c, thr, pick) for its candidates (an
// evaluator may clear pick.ok[p] for a candidate it proves to lie beyond thr[p]), and records
// both extremes into out. screen (as for_screened calls it) may clear open[i] only when no
// candidate of corner cs[i] can move the running bounds b or tie with them, as record_capped
// tests the candidates that eval gives with the thresholds screen_of(b), nor can with any
// tighter bounds: those corners are skipped. With one team member the corners are offered one by
// one; otherwise in three passes over contiguous parts of the walk, which give the same bounds,
// counts and lists: after the last restart the bound is the exact extreme, first reached at some
// position r, and the list is r followed by every later corner within EPS of it.
template <class Eval, class Screen>
void record_corners(const corner_order& o, team_rec& tm, Eval&& eval, Screen&& screen,
                    extreme_out& out) {
  const std::uint64_t corners = std::uint64_t{1} << o.w;
  const std::uint32_t tag_shift = 30;
  if (tm.size == 1 || corners < (std::uint64_t{1} << 12)) {
    for_screened(o, 0, corners, out.bound, screen,
                 [&](std::uint64_t, std::uint32_t v, std::uint32_t c) {
                   corner_pick pk;
                   double thr[2];
                   screen_of(out.bound, thr);
                   eval(c, thr, pk);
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

  const int parts = team_parts(tm);
  double best[TEAM_PARTS_MAX][2];
  std::uint64_t first[TEAM_PARTS_MAX][2];
  std::uint64_t ties[TEAM_PARTS_MAX][2];
  // The best values found by any part so far. A part screens with them as well as with its own:
  // a corner beyond them cannot reach or tie the final bounds either, and the part holding the
  // final extreme never skips a corner that reaches it, so which parts see which values when
  // changes the work, never the results.
  std::atomic<double> seen[2] = {2.0, -1.0};
  team_for(tm, parts, [&](int t) {
    std::uint64_t lo, hi;
    part_range(corners, t, parts, lo, hi);
    double b[2] = {2.0, -1.0};
    std::uint64_t f[2] = {corners, corners};
    auto joint = [&](const double* own, double* j) {
      const double s0 = seen[0].load(std::memory_order_relaxed);
      const double s1 = seen[1].load(std::memory_order_relaxed);
      j[0] = own[0] < s0 ? own[0] : s0;
      j[1] = own[1] > s1 ? own[1] : s1;
    };
    auto joint_screen = [&](const std::uint32_t* cs, unsigned count, const double* own,
                            unsigned* open) {
      double j[2];
      joint(own, j);
      return screen(cs, count, static_cast<const double*>(j), open);
    };
    for_screened(o, lo, hi, b, joint_screen, [&](std::uint64_t l, std::uint32_t, std::uint32_t c) {
      corner_pick pk;
      double j[2], thr[2];
      joint(b, j);
      screen_of(j, thr);
      eval(c, thr, pk);
      if (pk.ok[0] && pk.y[0] < b[0]) {
        b[0] = pk.y[0];
        f[0] = l;
        double cur = seen[0].load(std::memory_order_relaxed);
        while (b[0] < cur && !seen[0].compare_exchange_weak(cur, b[0], std::memory_order_relaxed)) {
        }
      }
      if (pk.ok[1] && pk.y[1] > b[1]) {
        b[1] = pk.y[1];
        f[1] = l;
        double cur = seen[1].load(std::memory_order_relaxed);
        while (b[1] > cur && !seen[1].compare_exchange_weak(cur, b[1], std::memory_order_relaxed)) {
        }
      }
    });
    for (int p = 0; p < 2; ++p) {
      best[t][p] = b[p];
      first[t][p] = f[p];
    }
  });
  std::uint64_t r[2] = {corners, corners};
  for (int t = 0; t < parts; ++t) {
    if (first[t][0] < corners && best[t][0] < out.bound[0]) {
      out.bound[0] = best[t][0];
      r[0] = first[t][0];
    }
    if (first[t][1] < corners && best[t][1] > out.bound[1]) {
      out.bound[1] = best[t][1];
      r[1] = first[t][1];
    }
  }
  if (r[0] == corners && r[1] == corners) return;

  double final_thr[2];
  screen_of(out.bound, final_thr);
  auto listed = [&](const corner_pick& pk, std::uint64_t l, int p) {
    return pk.ok[p] && l >= r[p] && near_equal(pk.y[p], out.bound[p]);
  };
  team_for(tm, parts, [&](int t) {
    std::uint64_t lo, hi;
    part_range(corners, t, parts, lo, hi);
    std::uint64_t cnt[2] = {0, 0};
    if (hi > r[0] || hi > r[1]) {
      const std::uint64_t first_r = r[0] < r[1] ? r[0] : r[1];
      const std::uint64_t from = first_r > lo ? first_r : lo;
      for_screened(o, from, hi, out.bound, screen,
                   [&](std::uint64_t l, std::uint32_t, std::uint32_t c) {
                     corner_pick pk;
                     eval(c, final_thr, pk);
                     for (int p = 0; p < 2; ++p) cnt[p] += listed(pk, l, p) ? 1u : 0u;
                   });
    }
    ties[t][0] = cnt[0];
    ties[t][1] = cnt[1];
  });
  std::uint64_t offset[TEAM_PARTS_MAX][2];
  std::uint64_t total[2] = {0, 0};
  for (int t = 0; t < parts; ++t) {
    for (int p = 0; p < 2; ++p) {
      offset[t][p] = total[p];
      total[p] += ties[t][p];
    }
  }
  team_for(tm, parts, [&](int t) {
    std::uint64_t lo, hi;
    part_range(corners, t, parts, lo, hi);
    std::uint64_t at[2] = {offset[t][0], offset[t][1]};
    const bool want0 = ties[t][0] > 0 && at[0] < out.cap;
    const bool want1 = ties[t][1] > 0 && at[1] < out.cap;
    if (!want0 && !want1) return;
    for_screened(o, lo, hi, out.bound, screen,
                 [&](std::uint64_t l, std::uint32_t v, std::uint32_t c) {
                   corner_pick pk;
                   eval(c, final_thr, pk);
                   for (int p = 0; p < 2; ++p) {
                     if (listed(pk, l, p)) {
                       if (at[p] < out.cap) out.list[p][at[p]] = (pk.tag[p] << tag_shift) | v;
                       ++at[p];
                     }
                   }
                 });
  });
  out.count[0] = static_cast<unsigned>(total[0]);
  out.count[1] = static_cast<unsigned>(total[1]);
}

}  // namespace ipb
