#include "bounds/pi_bounds.hpp"

#include "bounds/extremes.hpp"

namespace ipb {
namespace {

// The value of a table at the only configuration of a child without parents.
double value_at_zero(const table_rec& t) {
  if (t.kind == CPD_DENSE || t.count != 0) return t.data[0];
  return static_cast<double>(t.kind);
}

}  // namespace

void pi_bounds(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds, int* nties,
               std::uint32_t* vlist, double* scratch) {
  if (n == 0) {
    nties[0] = nties[1] = 0;
    bounds[0] = bounds[1] = value_at_zero(cpt[0]);
    if (ntab == 2) bounds[1] = value_at_zero(cpt[1]);
    return;
  }
  const std::uint32_t N = 1u << n;
  for (std::uint32_t e = 0; e < 2 * N; ++e) vlist[e] = 0;
  // Start outside every probability, so that the first corner sets both bounds.
  bounds[0] = 2.0;
  bounds[1] = -1.0;
  unsigned count[2] = {0, 0};
  pi_walk(n, ntab, cpt, ppa, scratch, [&](std::uint32_t v, double lower, double upper) {
    record_extreme<false>(bounds[0], count[0], vlist, lower, v);
    record_extreme<true>(bounds[1], count[1], vlist + N, upper, v);
  });
  order_bounds(bounds[0], bounds[1]);
  nties[0] = static_cast<int>(count[0]);
  nties[1] = static_cast<int>(count[1]);
}

}  // namespace ipb
