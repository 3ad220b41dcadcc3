// The corner map along a set of parents, applied to a table held as 2^k doubles.
//
// Along one parent (index bit `bit`), every pair of entries (e0, e1) that differ only in that bit
// becomes (a0 e0 + a1 e1, b0 e0 + b1 e1): with a1 = lo, b1 = hi and a0, b0 their complements,
// the two entries become the table's values with the parent at its lower and its upper end.
// Applied along every parent, the entry at index c becomes the value at corner c.
#pragma once

#include <cstdint>

#include "support/team.hpp"

namespace ipb {

struct axis_map {
  std::uint32_t bit;  // the single index bit of the parent
  double a0, a1;      // the weights of e0, e1 in the new e0
  double b0, b1;      // the weights of e0, e1 in the new e1
};

// The map of a parent held between lo and hi (each already clamped to 0 or 1 where within EPS).
[[nodiscard]] inline axis_map make_axis(std::uint32_t bit, double lo, double hi) {
  return axis_map{bit, 1.0 - lo, lo, 1.0 - hi, hi};
}

// Applies the maps of axes[0..na) (distinct bits below 2^k, at most 32) to the 2^k doubles of
// src and writes the result to dst. src may equal dst (in place); otherwise the two must not
// overlap, and src is only read. The parents are taken in increasing bit order, in cache-sized
// blocks: the low bits in one sweep, the others a few per sweep. The operations and their order
// depend only on k and the axes, never on the team's size.
void apply_axes(int k, const axis_map* axes, int na, const double* src, double* dst, team_rec& tm);

// The same for a block of 2^u doubles on the calling thread alone, for blocks that stay in cache:
// the parents in the order given, one sweep over the block each.
void map_block(int u, const axis_map* axes, int na, const double* src, double* dst);

}  // namespace ipb
