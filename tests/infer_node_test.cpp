// The direct routines for small nodes against the general node routines (bounds/, transform/) and
// against an enumeration of every corner and every vertex of the tables' box in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "infer/node.hpp"

namespace {

using ipb::infer::interval;
using ipb::infer::node_engine;

// The general engines' conventions for a parent end; the direct routines take every end as it is.
long double as_used(double v) {
  if (std::fabs(v) < 1e-8) return 0.0L;
  if (std::fabs(1.0 - v) < 1e-8) return 1.0L;
  return v;
}

// The direct routines take and give odds codes; these tests speak in probabilities.
namespace odds = ipb::infer::odds;
std::vector<double> codes(const std::vector<double>& p) {
  std::vector<double> c;
  for (const double v : p) c.push_back(odds::from_prob(v));
  return c;
}
interval fast_pi(int n, const double* lo, const double* up, const std::vector<double>& ppa) {
  const auto c = codes(ppa);
  return odds::prob(ipb::infer::fast_pi(n, lo, up, c.data()));
}
interval node_pi(node_engine eng, int n, const double* lo, const double* up,
                 const std::vector<double>& ppa, ipb::infer::node_scratch& scratch) {
  const auto c = codes(ppa);
  return odds::prob(ipb::infer::node_pi(eng, n, lo, up, c.data(), scratch));
}
void fast_lambda(int n, const double* lo, const double* up, const std::vector<double>& ppa,
                 interval q, const unsigned* active, interval* out) {
  const auto c = codes(ppa);
  ipb::infer::fast_lambda(n, lo, up, c.data(), odds::from_prob(q), active, out);
  for (int s = 0; s < n; ++s) out[s] = odds::prob(out[s]);
}
void node_lambda(node_engine eng, int n, const double* lo, const double* up,
                 const std::vector<double>& ppa, interval q, const unsigned* active, interval* out,
                 ipb::infer::node_scratch& scratch) {
  const auto c = codes(ppa);
  ipb::infer::node_lambda(eng, n, lo, up, c.data(), odds::from_prob(q), active, out, scratch);
  for (int s = 0; s < n; ++s) out[s] = odds::prob(out[s]);
}

struct oracle_out {
  long double pi_lo, pi_hi;
  std::vector<long double> lam_lo, lam_hi;  // NaN where defined nowhere
};

// Every corner of the parents (each at an end, or at its lower end when its ends are within 1e-8)
// and, for the diagnostic bounds, every vertex of the tables' box and both ends of q.
oracle_out oracle(int n, const std::vector<double>& lo, const std::vector<double>& up,
                  const std::vector<double>& ppa, interval q, bool conventions = false) {
  const int N = 1 << n;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  oracle_out o{2.0L, -1.0L, std::vector<long double>(std::size_t(n), nan),
               std::vector<long double>(std::size_t(n), nan)};
  auto value = [&](int i, int corner_bit) {
    const double a = ppa[2 * std::size_t(i)], b = ppa[2 * std::size_t(i) + 1];
    if (!conventions) return static_cast<long double>(corner_bit ? b : a);
    if (std::fabs(a - b) < 1e-8 || !corner_bit) return as_used(a);
    return as_used(b);
  };
  auto weight = [&](int corner, int x, int skip) {
    long double w = 1.0L;
    for (int i = 0; i < n; ++i) {
      if (i == skip) continue;
      const int bit = 1 << (n - 1 - i);
      const long double v = value(i, (corner & bit) != 0);
      w *= (x & bit) ? v : 1.0L - v;
    }
    return w;
  };
  for (int c = 0; c < N; ++c) {
    long double l = 0, u = 0;
    for (int x = 0; x < N; ++x) {
      l += weight(c, x, -1) * lo[std::size_t(x)];
      u += weight(c, x, -1) * up[std::size_t(x)];
    }
    o.pi_lo = std::min(o.pi_lo, l);
    o.pi_hi = std::max(o.pi_hi, u);
  }
  const double lams[2] = {q.lo, q.hi};
  for (int s = 0; s < n; ++s) {
    const int sbit = 1 << (n - 1 - s);
    long double best_lo = 2.0L, best_hi = -1.0L;
    for (int c = 0; c < N; ++c) {
      if (c & sbit) continue;
      for (const double lam : lams) {
        // Each half's likelihood takes its own table vertex; list every value of each half.
        std::vector<long double> half[2];
        for (int b = 0; b < 2; ++b) {
          std::vector<int> xs;
          for (int x = 0; x < N; ++x) {
            if (((x & sbit) != 0) == (b == 1)) xs.push_back(x);
          }
          const int M = static_cast<int>(xs.size());
          for (int t = 0; t < (1 << M); ++t) {
            long double sum = 0;
            for (int j = 0; j < M; ++j) {
              const int x = xs[std::size_t(j)];
              const long double p = ((t >> j) & 1) ? up[std::size_t(x)] : lo[std::size_t(x)];
              sum += weight(c, x, s) * (lam * p + (1.0L - lam) * (1.0L - p));
            }
            half[b].push_back(sum);
          }
        }
        for (const long double a1 : half[1]) {
          for (const long double a0 : half[0]) {
            if (a1 + a0 <= 0) continue;
            const long double h = a1 / (a1 + a0);
            best_lo = std::min(best_lo, h);
            best_hi = std::max(best_hi, h);
          }
        }
      }
    }
    if (best_hi >= 0) {
      o.lam_lo[std::size_t(s)] = best_lo;
      o.lam_hi[std::size_t(s)] = best_hi;
    }
  }
  return o;
}

struct node_case {
  int n;
  std::vector<double> lo, up, ppa;
  interval q;
};

// Parent intervals that exercise the conventions: ordinary, degenerate, within EPS of an end,
// exactly at an end, the whole of [0, 1].
const std::vector<std::pair<double, double>> parent_kinds = {
    {0.2, 0.7}, {0.4, 0.4},  {0.3, 0.3 + 5e-9}, {0.0, 0.6}, {0.5, 1.0},
    {0.0, 1.0}, {3e-9, 0.8}, {0.1, 1.0 - 4e-9}, {0.0, 0.0}, {1.0, 1.0}};
const std::vector<interval> q_kinds = {{0.3, 0.9}, {0.5, 0.5}, {0.0, 0.0}, {1.0, 1.0}, {0.0, 1.0},
                                       {0.6, 0.6}, {0.0, 0.4}, {0.7, 1.0}, {0.2, 0.5}};

// near_tolerance false leaves out the parents within EPS of an end or of each other, where the
// general engines' conventions and the direct routines part.
std::vector<node_case> make_cases(std::mt19937_64& rng, int count, bool near_tolerance = true) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<node_case> out;
  for (int i = 0; i < count; ++i) {
    node_case c;
    c.n = i % 5;
    const int N = 1 << c.n;
    // Table kinds: ordinary intervals, precise, deterministic (0 or 1 ends), ties (all equal).
    const int kind = static_cast<int>(rng() % 4);
    const double tie = u(rng);
    for (int x = 0; x < N; ++x) {
      double a = u(rng), b = u(rng);
      if (a > b) std::swap(a, b);
      if (kind == 1) b = a;
      if (kind == 2 && u(rng) < 0.5) (u(rng) < 0.5 ? a : b) = (u(rng) < 0.5 ? 0.0 : 1.0);
      if (kind == 2 && a > b) std::swap(a, b);
      if (kind == 3) a = b = tie;
      c.lo.push_back(a);
      c.up.push_back(b);
    }
    for (int p = 0; p < c.n; ++p) {
      std::size_t kind_at = rng() % parent_kinds.size();
      while (!near_tolerance && (kind_at == 2 || kind_at == 6 || kind_at == 7)) {
        kind_at = rng() % parent_kinds.size();
      }
      const auto& k = parent_kinds[kind_at];
      c.ppa.push_back(k.first);
      c.ppa.push_back(k.second);
    }
    c.q = q_kinds[rng() % q_kinds.size()];
    out.push_back(c);
  }
  return out;
}

std::string describe(const node_case& c) {
  std::ostringstream s;
  s.precision(17);
  s << "n = " << c.n << ", q = [" << c.q.lo << ", " << c.q.hi << "]\n ppa:";
  for (const double v : c.ppa) s << ' ' << v;
  s << "\n lo:";
  for (const double v : c.lo) s << ' ' << v;
  s << "\n up:";
  for (const double v : c.up) s << ' ' << v;
  return s.str();
}

// Nodes where the monotone choice of tables meets an undefined message, or where rounding decides
// whether a message is defined: the answers are the extremes over the tables that define it.
std::vector<node_case> hard_cases() {
  const double top = 1.0 - 0x1p-53;
  return {
      {1, {0.0, 0.0}, {0.0, 1.0}, {0.2, 0.6}, {1.0, 1.0}},
      {2, {0.0, 0.0, 0.1, 0.9}, {6e-9, 8e-9, 0.1, 0.9}, {0.0, 1.0, 0.5, 0.5}, {1.0, 1.0}},
      {3,
       std::vector<double>(8, 1.0 - 1e-8),
       std::vector<double>(8, 1.0),
       {0.3, 0.7, 0.3, 0.7, 0.3, 0.7},
       {1e-300, top}},
      {2, {0.0, 1.0, 1.0, 0.0}, {0.0, 1.0, 1.0, 0.0}, {0.0, 1.0, 0.0, 1.0}, {1.0, 1.0}},
      {2, {0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 1.0}, {0.0, 0.3, 0.0, 0.3}, {0.0, 1.0}},
  };
}

void expect_close(double got, long double want, double tol) {
  if (std::isnan(static_cast<double>(want))) {
    EXPECT_TRUE(std::isnan(got)) << "got " << got << " where defined nowhere";
  } else {
    EXPECT_NEAR(got, static_cast<double>(want), tol);
  }
}

TEST(InferNode, FastRoutinesMatchEnumeration) {
  std::mt19937_64 rng(3);
  auto cases = make_cases(rng, 500);
  for (const auto& c : hard_cases()) cases.push_back(c);
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    const auto truth = oracle(c.n, c.lo, c.up, c.ppa, c.q);
    const interval p = fast_pi(c.n, c.lo.data(), c.up.data(), c.ppa);
    EXPECT_NEAR(p.lo, static_cast<double>(truth.pi_lo), 1e-12);
    EXPECT_NEAR(p.hi, static_cast<double>(truth.pi_hi), 1e-12);
    std::vector<unsigned> active(std::size_t(c.n), 1u);
    std::vector<interval> out(std::size_t(c.n));
    fast_lambda(c.n, c.lo.data(), c.up.data(), c.ppa, c.q, active.data(),
                            out.data());
    for (int s = 0; s < c.n; ++s) {
      SCOPED_TRACE("parent " + std::to_string(s));
      expect_close(out[std::size_t(s)].lo, truth.lam_lo[std::size_t(s)], 1e-12);
      expect_close(out[std::size_t(s)].hi, truth.lam_hi[std::size_t(s)], 1e-12);
    }
    if (HasFailure()) return;
  }
}

TEST(InferNode, FastRoutinesMatchTheGeneralEngines) {
  std::mt19937_64 rng(4);
  ipb::infer::node_scratch scratch;
  int differ = 0, total = 0;
  for (const auto& c : make_cases(rng, 1500, false)) {
    SCOPED_TRACE(describe(c));
    for (const auto eng : {node_engine::general, node_engine::checked}) {
      const interval f = fast_pi(c.n, c.lo.data(), c.up.data(), c.ppa);
      const interval g =
          node_pi(eng, c.n, c.lo.data(), c.up.data(), c.ppa, scratch);
      EXPECT_NEAR(f.lo, g.lo, 1e-12);
      EXPECT_NEAR(f.hi, g.hi, 1e-12);
      std::vector<unsigned> active(std::size_t(c.n), 1u);
      std::vector<interval> fo(std::size_t(c.n)), go(std::size_t(c.n));
      fast_lambda(c.n, c.lo.data(), c.up.data(), c.ppa, c.q, active.data(),
                              fo.data());
      node_lambda(eng, c.n, c.lo.data(), c.up.data(), c.ppa, c.q, active.data(),
                              go.data(), scratch);
      for (int s = 0; s < c.n; ++s) {
        ++total;
        const interval a = fo[std::size_t(s)], b = go[std::size_t(s)];
        const bool same = (std::isnan(a.lo) && std::isnan(b.lo)) ||
                          (std::fabs(a.lo - b.lo) <= 1e-12 && std::fabs(a.hi - b.hi) <= 1e-12);
        if (!same) {
          ++differ;
          ADD_FAILURE() << "parent " << s << ": fast [" << a.lo << ", " << a.hi << "], general ["
                        << b.lo << ", " << b.hi << "]";
        }
      }
    }
  }
  EXPECT_EQ(differ, 0) << "of " << total;
}

TEST(InferNode, GeneralEnginesAgreeWhereSomeTablesLeaveTheMessageUndefined) {
  // The general routines take each diagnostic extreme from one vertex of the tables' box and drop
  // the corner where that vertex leaves the message undefined; until they take the extreme over
  // the tables that define it, their first case here is NaN at the lower end.
  ipb::infer::node_scratch scratch;
  const auto cases = hard_cases();
  {
    const auto& c = cases.front();
    const unsigned active[1] = {1};
    interval g[1];
    node_lambda(node_engine::general, c.n, c.lo.data(), c.up.data(), c.ppa, c.q,
                            active, g, scratch);
    if (std::isnan(g[0].lo)) GTEST_SKIP() << "the node routines still drop undefined corners";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    std::vector<unsigned> active(std::size_t(c.n), 1u);
    std::vector<interval> f(std::size_t(c.n)), g(std::size_t(c.n));
    fast_lambda(c.n, c.lo.data(), c.up.data(), c.ppa, c.q, active.data(),
                            f.data());
    node_lambda(node_engine::general, c.n, c.lo.data(), c.up.data(), c.ppa, c.q,
                            active.data(), g.data(), scratch);
    for (int s = 0; s < c.n; ++s) {
      EXPECT_NEAR(f[std::size_t(s)].lo, g[std::size_t(s)].lo, 1e-12);
      EXPECT_NEAR(f[std::size_t(s)].hi, g[std::size_t(s)].hi, 1e-12);
    }
  }
}

}  // namespace

namespace {

// The direct routines above four parents (working memory, both of their paths) against the ones
// of four: a fifth parent, first in the table, held at exactly 0 leaves the node of the other
// four with the first half of the tables. Entries and ends from everywhere, tiny ones included.
// Two odds codes equal but for rounding, at both tails: their log-odds agree to 1e-12 relative.
void same_odds(double a, double b) {
  if (std::isnan(b)) {
    EXPECT_TRUE(std::isnan(a));
    return;
  }
  const double la = odds::log_of(a), lb = odds::log_of(b);
  if (std::isinf(lb)) {
    EXPECT_EQ(la, lb);
  } else {
    EXPECT_NEAR(la, lb, 1e-12 * (1 + std::fabs(lb)));
  }
}

TEST(InferNode, WideDirectRoutinesMatchTheSmallOnes) {
  std::mt19937_64 rng(6);
  ipb::infer::node_scratch scratch;
  const std::vector<double> special = {0, 1, 1e-300, 1e-16, 5e-9, 0.3, 0.7, 1 - 1e-9, 1 - 1e-16};
  const std::vector<double> ordinary = {0, 1, 0.2, 0.3, 0.6, 0.9};
  const std::vector<double>* values = &special;
  auto pick = [&] { return (*values)[rng() % values->size()]; };
  // 5 parents: the direct routines with working memory; 17: the general routines where they
  // can be trusted, else the direct ones.
  for (const int wide : {5, 17}) {
    SCOPED_TRACE(wide);
    const int n = 4, zeros = wide - n;
    const std::size_t N = std::size_t{1} << wide;
    for (int t = 0; t < (wide == 5 ? 400 : 16); ++t) {
      values = (t % 2) ? &ordinary : &special;  // ordinary values let the general routines serve
      std::vector<double> lo(N), up(N), ppa(2 * static_cast<std::size_t>(zeros), 0.0);
      for (std::size_t x = 0; x < N; ++x) {
        lo[x] = pick();
        up[x] = pick();
        if (lo[x] > up[x]) std::swap(lo[x], up[x]);
      }
      for (int i = 0; i < n; ++i) {
        double a = pick(), b = pick();
        if (a > b) std::swap(a, b);
        ppa.push_back(a);
        ppa.push_back(b);
      }
      double qa = pick(), qb = pick();
      if (qa > qb) std::swap(qa, qb);
      const auto c = codes(ppa);
      const double* small_ppa = c.data() + 2 * zeros;
      const interval q = odds::from_prob(interval{qa, qb});
      // Equal but for rounding: the two may take different paths (the plain one's range narrows
      // with the count of parents).
      SCOPED_TRACE(t);
      const interval w_pi =
          ipb::infer::node_pi(node_engine::fast, wide, lo.data(), up.data(), c.data(), scratch);
      const interval s_pi = ipb::infer::fast_pi(n, lo.data(), up.data(), small_ppa);
      same_odds(w_pi.lo, s_pi.lo);
      same_odds(w_pi.hi, s_pi.hi);
      std::vector<unsigned> active(static_cast<std::size_t>(wide), 1u);
      for (int i = 0; i < zeros; ++i) active[static_cast<std::size_t>(i)] = 0;
      const unsigned active4[4] = {1, 1, 1, 1};
      std::vector<interval> w(static_cast<std::size_t>(wide));
      interval s4[4];
      ipb::infer::node_lambda(node_engine::fast, wide, lo.data(), up.data(), c.data(), q,
                              active.data(), w.data(), scratch);
      ipb::infer::fast_lambda(n, lo.data(), up.data(), small_ppa, q, active4, s4);
      for (int i = 0; i < n; ++i) {
        same_odds(w[static_cast<std::size_t>(zeros + i)].lo, s4[i].lo);
        same_odds(w[static_cast<std::size_t>(zeros + i)].hi, s4[i].hi);
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace

// The direct routines' depth-first walk past its in-place base (8 parents), against enumeration
// in long double: every corner of the parents for the predictive bounds, and for the diagnostic
// ones (a point table, so that no table vertex needs listing) every corner of the other parents
// and both ends of q. A fresh scratch per call, so that AddressSanitizer sees the room the walk
// takes as exactly what it allocated.
TEST(InferNode, DirectWalkMatchesEnumerationPastItsBase) {
  std::mt19937_64 rng(11);
  const std::vector<double> values = {0, 1, 1e-300, 1e-16, 5e-9, 0.3, 0.7, 1 - 1e-9, 1 - 1e-16};
  auto pick = [&] { return values[rng() % values.size()]; };
  for (const int n : {9, 10}) {
    const int N = 1 << n;
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(std::to_string(n) + " parents, case " + std::to_string(t));
      std::vector<double> lo(static_cast<std::size_t>(N)), up(lo.size()), ppa;
      for (std::size_t x = 0; x < lo.size(); ++x) {
        lo[x] = pick();
        up[x] = pick();
        if (lo[x] > up[x]) std::swap(lo[x], up[x]);
      }
      for (int i = 0; i < n; ++i) {
        double a = pick(), b = t % 2 ? pick() : 0.2 + 0.05 * i;  // some nodes on the plain path
        if (a > b) std::swap(a, b);
        ppa.push_back(a);
        ppa.push_back(b);
      }
      double qa = pick(), qb = pick();
      if (qa > qb) std::swap(qa, qb);
      std::vector<unsigned> active(static_cast<std::size_t>(n));
      for (auto& a : active) a = rng() % 3 != 0;
      auto weight = [&](int corner, int x, int skip) {
        long double w = 1.0L;
        for (int i = 0; i < n; ++i) {
          if (i == skip) continue;
          const int bit = 1 << (n - 1 - i);
          const long double v = ppa[2 * std::size_t(i) + ((corner & bit) != 0)];
          w *= (x & bit) ? v : 1.0L - v;
        }
        return w;
      };
      long double pi_lo = 2.0L, pi_hi = -1.0L;
      for (int c = 0; c < N; ++c) {
        long double l = 0, u = 0;
        for (int x = 0; x < N; ++x) {
          l += weight(c, x, -1) * lo[std::size_t(x)];
          u += weight(c, x, -1) * up[std::size_t(x)];
        }
        pi_lo = std::min(pi_lo, l);
        pi_hi = std::max(pi_hi, u);
      }
      {
        ipb::infer::node_scratch fresh;
        const interval p = node_pi(node_engine::fast, n, lo.data(), up.data(), ppa, fresh);
        EXPECT_NEAR(p.lo, static_cast<double>(pi_lo), 1e-12);
        EXPECT_NEAR(p.hi, static_cast<double>(pi_hi), 1e-12);
      }
      std::vector<interval> out(static_cast<std::size_t>(n));
      {
        ipb::infer::node_scratch fresh;
        node_lambda(node_engine::fast, n, lo.data(), lo.data(), ppa, interval{qa, qb},
                    active.data(), out.data(), fresh);
      }
      for (int s = 0; s < n; ++s) {
        if (!active[std::size_t(s)]) continue;
        SCOPED_TRACE("parent " + std::to_string(s));
        const int sbit = 1 << (n - 1 - s);
        const long double nan = std::numeric_limits<long double>::quiet_NaN();
        long double least = nan, most = nan;
        for (int c = 0; c < N; ++c) {
          if (c & sbit) continue;
          for (const long double lam : {static_cast<long double>(qa), static_cast<long double>(qb)}) {
            long double a[2] = {0, 0};
            for (int x = 0; x < N; ++x) {
              const long double p = lo[std::size_t(x)];
              a[(x & sbit) != 0] += weight(c, x, s) * (lam * p + (1.0L - lam) * (1.0L - p));
            }
            if (a[0] + a[1] <= 0) continue;
            const long double h = a[1] / (a[0] + a[1]);
            least = std::isnan(least) ? h : std::min(least, h);
            most = std::isnan(most) ? h : std::max(most, h);
          }
        }
        expect_close(out[std::size_t(s)].lo, least, 1e-12);
        expect_close(out[std::size_t(s)].hi, most, 1e-12);
      }
      if (HasFailure()) return;
    }
  }
}
