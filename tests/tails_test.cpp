// Whole networks whose entries, messages or likelihoods are tiny or all but 1, against the vertex
// brute force in exact arithmetic (tests/net_exact.hpp): what is marked exact is exact, the
// certified brackets hold, and every path agrees on whether the evidence is possible.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "infer/infer.hpp"
#include "infer/search.hpp"
#include "tests/net_exact.hpp"
#include "tests/net_special.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::method;
using ipb::infer::options;
using ipb::testing::exact_distance;
using ipb::testing::make_net;
using ipb::testing::make_random;
using ipb::testing::var_spec;

// Checks one run against the truth: possible exactly when the truth is, the zero flag, exact
// results within 1e-9, certified outer ends around the truth, lower <= upper.
void expect_truth(const ipb::net::network& net, const evidence& ev,
                  const ipb::testing::exact_result& truth, const options& opt,
                  const std::string& what) {
  SCOPED_TRACE(what);
  const auto r = ipb::infer::infer(net, ev, opt);
  ASSERT_EQ(r.ok(), truth.possible) << r.err.message;
  if (!r.ok()) {
    EXPECT_EQ(r.err.code, ipb::net::error_code::impossible_evidence);
    return;
  }
  EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible);
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (r.value.how[v] == ipb::infer::used::none || r.value.observed[v]) continue;
    SCOPED_TRACE("variable v" + std::to_string(v));
    ASSERT_TRUE(truth.defined[v]);
    EXPECT_LE(r.value.lower[v], r.value.upper[v]);
    const auto& b = r.value.bracket[v];
    EXPECT_LE(b[0], b[1]);
    EXPECT_LE(b[2], b[3]);
    if (r.value.exact[v]) {
      EXPECT_LE(exact_distance(r.value.lower[v], truth.lower[v]), 1e-9);
      EXPECT_LE(exact_distance(r.value.upper[v], truth.upper[v]), 1e-9);
    } else {  // certified: the outer ends hold in exact arithmetic
      EXPECT_LE(mpq_class(b[0]), truth.lower[v]);
      EXPECT_GE(mpq_class(b[3]), truth.upper[v]);
    }
  }
}

// Every path: all variables and each one queried alone, by propagation (polytrees) or by the
// search (loops).
void expect_every_path(const std::vector<var_spec>& vars, const evidence& ev) {
  const auto net = make_net(vars);
  const auto truth = ipb::testing::exact_brute_force(net, ev);
  SCOPED_TRACE(ipb::testing::describe(vars, ev));
  options opt;
  opt.how = method::exact;
  opt.budget = 0;
  expect_truth(net, ev, truth, opt, "every variable");
  for (std::uint32_t q = 0; q < net.size(); ++q) {
    opt.query = {q};
    expect_truth(net, ev, truth, opt, "query v" + std::to_string(q));
  }
}

TEST(Tails, HandCases) {
  struct hand {
    const char* what;
    std::vector<var_spec> vars;
    evidence ev;
  };
  const double n16 = 1e-16;
  const std::vector<hand> cases = {
      {"two children whose likelihood ratios cancel: 0.5",
       {{{}, {0.5}, {0.5}}, {{0}, {n16, 1}, {n16, 1}}, {{0}, {1, n16}, {1, n16}}},
       {{{1, 1}, {2, 1}}, {}}},
      {"1e-15 and 1e-12 in the same place",
       {{{}, {0.5}, {0.5}}, {{0}, {1e-15, 1}, {1e-15, 1}}, {{0}, {1, 1e-12}, {1, 1e-12}}},
       {{{1, 1}, {2, 1}}, {}}},
      {"evidence of probability 1e-9 is possible",
       {{{}, {1e-4}, {1e-4}}, {{0}, {0, 1e-5}, {0, 1e-5}}, {{1}, {0, 1}, {0, 1}}},
       {{{2, 1}}, {}}},
      {"a likelihood at 0 behind an entry of 2e-8",
       {{{}, {0.01}, {0.01}}, {{0}, {0, 2e-8}, {0, 2e-8}}, {{1}, {1, 0.5}, {1, 0.5}}},
       {{}, {{2, 0.0, 0.5}}}},
      {"a chain of entries 1e-300",
       {{{}, {1e-300}, {1e-300}}, {{0}, {0, 1e-300}, {0, 1e-300}}, {{1}, {0, 1}, {0, 1}}},
       {{{2, 1}}, {}}},
      {"all but certain entries in intervals",
       {{{}, {0.3}, {0.6}},
        {{0}, {1 - 1e-16, 1e-300}, {1, 1e-16}},
        {{0, 1}, {0, 1e-10, 5e-9, 1 - 1e-9}, {1e-16, 1e-10, 1e-8, 1}}},
       {{{2, 1}}, {{1, 1 - 1e-9, 1}}}},
      {"impossible evidence through exact zeros",
       {{{}, {0}, {1e-300}}, {{0}, {0, 0}, {0, 1e-300}}, {{1}, {1e-300, 0}, {1e-300, 0}}},
       {{{2, 1}, {0, 0}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_every_path(c.vars, c.ev);
  }
}

// `trials` random networks of least to least + spread - 1 variables (polytrees or not), at most
// max_free free entries, every path against the truth; stops at the first failing network.
void expect_random_cases(std::uint64_t seed, int trials, int least, int spread, bool polytree,
                         int max_free) {
  std::mt19937_64 rng(seed);
  for (int t = 0; t < trials; ++t) {
    const int V = least + static_cast<int>(rng() % static_cast<std::uint64_t>(spread));
    const auto c = make_random(rng, V, polytree, max_free);
    expect_every_path(c.vars, c.ev);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Tails, RandomPolytreesWithSpecialValues) { expect_random_cases(2026, 300, 2, 6, true, 8); }

TEST(Tails, RandomNetworksWithLoopsAndSpecialValues) {
  expect_random_cases(2027, 150, 3, 4, false, 6);
}

// A root with `leaves` observed children, P(child = 1 | root) = (a, 1 - a) with a = 2^-23 (its
// complement exact), k1 children observed 1 and the rest 0: the root's odds are multiplied by
// ((1 - a) / a)^(2 k1 - leaves), exactly.
TEST(Tails, StarWithManyObservedLeaves) {
  const double a = 0x1p-23;
  const std::uint32_t leaves = 100000;
  for (const std::uint32_t excess : {0u, 1u}) {
    std::vector<var_spec> vars = {{{}, {0.5}, {0.5}}};
    evidence ev;
    for (std::uint32_t i = 1; i <= leaves + excess; ++i) {
      vars.push_back({{0}, {a, 1 - a}, {a, 1 - a}});
      ev.observed.push_back({i, (i % 2 == 1) ? 1 : 0});
    }
    const auto net = make_net(vars);
    const auto r = ipb::infer::infer(net, ev);
    ASSERT_TRUE(r.ok()) << r.err.message;
    // excess 0: as many 1s as 0s, truth 1/2; excess 1: one more 1, truth 1 - a.
    const double want = excess ? 1 - a : 0.5;
    EXPECT_EQ(r.value.exact[0], 1);
    EXPECT_NEAR(r.value.lower[0], want, 1e-12);
    EXPECT_NEAR(r.value.upper[0], want, 1e-12);
  }
}

// A chain X_1 -> ... -> X_n, each X_i with an observed leaf, entries near 0 and 1: every marginal
// against forward-backward in long double on the precise chain (two-state vectors kept apart,
// so both tails keep their digits).
TEST(Tails, CombWithManyObservedLeaves) {
  const std::uint32_t n = 100000;
  const double stay = 1 - 1e-7, leaf1 = 1 - 1e-7, leaf0 = 2e-8;  // P(X' = X), P(Y = 1 | X)
  std::vector<var_spec> vars;
  evidence ev;
  std::mt19937_64 rng(7);
  std::vector<int> y(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t x = 2 * i, leaf = 2 * i + 1;
    if (i == 0) {
      vars.push_back({{}, {0.5}, {0.5}});
    } else {
      vars.push_back({{x - 2}, {1 - stay, stay}, {1 - stay, stay}});
    }
    vars.push_back({{x}, {leaf0, leaf1}, {leaf0, leaf1}});
    y[i] = (rng() % 1000 < 3) ? 0 : 1;
    ev.observed.push_back({leaf, y[i]});
  }
  const auto net = make_net(vars);
  const auto r = ipb::infer::infer(net, ev);
  ASSERT_TRUE(r.ok()) << r.err.message;
  using ld = long double;
  const ld st = stay, mv = 1.0L - static_cast<ld>(stay);
  std::vector<ld> f0(n), f1(n), b0(n), b1(n);
  auto like = [&](std::uint32_t i, int x) -> ld {
    const ld p = x ? static_cast<ld>(leaf1) : static_cast<ld>(leaf0);
    return y[i] ? p : 1.0L - p;
  };
  ld a0 = 0.5L * like(0, 0), a1 = 0.5L * like(0, 1);
  for (std::uint32_t i = 0;; ++i) {
    const ld s = a0 + a1;
    f0[i] = a0 / s;
    f1[i] = a1 / s;
    if (i + 1 == n) break;
    a0 = (f0[i] * st + f1[i] * mv) * like(i + 1, 0);
    a1 = (f0[i] * mv + f1[i] * st) * like(i + 1, 1);
  }
  b0[n - 1] = b1[n - 1] = 1;
  for (std::uint32_t i = n - 1; i-- > 0;) {
    const ld c0 = b0[i + 1] * like(i + 1, 0), c1 = b1[i + 1] * like(i + 1, 1);
    const ld u0 = st * c0 + mv * c1, u1 = mv * c0 + st * c1;
    b0[i] = u0 / (u0 + u1);
    b1[i] = u1 / (u0 + u1);
  }
  int off = 0;
  double worst = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const ld p1 = f1[i] * b1[i], p0 = f0[i] * b0[i];
    const double want = static_cast<double>(p1 / (p1 + p0));
    const double err = std::max(std::fabs(r.value.lower[2 * i] - want),
                                std::fabs(r.value.upper[2 * i] - want));
    worst = std::max(worst, err);
    off += err > 1e-9;
  }
  EXPECT_EQ(off, 0) << "largest error " << worst;
}

}  // namespace
