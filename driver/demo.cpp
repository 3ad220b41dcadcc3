#include "driver/demo.hpp"

#include <cstdint>
#include <cstdio>

#include "bounds/pi_bounds.hpp"

namespace ipb {

void run_demo() {
  constexpr int n = 2;
  constexpr int ntab = 2;
  constexpr int N = 1 << n;
  // Lower table, then upper table; configuration 1 has parent 1 set, configuration 2 parent 0.
  double cpd[2 * N] = {0.8, 0.5, 0.5, 0.1, 0.9, 0.7, 0.5, 0.4};
  const double ppa[2 * n] = {0.9, 1.0, 0.2, 0.82};
  table_pair cpds = {{CPD_DENSE, N, nullptr, cpd}, {CPD_DENSE, N, nullptr, cpd + N}};
  double p[2];
  int nvp[2];
  std::uint32_t vp[2 * N];
  double prod[2 * N];
  pi_bounds(n, ntab, cpds, ppa, p, nvp, vp, prod);
  std::printf("%lf, %lf\n", p[0], p[1]);
}

}  // namespace ipb
