// The walk order of the corners in the transform's index, the screened visit of a range of walk
// positions, and the recording of extremes with lists of a given capacity.
#pragma once

#include <bit>
#include <cstdint>

#include "bounds/extremes.hpp"
#include "bounds/walk.hpp"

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

// Walk positions are screened in aligned blocks of 2^SCREEN_BITS: a batch test marks the
// corners of a block that may change the extremes, and only those are visited.
inline constexpr int SCREEN_BITS = 7;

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

}  // namespace ipb
