// The multi-state search against the brute force over every combination of the rows' extreme
// points: exact results equal to it, brackets that hold it when the search is cut short.
#include <gtest/gtest.h>

#include <random>

#include "formats/bif.hpp"
#include "infer/multi.hpp"
#include "tests/multi_brute.hpp"
#include "tests/multi_random.hpp"

namespace ipb {
namespace {

using infer::multi_kind;

std::vector<infer::observation> to_obs(const std::vector<int>& ev) {
  std::vector<infer::observation> o;
  for (std::uint32_t v = 0; v < ev.size(); ++v) {
    if (ev[v] >= 0) o.push_back({v, ev[v]});
  }
  return o;
}

// Checks every state of every variable: exact ones equal the truth to 1e-9, brackets hold it.
void expect_holds(const net::network& net, const std::vector<int>& ev,
                  const infer::multi_result& r, const testing::multi_brute_result& b,
                  const std::string& what, int* exact_count = nullptr) {
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    for (int s = 0; s < net.state_count(v); ++s) {
      const auto& sb = r.at(v, s);
      const double lo = static_cast<double>(b.lower[v][static_cast<std::size_t>(s)]);
      const double hi = static_cast<double>(b.upper[v][static_cast<std::size_t>(s)]);
      SCOPED_TRACE(what + " variable " + std::to_string(v) + " state " + std::to_string(s));
      if (ev[v] >= 0) {
        EXPECT_EQ(sb.kind, multi_kind::observed);
        continue;
      }
      if (sb.kind == multi_kind::exact) {
        if (exact_count) ++*exact_count;
        EXPECT_NEAR(sb.lower, lo, 1e-9);
        EXPECT_NEAR(sb.upper, hi, 1e-9);
      } else {
        ASSERT_EQ(sb.kind, multi_kind::bracket);
        const auto& [a, bb, c, d] = sb.bracket;
        EXPECT_LE(a, lo + 1e-12);
        EXPECT_GE(bb, lo - 1e-12);
        EXPECT_LE(c, hi + 1e-12);
        EXPECT_GE(d, hi - 1e-12);
      }
    }
  }
}

TEST(MultiInfer, RandomNetworksAgreeWithTheBruteForce) {
  std::mt19937_64 rng(2027);
  int checked = 0, finished = 0;
  for (int trial = 0; checked < 40 && trial < 400; ++trial) {
    testing::multi_random_options o;
    o.variables = 3 + static_cast<int>(rng() % 3);
    o.extra_edges = trial % 2;  // polytrees and networks with a loop
    const net::network net = testing::multi_random_network(rng, o);
    if (net.size() == 0 || testing::combination_count(net) > 3e4L) continue;
    std::vector<int> ev(net.size(), -1);
    if (rng() % 3 != 0) {
      const auto v = static_cast<std::uint32_t>(rng() % net.size());
      ev[v] = static_cast<int>(rng() % static_cast<std::uint64_t>(net.state_count(v)));
    }
    const auto b = testing::multi_brute_force(net, ev);
    infer::multi_options opt;
    opt.budget = 0;
    opt.max_nodes = 20000;
    const auto r = infer::infer_states(net, to_obs(ev), opt);
    const std::string what = "trial " + std::to_string(trial);
    if (!b.possible) {
      EXPECT_EQ(r.err.code, net::error_code::impossible_evidence) << what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << what << ": " << r.err.message;
    expect_holds(net, ev, r.value, b, what);
    finished += r.value.stopped ? 0 : 1;
    ++checked;
  }
  EXPECT_EQ(checked, 40);
  // Most finish in a few dozen nodes; the few that reach the node limit still hold the truth.
  EXPECT_GE(finished, 36);
}

TEST(MultiInfer, BracketsHoldWhenTheNodeLimitCutsTheSearchShort) {
  std::mt19937_64 rng(77);
  int cut = 0;
  for (int trial = 0; trial < 200 && cut < 10; ++trial) {
    testing::multi_random_options o;
    o.variables = 5;
    o.extra_edges = 1;
    o.width = 0.3;
    o.precise = 0;
    o.deterministic = 0;
    const net::network net = testing::multi_random_network(rng, o);
    if (testing::combination_count(net) > 2e5L) continue;
    std::vector<int> ev(net.size(), -1);
    ev[net.size() - 1] = 0;
    infer::multi_options opt;
    opt.budget = 0;
    opt.max_nodes = 3;
    const auto r = infer::infer_states(net, to_obs(ev), opt);
    ASSERT_TRUE(r.ok()) << r.err.message;
    if (!r.value.stopped) continue;
    const auto b = testing::multi_brute_force(net, ev);
    expect_holds(net, ev, r.value, b, "trial " + std::to_string(trial));
    ++cut;
  }
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace ipb
