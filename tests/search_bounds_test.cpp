// The search's outer bounds against the brute force: the corner (mean-value) bound at the
// branch-and-bound's nodes, on and off, under node caps; and the Markov blanket's bracket that a
// relevant part too wide to eliminate falls back to.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "infer/blanket.hpp"
#include "infer/relevance.hpp"
#include "infer/search.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"
#include "tests/search_setup.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::open_reason;
using ipb::infer::search_options;

// Loops, intervals up to `width` wide, some entries at 0 or 1, and random evidence (now and then
// an uncertain likelihood).
struct random_case {
  ipb::net::network net;
  evidence ev;
};
random_case make_case(std::mt19937_64& rng, int variables, int free, double width, int extra) {
  const ipb::testing::random_net_options o{
      .variables = variables, .max_in_degree = 3, .max_width = width, .extra_edges = extra,
      .degenerate = 0, .deterministic = 0.05, .max_free = free};
  random_case c{ipb::testing::random_network(rng, o), {}};
  std::vector<std::uint8_t> used(static_cast<std::size_t>(variables), 0);
  const auto k = 1 + rng() % 3;
  for (std::uint64_t i = 0; i < k; ++i) {
    const auto v = static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(variables));
    if (used[v]) continue;
    used[v] = 1;
    c.ev.observed.push_back({v, static_cast<int>(rng() & 1u)});
  }
  if (rng() % 3 == 0) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double a = u(rng), w = 0.3 * u(rng);
    c.ev.soft.push_back({static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(variables)),
                         a * (1 - w), a * (1 - w) + w});
  }
  return c;
}

// Every bracket of `r` holds the truth: a <= lower <= b, c <= upper <= d.
void expect_holds(const ipb::infer::posterior& p, const ipb::testing::brute_result& truth,
                  const std::string& what, int& open) {
  for (std::uint32_t v = 0; v < p.lower.size(); ++v) {
    if (p.observed[v] || std::isnan(static_cast<double>(truth.lower[v]))) continue;
    const auto& b = p.bracket[v];
    const double lo = static_cast<double>(truth.lower[v]);
    const double up = static_cast<double>(truth.upper[v]);
    const std::string at = what + ", variable " + std::to_string(v);
    EXPECT_LE(b[0], lo + 1e-12) << at;
    EXPECT_GE(b[1], lo - 1e-12) << at;
    EXPECT_LE(b[2], up + 1e-12) << at;
    EXPECT_GE(b[3], up - 1e-12) << at;
    EXPECT_EQ(p.lower[v], b[0]) << at;
    EXPECT_EQ(p.upper[v], b[3]) << at;
    if (p.exact[v]) {
      EXPECT_NEAR(p.lower[v], lo, 1e-9) << at;
      EXPECT_NEAR(p.upper[v], up, 1e-9) << at;
    } else {
      ++open;
    }
  }
}

TEST(SearchBounds, CornerBoundOnAndOffHoldUnderNodeCaps) {
  std::mt19937_64 rng(20261225);
  int open = 0, cases = 0;
  for (int i = 0; i < 12; ++i) {
    const auto c = make_case(rng, 10, 12, 0.3, 3);
    const auto truth = ipb::testing::brute_force(c.net, c.ev);
    if (!truth.possible) continue;
    ++cases;
    for (const bool corner : {true, false}) {
      for (const std::uint64_t cap : {1u, 3u, 10u, 0u}) {
        search_options opt = ipb::testing::untimed(cap);
        opt.corner_bound = corner;
        const auto r = ipb::infer::search_posterior(c.net, c.ev, {}, opt);
        const std::string what = "network " + std::to_string(i) + (corner ? ", corner" : "") +
                                 ", cap " + std::to_string(cap);
        ASSERT_TRUE(r.ok()) << what << ": " << r.err.message;
        expect_holds(r.value, truth, what, open);
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(cases, 6);
  EXPECT_GT(open, 20);  // the caps did leave brackets to check
}

// Narrow intervals over many entries, where the corner bound does its work: the same brackets on
// 1 and 3 threads under a node cap.
TEST(SearchBounds, CornerBoundIsDeterministicUnderANodeCap) {
  std::mt19937_64 rng(77);
  const auto c = make_case(rng, 20, 80, 0.1, 6);
  int open = 0;
  for (const std::uint64_t cap : {1u, 4u}) {
    const search_options one = ipb::testing::untimed(cap);
    const search_options three = ipb::testing::untimed(cap, 3);
    const auto a = ipb::infer::search_posterior(c.net, c.ev, {}, one);
    const auto b = ipb::infer::search_posterior(c.net, c.ev, {}, three);
    ASSERT_TRUE(a.ok() && b.ok());
    for (std::uint32_t v = 0; v < c.net.size(); ++v) {
      EXPECT_EQ(a.value.bracket[v], b.value.bracket[v]) << "cap " << cap << " variable " << v;
      open += a.value.exact[v] ? 0 : 1;
    }
  }
  EXPECT_GT(open, 0);
}

// A part too wide to eliminate (forced by a tiny table limit) gets the Markov blanket's bracket,
// which holds the truth; so does the blanket bound of every variable taken directly, and the
// bracket of a variable the budget never reaches.
TEST(SearchBounds, TooWideFallsBackToTheMarkovBlanketsSoundBracket) {
  std::mt19937_64 rng(4242);
  int informative = 0, cases = 0;
  for (int i = 0; i < 14; ++i) {
    const auto c = make_case(rng, 10, 13, 0.4, 1 + i % 4);
    const auto truth = ipb::testing::brute_force(c.net, c.ev);
    if (!truth.possible) continue;
    ++cases;
    search_options opt = ipb::testing::untimed();
    opt.max_entries = 2;  // no elimination fits
    const auto r = ipb::infer::search_posterior(c.net, c.ev, {}, opt);
    ASSERT_TRUE(r.ok()) << r.err.message;
    // A budget spent before the first variable: with blanket_waiting, each gets the same bracket.
    search_options late;
    late.budget = 1e-9;
    late.blanket_waiting = true;
    const auto w = ipb::infer::search_posterior(c.net, c.ev, {}, late);
    ASSERT_TRUE(w.ok()) << w.err.message;
    int open = 0;
    expect_holds(r.value, truth, "network " + std::to_string(i), open);
    for (std::uint32_t v = 0; v < c.net.size(); ++v) {
      if (r.value.observed[v]) continue;
      EXPECT_EQ(r.value.why[v], open_reason::too_wide) << v;
      EXPECT_EQ(w.value.why[v], open_reason::budget) << v;
      EXPECT_EQ(w.value.bracket[v], r.value.bracket[v]) << i << " " << v;
      informative += r.value.lower[v] > 0 || r.value.upper[v] < 1 ? 1 : 0;
      // Unpruned, the blanket is the same, so the bound must be too.
      const auto full =
          ipb::infer::blanket_bounds(ipb::infer::reduce_for_query(c.net, c.ev, v, false));
      if (std::isnan(static_cast<double>(truth.lower[v]))) continue;
      EXPECT_LE(full[0], static_cast<double>(truth.lower[v]) + 1e-12) << i << " " << v;
      EXPECT_GE(full[1], static_cast<double>(truth.upper[v]) - 1e-12) << i << " " << v;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(cases, 8);
  EXPECT_GT(informative, 30);  // narrower than [0, 1] for most variables
}

}  // namespace
