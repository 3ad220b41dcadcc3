// The search's outer bounds against the brute force: the corner (mean-value) bound at the
// branch-and-bound's nodes, on and off, under node caps; and the Markov blanket's bracket that a
// relevant part too wide to eliminate falls back to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>
#include <string>

#include "infer/blanket.hpp"
#include "infer/elimination.hpp"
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

// A part too wide to eliminate (forced by small table limits) gets the bracket of the regions
// around the query that fit, which holds the truth and lies within the Markov blanket's bracket;
// the blanket bound of every variable taken directly holds it too, and a variable the budget
// never reaches gets the blanket's bracket.
TEST(SearchBounds, TooWideFallsBackToRegionsWithinTheMarkovBlanketsSoundBracket) {
  std::mt19937_64 rng(4242);
  int informative = 0, cases = 0, narrower = 0, wide = 0;
  for (int i = 0; i < 14; ++i) {
    const auto c = make_case(rng, 10, 13, 0.4, 1 + i % 4);
    const auto truth = ipb::testing::brute_force(c.net, c.ev);
    if (!truth.possible) continue;
    ++cases;
    // A budget spent before the first variable: with blanket_waiting, each gets the blanket's.
    search_options late;
    late.budget = 1e-9;
    late.blanket_waiting = true;
    const auto w = ipb::infer::search_posterior(c.net, c.ev, {}, late);
    ASSERT_TRUE(w.ok()) << w.err.message;
    // Table limits just below what the whole part needs, so that regions around the query fit.
    for (std::uint32_t v = 0; v < c.net.size(); ++v) {
      if (w.value.observed[v] || std::isnan(static_cast<double>(truth.lower[v]))) continue;
      const auto whole = ipb::infer::elim::make_plan(ipb::infer::reduce_for_query(c.net, c.ev, v),
                                                     true, std::uint64_t{1} << 40, {});
      ASSERT_TRUE(whole.has_value());
      for (const std::uint64_t limit : {std::uint64_t{2}, whole->entries / 2, whole->entries - 1}) {
        search_options opt = ipb::testing::untimed();
        opt.max_entries = std::max<std::uint64_t>(limit, 2);
        const auto r = ipb::infer::search_bounds(c.net, c.ev, v, opt);
        ASSERT_TRUE(r.ok()) << r.err.message;
        const auto& q = r.value;
        const std::string at = "network " + std::to_string(i) + ", variable " +
                               std::to_string(v) + ", limit " + std::to_string(limit);
        ASSERT_EQ(q.why, open_reason::too_wide) << at;
        ++wide;
        EXPECT_LE(q.lower, static_cast<double>(truth.lower[v]) + 1e-12) << at;
        EXPECT_GE(q.upper, static_cast<double>(truth.upper[v]) - 1e-12) << at;
        EXPECT_EQ(q.bracket, (std::array<double, 4>{q.lower, q.upper, q.lower, q.upper})) << at;
        const auto& wb = w.value.bracket[v];
        EXPECT_GE(q.lower, wb[0]) << at;
        EXPECT_LE(q.upper, wb[3]) << at;
        narrower += q.lower > wb[0] || q.upper < wb[3] ? 1 : 0;
        if (limit == 2) informative += wb[0] > 0 || wb[3] < 1 ? 1 : 0;
      }
    }
    for (std::uint32_t v = 0; v < c.net.size(); ++v) {
      if (w.value.observed[v] || std::isnan(static_cast<double>(truth.lower[v]))) continue;
      // Unpruned, the blanket is the same, so the bound must hold too.
      const auto full =
          ipb::infer::blanket_bounds(ipb::infer::reduce_for_query(c.net, c.ev, v, false));
      EXPECT_LE(full[0], static_cast<double>(truth.lower[v]) + 1e-12) << i << " " << v;
      EXPECT_GE(full[1], static_cast<double>(truth.upper[v]) - 1e-12) << i << " " << v;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(cases, 8);
  EXPECT_GT(informative, 30);  // the blanket is narrower than [0, 1] for most variables
  // Regions narrow it where the limit lets one fit (in parts of a few variables, seldom).
  EXPECT_GT(narrower, 10) << wide;
}

// Queries searched side by side, one per thread, under a budget: every bracket holds the truth,
// and an exception thrown by the progress callback reaches the caller, on one thread and on four.
TEST(SearchThreads, SideBySideQueriesHoldAndRaiseTheCallbacksException) {
  std::mt19937_64 rng(91);
  for (int i = 0; i < 4; ++i) {
    const auto c = make_case(rng, 9, 12, 0.3, 2 + i);
    const auto truth = ipb::testing::brute_force(c.net, c.ev);
    if (!truth.possible) continue;
    search_options opt;
    opt.threads = 4;
    opt.budget = 0.2;
    const auto r = ipb::infer::search_posterior(c.net, c.ev, {}, opt);
    ASSERT_TRUE(r.ok()) << r.err.message;
    int open = 0;
    expect_holds(r.value, truth, "network " + std::to_string(i), open);
    for (const int threads : {1, 4}) {
      auto stop = opt;
      stop.threads = threads;
      int calls = 0;
      // The first report: side by side, the calling thread may finish no query before the
      // others have taken them all, and then reports only once the team is back.
      stop.progress = [&calls](const ipb::infer::search_progress&) {
        if (++calls == 1) throw std::runtime_error("stop");
      };
      EXPECT_THROW((void)ipb::infer::search_posterior(c.net, c.ev, {}, stop), std::runtime_error)
          << threads;
    }
  }
}

}  // namespace
