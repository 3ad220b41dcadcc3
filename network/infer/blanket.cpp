#include "infer/blanket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "infer/outward.hpp"

namespace ipb::infer {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The ends of an entry over the box.
void entry_ends(const reduced_problem& pb, const factor_entry& fe, double& lo, double& hi) {
  double a = fe.value, b = fe.value;
  if (fe.param >= 0) {
    a = pb.params[static_cast<std::size_t>(fe.param)].lo;
    b = pb.params[static_cast<std::size_t>(fe.param)].hi;
  }
  if (fe.complement) {
    lo = outward::one_minus_dn(b);
    hi = outward::one_minus_up(a);
  } else {
    lo = a;
    hi = b;
  }
}

}  // namespace

std::array<double, 2> blanket_bounds(const reduced_problem& pb) {
  if (pb.query < 0) return {0.0, 1.0};
  const auto q = static_cast<std::uint32_t>(pb.query);
  double r_max = 1, r_min = 1;
  bool max_inf = false, min_zero = false;
  for (const auto& f : pb.factors) {
    const auto at = std::find(f.scope.begin(), f.scope.end(), q);
    if (at == f.scope.end()) continue;
    const auto qbit = std::uint64_t{1} << (at - f.scope.begin());
    double hi_ratio = 0, lo_ratio = inf;
    for (std::uint64_t e = 0; e < f.entries.size(); ++e) {
      if (e & qbit) continue;
      double l0, h0, l1, h1;
      entry_ends(pb, f.entries[e], l0, h0);
      entry_ends(pb, f.entries[e | qbit], l1, h1);
      // Entry at Q = 0 over entry at Q = 1; 0 / 0 counts as either end.
      const double up = l1 > 0 ? outward::above(h0 / l1) : inf;
      const double dn = h1 > 0 ? (l0 > 0 ? outward::below(l0 / h1) : 0.0) : (l0 > 0 ? inf : 0.0);
      hi_ratio = std::max(hi_ratio, up);
      lo_ratio = std::min(lo_ratio, std::max(0.0, dn));
    }
    if (hi_ratio == inf) max_inf = true;
    if (lo_ratio == 0) min_zero = true;
    if (!max_inf) r_max = outward::mul_up(r_max, hi_ratio);
    if (!min_zero && lo_ratio != inf) r_min = outward::mul_dn(r_min, lo_ratio);
    if (lo_ratio == inf) r_min = inf;
  }
  double lower = 0, upper = 1;
  if (!max_inf && std::isfinite(r_max)) {
    lower = std::max(0.0, outward::below(1.0 / outward::add_up(1.0, r_max)));
  }
  if (!min_zero) {
    upper = r_min == inf ? 0.0 : std::min(1.0, outward::above(1.0 / outward::add_dn(1.0, r_min)));
  }
  return {lower, std::max(lower, upper)};
}

}  // namespace ipb::infer
