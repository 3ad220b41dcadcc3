// Conditional tables of a binary child with n binary parents.
//
// Configuration index: the low n bits of a 32-bit word hold the parents' states; parent i is
// bit n-1-i, so parent 0 is the most significant of the n bits. Dense entries, sparse indices,
// corner masks and clamp masks all use this order.
#pragma once

#include <cstdint>

namespace ipb {

// Kind codes of a table.
inline constexpr std::int32_t CPD_SPARSE0 = 0;  // listed configurations only, others are 0
inline constexpr std::int32_t CPD_SPARSE1 = 1;  // listed configurations only, others are 1
inline constexpr std::int32_t CPD_DENSE = 2;    // all 2^n configurations, entry e for config e

// One conditional table: P(child = 1 | configuration), lower or upper bound.
// The record does not own its arrays; whoever fills it keeps them alive while it is in use.
struct table_rec {
  std::int32_t kind;         // one of the kind codes above
  std::int32_t count;        // stored entries: 2^n when dense, 0 or more when sparse
  const std::uint32_t* idx;  // sparse: `count` distinct configurations below 2^n; dense: unread
  double* data;              // `count` probabilities; entry e belongs to idx[e] (or to e, dense)
};

// The table pair of one child: element 0 the lower table, element 1 the upper one.
using table_pair = table_rec[2];

// The former names, one letter apart, kept for callers written against them.
using cpd_rec = table_rec;
using cpt_rec = table_pair;

}  // namespace ipb
