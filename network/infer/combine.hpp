// Combining the independent pieces of evidence about one binary variable, and the form in which
// the propagation carries every probability.
//
// Odds codes. A probability p travels as one double, its "code": the odds p / (1 - p) when they
// lie in [2^-960, 2^960] or are exactly 0 (p = 0) or +inf (p = 1), and otherwise its log-odds,
// held in the negative doubles (log-odds L >= 0 as -L, L < 0 as 1 / L). Odds keep p and 1 - p
// to full relative precision at both tails, so a message of 1 - 1e-20 is not 1 and a product of
// many tiny likelihoods is not 0; the log-odds cover what no double's odds can. No value is ever
// rounded to 0 or 1: exactly 0 and +inf arise only from exact zeros in the inputs.
//
// Each piece is a probability of state 1 (a predictive message) or a normalised likelihood
// lambda(1) / (lambda(0) + lambda(1)) (a diagnostic message, an uncertain observation, the
// indicator of an observed state). Pieces from disjoint parts of a polytree combine as
//
//   g(a_1, ..., a_k) = prod a_i / (prod a_i + prod (1 - a_i)),
//
// the product of the odds, which increases in every argument; over intervals it is
// [g(lower ends), g(upper ends)] with the 0/0 points (one argument exactly 1, another exactly 0)
// left out, since those are the distributions under which this part of the evidence has
// probability 0:
//
//   some argument exactly [1, 1] and another exactly [0, 0]   empty (impossible evidence)
//   some argument exactly [1, 1]                             [1, 1]
//   some argument exactly [0, 0]                             [0, 0]
//   otherwise                                                [g(lower ends), g(upper ends)]
//
// and no 0/0 can occur in the last case. The products are kept as mantissa and exponent, so
// that a million arguments neither underflow nor lose digits (the relative error grows with the
// count of arguments times the unit roundoff, whatever their size).
//
// Arguments of exactly [0.5, 0.5] (no information, code 1) are left out: g does not change with
// them, and leaving them out makes a part of the network without evidence give the same bits
// whether it is computed or skipped.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ipb::infer {

/// Bounds [lo, hi] of a probability of state 1 or of a normalised likelihood, as odds codes
/// inside the propagation and as probabilities where the header says so.
struct interval {
  double lo, hi;
};

namespace odds {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double top = 0x1p960;                  // plain odds lie in [1 / top, top]
inline constexpr double log_top = 665.4212934753790;    // 960 ln 2, rounded up
inline constexpr double ln2 = 0.693147180559945309417;  // ln 2

/// Whether a code holds the odds themselves (0, +inf and everything in between).
[[nodiscard]] inline bool plain(double x) { return !(x < 0.0); }

/// The code of log-odds L (any double but NaN).
[[nodiscard]] inline double from_log(double L) {
  if (L > -log_top && L < log_top) return std::exp(L);
  if (std::isinf(L)) return L > 0 ? inf : 0.0;
  return L > 0 ? -L : 1.0 / L;
}

/// The log-odds of a code (-inf for 0, +inf for +inf).
[[nodiscard]] inline double log_of(double x) {
  if (plain(x)) return std::log(x);
  return x <= -1.0 ? -x : 1.0 / x;
}

/// The code of a probability p in [0, 1].
[[nodiscard]] inline double from_prob(double p) {
  if (p == 0.0) return 0.0;
  if (p == 1.0) return inf;
  if (p < 0x1p-900) return from_log(std::log(p) - std::log1p(-p));
  return p / (1.0 - p);  // 1 - p is exact from 0.5 up, and p / (1 - p) <= 2^53
}

/// The probability of a code, rounded to nearest (0 and 1 only where the code is exact, or the
/// probability is within an underflow of them).
[[nodiscard]] inline double prob(double x) {
  if (plain(x)) return x == inf ? 1.0 : x / (1.0 + x);
  const double L = log_of(x);
  return L > 0 ? 1.0 / (1.0 + std::exp(-L)) : std::exp(L);
}

[[nodiscard]] inline interval prob(interval a) { return {prob(a.lo), prob(a.hi)}; }
/// The probability of a code as a result: as prob, but a probability that is not exactly 0 or 1
/// stays strictly inside (0, 1) (at worst the least double above 0 or the greatest below 1), so
/// that a printed 0 or 1 always means certain.
[[nodiscard]] inline double result(double x) {
  if (x == 0.0 || x == inf) return x == 0.0 ? 0.0 : 1.0;
  const double p = prob(x);
  if (p <= 0.0) return std::numeric_limits<double>::denorm_min();
  if (p >= 1.0) return 1.0 - 0x1p-53;
  return p;
}
/// Both ends as results. Ends computed by different sums (the lower and the upper table, the two
/// ends of an argument) may cross by a rounding where the true interval is a point: a crossed
/// lower end is moved down to the upper one.
[[nodiscard]] inline interval result(interval a) {
  const double lo = result(a.lo), hi = result(a.hi);
  return {std::min(lo, hi), hi};
}
[[nodiscard]] inline interval from_prob(interval a) { return {from_prob(a.lo), from_prob(a.hi)}; }

/// A positive number m 2^e, with m kept within [2^-400, 2^400] (e = 0 until the product needs
/// an exponent).
struct scaled {
  double m = 1.0;
  std::int64_t e = 0;

  [[gnu::cold, gnu::noinline]] void rescale() {
    int ex;
    m = std::frexp(m, &ex);
    e += ex;
  }
  void fix() {
    if (m < 0x1p-400 || m > 0x1p400) rescale();
  }
  // Multiplies by the odds of a code outside [2^-400, 2^400].
  [[gnu::cold, gnu::noinline]] void times_far(double x) {
    if (!plain(x)) {
      const double L = log_of(x);
      const double k = std::nearbyint(L / ln2);
      m *= std::exp(L - k * ln2);
      e += static_cast<std::int64_t>(k);
    } else {
      int ex;
      m *= std::frexp(x, &ex);
      e += ex;
    }
    fix();
  }
  /// Multiplies by the odds of a code strictly between 0 and +inf.
  void times(double x) {
    if (x >= 0x1p-400 && x <= 0x1p400) {
      m *= x;
      fix();
    } else {
      times_far(x);
    }
  }
  void times(const scaled& o) {
    m *= o.m;
    e += o.e;
    fix();
  }
  [[gnu::cold, gnu::noinline]] double code_far() const {
    if (e > -900 && e < 900) {
      const double r = std::ldexp(m, static_cast<int>(e));
      if (r >= 1.0 / top && r <= top) return r;
    }
    return from_log(std::log(m) + static_cast<double>(e) * ln2);
  }
  /// The code of the number as odds.
  [[nodiscard]] double code() const { return e == 0 ? m : code_far(); }
};

}  // namespace odds

/// No information: probability 0.5, odds 1.
inline constexpr interval vacuous{1.0, 1.0};

[[nodiscard]] inline bool is_vacuous(interval a) { return a.lo == 1.0 && a.hi == 1.0; }

/// The combination of some intervals (odds codes).
struct combined {
  interval value;  ///< the bounds (meaningless when empty)
  bool empty;      ///< no distribution gives this part of the evidence positive probability
  /// Some distributions give it probability 0 (one argument can be 0 while another is 1).
  bool zero_possible;
};

namespace detail {

// One side (the lower or the upper ends) of a combination: the count of ends exactly 0 and 1,
// and the product of the others' odds.
struct side {
  int zeros = 0, ones = 0;
  odds::scaled p;
  void add(double v) {
    if (v == 0.0) {
      ++zeros;
    } else if (v == odds::inf) {
      ++ones;
    } else {
      p.times(v);
    }
  }
};

}  // namespace detail

/// g over args[0..k) (odds codes) leaving out args[skip] (skip = -1 or >= k: none). With nothing
/// to combine the result is vacuous.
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
    both += (a.lo == 0.0 && a.hi == odds::inf);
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
    r.value = {odds::inf, odds::inf};
    return r;
  }
  if (hi.zeros > 0) {
    r.value = {0.0, 0.0};
    return r;
  }
  r.value.lo = lo.zeros ? 0.0 : lo.p.code();
  r.value.hi = hi.ones ? odds::inf : hi.p.code();
  return r;
}

/// For every i in [first, k): out[i - first] = combine(args, k, i), in time linear in k (the
/// per-argument call is quadratic). `scratch` holds combine_each_scratch(k) doubles. The results
/// agree with the per-argument call to rounding.
void combine_each(const interval* args, int k, int first, combined* out, double* scratch);
[[nodiscard]] inline std::size_t combine_each_scratch(int k) {
  return 8 * (static_cast<std::size_t>(k) + 1);
}

/// g of two intervals (the belief from the predictive and the likelihood part).
[[nodiscard]] inline combined combine2(interval a, interval b) {
  const interval args[2] = {a, b};
  return combine(args, 2);
}

}  // namespace ipb::infer
