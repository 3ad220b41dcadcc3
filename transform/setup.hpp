// What both transform routines set up before the map: the parents' ends as the map uses them,
// the index layout of the kept parents, and the dense table over them.
#pragma once

#include <cstdint>

#include "kernel/cpd.hpp"
#include "transform/team.hpp"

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
const double* kept_table(const parent_setup& ps, const cpd_rec& t, double* buf, team_rec& tm,
                         bool complement = false);

// Team size for maps of 2^k entries: helpers only pay off on large tables.
[[nodiscard]] int team_size_for(int k, int threads);

}  // namespace ipb
