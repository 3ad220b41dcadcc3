// Tiny and all but certain messages where the propagation has tried the tolerant node routines
// first: a node of more than 20 parents, and the general and checked node engines, against the
// truth in exact arithmetic.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <random>
#include <string>
#include <vector>

#include "infer/infer.hpp"
#include "tests/net_exact.hpp"
#include "tests/net_special.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::node_engine;
using ipb::infer::options;
using ipb::testing::exact_distance;
using ipb::testing::exact_units;
using ipb::testing::var_spec;

// A star: X (variable 0) has parents U_1 .. U_n (variables 1 .. n); each U_i is a root with
// prior prior[i] and an observed child C_i (variable n + i, observed 1) with
// P(C_i = 1 | U_i = u) = e[i][u], so that U_i's message to X is tiny or all but 1 where e says.
// P(X = 1 | u) = F(u_1, u_2, k), k the number of ones among u_3 .. u_n, so that the truth sums
// over k instead of 2^n configurations. Optionally X has an observed child D (variable 2n + 1)
// with P(D = 1 | X = x) = d[x], D = 1; else X is observed 1.
struct star {
  int n;
  std::vector<std::pair<double, double>> prior;  // [1..n]
  std::vector<std::pair<double, double>> e;      // [1..n]: P(C = 1 | U = 0), P(C = 1 | U = 1)
  bool with_d;
  double d0, d1;
};

double F(int u1, int u2, int k) {
  return u1 ? 0.5 + 0.25 * u2 - k / 128.0 : (u2 ? 2e-20 : 1e-20);
}

ipb::net::network make_star(const star& s) {
  std::vector<var_spec> vars(static_cast<std::size_t>(2 * s.n + 1 + (s.with_d ? 1 : 0)));
  var_spec& x = vars[0];
  for (int i = 1; i <= s.n; ++i) x.parents.push_back(static_cast<std::uint32_t>(i));
  const std::size_t N = std::size_t{1} << s.n;
  x.lo.resize(N);
  for (std::size_t c = 0; c < N; ++c) {  // parent i in bit n - i
    const int u1 = static_cast<int>((c >> (s.n - 1)) & 1u), u2 = static_cast<int>((c >> (s.n - 2)) & 1u);
    const int k = __builtin_popcountll(c & ((std::size_t{1} << (s.n - 2)) - 1));
    x.lo[c] = F(u1, u2, k);
  }
  x.up = x.lo;
  for (int i = 1; i <= s.n; ++i) {
    vars[static_cast<std::size_t>(i)] = {{}, {s.prior[i].first}, {s.prior[i].second}};
    vars[static_cast<std::size_t>(s.n + i)] = {
        {static_cast<std::uint32_t>(i)}, {s.e[i].first, s.e[i].second}, {s.e[i].first, s.e[i].second}};
  }
  if (s.with_d) vars.back() = {{0}, {s.d0, s.d1}, {s.d0, s.d1}};
  return ipb::testing::make_net(vars);
}

evidence star_evidence(const star& s) {
  evidence ev;
  for (int i = 1; i <= s.n; ++i) ev.observed.push_back({static_cast<std::uint32_t>(s.n + i), 1});
  if (s.with_d) {
    ev.observed.push_back({static_cast<std::uint32_t>(2 * s.n + 1), 1});
  } else {
    ev.observed.push_back({0, 1});
  }
  return ev;
}

// The posteriors of X and of every U_i at one vertex (prior ends chosen by `at`), exactly: the
// weights of U_i's two values with C_i's evidence, and the sums over k by polynomial products.
std::vector<mpq_class> star_truth(const star& s, const std::vector<double>& p) {
  const mpz_class one = exact_units(1.0);
  std::vector<mpz_class> a0(static_cast<std::size_t>(s.n + 1)), a1(a0.size());
  for (int i = 1; i <= s.n; ++i) {
    const auto I = static_cast<std::size_t>(i);
    a1[I] = exact_units(p[I]) * exact_units(s.e[i].second);
    a0[I] = (one - exact_units(p[I])) * exact_units(s.e[i].first);
  }
  const mpz_class d1 = s.with_d ? exact_units(s.d1) : one;
  const mpz_class d0 = s.with_d ? exact_units(s.d0) : mpz_class(0);
  // Sums over u of the weights times [X = 1 evidence] and times the whole evidence, with U_t
  // held at 1 (t = 1 .. n) or free (t = 0).
  auto sums = [&](int t, mpz_class& x1, mpz_class& all) {
    std::vector<mpz_class> poly = {1};  // over k, parents 3 .. n
    for (int i = 3; i <= s.n; ++i) {
      const auto I = static_cast<std::size_t>(i);
      std::vector<mpz_class> next(poly.size() + 1, 0);
      for (std::size_t k = 0; k < poly.size(); ++k) {
        if (t != i) next[k] += poly[k] * a0[I];
        next[k + 1] += poly[k] * a1[I];
      }
      poly = std::move(next);
    }
    x1 = 0;
    all = 0;
    for (int u1 = 0; u1 < 2; ++u1) {
      if (t == 1 && u1 == 0) continue;
      for (int u2 = 0; u2 < 2; ++u2) {
        if (t == 2 && u2 == 0) continue;
        const mpz_class w = (u1 ? a1[1] : a0[1]) * (u2 ? a1[2] : a0[2]);
        for (std::size_t k = 0; k < poly.size(); ++k) {
          const mpz_class f = exact_units(F(u1, u2, static_cast<int>(k)));
          const mpz_class px1 = w * poly[k] * f * d1;
          x1 += px1;
          all += px1 + w * poly[k] * (one - f) * d0;
        }
      }
    }
  };
  std::vector<mpq_class> post(static_cast<std::size_t>(s.n + 1));
  mpz_class x1, all;
  sums(0, x1, all);
  post[0] = mpq_class(x1, all);
  const mpz_class total = all;
  for (int t = 1; t <= s.n; ++t) {
    sums(t, x1, all);
    post[static_cast<std::size_t>(t)] = mpq_class(all, total);
  }
  for (auto& q : post) q.canonicalize();
  return post;
}

void expect_star(const star& s, node_engine eng) {
  const auto net = make_star(s);
  const evidence ev = star_evidence(s);
  // The truth: every vertex of the prior intervals.
  std::vector<int> free;
  for (int i = 1; i <= s.n; ++i) {
    if (s.prior[i].first != s.prior[i].second) free.push_back(i);
  }
  std::vector<mpq_class> lo, hi;
  for (std::uint32_t m = 0; m < (1u << free.size()); ++m) {
    std::vector<double> p(static_cast<std::size_t>(s.n + 1));
    for (int i = 1; i <= s.n; ++i) p[static_cast<std::size_t>(i)] = s.prior[i].first;
    for (std::size_t j = 0; j < free.size(); ++j) {
      if (m >> j & 1u) p[static_cast<std::size_t>(free[j])] = s.prior[free[j]].second;
    }
    const auto post = star_truth(s, p);
    if (lo.empty()) {
      lo = hi = post;
    } else {
      for (std::size_t v = 0; v < post.size(); ++v) {
        if (post[v] < lo[v]) lo[v] = post[v];
        if (post[v] > hi[v]) hi[v] = post[v];
      }
    }
  }
  options opt;
  opt.nodes = eng;
  const auto r = ipb::infer::infer(net, ev, opt);
  ASSERT_TRUE(r.ok()) << r.err.message;
  for (int v = s.with_d ? 0 : 1; v <= s.n; ++v) {
    SCOPED_TRACE("variable " + std::to_string(v));
    const auto V = static_cast<std::size_t>(v);
    ASSERT_TRUE(r.value.exact[V]);
    EXPECT_LE(exact_distance(r.value.lower[V], lo[V]), 1e-9) << r.value.lower[V];
    EXPECT_LE(exact_distance(r.value.upper[V], hi[V]), 1e-9) << r.value.upper[V];
  }
}

// U_1's message of about 1e-12 is what makes X = 1 (or D = 1) possible at all beyond 1e-20: read
// as 0 it would turn U_2's posterior from 0.6 into 0.5 and X's from near 1 into near 0. Others
// carry 1 - 1e-16, 5e-9 and 1e-16, the rest plain values, two of them intervals.
star make_case(int n, bool with_d) {
  star s{n, {}, {}, with_d, 1e-15, 1.0};
  s.prior.assign(static_cast<std::size_t>(n + 1), {0.5, 0.5});
  s.e.assign(static_cast<std::size_t>(n + 1), {0.5, 0.5});
  s.prior[1] = {0.4, 0.6};
  s.e[1] = {1.0, 1e-12};
  s.e[3] = {1e-16, 1.0};
  s.e[4] = {1.0, 5e-9};
  s.e[5] = {1.0, 1e-16};
  for (int i = 6; i <= n; ++i) s.e[static_cast<std::size_t>(i)] = {0.3 + 0.02 * i, 0.6};
  s.prior[7] = {0.2, 0.7};
  return s;
}

TEST(WideTails, StarOfMoreThanTwentyParents) {
  for (const int n : {21, 22}) {
    for (const bool with_d : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + " parents, " + (with_d ? "X's child observed" : "X observed"));
      expect_star(make_case(n, with_d), node_engine::fast);
    }
  }
}

TEST(WideTails, GeneralAndCheckedEnginesTakeTinyMessagesAsTheyAre) {
  for (const node_engine eng : {node_engine::general, node_engine::checked}) {
    SCOPED_TRACE(eng == node_engine::general ? "general" : "checked");
    expect_star(make_case(21, true), eng);
    // Small polytrees whose entries and likelihoods are the special values (0, 1e-300, 1e-16,
    // within 1e-8 of 0 or 1, their complements), every variable and each alone.
    std::mt19937_64 rng(2028);
    for (int t = 0; t < 150 && !HasFailure(); ++t) {
      const auto c = ipb::testing::make_random(rng, 2 + static_cast<int>(rng() % 6), true, 8);
      const auto net = ipb::testing::make_net(c.vars);
      const auto truth = ipb::testing::exact_brute_force(net, c.ev);
      SCOPED_TRACE(ipb::testing::describe(c.vars, c.ev));
      options opt;
      opt.nodes = eng;
      for (std::uint32_t q = 0; q <= net.size() && !HasFailure(); ++q) {
        opt.query.clear();
        if (q < net.size()) opt.query = {q};
        const auto r = ipb::infer::infer(net, c.ev, opt);
        ASSERT_EQ(r.ok(), truth.possible) << r.err.message;
        if (!r.ok()) continue;
        EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible);
        for (std::uint32_t v = 0; v < net.size(); ++v) {
          if (r.value.how[v] == ipb::infer::used::none || r.value.observed[v]) continue;
          ASSERT_TRUE(r.value.exact[v]);
          EXPECT_LE(exact_distance(r.value.lower[v], truth.lower[v]), 1e-9) << "v" << v;
          EXPECT_LE(exact_distance(r.value.upper[v], truth.upper[v]), 1e-9) << "v" << v;
        }
      }
    }
  }
}

}  // namespace
