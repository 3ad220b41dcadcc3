// Inference against the brute force over every vertex of the network's parameter box.
#include "infer/infer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::method;
using ipb::infer::options;
using ipb::net::error_code;
using ipb::net::network;

// Random evidence: some observations (roots, leaves and inner variables alike) and now and then
// an uncertain likelihood, possibly with an end at 0 or 1.
evidence random_evidence(std::mt19937_64& rng, const network& net, int most) {
  evidence ev;
  const auto V = net.size();
  const int count = static_cast<int>(rng() % static_cast<std::uint64_t>(most + 1));
  std::vector<std::uint8_t> used(V, 0);
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    if (used[v]) continue;
    used[v] = 1;
    ev.observed.push_back({v, static_cast<int>(rng() % 2)});
  }
  if (rng() % 3 == 0) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double a = u(rng), b = u(rng);
    if (rng() % 4 == 0) a = 0.0;
    if (rng() % 4 == 0) b = 1.0;
    if (rng() % 4 == 0) b = a;
    ev.soft.push_back({v, std::min(a, b), std::max(a, b)});
  }
  return ev;
}

std::string describe(const network& net, const evidence& ev) {
  std::string s = "network:";
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    s += "\n  " + net.var_name(v) + " |";
    for (const auto u : net.parents(v)) s += " " + net.var_name(u);
    s += " :";
    for (std::size_t x = 0; x < net.lower(v).size(); ++x) {
      s += " [" + std::to_string(net.lower(v)[x]) + "," + std::to_string(net.upper(v)[x]) + "]";
    }
  }
  s += "\nevidence:";
  for (const auto& o : ev.observed) s += " " + net.var_name(o.var) + "=" + std::to_string(o.state);
  for (const auto& l : ev.soft) {
    s += " " + net.var_name(l.var) + "~[" + std::to_string(l.lo) + "," + std::to_string(l.hi) + "]";
  }
  return s;
}

// Checks one inference result against the brute force.
void expect_brute(const network& net, const evidence& ev, const options& opt, double tol) {
  const auto truth = ipb::testing::brute_force(net, ev);
  const auto r = ipb::infer::infer(net, ev, opt);
  SCOPED_TRACE(describe(net, ev));
  if (!truth.possible) {
    ASSERT_FALSE(r.ok()) << "impossible evidence gave a result";
    EXPECT_EQ(r.err.code, error_code::impossible_evidence) << r.err.message;
    return;
  }
  ASSERT_TRUE(r.ok()) << r.err.message;
  EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible);
  std::vector<int> obs(net.size(), -1);
  for (const auto& o : ev.observed) obs[o.var] = o.state;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    SCOPED_TRACE(net.var_name(v));
    if (obs[v] >= 0) {
      EXPECT_EQ(r.value.observed[v], 1);
      EXPECT_EQ(r.value.lower[v], obs[v]);
      EXPECT_EQ(r.value.upper[v], obs[v]);
      continue;
    }
    EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), tol);
    EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), tol);
    EXPECT_LE(r.value.lower[v], r.value.upper[v]);
  }
}

TEST(InferPolytree, MatchesBruteForceOnRandomPolytrees) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 400; ++i) {
    ipb::testing::random_net_options o;
    o.variables = 2 + static_cast<int>(rng() % 11);
    o.max_free = 7;
    const auto net = ipb::testing::random_network(rng, o);
    const auto ev = random_evidence(rng, net, 3);
    expect_brute(net, ev, options{}, 1e-9);
    if (HasFailure()) return;
  }
}

}  // namespace
