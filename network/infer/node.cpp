#include "infer/node.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "api/checked.hpp"
#include "kernel/cpd.hpp"
#include "transform/transform.hpp"

namespace ipb::infer {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// ---- The plain path: odds and table entries in a range where every product of a node's
// factors stays far above the underflow threshold, so that sums of products are accurate to a
// few units in the last place relative to their own size, and exactly 0 only where a factor is.

// Entries below this (other than 0) send the node to the log path.
constexpr double least_entry = 0x1p-100;

// The least parent or likelihood odds the plain path takes for a node of n parents (and the
// reciprocal the greatest): n such weights and an entry multiply to at least 2^-500 and at most
// 2^400, so that sums, their ratios and cross-products of two stay well inside the double range.
struct odds_range {
  double least, most;
};
constexpr odds_range plain_range(int n) {
  const auto k = static_cast<std::uint64_t>(400 / (n > 1 ? n : 1));
  return {std::bit_cast<double>((1023 - k) << 52), std::bit_cast<double>((1023 + k) << 52)};
}

inline bool tame(double x, odds_range r) {
  return (x == 0.0) | (x == odds::inf) | ((x >= r.least) & (x <= r.most));
}

// The weights of a parent's two values at one end of its interval, up to a common factor (which
// cancels in every ratio formed here): 1 and the odds, or 0 and 1 for odds +inf. Within the plain
// path's range no product of them leaves the double range.
struct wpair {
  double w0, w1;
};
inline wpair weights(double x) { return x == odds::inf ? wpair{0.0, 1.0} : wpair{1.0, x}; }

// ---- The log path's arithmetic: every quantity as its logarithm, sums by log-add-exp.

inline double lae(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b == minus_inf) return a;
  return a + std::log1p(std::exp(b - a));
}

// log(L's probability), L log-odds.
inline double log_sig(double L) {
  return L >= 0 ? -std::log1p(std::exp(-L)) : L - std::log1p(std::exp(L));
}

// How a parent's two weights mix two values: plainly (the plain path), or in logarithms (the log
// path, for any inputs).
struct plain_ops {
  static wpair weight(double code) { return weights(code); }
  static double mix(wpair w, double e0, double e1) { return w.w0 * e0 + w.w1 * e1; }
};
struct log_ops {
  static wpair weight(double code) {
    const double L = odds::log_of(code);
    return {log_sig(-L), log_sig(L)};
  }
  static double mix(wpair w, double e0, double e1) { return lae(w.w0 + e0, w.w1 + e1); }
};

// Maps the pairs of entries that differ in `bit` to the values at the parent's two ends, L lanes
// per entry (the tables that share the parents' weights), block by block so that no entry
// branches.
template <class Ops, int L>
inline void map_bit(double* __restrict t, int M, int bit, wpair a, wpair b) {
  for (int base = 0; base < M; base += 2 * bit) {
    for (int x = base; x < base + bit; ++x) {
      double* __restrict p0 = t + L * x;
      double* __restrict p1 = t + L * (x + bit);
#pragma GCC unroll 4
      for (int k = 0; k < L; ++k) {
        const double e0 = p0[k], e1 = p1[k];
        p0[k] = Ops::mix(a, e0, e1);
        p1[k] = Ops::mix(b, e0, e1);
      }
    }
  }
}

// The predictive bounds on the plain path for n <= fast_max_parents: at every corner of the
// parents' box, the sums of P(X = 1 | x) and of P(X = 0 | x) times the weights, for the lower
// and the upper table (four lanes per entry, so that one butterfly step serves all four); the
// ratio of the first two is the odds of X = 1 under the lower table, of the last two under the
// upper one. Returns false (nothing written) when an input is outside the plain path's range.
template <int N>
bool pi_plain(const double* lo, const double* up, const double* ppa, interval& out) {
  constexpr int n = N, M = 1 << N;
  const odds_range least = plain_range(n);
  bool ok = true;
  for (int i = 0; i < 2 * n; ++i) ok &= tame(ppa[i], least);
  double t[4 << N];  // t[4x + k]: k = 0, 1 lower table X = 1, 0; 2, 3 upper
  for (int x = 0; x < M; ++x) {
    const double l = lo[x], u = up[x];
    ok &= ((l == 0.0) | (l >= least_entry)) & ((u == 0.0) | (u >= least_entry));
    t[4 * x] = l;
    t[4 * x + 1] = 1.0 - l;
    t[4 * x + 2] = u;
    t[4 * x + 3] = 1.0 - u;
  }
  if (!ok) return false;
#pragma GCC unroll 4
  for (int i = 0; i < n; ++i) {
    map_bit<plain_ops, 4>(t, M, 1 << (n - 1 - i), weights(ppa[2 * i]), weights(ppa[2 * i + 1]));
  }
  // The two sums of a table are never both 0 (the corner whose weights are all the larger of
  // each pair sums to at least 1), so every ratio is defined; a zero second sum gives +inf.
  double ln = t[0], ld = t[1], un = t[2], ud = t[3];
  for (int x = 1; x < M; ++x) {
    const double* p = t + 4 * x;
    const bool lower = p[0] * ld < ln * p[1];
    ln = lower ? p[0] : ln;
    ld = lower ? p[1] : ld;
    const bool higher = p[2] * ud > un * p[3];
    un = higher ? p[2] : un;
    ud = higher ? p[3] : ud;
  }
  out = {ln / ld, un / ud};
  return true;
}

// The likelihood of X's evidence at entry p = P(X = 1 | x), X's likelihood odds being r, up to
// a common factor: c1 p + c0 (1 - p) with (c1, c0) = (r, 1), or (1, 0) for r = +inf; 0 exactly
// where both terms are.
inline double like(wpair c, double p) { return c.w1 * p + c.w0 * (1.0 - p); }

// A running extreme of candidate odds num / den (num + den > 0), compared by cross-products.
struct ratio {
  double num = 0.0, den = 0.0;
  bool set = false;
  void lower(double n, double d) {
    if (!set || n * den < num * d) *this = {n, d, true};
  }
  void raise(double n, double d) {
    if (!set || n * den > num * d) *this = {n, d, true};
  }
};

// The candidates of the message to the parent at `sbit` from a table whose other parents are all
// at corners (two lanes: the lower and the upper table), into the running extremes. lo_t names
// the lane that gives the least likelihood (the likelihood grows with the entries for odds above
// 1 and falls below, so each extreme over the tables takes each half from one table).
inline void scan(const double* g, int M, int sbit, int lo_t, ratio& least, ratio& most) {
  for (int base = 0; base < M; base += 2 * sbit) {
    for (int c = base; c < base + sbit; ++c) {
      const double l1_lo = g[2 * (c + sbit) + lo_t], l1_hi = g[2 * (c + sbit) + 1 - lo_t];
      const double l0_lo = g[2 * c + lo_t], l0_hi = g[2 * c + 1 - lo_t];
      // Least lambda(1) against the greatest lambda(0); where both vanish, lambda(0) vanishes
      // for every table and the message is 1 wherever lambda(1) does not.
      if (l1_lo + l0_hi > 0.0) {
        least.lower(l1_lo, l0_hi);
      } else if (l1_hi > 0.0) {
        least.lower(1.0, 0.0);
      }
      if (l1_hi + l0_lo > 0.0) {
        most.raise(l1_hi, l0_lo);
      } else if (l0_hi > 0.0) {
        most.raise(0.0, 1.0);
      }
    }
  }
}

// The same in logarithms: the extremes of the log-odds of the message (NaN until a candidate).
struct log_extremes {
  double least = nan, most = nan;
  void lower(double v) { least = std::isnan(least) ? v : std::min(least, v); }
  void raise(double v) { most = std::isnan(most) ? v : std::max(most, v); }
};
inline void log_scan(const double* g, int M, int sbit, int lo_t, log_extremes& r) {
  for (int base = 0; base < M; base += 2 * sbit) {
    for (int c = base; c < base + sbit; ++c) {
      const double l1_lo = g[2 * (c + sbit) + lo_t], l1_hi = g[2 * (c + sbit) + 1 - lo_t];
      const double l0_lo = g[2 * c + lo_t], l0_hi = g[2 * c + 1 - lo_t];
      if (std::max(l1_lo, l0_hi) > minus_inf) {
        r.lower(l1_lo - l0_hi);
      } else if (l1_hi > minus_inf) {
        r.lower(odds::inf);
      }
      if (std::max(l1_hi, l0_lo) > minus_inf) {
        r.raise(l1_hi - l0_lo);
      } else if (l0_hi > minus_inf) {
        r.raise(minus_inf);
      }
    }
  }
}

// Calls leaf(s, h) for every active parent s in [first, last), h holding g with every parent
// but s at its corners, where g already has every parent outside [first, last) there: each half
// of the range takes the other half's butterflies and recurses, so that all n messages cost
// n log n butterfly steps instead of n^2. `spare` holds 2 2^n doubles per level below.
template <class Ops, class Leaf>
void all_but_one(const double* g, int n, int first, int last, const double* ppa,
                 const unsigned* active, double* spare, Leaf&& leaf) {
  bool any = false;
  for (int s = first; s < last; ++s) any |= active[s] != 0;
  if (!any) return;
  if (last - first == 1) return leaf(first, g);
  const int M = 1 << n, mid = (first + last) / 2;
  double* h = spare;
  for (int half = 0; half < 2; ++half) {
    const int a = half ? first : mid, b = half ? mid : last;  // the parents put at corners now
    std::copy(g, g + 2 * M, h);
    for (int i = a; i < b; ++i) {
      map_bit<Ops, 2>(h, M, 1 << (n - 1 - i), Ops::weight(ppa[2 * i]),
                      Ops::weight(ppa[2 * i + 1]));
    }
    all_but_one<Ops>(h, n, half ? mid : first, half ? last : mid, ppa, active, spare + 2 * M,
                     leaf);
  }
}

// The diagnostic bounds on the plain path for 1 <= n <= fast_max_parents (see node_lambda).
// Returns false (nothing written) when an input is outside its range.
template <int N>
bool lambda_plain(const double* lo, const double* up, const double* ppa, interval q,
                  const unsigned* active, interval* out) {
  constexpr int n = N, M = 1 << N;
  const odds_range least = plain_range(n);
  bool ok = tame(q.lo, least) & tame(q.hi, least);
  if (n > 1) {
    for (int i = 0; i < 2 * n; ++i) ok &= tame(ppa[i], least);
  }
  for (int x = 0; x < M; ++x) {
    const double l = lo[x], u = up[x];
    ok &= ((l == 0.0) | (l >= least_entry)) & ((u == 0.0) | (u >= least_entry));
  }
  if (!ok) return false;
  const double qs[2] = {q.lo, q.hi};
  const int nq = (q.lo == q.hi) ? 1 : 2;
  double f[4 << N];  // f[2 (e M + x) + t]: end e of q, table t (0 lower)
  double g[2 << N];
  for (int e = 0; e < nq; ++e) {
    const wpair c = weights(qs[e]);
    for (int x = 0; x < M; ++x) {
      f[2 * (e * M + x)] = like(c, lo[x]);
      f[2 * (e * M + x) + 1] = like(c, up[x]);
    }
  }
  ratio least_r[N], most_r[N];
  for (int e = 0; e < nq; ++e) {
    const double* src = f + 2 * e * M;
    const int lo_t = qs[e] >= 1.0 ? 0 : 1;
    for (int s = 0; s < n; ++s) {
      if (!active[s]) continue;
      for (int x = 0; x < 2 * M; ++x) g[x] = src[x];
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) {
        if (i == s) continue;
        map_bit<plain_ops, 2>(g, M, 1 << (n - 1 - i), weights(ppa[2 * i]),
                              weights(ppa[2 * i + 1]));
      }
      scan(g, M, 1 << (n - 1 - s), lo_t, least_r[s], most_r[s]);
    }
  }
  for (int s = 0; s < n; ++s) {
    if (!active[s]) continue;
    out[s] = most_r[s].set
                 ? interval{least_r[s].num / least_r[s].den, most_r[s].num / most_r[s].den}
                 : interval{nan, nan};
  }
  return true;
}

// ---- Any number of parents: the corners walked depth first. The butterfly holds every
// corner's values at once; here one parent after the other is put at each of its two ends, each
// step halving the table, so that only one table per depth is held (2 2^n doubles in all, the
// first step reading the node's tables themselves). Every value goes through the same
// operations in the same order as in the butterfly. Tables of at most 2^walk_base entries are
// finished by the butterfly in place. Tables have two lanes per entry.

constexpr int walk_base = 8;

// A held table, read entry by entry.
struct held {
  const double* t;
  void operator()(int x, double* e) const {
    e[0] = t[2 * x];
    e[1] = t[2 * x + 1];
  }
};

// Writes to out the table src (2^m entries) with the parent at bit b put at the end of weights
// w, which removes that bit.
template <class Ops, class Src>
void fix(const Src& src, int m, int b, wpair w, double* __restrict out) {
  const int low = 1 << b, half = 1 << (m - 1);
  for (int hi = 0; hi < half; hi += low) {
    for (int x = 0; x < low; ++x) {
      double e0[2], e1[2];
      src(2 * hi + x, e0);
      src(2 * hi + low + x, e1);
      out[2 * (hi + x)] = Ops::mix(w, e0[0], e1[0]);
      out[2 * (hi + x) + 1] = Ops::mix(w, e0[1], e1[1]);
    }
  }
}

// Predictive: calls leaf(v) for the two lanes v of every corner of parents d..n-1 in increasing
// order, t holding the table over them (2^(n-d) entries, overwritten), `free` the room after.
template <class Ops, class Leaf>
void pi_walk(double* t, int n, int d, const double* ppa, double* free, Leaf& leaf) {
  const int m = n - d;
  if (m <= walk_base) {
    for (int i = d; i < n; ++i) {
      map_bit<Ops, 2>(t, 1 << m, 1 << (n - 1 - i), Ops::weight(ppa[2 * i]),
                      Ops::weight(ppa[2 * i + 1]));
    }
    for (int x = 0; x < (1 << m); ++x) leaf(t + 2 * x);
    return;
  }
  for (int e = 0; e < 2; ++e) {
    fix<Ops>(held{t}, m, m - 1, Ops::weight(ppa[2 * d + e]), free);
    pi_walk<Ops>(free, n, d + 1, ppa, free + (std::size_t{2} << (m - 1)), leaf);
  }
}

// The same from the node's table read through src (2^n entries).
template <class Ops, class Src, class Leaf>
void pi_walk_from(const Src& src, int n, const double* ppa, double* buf, Leaf& leaf) {
  if (n <= walk_base) {
    for (int x = 0; x < (1 << n); ++x) src(x, buf + 2 * x);
    return pi_walk<Ops>(buf, n, 0, ppa, nullptr, leaf);
  }
  for (int e = 0; e < 2; ++e) {
    fix<Ops>(src, n, n - 1, Ops::weight(ppa[e]), buf);
    pi_walk<Ops>(buf, n, 1, ppa, buf + (std::size_t{2} << (n - 1)), leaf);
  }
}

template <class Ops, class Leaf>
void lambda_walk(const double* t, int first, int last, const double* ppa, const unsigned* active,
                 double* free, Leaf& leaf);

// Puts parents p .. b-1 of src's table (over parents [first, last), 2^m entries) at each of
// their corners in turn, and walks the table over the rest, [f0, f1), for each.
template <class Ops, class Src, class Leaf>
void fix_range(const Src& src, int m, int p, int b, int last, int f0, int f1, const double* ppa,
               const unsigned* active, double* free, Leaf& leaf) {
  double* next = free + (std::size_t{2} << (m - 1));
  for (int e = 0; e < 2; ++e) {
    fix<Ops>(src, m, last - 1 - p, Ops::weight(ppa[2 * p + e]), free);
    if (p + 1 == b) {
      lambda_walk<Ops>(free, f0, f1, ppa, active, next, leaf);
    } else {
      fix_range<Ops>(held{free}, m - 1, p + 1, b, last, f0, f1, ppa, active, next, leaf);
    }
  }
}

// Diagnostic: calls leaf(s, h, M, sbit) for every active parent s in [first, last) and every
// corner of the parents outside it, h holding the table (M entries) with every parent but s at
// its corners, s at bit sbit; t holds the table over [first, last) (the other parents at one
// corner), `free` the room after it. The halves split as in all_but_one.
template <class Ops, class Leaf>
void lambda_walk(const double* t, int first, int last, const double* ppa, const unsigned* active,
                 double* free, Leaf& leaf) {
  bool any = false;
  for (int s = first; s < last; ++s) any |= active[s] != 0;
  if (!any) return;
  const int m = last - first;
  if (m <= walk_base) {
    all_but_one<Ops>(t, m, 0, m, ppa + 2 * first, active + first, free,
                     [&](int s, const double* h) { leaf(first + s, h, 1 << m, 1 << (m - 1 - s)); });
    return;
  }
  const int mid = (first + last) / 2;
  fix_range<Ops>(held{t}, m, mid, last, last, first, mid, ppa, active, free, leaf);
  fix_range<Ops>(held{t}, m, first, mid, last, mid, last, ppa, active, free, leaf);
}

// The same from the node's tables read through src (2^n entries).
template <class Ops, class Src, class Leaf>
void lambda_walk_from(const Src& src, int n, const double* ppa, const unsigned* active,
                      double* buf, Leaf& leaf) {
  if (n <= walk_base) {
    for (int x = 0; x < (1 << n); ++x) src(x, buf + 2 * x);
    return lambda_walk<Ops>(buf, 0, n, ppa, active, buf + (std::size_t{2} << n), leaf);
  }
  bool any_lo = false, any_hi = false;
  const int mid = n / 2;
  for (int s = 0; s < n; ++s) (s < mid ? any_lo : any_hi) |= active[s] != 0;
  if (any_lo) fix_range<Ops>(src, n, mid, n, n, 0, mid, ppa, active, buf, leaf);
  if (any_hi) fix_range<Ops>(src, n, 0, mid, n, mid, n, ppa, active, buf, leaf);
}

// The doubles of room the walks take: all_but_one's recursion depth over m parents, the
// diagnostic walk over m parents (its table held by the caller or not), and both walks.
std::size_t levels(int m) {
  int k = 0;
  while ((1 << k) < m) ++k;
  return static_cast<std::size_t>(k);
}
std::size_t lambda_room(int m, bool is_held) {
  const std::size_t M = std::size_t{1} << m;
  if (m <= walk_base) return (is_held ? 0 : 2 * M) + 2 * M * levels(m);
  std::size_t most = 0;
  for (const int j : {m / 2, m - m / 2}) {  // parents put at corners first: either half
    most = std::max(most, 2 * (M - (M >> j)) + lambda_room(m - j, true));
  }
  return most;
}
std::size_t walk_room(int n) { return std::max(std::size_t{2} << n, lambda_room(n, false)); }

// Whether every input of a node lies in the plain path's range: each odds within plain_range(n),
// or, for a node with few odds far from 1, their sizes as powers of two summing to at most 400
// (which bounds every product of weights as well). q: X's likelihood ends, or nullptr for the
// predictive bounds.
int odds_size(double code) {
  if (code == 0.0 || code == odds::inf) return 0;
  if (!(code > 0.0)) return 100000;  // a log-odds code: far beyond the range
  return std::abs(std::ilogb(code)) + 1;
}
bool plain_inputs(int n, const double* lo, const double* up, const double* ppa,
                  const interval* q) {
  const odds_range r = plain_range(n);
  bool each = true;
  int total = 0;
  const int weighted = (q != nullptr && n == 1) ? 0 : n;  // a lone parent's weights are not used
  for (int i = 0; i < 2 * weighted; i += 2) {
    each &= tame(ppa[i], r) & tame(ppa[i + 1], r);
    total += std::max(odds_size(ppa[i]), odds_size(ppa[i + 1]));
  }
  if (q != nullptr) {
    each &= tame(q->lo, r) & tame(q->hi, r);
    total += std::max(odds_size(q->lo), odds_size(q->hi));
  }
  if (!each && total > 400) return false;
  const std::size_t N = std::size_t{1} << n;
  bool ok = true;
  for (std::size_t x = 0; x < N; ++x) {
    const double l = lo[x], u = up[x];
    ok &= ((l == 0.0) | (l >= least_entry)) & ((u == 0.0) | (u >= least_entry));
  }
  return ok;
}

// The predictive bounds by the walk, any n; buf: walk_room(n) doubles.
interval pi_direct(int n, const double* lo, const double* up, const double* ppa, double* buf) {
  if (plain_inputs(n, lo, up, ppa, nullptr)) {
    interval r;
    for (int k = 0; k < 2; ++k) {
      const double* tab = k ? up : lo;
      ratio best;
      auto at = [&](const double* v) {
        if (k) {
          best.raise(v[0], v[1]);
        } else {
          best.lower(v[0], v[1]);
        }
      };
      pi_walk_from<plain_ops>(
          [tab](int x, double* e) {
            e[0] = tab[x];
            e[1] = 1.0 - tab[x];
          },
          n, ppa, buf, at);
      (k ? r.hi : r.lo) = best.num / best.den;
    }
    return r;
  }
  double mn = odds::inf, mx = -odds::inf;
  for (int k = 0; k < 2; ++k) {
    const double* tab = k ? up : lo;
    auto at = [&](const double* v) {
      if (k) {
        mx = std::max(mx, v[0] - v[1]);
      } else {
        mn = std::min(mn, v[0] - v[1]);
      }
    };
    pi_walk_from<log_ops>(
        [tab](int x, double* e) {
          e[0] = std::log(tab[x]);
          e[1] = std::log1p(-tab[x]);
        },
        n, ppa, buf, at);
  }
  return {odds::from_log(mn), odds::from_log(mx)};
}

// The diagnostic bounds by the walk, 1 <= n <= 32; buf: walk_room(n) doubles.
void lambda_direct(int n, const double* lo, const double* up, const double* ppa, interval q,
                   const unsigned* active, interval* out, double* buf) {
  const bool plain = plain_inputs(n, lo, up, ppa, &q);
  const double qs[2] = {q.lo, q.hi};
  const int nq = (q.lo == q.hi) ? 1 : 2;
  if (plain) {
    ratio least_r[32], most_r[32];
    for (int e = 0; e < nq; ++e) {
      const wpair c = weights(qs[e]);
      const int lo_t = qs[e] >= 1.0 ? 0 : 1;
      auto leaf = [&](int s, const double* h, int M, int sbit) {
        scan(h, M, sbit, lo_t, least_r[s], most_r[s]);
      };
      lambda_walk_from<plain_ops>(
          [&](int x, double* v) {
            v[0] = like(c, lo[x]);
            v[1] = like(c, up[x]);
          },
          n, ppa, active, buf, leaf);
    }
    for (int s = 0; s < n; ++s) {
      if (!active[s]) continue;
      out[s] = most_r[s].set
                   ? interval{least_r[s].num / least_r[s].den, most_r[s].num / most_r[s].den}
                   : interval{nan, nan};
    }
    return;
  }
  log_extremes ex[32];
  for (int e = 0; e < nq; ++e) {
    const double L = odds::log_of(qs[e]);
    const double s1 = log_sig(L), s0 = log_sig(-L);
    const int lo_t = L >= 0.0 ? 0 : 1;
    auto leaf = [&](int s, const double* h, int M, int sbit) { log_scan(h, M, sbit, lo_t, ex[s]); };
    lambda_walk_from<log_ops>(
        [&](int x, double* v) {
          v[0] = lae(s1 + std::log(lo[x]), s0 + std::log1p(-lo[x]));
          v[1] = lae(s1 + std::log(up[x]), s0 + std::log1p(-up[x]));
        },
        n, ppa, active, buf, leaf);
  }
  for (int s = 0; s < n; ++s) {
    if (!active[s]) continue;
    out[s] = std::isnan(ex[s].most)
                 ? interval{nan, nan}
                 : interval{odds::from_log(ex[s].least), odds::from_log(ex[s].most)};
  }
}

table_rec dense(int n, const double* t) {
  return table_rec{CPD_DENSE, std::int32_t{1} << n, nullptr, const_cast<double*>(t)};
}

constexpr tf_options no_lists = {1, 0, 1, 0};

interval general_pi(int n, const double* lo, const double* up, const double* ppa,
                    node_scratch& scratch) {
  const table_rec cpt[2] = {dense(n, lo), dense(n, up)};
  const std::size_t need = pi_auto_work(n, 2, cpt, ppa);
  if (scratch.work.size() < need) scratch.work.resize(need);
  double b[2];
  int nt[2];
  pi_bounds_auto(n, 2, cpt, ppa, b, nt, nullptr, scratch.work.data(), &no_lists);
  return {b[0], b[1]};
}

void general_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                    const unsigned* active, interval* out, node_scratch& scratch) {
  if (n == 0) return;
  const table_rec cpt[2] = {dense(n, lo), dense(n, up)};
  const double qq[2] = {q.lo, q.hi};
  const std::size_t need = lambda_auto_work(n, 2, cpt, ppa, qq, active, &no_lists);
  if (scratch.work.size() < need) scratch.work.resize(need);
  const auto two_n = static_cast<std::size_t>(2 * n);
  if (scratch.bounds.size() < two_n) scratch.bounds.resize(two_n);
  if (scratch.nties.size() < two_n) scratch.nties.resize(two_n);
  lambda_bounds_auto(n, 2, cpt, ppa, scratch.bounds.data(), qq, scratch.nties.data(), nullptr,
                     scratch.work.data(), active, &no_lists);
  for (int s = 0; s < n; ++s) {
    if (active[s]) out[s] = {scratch.bounds[2 * s], scratch.bounds[2 * s + 1]};
  }
}

checked::node checked_node(int n, const double* lo, const double* up, const double* ppa) {
  const auto N = std::size_t{1} << n;
  checked::node nd;
  nd.n = n;
  nd.ppa = std::span<const double>(ppa, static_cast<std::size_t>(2 * n));
  nd.lower = {CPD_DENSE, {}, std::span<const double>(lo, N)};
  nd.upper = {CPD_DENSE, {}, std::span<const double>(up, N)};
  return nd;
}

interval checked_pi(int n, const double* lo, const double* up, const double* ppa) {
  checked::options o;
  o.eng = checked::engine::automatic;
  const auto r = checked::pi_bounds(checked_node(n, lo, up, ppa), o);
  if (!r.ok()) return {nan, nan};
  return {r.value.min, r.value.max};
}

void checked_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                    const unsigned* active, interval* out) {
  if (n == 0) return;
  checked::options o;
  o.eng = checked::engine::automatic;
  const double qq[2] = {q.lo, q.hi};
  const auto r = checked::lambda_bounds(checked_node(n, lo, up, ppa), qq,
                                        std::span<const unsigned>(active, std::size_t(n)), o);
  for (int s = 0; s < n; ++s) {
    if (!active[s]) continue;
    out[s] = r.ok() ? interval{r.value[std::size_t(s)].min, r.value[std::size_t(s)].max}
                    : interval{nan, nan};
  }
}

// ---- The node routines of bounds/ and transform/, which read parent ends and likelihoods as
// probabilities under their own tolerance rule.

// The parents' ends as probabilities, in scratch.bounds' room after the results.
const double* as_probabilities(int n, const double* ppa, node_scratch& scratch) {
  const auto need = static_cast<std::size_t>(4 * n);
  if (scratch.bounds.size() < need) scratch.bounds.resize(need);
  double* p = scratch.bounds.data() + 2 * n;
  for (int i = 0; i < 2 * n; ++i) p[i] = odds::prob(ppa[i]);
  return p;
}

// Whether the node routines read these ends (probabilities, n intervals) as they are: each
// exactly 0 or 1 or clear of both by far more than their tolerance, and each interval a point or
// far wider than it, so that none of their conventions engages.
constexpr double clear = 1e-6;
bool reads_as_is(int n, const double* p) {
  auto end = [](double v) { return v == 0.0 || v == 1.0 || (v >= clear && v <= 1.0 - clear); };
  for (int i = 0; i < n; ++i) {
    const double a = p[2 * i], b = p[2 * i + 1];
    if (!end(a) || !end(b) || (a != b && b - a < clear)) return false;
  }
  return true;
}
// A result of theirs (accurate to about 1e-12 absolute) whose complement and itself both keep
// nine digits; an exact 0 or 1, which a sum of theirs may reach by cancellation, is not taken,
// nor a NaN.
bool trusted(double v) { return v >= 1e-3 && v <= 1.0 - 1e-3; }

// The general routines' room serves the direct ones too: a node that needs both uses them one
// after the other, so that it holds the larger of the two rather than their sum.
double* walk_buffer(node_scratch& scratch, int n) {
  const std::size_t need = walk_room(n);
  if (scratch.work.size() < need) scratch.work.resize(need);
  return scratch.work.data();
}

}  // namespace

std::uint64_t direct_bytes(int n) {
  return n <= fast_max_parents ? 0 : walk_room(n) * sizeof(double);
}

interval fast_pi(int n, const double* lo, const double* up, const double* ppa) {
  interval r;
  bool done = false;
  switch (n) {
    case 0:
      done = pi_plain<0>(lo, up, ppa, r);
      break;
    case 1:
      done = pi_plain<1>(lo, up, ppa, r);
      break;
    case 2:
      done = pi_plain<2>(lo, up, ppa, r);
      break;
    case 3:
      done = pi_plain<3>(lo, up, ppa, r);
      break;
    default:
      done = pi_plain<4>(lo, up, ppa, r);
      break;
  }
  if (done) return r;
  double buf[2 << fast_max_parents];
  return pi_direct(n, lo, up, ppa, buf);
}

void fast_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                 const unsigned* active, interval* out) {
  if (n == 0) return;
  if (is_vacuous(q)) {  // X's evidence says nothing: the message is 1/2 whatever the tables
    for (int s = 0; s < n; ++s) {
      if (active[s]) out[s] = vacuous;
    }
    return;
  }
  bool done = false;
  switch (n) {
    case 1:
      done = lambda_plain<1>(lo, up, ppa, q, active, out);
      break;
    case 2:
      done = lambda_plain<2>(lo, up, ppa, q, active, out);
      break;
    case 3:
      done = lambda_plain<3>(lo, up, ppa, q, active, out);
      break;
    default:
      done = lambda_plain<4>(lo, up, ppa, q, active, out);
      break;
  }
  if (done) return;
  double buf[(2 + 2 * 2) << fast_max_parents];  // the table and all_but_one's two levels
  lambda_direct(n, lo, up, ppa, q, active, out, buf);
}

interval node_pi(node_engine eng, int n, const double* lo, const double* up, const double* ppa,
                 node_scratch& scratch) {
  if (eng == node_engine::fast && n <= fast_max_parents) return fast_pi(n, lo, up, ppa);
  if (eng != node_engine::fast || n > exact_max_parents) {
    const double* p = as_probabilities(n, ppa, scratch);
    const interval r = (eng == node_engine::checked) ? checked_pi(n, lo, up, p)
                                                     : general_pi(n, lo, up, p, scratch);
    if (reads_as_is(n, p) && trusted(r.lo) && trusted(r.hi)) return odds::from_prob(r);
  }
  return pi_direct(n, lo, up, ppa, walk_buffer(scratch, n));
}

void node_lambda(node_engine eng, int n, const double* lo, const double* up, const double* ppa,
                 interval q, const unsigned* active, interval* out, node_scratch& scratch) {
  if (eng == node_engine::fast && n <= fast_max_parents) {
    return fast_lambda(n, lo, up, ppa, q, active, out);
  }
  if (n == 0) return;
  if (is_vacuous(q)) {
    for (int s = 0; s < n; ++s) {
      if (active[s]) out[s] = vacuous;
    }
    return;
  }
  if (eng != node_engine::fast || n > exact_max_parents) {
    const double* p = as_probabilities(n, ppa, scratch);
    const interval qp = odds::prob(q);
    if (eng == node_engine::checked) {
      checked_lambda(n, lo, up, p, qp, active, out);
    } else {
      general_lambda(n, lo, up, p, qp, active, out, scratch);
    }
    const double qq[2] = {qp.lo, qp.hi};
    bool keep = reads_as_is(n, p) && reads_as_is(1, qq);
    for (int s = 0; s < n && keep; ++s) {
      keep = !active[s] || (trusted(out[s].lo) && trusted(out[s].hi));
    }
    if (keep) {
      for (int s = 0; s < n; ++s) {
        if (active[s]) out[s] = odds::from_prob(out[s]);
      }
      return;
    }
  }
  lambda_direct(n, lo, up, ppa, q, active, out, walk_buffer(scratch, n));
}

bool lambda_zero_possible(int n, const double* lo, const double* up, const double* ppa, interval q,
                          int s) {
  const auto N = std::uint32_t{1} << n;
  for (int e = 0; e < 2; ++e) {
    // lam = 1 (X's evidence rules out X = 0) needs every reachable entry able to be 0;
    // lam = 0 needs every one able to be 1.
    const bool lam_one = (e == 0);
    if (lam_one ? q.hi != odds::inf : q.lo != 0.0) continue;
    const double* t = lam_one ? lo : up;
    const double want = lam_one ? 0.0 : 1.0;
    bool any = false;
    for (std::uint32_t x = 0; x < N && !any; ++x) any = (t[x] == want);
    if (!any) continue;
    // Each other parent: fixed at 0 or 1 where one of its ends is exactly that, a choice where
    // both are possible, and both values where neither end is certain. Parent s takes both.
    std::uint32_t fixed_one = 0, choice = 0, both = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t bit = std::uint32_t{1} << (n - 1 - i);
      if (i == s) {
        both |= bit;
        continue;
      }
      const double a = ppa[2 * i], b = ppa[2 * i + 1];
      const bool zero = a == 0.0 || b == 0.0;
      const bool one = a == odds::inf || b == odds::inf;
      if (zero && one) {
        choice |= bit;
      } else if (one) {
        fixed_one |= bit;
      } else if (!zero) {
        both |= bit;
      }
    }
    // Some setting of the choices under which every configuration of the rest is such an entry.
    std::uint32_t c = 0;
    do {
      const std::uint32_t base = fixed_one | c;
      bool all = true;
      std::uint32_t f = 0;
      do {
        if (t[base | f] != want) {
          all = false;
          break;
        }
        f = (f - both) & both;
      } while (f != 0);
      if (all) return true;
      c = (c - choice) & choice;
    } while (c != 0);
  }
  return false;
}

}  // namespace ipb::infer
