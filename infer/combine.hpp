// Combining the independent pieces of evidence about one binary variable.
//
// Each piece is a probability of state 1 (a predictive message) or a normalised likelihood
// lambda(1) / (lambda(0) + lambda(1)) (a diagnostic message, an uncertain observation, the
// indicator of an observed state). Pieces from disjoint parts of a polytree combine as
//
//   g(a_1, ..., a_k) = prod a_i / (prod a_i + prod (1 - a_i)),
//
// which increases in every argument; over intervals it is [g(lower ends), g(upper ends)] with the
// 0/0 points (one argument exactly 1, another exactly 0) left out, since those are the
// distributions under which this part of the evidence has probability 0:
//
//   some argument exactly [1, 1] and another exactly [0, 0]   empty (impossible evidence)
//   some argument exactly [1, 1]                             [1, 1]
//   some argument exactly [0, 0]                             [0, 0]
//   otherwise                                                [g(lower ends), g(upper ends)]
//
// and no 0/0 can occur in the last case. Products are formed directly and redone in log-odds
// when they come near the bottom of the double range, so that thousands of arguments neither
// underflow nor lose the answer. A result is exactly 0 or 1 only when some argument makes it so;
// a value that only rounds to 0 or 1 is kept one step inside, so that a later combination never
// reads a rounding as a certainty.
//
// Arguments of exactly [0.5, 0.5] (no information) are left out: g does not change with them, and
// leaving them out makes a part of the network without evidence give the same bits whether it is
// computed or skipped.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ipb::infer {

/// Bounds [lo, hi] of a probability of state 1 or of a normalised likelihood.
struct interval {
  double lo, hi;
};

inline constexpr interval vacuous{0.5, 0.5};

[[nodiscard]] inline bool is_vacuous(interval a) { return a.lo == 0.5 && a.hi == 0.5; }

/// The combination of some intervals.
struct combined {
  interval value;  ///< the bounds (meaningless when empty)
  bool empty;      ///< no distribution gives this part of the evidence positive probability
  /// Some distributions give it probability 0 (one argument can be 0 while another is 1).
  bool zero_possible;
};

namespace detail {

inline constexpr double below_one = 1.0 - 0x1p-53;  // the double just below 1
inline constexpr double tiny_product = 0x1p-900;    // products below this are redone in logs

// Keeps a result that no argument makes certain strictly inside (0, 1).
[[nodiscard]] inline double inside(double r) {
  if (r <= 0.0) return std::numeric_limits<double>::denorm_min();
  if (r >= 1.0) return below_one;
  return r;
}

[[nodiscard]] inline double logit(double v) { return std::log(v) - std::log1p(-v); }

[[nodiscard]] inline double logistic(double x) {
  return x >= 0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
}

// One side (the lower or the upper ends) of a combination: the count of ends exactly 0 and 1,
// and the products of the others and of their complements.
struct side {
  int zeros = 0, ones = 0;
  double p1 = 1.0, p0 = 1.0;
  void add(double v) {
    if (v == 0.0) {
      ++zeros;
    } else if (v == 1.0) {
      ++ones;
    } else {
      p1 *= v;
      p0 *= 1.0 - v;
    }
  }
  [[nodiscard]] bool needs_logs() const { return p1 < tiny_product || p0 < tiny_product; }
};

}  // namespace detail

/// g over args[0..k) leaving out args[skip] (skip = -1 or >= k: none). With nothing to combine
/// the result is [0.5, 0.5].
[[nodiscard]] inline combined combine(const interval* args, int k, int skip = -1) {
  detail::side lo, hi;
  int both = 0;   // arguments whose lower end is 0 and upper end 1
  int count = 0;  // arguments taken
  int last = -1;
  for (int i = 0; i < k; ++i) {
    if (i == skip) continue;
    const interval a = args[i];
    if (is_vacuous(a)) continue;
    ++count;
    last = i;
    lo.add(a.lo);
    hi.add(a.hi);
    both += (a.lo == 0.0 && a.hi == 1.0);
  }
  combined r{vacuous, false, false};
  if (count == 1) {  // g of one argument is that argument, bit for bit
    r.value = args[last];
    return r;
  }
  // One argument may be 0 while a different one is 1.
  r.zero_possible = lo.zeros >= 1 && hi.ones >= 1 && !(lo.zeros == 1 && hi.ones == 1 && both == 1);
  // An argument with lower end 1 is exactly [1, 1]; one with upper end 0 is exactly [0, 0].
  if (lo.ones > 0 && hi.zeros > 0) {
    r.empty = true;
    r.zero_possible = true;
    return r;
  }
  if (lo.ones > 0) {
    r.value = {1.0, 1.0};
    return r;
  }
  if (hi.zeros > 0) {
    r.value = {0.0, 0.0};
    return r;
  }
  if (lo.needs_logs() || hi.needs_logs()) {
    double l1 = 0.0, l2 = 0.0;
    for (int i = 0; i < k; ++i) {
      if (i == skip || is_vacuous(args[i])) continue;
      if (args[i].lo != 0.0) l1 += detail::logit(args[i].lo);
      if (args[i].hi != 1.0) l2 += detail::logit(args[i].hi);
    }
    r.value.lo = lo.zeros ? 0.0 : detail::inside(detail::logistic(l1));
    r.value.hi = hi.ones ? 1.0 : detail::inside(detail::logistic(l2));
  } else {
    r.value.lo = lo.zeros ? 0.0 : detail::inside(lo.p1 / (lo.p1 + lo.p0));
    r.value.hi = hi.ones ? 1.0 : detail::inside(hi.p1 / (hi.p1 + hi.p0));
  }
  return r;
}

/// For every i in [first, k): out[i - first] = combine(args, k, i), in time linear in k (the
/// per-argument call is quadratic). `scratch` holds 4 (k + 1) doubles. The results agree with
/// the per-argument call to rounding.
void combine_each(const interval* args, int k, int first, combined* out, double* scratch);

/// g of two intervals (the belief from the predictive and the likelihood part).
[[nodiscard]] inline combined combine2(interval a, interval b) {
  const interval args[2] = {a, b};
  return combine(args, 2);
}

}  // namespace ipb::infer
