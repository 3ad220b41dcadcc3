#include "infer/combine.hpp"

namespace ipb::infer {

void combine_each(const interval* args, int k, int first, combined* out, double* scratch) {
  // Structural counts over every argument; each exclusion takes one argument's share off.
  int lo0 = 0, lo1 = 0, hi0 = 0, hi1 = 0, both = 0;
  int count = 0, one = -1, two = -1;  // arguments taken, the first two of them
  for (int i = 0; i < k; ++i) {
    const interval a = args[i];
    if (is_vacuous(a)) continue;
    ++count;
    if (one < 0) {
      one = i;
    } else if (two < 0) {
      two = i;
    }
    lo0 += (a.lo == 0.0);
    lo1 += (a.lo == 1.0);
    hi0 += (a.hi == 0.0);
    hi1 += (a.hi == 1.0);
    both += (a.lo == 0.0 && a.hi == 1.0);
  }
  // Prefix and suffix sums of the log-odds of the ends strictly inside (0, 1): an exclusion adds
  // a prefix to a suffix and never subtracts, so no digits cancel.
  const auto n = static_cast<std::size_t>(k);
  double* pre_lo = scratch;
  double* pre_hi = scratch + (n + 1);
  double* suf_lo = scratch + 2 * (n + 1);
  double* suf_hi = scratch + 3 * (n + 1);
  auto term = [](double v) { return (v > 0.0 && v < 1.0) ? detail::logit(v) : 0.0; };
  pre_lo[0] = pre_hi[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool skip = is_vacuous(args[i]);
    pre_lo[i + 1] = pre_lo[i] + (skip ? 0.0 : term(args[i].lo));
    pre_hi[i + 1] = pre_hi[i] + (skip ? 0.0 : term(args[i].hi));
  }
  suf_lo[n] = suf_hi[n] = 0.0;
  for (std::size_t i = n; i-- > 0;) {
    const bool skip = is_vacuous(args[i]);
    suf_lo[i] = suf_lo[i + 1] + (skip ? 0.0 : term(args[i].lo));
    suf_hi[i] = suf_hi[i + 1] + (skip ? 0.0 : term(args[i].hi));
  }
  for (int i = first; i < k; ++i) {
    const interval a = args[i];
    const bool skip = is_vacuous(a);
    const int z = lo0 - (!skip && a.lo == 0.0);
    const int o = lo1 - (!skip && a.lo == 1.0);
    const int hz = hi0 - (!skip && a.hi == 0.0);
    const int ho = hi1 - (!skip && a.hi == 1.0);
    const int b = both - (!skip && a.lo == 0.0 && a.hi == 1.0);
    combined& r = out[i - first];
    const int left = count - (skip ? 0 : 1);
    if (left <= 1) {  // as combine: nothing left, or the one argument left as it is
      const int keep = skip ? one : (i == one ? two : one);
      r = combined{left == 1 ? args[keep] : vacuous, false, false};
      continue;
    }
    r = combined{vacuous, false, z >= 1 && ho >= 1 && !(z == 1 && ho == 1 && b == 1)};
    if (o > 0 && hz > 0) {
      r.empty = true;
      r.zero_possible = true;
    } else if (o > 0) {
      r.value = {1.0, 1.0};
    } else if (hz > 0) {
      r.value = {0.0, 0.0};
    } else {
      const auto u = static_cast<std::size_t>(i);
      const double l1 = pre_lo[u] + suf_lo[u + 1];
      const double l2 = pre_hi[u] + suf_hi[u + 1];
      r.value.lo = z ? 0.0 : detail::inside(detail::logistic(l1));
      r.value.hi = ho ? 1.0 : detail::inside(detail::logistic(l2));
    }
  }
}

}  // namespace ipb::infer
