// Inference on large networks: the same bits for every thread count, queries that skip what they
// do not need, and plans reused across queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "infer/infer.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::method;
using ipb::infer::options;
using ipb::net::network;

evidence observe_share(std::mt19937_64& rng, const network& net, double share) {
  evidence ev;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (u(rng) < share) ev.observed.push_back({v, static_cast<int>(rng() % 2)});
  }
  return ev;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(InferScale, ThreadCountsGiveTheSameBits) {
  std::mt19937_64 rng(41);
  ipb::testing::large_net_options o;
  o.variables = 200000;
  const auto tree = ipb::testing::random_large_network(rng, o);
  ASSERT_TRUE(tree.is_polytree());
  o.variables = 30000;
  o.extra_edges = 0.1;
  const auto loops = ipb::testing::random_large_network(rng, o);
  ASSERT_FALSE(loops.is_polytree());
  for (const network* net : {&tree, &loops}) {
    const auto ev = observe_share(rng, *net, 0.1);
    options one, eight;
    // With loops, the propagation itself: the default method's search within a time budget
    // shares the time by thread count, so what it reaches depends on both.
    if (!net->is_polytree()) one.how = ipb::infer::method::loopy;
    eight = one;
    eight.threads = 8;
    const auto a = ipb::infer::infer(*net, ev, one);
    const auto b = ipb::infer::infer(*net, ev, eight);
    ASSERT_TRUE(a.ok()) << a.err.message;
    ASSERT_TRUE(b.ok()) << b.err.message;
    EXPECT_TRUE(same_bits(a.value.lower, b.value.lower));
    EXPECT_TRUE(same_bits(a.value.upper, b.value.upper));
    EXPECT_EQ(a.value.iterations, b.value.iterations);
    EXPECT_EQ(a.value.max_change, b.value.max_change);
    EXPECT_EQ(a.value.zero_probability_possible, b.value.zero_probability_possible);
  }
}

// The queried variables of a pruned run against the same variables of a full run.
void expect_pruned_matches(const network& net, const evidence& ev, options opt, double tol) {
  const auto full = ipb::infer::infer(net, ev, opt);
  std::mt19937_64 rng(net.size());
  opt.query.clear();
  for (int i = 0; i < 3; ++i) opt.query.push_back(static_cast<std::uint32_t>(rng() % net.size()));
  const auto part = ipb::infer::infer(net, ev, opt);
  ASSERT_EQ(full.ok(), part.ok()) << (full.ok() ? part.err.message : full.err.message);
  if (!full.ok()) {
    EXPECT_EQ(full.err.code, part.err.code);
    return;
  }
  EXPECT_EQ(full.value.zero_probability_possible, part.value.zero_probability_possible);
  std::vector<std::uint8_t> asked(net.size(), 0);
  for (const auto q : opt.query) asked[q] = 1;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (asked[v] || full.value.observed[v]) {
      if (tol == 0.0) {
        EXPECT_EQ(std::memcmp(&full.value.lower[v], &part.value.lower[v], sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&full.value.upper[v], &part.value.upper[v], sizeof(double)), 0);
      } else {
        EXPECT_NEAR(full.value.lower[v], part.value.lower[v], tol);
        EXPECT_NEAR(full.value.upper[v], part.value.upper[v], tol);
      }
    } else if (part.value.how[v] == ipb::infer::used::none) {
      EXPECT_TRUE(std::isnan(part.value.lower[v]));
    }
  }
}

TEST(InferScale, PrunedQueriesMatchTheFullRun) {
  std::mt19937_64 rng(42);
  // Small polytrees with deterministic entries, so that some evidence is impossible somewhere
  // far from the query: pruning must still find it.
  for (int i = 0; i < 300; ++i) {
    const auto net = ipb::testing::random_network(
        rng, {.variables = 2 + static_cast<int>(rng() % 11), .deterministic = 0.3});
    evidence ev;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (rng() % 4 == 0) ev.observed.push_back({v, static_cast<int>(rng() % 2)});
    }
    expect_pruned_matches(net, ev, options{}, 0.0);
    if (HasFailure()) return;
  }
  ipb::testing::large_net_options o;
  o.variables = 50000;
  const auto tree = ipb::testing::random_large_network(rng, o);
  expect_pruned_matches(tree, observe_share(rng, tree, 0.1), options{}, 0.0);
  // Loopy: the pruned run leaves out barren variables, whose messages do not change the others
  // but count in the largest change, so it may stop an iteration earlier or later.
  o.variables = 20000;
  o.extra_edges = 0.1;
  const auto loops = ipb::testing::random_large_network(rng, o);
  options tight;
  tight.tolerance = 1e-12;
  expect_pruned_matches(loops, observe_share(rng, loops, 0.1), tight, 1e-9);
}

TEST(InferScale, PlansGiveWhatFreshCallsGive) {
  std::mt19937_64 rng(43);
  ipb::testing::large_net_options o;
  o.variables = 5000;
  const auto net = ipb::testing::random_large_network(rng, o);
  auto p = ipb::infer::plan::make(net);
  ASSERT_TRUE(p.ok());
  ipb::infer::posterior out;
  for (int q = 0; q < 5; ++q) {
    const auto ev = observe_share(rng, net, 0.02);
    options opt;
    opt.how = (q == 3) ? method::loopy : method::automatic;
    ASSERT_EQ(p.value.run(ev, opt, out).code, ipb::net::error_code::none);
    const auto fresh = ipb::infer::infer(net, ev, opt);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(same_bits(out.lower, fresh.value.lower));
    EXPECT_TRUE(same_bits(out.upper, fresh.value.upper));
  }
  EXPECT_GT(p.value.bytes(), 0u);
}

}  // namespace
