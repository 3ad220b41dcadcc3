// What both transform routines set up before the map: the parents' ends as the map uses them,
// the index layout of the kept parents, and the dense table over them.
#pragma once

#include <cstdint>

#include "kernel/cpd.hpp"
#include "support/team.hpp"

namespace ipb {

// The parents of one call. The kept parents are those that stay in the table's index (their
// bits in `kept`); a kept parent i sits at index bit cpos[i], in the configuration order of the
// kept parents alone. Every other parent is summed out at its lower end.
struct parent_setup {
  int n = 0;
  int k = 0;               // kept parents
  std::uint32_t free = 0;  // walked parents (ends at least EPS apart)
  std::uint32_t kept = 0;
  int cpos[32] = {};
  double lo[32] = {};  // the ends, exactly 0 or 1 where within EPS of them
  double hi[32] = {};  // the upper end for free parents, the lower end for the others
};

[[nodiscard]] parent_setup make_setup(int n, const double* ppa, std::uint32_t kept_extra);

// The dense meaning of table t over the kept parents, every other parent summed out at lo; with
// `complement`, that of 1 - t. buf holds 2^n doubles. Returns t.data itself when t is dense,
// every parent is kept and no complement is asked for, buf otherwise. t is never modified.
const double* kept_table(const parent_setup& ps, const table_rec& t, double* buf, team_rec& tm,
                         bool complement = false);

// Whether kept_table returns t's own data (t dense without entries below TINY_ENTRY, every parent
// kept, no complement).
[[nodiscard]] bool kept_as_is(const parent_setup& ps, const table_rec& t, bool complement = false);

// Team size for maps of 2^k entries: helpers only pay off on large tables. Never above threads
// (clipped to 1..TEAM_MAX), and never decreasing in k.
[[nodiscard]] int team_size_for(int k, int threads);

// How a map of 2^k entries is cut into units that stay in cache. The index bits below tb form
// tiles of 2^tb contiguous entries; the hb = k - tb bits above them vary between tiles. A
// super-group holds, for one segment of 2^jb entries of a tile (index bits below jb), that
// segment of every tile: 2^hb rows of 2^jb entries, stored contiguously.
struct tile_plan {
  int k = 0;
  int tb = 0;
  int hb = 0;
  int jb = 0;
  [[nodiscard]] int unit_bits() const { return hb > 0 && hb + jb > tb ? hb + jb : tb; }
};

[[nodiscard]] tile_plan make_plan(int k);

// Hooks for tests, so that small nodes take every path of large ones: set_plan(t, g) makes tiles
// of 2^t and super-groups of at most 2^g entries (0, 0: the defaults); force_team(m) gives every
// call min(threads, m) members whatever its size (0: the size rule). Set them before sizing the
// work of a call, and keep them until it returns.
namespace tf_test {
void set_plan(int tile_bits, int group_bits);
void force_team(int members);
// The bytes that the calls' passes over whole tables have read and written since the last
// reset (the traffic to memory that the benchmark reports; passes within units stay in cache).
[[nodiscard]] std::uint64_t traffic();
void reset_traffic();
}  // namespace tf_test

// Adds to the tally of tf_test::traffic.
void count_traffic(std::uint64_t bytes);

}  // namespace ipb
