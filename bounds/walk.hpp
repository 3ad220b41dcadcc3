// The reflected Gray-code walk over the corners of the parents' interval box.
//
// A corner mask is a configuration-ordered word (parent i is bit n-1-i): a set bit puts the
// parent at its upper end ppa[2i+1], a clear bit at its lower end ppa[2i]. Consecutive corners
// of the walk differ in exactly one parent, so that each corner after the first is reached from
// the previous one with a single-parent update of the table sums.
#pragma once

#include <bit>
#include <cstdint>

#include "kernel/cpd.hpp"
#include "kernel/tolerance.hpp"

namespace ipb {

// The reflected Gray code of i: i XOR (i >> 1).
[[nodiscard]] constexpr int gray(int i) { return i ^ (i >> 1); }

// The configuration bit of parent i among n.
[[nodiscard]] constexpr std::uint32_t parent_bit(int n, int i) { return 1u << (n - 1 - i); }

// The mask of the free parents: those whose two ends are not within EPS of each other.
[[nodiscard]] inline std::uint32_t free_mask(int n, const double* ppa) {
  std::uint32_t mask = 0;
  for (int i = 0; i < n; ++i) {
    if (!near_equal(ppa[2 * i], ppa[2 * i + 1])) mask |= parent_bit(n, i);
  }
  return mask;
}

// Makes the working copy of table `src` in `dst`, which must hold src.count doubles: kind,
// count and idx are shared with the source, the entries are copied, and a CPD_SPARSE1 copy holds
// 1 - p for every listed p, so that its unlisted configurations count as 0.
inline cpd_rec working_copy(const cpd_rec& src, double* dst) {
  const double* from = src.data;
  if (src.kind == CPD_SPARSE1) {
    for (std::int32_t e = 0; e < src.count; ++e) dst[e] = 1.0 - from[e];
  } else {
    for (std::int32_t e = 0; e < src.count; ++e) dst[e] = from[e];
  }
  return cpd_rec{src.kind, src.count, src.idx, dst};
}

// Makes the working copies of a table pair in `scratch`: t[0] of the lower table at its start,
// and in two-table mode (ntab == 2) t[1] of the upper table directly behind it. Returns the
// number of tables copied; the upper table is not read otherwise.
inline int working_copies(int ntab, const cpd_rec* cpt, double* scratch, cpd_rec t[2]) {
  t[0] = working_copy(cpt[0], scratch);
  if (ntab != 2) return 1;
  t[1] = working_copy(cpt[1], scratch + cpt[0].count);
  return 2;
}

// Walks the 2^m corners of the parents in `walked` (m = its popcount) in reflected Gray-code
// order. The walked parent with the smallest index takes Gray bit m-1, the one with the largest
// index bit 0; other parents stay at their lower end.
//
//   first(pm)                  at the first corner (mask 0): pm[0..n-1] holds every parent's
//                              lower end and may be changed before the full evaluation;
//   step(k, p_old, p_new, v)   at every later corner: parent k moved from p_old to p_new, and v
//                              is the new corner mask;
//   visit(v)                   after the evaluation of every corner, in walk order.
template <class First, class Step, class Visit>
void walk_corners(int n, const double* ppa, std::uint32_t walked, First&& first, Step&& step,
                  Visit&& visit) {
  int order[32];  // order[j]: the parent that holds Gray bit j
  int m = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (walked & parent_bit(n, i)) order[m++] = i;
  }
  double pm[32] = {};
  for (int i = 0; i < n; ++i) pm[i] = ppa[2 * i];
  first(pm);
  std::uint32_t v = 0;
  visit(v);
  const std::uint64_t corners = std::uint64_t{1} << m;
  for (std::uint64_t l = 1; l < corners; ++l) {
    // Between gray(l - 1) and gray(l) only bit ctz(l) changes.
    const int k = order[std::countr_zero(l)];
    const std::uint32_t b = parent_bit(n, k);
    const bool was_up = (v & b) != 0;
    v ^= b;
    step(k, ppa[2 * k + (was_up ? 1 : 0)], ppa[2 * k + (was_up ? 0 : 1)], v);
    visit(v);
  }
}

}  // namespace ipb
