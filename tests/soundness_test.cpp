// Node results that hold up: every engine and storage against an enumeration in long double over
// every corner, every vertex of the tables' box and both ends of q, on a table of hand-made cases
// (results outside [0, 1], minima above maxima, messages undefined at the monotone vertex of the
// box, definedness near the cut-off) and on random nodes built around the cut-off, where the
// engines are also compared with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "bounds/walk.hpp"
#include "kernel/tolerance.hpp"
#include "support/names.hpp"
#include "tests/oracle.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

using ld = long double;

// The agreement that the README states: every bound of every engine and storage lies within
// this of the exact extreme, and NaN exactly where the exact message is nowhere defined.
constexpr double ACCURACY = 1e-12;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---- The reference ---------------------------------------------------------------------------
//
// The reference reads every table entry below 2^-240 as 0, as every engine does (bounds/walk.hpp,
// TINY_ENTRY); the cases below show where that matters.

struct node_case {
  const char* name;
  int n;
  std::vector<double> ppa;
  std::vector<double> lower, upper;  // dense meanings
  double q[2];
  bool two = true;
};

struct bounds_pair {
  double min = nan, max = nan;
};

// Parent values at corner v as the system means them: walked parents (ends at least EPS apart)
// at the end the corner says, the others at their lower end, values within EPS of 0 or 1 at 0
// or 1; parent `half` at 0.5.
std::vector<ld> corner_values(const node_case& c, std::uint32_t v, int half) {
  std::vector<ld> pm(static_cast<std::size_t>(c.n));
  for (int i = 0; i < c.n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    const bool up = (v >> (c.n - 1 - i)) & 1u;
    double x = c.ppa[2 * u + (up ? 1 : 0)];
    if (near_zero(x)) x = 0.0;
    if (near_one(x)) x = 1.0;
    pm[u] = x;
  }
  if (half >= 0) pm[static_cast<std::size_t>(half)] = 0.5L;
  return pm;
}

std::uint32_t walked_mask(const node_case& c) {
  std::uint32_t w = 0;
  for (int i = 0; i < c.n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (!near_equal(c.ppa[2 * u], c.ppa[2 * u + 1])) w |= 1u << (c.n - 1 - i);
  }
  return w;
}

// The weight of configuration x with the parents at pm, leaving out parent `skip`.
ld weight(int n, std::uint32_t x, const std::vector<ld>& pm, int skip) {
  ld w = 1.0L;
  for (int i = 0; i < n; ++i) {
    if (i == skip) continue;
    const ld p = pm[static_cast<std::size_t>(i)];
    w *= ((x >> (n - 1 - i)) & 1u) ? p : 1.0L - p;
  }
  return w;
}

// The predictive bounds: P(child = 1) at every corner, the lower table for the minimum and the
// upper one for the maximum (the extremes over the box of tables).
double entry(double p) { return p < 0x1p-240 ? 0.0 : p; }

bounds_pair reference_pi(const node_case& c) {
  const std::uint32_t N = 1u << c.n, walked = walked_mask(c);
  ld lo = 2.0L, hi = -1.0L;
  for (std::uint32_t v = 0; v < N; ++v) {
    if (v & ~walked) continue;
    const std::vector<ld> pm = corner_values(c, v, -1);
    ld a = 0.0L, b = 0.0L;
    for (std::uint32_t x = 0; x < N; ++x) {
      const ld w = weight(c.n, x, pm, -1);
      a += entry(c.lower[x]) * w;
      b += entry(c.two ? c.upper[x] : c.lower[x]) * w;
    }
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

// The diagnostic bounds of parent s: the message L1 / (L0 + L1) at every corner of the other
// walked parents, every table whose entries each sit at the lower or the upper value (every
// vertex of the box; the lower table alone in single-table mode) and both ends of q, where it is
// defined. L_b = lam E_b + (1 - lam)(1 - E_b), with E_b and 1 - E_b each summed from their own
// terms, so that L0 + L1 = 0 is decided exactly.
bounds_pair reference_lambda(const node_case& c, int s) {
  const std::uint32_t N = 1u << c.n;
  const std::uint32_t walked = walked_mask(c) & ~(1u << (c.n - 1 - s));
  const std::uint64_t vertices = c.two ? (std::uint64_t{1} << N) : 1;
  ld lo = 2.0L, hi = -1.0L;
  std::vector<double> t(N);
  for (std::uint32_t v = 0; v < N; ++v) {
    if (v & ~walked) continue;
    const std::vector<ld> pm = corner_values(c, v, s);
    for (std::uint64_t pick = 0; pick < vertices; ++pick) {
      for (std::uint32_t x = 0; x < N; ++x) {
        t[x] = entry(((pick >> x) & 1u) ? c.upper[x] : c.lower[x]);
      }
      ld e[2] = {0.0L, 0.0L}, f[2] = {0.0L, 0.0L};
      for (std::uint32_t x = 0; x < N; ++x) {
        const int b = static_cast<int>((x >> (c.n - 1 - s)) & 1u);
        const ld w = weight(c.n, x, pm, s);
        e[b] += t[x] * w;
        f[b] += (1.0L - static_cast<ld>(t[x])) * w;
      }
      for (double lam : c.q) {
        const ld l1 = lam * e[1] + (1.0L - lam) * f[1];
        const ld l0 = lam * e[0] + (1.0L - lam) * f[0];
        if (l0 + l1 == 0.0L) continue;
        const ld msg = l1 / (l0 + l1);
        lo = std::min(lo, msg);
        hi = std::max(hi, msg);
      }
    }
  }
  if (lo > 1.0L) return {};
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

// ---- The engines -----------------------------------------------------------------------------

enum class engine { walk, transform, transform_per_parent, automatic, walk_capped };
constexpr engine ENGINES[] = {engine::walk, engine::transform, engine::transform_per_parent,
                              engine::automatic, engine::walk_capped};

const char* engine_name(engine e) {
  static constexpr const char* names[] = {"walk", "transform", "transform per parent", "automatic",
      "walk with packed lists"};
  return name_in(names, e, "?");
}

// A dense meaning stored in one kind: the configurations that differ from the kind's unlisted
// value, and every third one of the others.
oracle::stored store(const std::vector<double>& table, std::int32_t kind) {
  std::vector<std::uint32_t> listed;
  const double unlisted = kind == CPD_SPARSE1 ? 1.0 : 0.0;
  for (std::uint32_t x = 0; x < table.size(); ++x) {
    if (table[x] != unlisted || x % 3 == 1) listed.push_back(x);
  }
  return oracle::store(table, kind, listed);
}

struct run_result {
  bounds_pair pi;
  std::vector<bounds_pair> lambda;
};

run_result run(const node_case& c, engine e, std::int32_t lower_kind, std::int32_t upper_kind,
               int threads = 1) {
  oracle::stored ls = store(c.lower, lower_kind), us = store(c.upper, upper_kind);
  table_pair cpt = {oracle::record(ls, lower_kind), oracle::record(us, upper_kind)};
  const int ntab = c.two ? 2 : 1;
  const std::size_t n = static_cast<std::size_t>(c.n), N = std::size_t{1} << c.n;
  const std::vector<unsigned> active(n, 1u);
  tf_options o = TF_DEFAULTS;
  o.threads = threads;
  o.shared = e == engine::transform_per_parent ? 0 : 1;
  if (e == engine::walk_capped) {
    o.list_cap = 3;
    o.compact = 1;
  }
  run_result r;
  double pb[2] = {-7.0, -7.0};
  int pn[2];
  std::vector<std::uint32_t> vlist(2 * N + 8);
  std::vector<double> lb(2 * n, -7.0);
  std::vector<unsigned> ln(2 * n);
  std::vector<std::uint32_t> vlists(n * N + 6 * n + 1);
  switch (e) {
    case engine::walk: {
      std::vector<double> scratch(ls.data.size() + us.data.size() + 1);
      pi_bounds(c.n, ntab, cpt, c.ppa.data(), pb, pn, vlist.data(), scratch.data());
      std::vector<double> lscratch(lambda_scratch(c.n, ntab, cpt, c.q) + 1);
      EXPECT_TRUE(lambda_bounds(c.n, ntab, cpt, c.ppa.data(), lb.data(), c.q, ln.data(),
                                vlists.data(), lscratch.data(), lscratch.size(), active.data()));
      break;
    }
    case engine::walk_capped: {
      std::vector<double> scratch(pi_walk_work(ntab, cpt) + 1);
      pi_bounds_walk(c.n, ntab, cpt, c.ppa.data(), pb, pn, vlist.data(), scratch.data(), &o);
      std::vector<double> lscratch(lambda_scratch(c.n, ntab, cpt, c.q) + 1);
      lambda_bounds_walk(c.n, ntab, cpt, c.ppa.data(), lb.data(), c.q, ln.data(), vlists.data(),
                         lscratch.data(), active.data(), &o);
      break;
    }
    case engine::transform:
    case engine::transform_per_parent: {
      std::vector<double> work(pi_transform_work(c.n, ntab) + 1);
      pi_transform(c.n, ntab, cpt, c.ppa.data(), pb, pn, vlist.data(), work.data(), &o);
      std::vector<double> lwork(lambda_transform_work(c.n, ntab, c.q, &o) + 1);
      lambda_transform(c.n, ntab, cpt, c.ppa.data(), lb.data(), c.q, ln.data(), vlists.data(),
                       lwork.data(), active.data(), &o);
      break;
    }
    case engine::automatic: {
      std::vector<double> work(pi_auto_work(c.n, ntab, cpt, c.ppa.data()) + 1);
      pi_bounds_auto(c.n, ntab, cpt, c.ppa.data(), pb, pn, vlist.data(), work.data(), &o);
      std::vector<double> lwork(
          lambda_auto_work(c.n, ntab, cpt, c.ppa.data(), c.q, active.data(), &o) + 1);
      lambda_bounds_auto(c.n, ntab, cpt, c.ppa.data(), lb.data(), c.q, ln.data(), vlists.data(),
                         lwork.data(), active.data(), &o);
      break;
    }
  }
  r.pi = {pb[0], pb[1]};
  for (std::size_t s = 0; s < n; ++s) r.lambda.push_back({lb[2 * s], lb[2 * s + 1]});
  return r;
}

constexpr std::int32_t KINDS[] = {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1};

bool in_unit(double x) { return x >= 0.0 && x <= 1.0; }

void expect_close(const bounds_pair& got, const bounds_pair& want, const std::string& what) {
  for (int p = 0; p < 2; ++p) {
    const double g = p ? got.max : got.min, w = p ? want.max : want.min;
    if (std::isnan(w)) {
      EXPECT_TRUE(std::isnan(g)) << what << (p ? " max " : " min ") << g;
      continue;
    }
    ASSERT_FALSE(std::isnan(g)) << what << (p ? " max" : " min") << " is NaN, want " << w;
    EXPECT_TRUE(in_unit(g)) << what << " " << g;
    EXPECT_NEAR(g, w, ACCURACY) << what << (p ? " max" : " min");
  }
  if (!std::isnan(got.min)) {
    EXPECT_LE(got.min, got.max) << what;
  }
}

// Every engine and storage of a node against the reference.
void check_node(const node_case& c, const std::string& label) {
  const bounds_pair pi = reference_pi(c);
  std::vector<bounds_pair> lambda;
  for (int s = 0; s < c.n; ++s) lambda.push_back(reference_lambda(c, s));
  for (engine e : ENGINES) {
    for (std::int32_t lk : KINDS) {
      for (std::int32_t uk : KINDS) {
        if (!c.two && uk != CPD_DENSE) continue;
        const std::string what = label + ", " + engine_name(e) + ", kinds " + std::to_string(lk) +
                                 "/" + std::to_string(uk);
        const run_result r = run(c, e, lk, uk);
        expect_close(r.pi, pi, what + ", predictive");
        for (int s = 0; s < c.n; ++s) {
          expect_close(r.lambda[static_cast<std::size_t>(s)], lambda[static_cast<std::size_t>(s)],
                       what + ", message to parent " + std::to_string(s));
        }
      }
    }
  }
}

// ---- The table of cases ----------------------------------------------------------------------

// 0/1 tables of three parents, the lower one below the upper one.
std::vector<double> zero_one(std::uint32_t bits) {
  std::vector<double> t(8);
  for (std::uint32_t x = 0; x < 8; ++x) t[x] = (bits >> x) & 1u;
  return t;
}

const double below_one = 1.0 - 0x1p-53;  // the double just below 1

std::vector<node_case> hand_cases() {
  const std::vector<double> mid3 = {0.3, 0.7, 0.3, 0.7, 0.3, 0.7};
  std::vector<node_case> cases = {
      // A total that rounds above 1, and complemented sums that round below 0.
      {"all ones, dense or complemented",
       3,
       mid3,
       std::vector<double>(8, 1.0),
       std::vector<double>(8, 1.0),
       {0.2, 0.9}},
      {"all zeros, stored as complements",
       3,
       mid3,
       std::vector<double>(8, 0.0),
       std::vector<double>(8, 0.0),
       {0.2, 0.9}},
      // 0/1 tables, parents just outside and inside the clamp threshold, q at the extremes.
      {"0/1 tables near the clamp threshold",
       3,
       {1e-8, 0.5, 1.0 - 1.5e-8, 1.0, 2e-8, 1.0 - 1e-8},
       zero_one(0b00101001),
       zero_one(0b10101101),
       {1e-300, below_one}},
      // Subnormal entries, parent 0 narrower than EPS near 0.
      {"subnormal entries",
       1,
       {1e-300, 9.99999999e-9},
       {1e-310, 1e-310},
       {2.2250738585072014e-308, 2.2250738585072014e-308},
       {0.3, 0.6}},
      // The message is undefined at the monotone vertex but 1 wherever it is defined.
      {"undefined vertex, n = 1", 1, {0.2, 0.7}, {0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}},
      // At parent 0 = 0 the admissible tables reach both 0 and 1.
      {"undefined vertex, n = 2",
       2,
       {0.0, 1.0, 0.3, 0.6},
       {0.0, 0.0, 0.1, 0.9},
       {6e-9, 8e-9, 0.1, 0.9},
       {1.0, 1.0}},
      {"undefined vertex, child observed 0",
       2,
       {0.0, 1.0, 0.3, 0.6},
       {1.0 - 8e-9, 1.0 - 6e-9, 0.1, 0.9},
       {1.0, 1.0, 0.1, 0.9},
       {0.0, 0.0}},
      // Definedness decided by rounding before: the answer is [0, 1] to within 1e-291.
      {"near-certain tables, q at the extremes",
       3,
       {0.2, 0.6, 0.1, 0.8, 0.4, 0.9},
       std::vector<double>(8, 1.0 - 1e-8),
       std::vector<double>(8, 1.0),
       {1e-300, below_one}},
      {"certain child, evidence against it",
       2,
       {0.2, 0.6, 0.1, 0.8},
       std::vector<double>(4, 1.0),
       std::vector<double>(4, 1.0),
       {0.0, 0.0}},
      {"impossible child, evidence for it",
       2,
       {0.2, 0.6, 0.1, 0.8},
       std::vector<double>(4, 0.0),
       std::vector<double>(4, 0.0),
       {1.0, 1.0}},
      {"vacuous evidence, entries a rounding unit from the ends",
       3,
       {0.0, 1.0, 1e-7, 1.0 - 1e-7, 0.5, 0.5},
       {0x1p-53, below_one, 0.0, 1.0, 0x1p-52, 1.0 - 0x1p-52, 0.25, 1.0},
       {0x1p-52, 1.0, 0x1p-60, 1.0, 0x1p-51, 1.0, 0.5, 1.0},
       {0.0, 1.0}},
      // Products of an entry at the bottom of the double range and small weights underflowed,
      // in a different place in each engine, and the child surely 1 made that decide whether
      // a half summed to zero: 0.5 from the walk, 0 from the transform.
      {"entries at the bottom of the double range, child surely 1",
       3,
       {1e-8, 1.0, 0.0, 0.86240556044504046, 1.01e-8, 0.26153219491243362},
       std::vector<double>(8, 0.0),
       {0.0, 0.0, 0.0, 0.39472033595666289, 0.0, 2.2250738585072014e-308, 0x1p-53, 0.0},
       {1.0, 0.73446156457066536}},
      {"single table, certain child",
       2,
       {0.0, 1.0, 0.5, 0.9},
       {1.0, 1.0, 1.0, 0.5},
       {1.0, 1.0, 1.0, 0.5},
       {0.0, 0.4},
       false},
  };
  return cases;
}

TEST(Soundness, HandMadeCasesMatchTheEnumeration) {
  for (const node_case& c : hand_cases()) check_node(c, c.name);
}

// The answers, stated as a user would read them.
TEST(Soundness, AnswersOfTheHandMadeCases) {
  const std::vector<node_case> cases = hand_cases();
  auto find = [&](const char* name) {
    for (const node_case& c : cases) {
      if (std::string(c.name) == name) return c;
    }
    ADD_FAILURE() << name;
    return cases[0];
  };
  for (engine e : ENGINES) {
    SCOPED_TRACE(engine_name(e));
    const run_result ones = run(find("all ones, dense or complemented"), e, CPD_DENSE, CPD_DENSE);
    EXPECT_EQ(ones.pi.max, 1.0);
    const run_result zeros =
        run(find("all zeros, stored as complements"), e, CPD_SPARSE1, CPD_SPARSE1);
    EXPECT_GE(zeros.pi.min, 0.0);
    EXPECT_LE(zeros.pi.max, ACCURACY);
    const run_result one = run(find("undefined vertex, n = 1"), e, CPD_DENSE, CPD_DENSE);
    EXPECT_EQ(one.lambda[0].min, 1.0);
    EXPECT_EQ(one.lambda[0].max, 1.0);
    const run_result two = run(find("undefined vertex, n = 2"), e, CPD_DENSE, CPD_DENSE);
    EXPECT_EQ(two.lambda[1].min, 0.0);
    EXPECT_EQ(two.lambda[1].max, 1.0);
    const run_result sure =
        run(find("near-certain tables, q at the extremes"), e, CPD_DENSE, CPD_SPARSE0);
    for (const bounds_pair& b : sure.lambda) {
      EXPECT_LT(b.min, 1e-290);
      EXPECT_GT(b.max, 1.0 - 1e-15);
    }
    const run_result against =
        run(find("certain child, evidence against it"), e, CPD_SPARSE0, CPD_DENSE);
    for (const bounds_pair& b : against.lambda) {
      EXPECT_TRUE(std::isnan(b.min) && std::isnan(b.max));
    }
  }
}

// ---- Random nodes around the cut-off --------------------------------------------------------

// Values that put sums at or next to exact zeros: the ends, a rounding unit from them, EPS and
// its neighbourhood, and ordinary probabilities.
double edge_value(oracle::lcg& g) {
  const double values[] = {0.0,    1.0,        0x1p-53, 1.0 - 0x1p-53, 0x1p-40, 1.0 - 0x1p-40,
                           1e-8,   1.0 - 1e-8, 9.9e-9,  1.0 - 9.9e-9,  1.01e-8, 1.0 - 1.01e-8,
                           1e-300, 0.5};
  const std::uint32_t k = g.below(24);
  return k < 14 ? values[k] : g.uniform();
}

node_case random_case(oracle::lcg& g, int n) {
  node_case c{"random", n, {}, {}, {}, {0.0, 0.0}};
  const std::size_t N = std::size_t{1} << n;
  for (int i = 0; i < n; ++i) {
    double a = edge_value(g), b = g.below(4) == 0 ? a : edge_value(g);
    c.ppa.push_back(std::min(a, b));
    c.ppa.push_back(std::max(a, b));
  }
  // Tables that are mostly 0 or mostly 1, so that whole halves often sum to an exact zero.
  const double base = g.below(2) ? 1.0 : 0.0;
  for (std::size_t x = 0; x < N; ++x) {
    double a = g.below(3) ? base : edge_value(g), b = g.below(3) ? base : edge_value(g);
    c.lower.push_back(std::min(a, b));
    c.upper.push_back(std::max(a, b));
  }
  const double qs[] = {0.0, 1.0, 1e-300, 1.0 - 0x1p-53, 0.5, 0x1p-20, 1.0 - 0x1p-20};
  for (double& lam : c.q) lam = g.below(3) ? qs[g.below(7)] : g.uniform();
  c.two = g.below(5) != 0;
  return c;
}

TEST(Soundness, RandomNodesNearTheCutOffMatchTheEnumeration) {
  oracle::lcg g{1107};
  for (int trial = 0; trial < 120; ++trial) {
    const node_case c = random_case(g, 1 + static_cast<int>(g.below(3)));
    check_node(c, "trial " + std::to_string(trial));
    if (HasFailure()) return;
  }
}

// Larger nodes than the enumeration reaches: every engine and storage against the walk on dense
// tables, and every result in [0, 1] with the minimum at or below the maximum.
TEST(Soundness, RandomNodesNearTheCutOffAgreeAcrossEngines) {
  oracle::lcg g{2208};
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 4 + static_cast<int>(g.below(6));
    const node_case c = random_case(g, n);
    const run_result ref = run(c, engine::walk, CPD_DENSE, CPD_DENSE);
    for (engine e : ENGINES) {
      for (std::int32_t lk : KINDS) {
        for (std::int32_t uk : KINDS) {
          const std::string what = "trial " + std::to_string(trial) + " n " + std::to_string(n) +
                                   ", " + engine_name(e) + ", kinds " + std::to_string(lk) + "/" +
                                   std::to_string(uk);
          const run_result r = run(c, e, lk, uk, trial % 2 ? 3 : 1);
          expect_close(r.pi, ref.pi, what + ", predictive");
          for (std::size_t s = 0; s < ref.lambda.size(); ++s) {
            expect_close(r.lambda[s], ref.lambda[s], what + ", parent " + std::to_string(s));
          }
        }
      }
    }
    if (HasFailure()) return;
  }
}

// Tables whose lower entries lie above the upper ones keep the monotone pick: the selection
// table's vertex, computed directly, and both engines alike.
TEST(Soundness, InvertedTablesKeepTheMonotonePick) {
  oracle::lcg g{3};
  for (int trial = 0; trial < 20; ++trial) {
    node_case c{"inverted", 3, {}, {}, {}, {g.uniform(), g.uniform()}};
    for (int i = 0; i < 3; ++i) {
      const double a = g.uniform(), b = g.uniform();
      c.ppa.push_back(std::min(a, b));
      c.ppa.push_back(std::max(a, b));
    }
    for (int x = 0; x < 8; ++x) {
      const double a = g.uniform(), b = g.uniform();
      c.lower.push_back(std::max(a, b));  // inverted
      c.upper.push_back(std::min(a, b));
    }
    const run_result w = run(c, engine::walk, CPD_DENSE, CPD_DENSE);
    for (int s = 0; s < 3; ++s) {
      // The selection table: for the minimum with lam >= 1/2, E1 from the lower table and E0
      // from the upper one; otherwise the other way round; mirrored for the maximum.
      ld lo = 2.0L, hi = -1.0L;
      const std::uint32_t walked = walked_mask(c) & ~(1u << (2 - s));
      for (std::uint32_t v = 0; v < 8; ++v) {
        if (v & ~walked) continue;
        const std::vector<ld> pm = corner_values(c, v, s);
        ld e[2][2] = {};  // [table][half]
        for (std::uint32_t x = 0; x < 8; ++x) {
          const int b = static_cast<int>((x >> (2 - s)) & 1u);
          e[0][b] += c.lower[x] * weight(3, x, pm, s);
          e[1][b] += c.upper[x] * weight(3, x, pm, s);
        }
        for (int p = 0; p < 2; ++p) {
          for (double lam : c.q) {
            const bool lower_e1 = (p == 0) == (lam >= 0.5);
            const ld e1 = e[lower_e1 ? 0 : 1][1], e0 = e[lower_e1 ? 1 : 0][0];
            const ld l1 = lam * e1 + (1 - lam) * (1 - e1), l0 = lam * e0 + (1 - lam) * (1 - e0);
            const ld m = l1 / (l0 + l1);
            if (p == 0) lo = std::min(lo, m);
            if (p == 1) hi = std::max(hi, m);
          }
        }
      }
      const bounds_pair want = {static_cast<double>(lo), static_cast<double>(hi)};
      for (engine e : ENGINES) {
        const run_result r = run(c, e, CPD_DENSE, CPD_SPARSE1);
        EXPECT_NEAR(r.lambda[static_cast<std::size_t>(s)].min, want.min, ACCURACY);
        EXPECT_NEAR(r.lambda[static_cast<std::size_t>(s)].max, want.max, ACCURACY);
      }
      EXPECT_NEAR(w.lambda[static_cast<std::size_t>(s)].min, want.min, ACCURACY);
    }
  }
}

}  // namespace
}  // namespace ipb
