#include "infer/node.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "api/checked.hpp"
#include "kernel/cpd.hpp"
#include "kernel/tolerance.hpp"
#include "transform/transform.hpp"

namespace ipb::infer {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A parent end as the node routines use it.
inline double clamped(double v) {
  if (near_zero(v)) return 0.0;
  if (near_one(v)) return 1.0;
  return v;
}

// The two values a parent takes at the corners: its ends, or its lower end twice.
struct ends {
  double a, b;
};

inline ends parent_ends(const double* ppa, int i) {
  const double a = clamped(ppa[2 * i]);
  const double b = near_equal(ppa[2 * i], ppa[2 * i + 1]) ? a : clamped(ppa[2 * i + 1]);
  return {a, b};
}

// (1 - v) e0 + v e1 kept between e0 and e1: exactly e0 for v = 0, e1 for v = 1, and e0 when the
// two are equal, so that sums are 0 or 1 only where every term is.
inline double blend(double e0, double e1, double v) {
  const double r = (1.0 - v) * e0 + v * e1;
  return std::clamp(r, std::min(e0, e1), std::max(e0, e1));
}

// Maps the pairs of t that differ in `bit` to the values at the parent's two ends.
template <int M>
inline void map_bit(double* t, int bit, ends e) {
  for (int x = 0; x < M; ++x) {
    if (x & bit) continue;
    const double e0 = t[x], e1 = t[x | bit];
    t[x] = blend(e0, e1, e.a);
    t[x | bit] = blend(e0, e1, e.b);
  }
}

template <int N>
interval pi_n(const double* lo, const double* up, const double* ppa) {
  constexpr int M = 1 << N;
  double l[M], u[M];
  for (int x = 0; x < M; ++x) {
    l[x] = lo[x];
    u[x] = up[x];
  }
  for (int i = 0; i < N; ++i) {
    const ends e = parent_ends(ppa, i);
    const int bit = 1 << (N - 1 - i);
    map_bit<M>(l, bit, e);
    map_bit<M>(u, bit, e);
  }
  double mn = l[0], mx = u[0];
  for (int x = 1; x < M; ++x) {
    mn = std::min(mn, l[x]);
    mx = std::max(mx, u[x]);
  }
  return {mn, mx};
}

// The likelihood of X's evidence given X's value, for the end lam of X's interval and the entry
// p = P(X = 1 | configuration): lam p + (1 - lam)(1 - p), 0 exactly where both terms are.
inline double like(double lam, double p) { return lam * p + (1.0 - lam) * (1.0 - p); }

// (1 - v) e0 + v e1 for the diagnostic sums, where only exact zeros matter: the result is 0
// exactly when both terms are, with no clamping needed.
template <int M>
inline void map_bit_plain(double* t, int bit, ends e) {
  for (int x = 0; x < M; ++x) {
    if (x & bit) continue;
    const double e0 = t[x], e1 = t[x | bit];
    t[x] = (1.0 - e.a) * e0 + e.a * e1;
    t[x | bit] = (1.0 - e.b) * e0 + e.b * e1;
  }
}

// A running extreme of candidates num / den (den > 0), compared by cross-multiplication so that
// only the kept one is divided.
struct fraction {
  double num = 0.0, den = 0.0;  // den == 0: no candidate yet
  [[nodiscard]] bool below(double n, double d) const { return den == 0.0 || n * den < num * d; }
  [[nodiscard]] bool above(double n, double d) const { return den == 0.0 || n * den > num * d; }
};

template <int N>
void lambda_n(const double* lo, const double* up, const double* ppa, interval q,
              const unsigned* active, interval* out) {
  constexpr int M = 1 << N;
  if (is_vacuous(q)) {  // X's evidence says nothing: the message is 0.5 whatever the tables
    for (int s = 0; s < N; ++s) {
      if (active[s]) out[s] = vacuous;
    }
    return;
  }
  ends pe[N];
  for (int i = 0; i < N; ++i) pe[i] = parent_ends(ppa, i);
  const double lams[2] = {q.lo, q.hi};
  const int nlam = (q.lo == q.hi) ? 1 : 2;
  // f[e][t][x]: the likelihood of X's evidence at entry x of table t (0 lower, 1 upper), end e.
  double f[2][2][M];
  for (int e = 0; e < nlam; ++e) {
    for (int x = 0; x < M; ++x) {
      f[e][0][x] = like(lams[e], lo[x]);
      f[e][1][x] = like(lams[e], up[x]);
    }
  }
  for (int s = 0; s < N; ++s) {
    if (!active[s]) continue;
    const int sbit = 1 << (N - 1 - s);
    fraction least, most;
    for (int e = 0; e < nlam; ++e) {
      double fl[M], fu[M];
      for (int x = 0; x < M; ++x) {
        fl[x] = f[e][0][x];
        fu[x] = f[e][1][x];
      }
      for (int i = 0; i < N; ++i) {
        if (i == s) continue;
        const int bit = 1 << (N - 1 - i);
        map_bit_plain<M>(fl, bit, pe[i]);
        map_bit_plain<M>(fu, bit, pe[i]);
      }
      // The likelihood grows with the entries for lam above 0.5 and falls below it, so each
      // extreme over the tables takes each half from the table named here.
      const bool grows = lams[e] >= 0.5;
      for (int c = 0; c < M; ++c) {
        if (c & sbit) continue;
        const double l1_lo = grows ? fl[c | sbit] : fu[c | sbit];
        const double l1_hi = grows ? fu[c | sbit] : fl[c | sbit];
        const double l0_lo = grows ? fl[c] : fu[c];
        const double l0_hi = grows ? fu[c] : fl[c];
        // Least lambda(1) against the greatest lambda(0); where both vanish, lambda(0) vanishes
        // for every table and the message is 1 wherever lambda(1) does not.
        if (l1_lo + l0_hi > 0.0) {
          if (least.below(l1_lo, l1_lo + l0_hi)) least = {l1_lo, l1_lo + l0_hi};
        } else if (l1_hi > 0.0) {
          if (least.below(1.0, 1.0)) least = {1.0, 1.0};
        }
        if (l1_hi + l0_lo > 0.0) {
          if (most.above(l1_hi, l1_hi + l0_lo)) most = {l1_hi, l1_hi + l0_lo};
        } else if (l0_hi > 0.0) {
          if (most.above(0.0, 1.0)) most = {0.0, 1.0};
        }
      }
    }
    if (most.den == 0.0) {
      out[s] = {nan, nan};
    } else {
      out[s] = {std::min(least.num / least.den, 1.0), std::min(most.num / most.den, 1.0)};
    }
  }
}

cpd_rec dense(int n, const double* t) {
  return cpd_rec{CPD_DENSE, std::int32_t{1} << n, nullptr, const_cast<double*>(t)};
}

constexpr tf_options no_lists = {1, 0, 1, 0};

interval general_pi(int n, const double* lo, const double* up, const double* ppa,
                    node_scratch& scratch) {
  const cpd_rec cpt[2] = {dense(n, lo), dense(n, up)};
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
  const cpd_rec cpt[2] = {dense(n, lo), dense(n, up)};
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

}  // namespace

interval fast_pi(int n, const double* lo, const double* up, const double* ppa) {
  switch (n) {
    case 0:
      return pi_n<0>(lo, up, ppa);
    case 1:
      return pi_n<1>(lo, up, ppa);
    case 2:
      return pi_n<2>(lo, up, ppa);
    case 3:
      return pi_n<3>(lo, up, ppa);
    default:
      return pi_n<4>(lo, up, ppa);
  }
}

void fast_lambda(int n, const double* lo, const double* up, const double* ppa, interval q,
                 const unsigned* active, interval* out) {
  switch (n) {
    case 0:
      return;
    case 1:
      return lambda_n<1>(lo, up, ppa, q, active, out);
    case 2:
      return lambda_n<2>(lo, up, ppa, q, active, out);
    case 3:
      return lambda_n<3>(lo, up, ppa, q, active, out);
    default:
      return lambda_n<4>(lo, up, ppa, q, active, out);
  }
}

interval node_pi(node_engine eng, int n, const double* lo, const double* up, const double* ppa,
                 node_scratch& scratch) {
  if (eng == node_engine::fast && n <= fast_max_parents) return fast_pi(n, lo, up, ppa);
  if (eng == node_engine::checked) return checked_pi(n, lo, up, ppa);
  return general_pi(n, lo, up, ppa, scratch);
}

void node_lambda(node_engine eng, int n, const double* lo, const double* up, const double* ppa,
                 interval q, const unsigned* active, interval* out, node_scratch& scratch) {
  if (eng == node_engine::fast && n <= fast_max_parents) {
    fast_lambda(n, lo, up, ppa, q, active, out);
  } else if (eng == node_engine::checked) {
    checked_lambda(n, lo, up, ppa, q, active, out);
  } else {
    general_lambda(n, lo, up, ppa, q, active, out, scratch);
  }
}

bool lambda_zero_possible(int n, const double* lo, const double* up, const double* ppa, interval q,
                          int s) {
  const auto N = std::uint32_t{1} << n;
  for (int e = 0; e < 2; ++e) {
    // lam = 1 (X's evidence rules out X = 0) needs every reachable entry able to be 0;
    // lam = 0 needs every one able to be 1.
    const bool lam_one = (e == 0);
    if (lam_one ? q.hi != 1.0 : q.lo != 0.0) continue;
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
      const ends pe = parent_ends(ppa, i);
      const bool zero = pe.a == 0.0 || pe.b == 0.0;
      const bool one = pe.a == 1.0 || pe.b == 1.0;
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
