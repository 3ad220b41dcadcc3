// The brute force itself, on cases whose answers are known by hand.
#include "tests/net_brute.hpp"

#include <gtest/gtest.h>

#include "tests/net_random.hpp"

namespace {

using ipb::infer::evidence;

ipb::net::network two_chain(double a_lo, double a_hi, std::vector<double> b_lo,
                            std::vector<double> b_hi) {
  ipb::net::network_builder b;
  b.add_variable("a", {}, std::vector<std::string>{}, std::vector<double>{a_lo},
                 std::vector<double>{a_hi});
  b.add_variable("b", {}, std::vector<std::string>{"a"}, b_lo, b_hi);
  auto r = b.build();
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

TEST(BruteForce, BayesRuleOnAPreciseChain) {
  // P(a) = 0.2, P(b | a) = 0.9, P(b | not a) = 0.1: P(a | b) = 0.18 / (0.18 + 0.08).
  const auto net = two_chain(0.2, 0.2, {0.1, 0.9}, {0.1, 0.9});
  const auto r = ipb::testing::brute_force(net, evidence{{{1, 1}}, {}});
  EXPECT_NEAR(static_cast<double>(r.lower[0]), 0.18 / 0.26, 1e-15);
  EXPECT_NEAR(static_cast<double>(r.upper[0]), 0.18 / 0.26, 1e-15);
  EXPECT_EQ(r.lower[1], 1.0L);
  EXPECT_FALSE(r.zero_possible);
}

TEST(BruteForce, IntervalPriorGivesItsEnds) {
  const auto net = two_chain(0.2, 0.4, {0.5, 0.5}, {0.5, 0.5});
  const auto r = ipb::testing::brute_force(net, evidence{});
  EXPECT_NEAR(static_cast<double>(r.lower[0]), 0.2, 1e-15);
  EXPECT_NEAR(static_cast<double>(r.upper[0]), 0.4, 1e-15);
  EXPECT_EQ(r.vertices, 2u);
}

TEST(BruteForce, ZeroProbabilityEvidence) {
  // b = 1 is impossible when a = 0 always and P(b | not a) = 0; possible only if P(a) > 0.
  const auto net = two_chain(0.0, 0.3, {0.0, 1.0}, {0.0, 1.0});
  const auto r = ipb::testing::brute_force(net, evidence{{{1, 1}}, {}});
  EXPECT_TRUE(r.possible);
  EXPECT_TRUE(r.zero_possible);
  EXPECT_EQ(r.lower[0], 1.0L);
  const auto never = two_chain(0.0, 0.0, {0.0, 1.0}, {0.0, 1.0});
  EXPECT_FALSE(ipb::testing::brute_force(never, evidence{{{1, 1}}, {}}).possible);
}

TEST(BruteForce, UncertainEvidenceIsALikelihood) {
  // A likelihood of 0.8 for a = 1 on a prior of 0.5 gives 0.8; its interval gives its ends.
  const auto net = two_chain(0.5, 0.5, {0.5, 0.5}, {0.5, 0.5});
  const auto r = ipb::testing::brute_force(net, evidence{{}, {{0, 0.6, 0.8}}});
  EXPECT_NEAR(static_cast<double>(r.lower[0]), 0.6, 1e-15);
  EXPECT_NEAR(static_cast<double>(r.upper[0]), 0.8, 1e-15);
}

TEST(BruteForce, RandomNetworksAreValid) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; ++i) {
    ipb::testing::random_net_options o{.extra_edges = i % 3};
    const auto net = ipb::testing::random_network(rng, o);
    ASSERT_EQ(net.size(), 8u);
    EXPECT_LE(net.free_parameters(), 12u);
    if (o.extra_edges == 0) {
      EXPECT_TRUE(net.is_polytree());
    }
  }
}

}  // namespace
