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
    lo1 += (a.lo == odds::inf);
    hi0 += (a.hi == 0.0);
    hi1 += (a.hi == odds::inf);
    both += (a.lo == 0.0 && a.hi == odds::inf);
  }
  // Prefix and suffix products of the odds strictly inside (0, inf), as mantissa and exponent:
  // an exclusion multiplies a prefix by a suffix and never divides.
  const auto n = static_cast<std::size_t>(k);
  auto at = [&](int which, std::size_t i) { return scratch + 2 * (static_cast<std::size_t>(which) * (n + 1) + i); };
  auto put = [&](int which, std::size_t i, const odds::scaled& v) {
    double* d = at(which, i);
    d[0] = v.m;
    d[1] = static_cast<double>(v.e);
  };
  auto get = [&](int which, std::size_t i) {
    const double* d = at(which, i);
    return odds::scaled{d[0], static_cast<std::int64_t>(d[1])};
  };
  auto take = [](odds::scaled& p, double v) {
    if (v > 0.0 && v != odds::inf && v != 1.0) p.times(v);
  };
  {
    odds::scaled lo, hi;
    put(0, 0, lo);
    put(1, 0, hi);
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_vacuous(args[i])) {
        take(lo, args[i].lo);
        take(hi, args[i].hi);
      }
      put(0, i + 1, lo);
      put(1, i + 1, hi);
    }
  }
  {
    odds::scaled lo, hi;
    put(2, n, lo);
    put(3, n, hi);
    for (std::size_t i = n; i-- > 0;) {
      if (!is_vacuous(args[i])) {
        take(lo, args[i].lo);
        take(hi, args[i].hi);
      }
      put(2, i, lo);
      put(3, i, hi);
    }
  }
  for (int i = first; i < k; ++i) {
    const interval a = args[i];
    const bool skip = is_vacuous(a);
    const int z = lo0 - (!skip && a.lo == 0.0);
    const int o = lo1 - (!skip && a.lo == odds::inf);
    const int hz = hi0 - (!skip && a.hi == 0.0);
    const int ho = hi1 - (!skip && a.hi == odds::inf);
    const int b = both - (!skip && a.lo == 0.0 && a.hi == odds::inf);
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
      r.value = {odds::inf, odds::inf};
    } else if (hz > 0) {
      r.value = {0.0, 0.0};
    } else {
      const auto u = static_cast<std::size_t>(i);
      odds::scaled l1 = get(0, u), l2 = get(1, u);
      l1.times(get(2, u + 1));
      l2.times(get(3, u + 1));
      r.value.lo = z ? 0.0 : l1.code();
      r.value.hi = ho ? odds::inf : l2.code();
    }
  }
}

}  // namespace ipb::infer
