// The reflected Gray-code walk over the corners of the parents' interval box.
//
// A corner mask is a configuration-ordered word (parent i is bit n-1-i): a set bit puts the
// parent at its upper end ppa[2i+1], a clear bit at its lower end ppa[2i]. Consecutive corners
// of the walk differ in exactly one parent, so that each corner after the first is reached from
// the previous one with a single-parent update of the table sums.
#pragma once

#include <bit>
#include <cstddef>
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

// Table entries below this are taken as 0 in every working copy. Each parent other than the
// receiving one weighs at least EPS (about 2^-26.6) where it is not clamped, so with 29 of them a
// product of an entry and its weight stays a normal double, with its full relative precision,
// for every entry from 2^-240 (about 6e-73) on; below it the product could round to zero or lose
// its precision, and rounding would decide whether a sum is zero. Probabilities that small only
// matter where the evidence says the child is surely 1 and every entry of a corner is that small.
inline constexpr double TINY_ENTRY = 0x1p-240;

[[nodiscard]] inline double entry_of(double p) { return p < TINY_ENTRY ? 0.0 : p; }

// A working copy of a table and what its sums are. The kernel works on `rec`, whose kind is
// CPD_DENSE or CPD_SPARSE0, so that it never turns the sums back itself: with `complement` the
// entries are 1 - p and the sums are those of the complements, sum of (1 - p(x)) w(x), formed
// by adding terms that are never negative. Turning them into sums of p is left to the caller,
// which knows the weight of each half exactly.
struct work_table {
  table_rec rec;
  bool complement;
};

// Whether a table's storage holds the complements natively: a CPD_SPARSE1 table lists 1 - p as
// the departures from its unlisted entries' 1, so its sums come out complemented at the cost of
// its listed entries; the other kinds give the sums of p at that cost.
[[nodiscard]] inline bool native_complement(const table_rec& src) {
  return src.kind == CPD_SPARSE1;
}

// Doubles of scratch that the copy of `src` in the given form takes: the table's count when the
// storage holds that form natively (a dense table holds both), 2^n when the copy must be expanded
// to every configuration (a sparse table in the other form).
[[nodiscard]] inline std::size_t copy_size(int n, const table_rec& src, bool complement) {
  if (src.kind != CPD_DENSE && complement != native_complement(src)) {
    return std::size_t{1} << n;
  }
  return static_cast<std::size_t>(src.count);
}

// Makes the copy of table `src` in the given form in `dst`, which holds copy_size doubles. A
// sparse table in its native form keeps its idx; one expanded is dense.
inline work_table working_copy(int n, const table_rec& src, bool complement, double* dst) {
  const double* from = src.data;
  if (src.kind == CPD_DENSE) {
    if (complement) {
      for (std::int32_t e = 0; e < src.count; ++e) dst[e] = 1.0 - from[e];
    } else {
      for (std::int32_t e = 0; e < src.count; ++e) dst[e] = entry_of(from[e]);
    }
    return {table_rec{CPD_DENSE, src.count, nullptr, dst}, complement};
  }
  if (complement == native_complement(src)) {
    // Listed departures from the unlisted value: p from 0, or 1 - p from 1.
    if (complement) {
      for (std::int32_t e = 0; e < src.count; ++e) dst[e] = 1.0 - from[e];
    } else {
      for (std::int32_t e = 0; e < src.count; ++e) dst[e] = entry_of(from[e]);
    }
    return {table_rec{CPD_SPARSE0, src.count, src.idx, dst}, complement};
  }
  // The other form of a sparse table: every configuration, the unlisted ones at 1 (the
  // complement of a CPD_SPARSE0 table's 0, or a CPD_SPARSE1 table's own 1).
  const std::uint32_t N = std::uint32_t{1} << n;
  for (std::uint32_t x = 0; x < N; ++x) dst[x] = 1.0;
  for (std::int32_t e = 0; e < src.count; ++e) {
    dst[src.idx[e]] = complement ? 1.0 - from[e] : entry_of(from[e]);
  }
  return {table_rec{CPD_DENSE, static_cast<std::int32_t>(N), nullptr, dst}, complement};
}

// The copies that one table needs: its native form unless only the other one is asked for, and
// the other form when it is asked for. Returns how many (1 or 2); forms[j] is the complement flag.
inline int copy_forms(const table_rec& src, bool want_d, bool want_k, bool forms[2]) {
  const bool native = native_complement(src);
  const bool want_native = native ? want_k : want_d;
  const bool want_other = native ? want_d : want_k;
  int c = 0;
  if (want_native || !want_other) forms[c++] = native;
  if (want_other) forms[c++] = !native;
  return c;
}

// Corners between two fresh starts of the evaluation. Each single-parent update multiplies the
// weighted entries by a rounded ratio of factors, and the rounding of a ratio and its inverse
// does not cancel: over 2^j moves of one parent the entries drift by about 2^j rounding units.
// Starting afresh from the copied table at every 2^REFRESH_BITS-th corner bounds that drift at
// a cost of about n/2^REFRESH_BITS passes per corner.
inline constexpr int REFRESH_BITS = 10;

// Walks the 2^m corners of the parents in `walked` (m = its popcount) in reflected Gray-code
// order. The walked parent with the smallest index takes Gray bit m-1, the one with the largest
// index bit 0; other parents stay at their lower end.
//
//   first(pm)                  at the first corner (mask 0), and afresh at every corner whose
//                              position is a multiple of 2^REFRESH_BITS: pm[0..n-1] holds every
//                              parent's value at that corner and may be changed before the full
//                              evaluation (which needs freshly copied entries);
//   step(k, p_old, p_new, v)   at every other corner: parent k moved from p_old to p_new, and v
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
    if ((l & ((std::uint64_t{1} << REFRESH_BITS) - 1)) == 0) {
      for (int i = 0; i < n; ++i) pm[i] = ppa[2 * i + ((v & parent_bit(n, i)) ? 1 : 0)];
      first(pm);
    } else {
      step(k, ppa[2 * k + (was_up ? 1 : 0)], ppa[2 * k + (was_up ? 0 : 1)], v);
    }
    visit(v);
  }
}

}  // namespace ipb
