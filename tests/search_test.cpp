// The exact and certified search against the brute force over every vertex.
#include "infer/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "infer/relevance.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::search_options;
using ipb::net::error_code;

// Random evidence: up to `max_obs` observations and, now and then, an uncertain likelihood.
evidence random_evidence(std::mt19937_64& rng, std::uint32_t V, int max_obs, bool soft) {
  evidence ev;
  const int k = static_cast<int>(rng() % static_cast<std::uint64_t>(max_obs + 1));
  std::vector<std::uint8_t> used(V, 0);
  for (int i = 0; i < k; ++i) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    if (used[v]) continue;
    used[v] = 1;
    ev.observed.push_back({v, static_cast<int>(rng() & 1u)});
  }
  if (soft && rng() % 3 == 0) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double a = u(rng), w = 0.3 * u(rng);
    ev.soft.push_back({v, a * (1 - w), a * (1 - w) + w});
  }
  return ev;
}

struct case_stats {
  int networks = 0, impossible = 0, zero = 0;
};

// Every variable of `net` under `ev`: exact and equal to the brute force.
void expect_exact_everywhere(const ipb::net::network& net, const evidence& ev,
                             const search_options& opt, case_stats& stats,
                             const std::string& what) {
  const auto truth = ipb::testing::brute_force(net, ev);
  const auto r = ipb::infer::search_posterior(net, ev, {}, opt);
  ++stats.networks;
  if (!truth.possible) {
    ++stats.impossible;
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.err.code, error_code::impossible_evidence) << what;
    return;
  }
  ASSERT_TRUE(r.ok()) << what << ": " << r.err.message;
  if (truth.zero_possible) ++stats.zero;
  EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible) << what;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    EXPECT_TRUE(r.value.exact[v]) << what << " variable " << v;
    EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), 1e-9)
        << what << " variable " << v;
    EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), 1e-9)
        << what << " variable " << v;
  }
}

TEST(Search, ExactOnRandomNetworksWithLoops) {
  std::mt19937_64 rng(2024);
  case_stats stats;
  search_options opt;
  opt.budget = 0;
  for (int i = 0; i < 150; ++i) {
    ipb::testing::random_net_options o;
    o.variables = 7 + i % 4;
    o.max_in_degree = 3;
    o.extra_edges = 1 + i % 3;
    o.max_free = 12;
    const auto net = ipb::testing::random_network(rng, o);
    const auto ev = random_evidence(rng, net.size(), 3, true);
    expect_exact_everywhere(net, ev, opt, stats, "network " + std::to_string(i));
    if (HasFailure()) return;
  }
  // The cases must include impossible evidence and the regular extension at work.
  EXPECT_GT(stats.impossible, 0);
  EXPECT_GT(stats.zero, 0);
}

TEST(Search, ExactOnPolytrees) {
  std::mt19937_64 rng(77);
  case_stats stats;
  search_options opt;
  opt.budget = 0;
  for (int i = 0; i < 60; ++i) {
    ipb::testing::random_net_options o;
    o.variables = 9;
    o.extra_edges = 0;
    const auto net = ipb::testing::random_network(rng, o);
    ASSERT_TRUE(net.is_polytree());
    const auto ev = random_evidence(rng, net.size(), 3, true);
    expect_exact_everywhere(net, ev, opt, stats, "polytree " + std::to_string(i));
    if (HasFailure()) return;
  }
}

}  // namespace
