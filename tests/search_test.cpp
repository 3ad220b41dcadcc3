// The exact and certified search against the brute force over every vertex.
#include "infer/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "formats/bif.hpp"
#include "infer/infer.hpp"
#include "infer/relevance.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"
#include "tests/search_setup.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::search_options;
using ipb::net::error_code;

// Random evidence: up to `max_obs` observations and, now and then, an uncertain likelihood.
evidence random_evidence(std::mt19937_64& rng, std::uint32_t V, int max_obs, bool soft) {
  // Aggregate order matters here: hard observations come first, then the soft list, which starts
  // empty.
  evidence ev{ipb::testing::random_observations(rng, V, max_obs), {}};
  // When soft is false the short circuit draws nothing from rng, so switching the flag also
  // changes every later network and observation drawn from the same generator.
  if (soft && rng() % 3 == 0) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double a = u(rng), w = 0.3 * u(rng);
    // The interval has width w and stays in [0, 1], because a(1 - w) + w = 1 - (1 - a)(1 - w). For
    // a = 0.5 and w = 0.2 it runs from 0.4 to 0.6. The variable v is drawn from all V, so it may
    // also be one that is already observed.
    ev.soft.push_back({v, a * (1 - w), a * (1 - w) + w});
  }
  return ev;
}

// Tallies that let a test prove its random cases reached the rare branches, and did not pass
// merely because they never came up.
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
    // ASSERT leaves only this helper, not the test that called it, so callers check HasFailure()
    // after each call to stop at the first bad network.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.err.code, error_code::impossible_evidence) << what;
    return;
  }
  ASSERT_TRUE(r.ok()) << what << ": " << r.err.message;
  // Counted from the brute force, not from the search's own flag, so a search that sets the flag
  // wrongly cannot satisfy the caller's count.
  if (truth.zero_possible) ++stats.zero;
  EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible) << what;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    // The flag must hold outright; the bounds themselves are compared to 1e-9 to leave room for
    // rounding.
    EXPECT_TRUE(r.value.exact[v]) << what << " variable " << v;
    EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), 1e-9)
        << what << " variable " << v;
    EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), 1e-9)
        << what << " variable " << v;
  }
}

TEST(Search, ExactOnRandomNetworksWithLoops) {
  // The generator yields the same numbers on every platform, but the standard leaves the algorithm
  // of uniform_real_distribution to the library, so the evidence can differ between standard
  // libraries. The counts checked at the end depend on this seed.
  std::mt19937_64 rng(2024);
  case_stats stats;
  const search_options opt = ipb::testing::untimed();
  for (int i = 0; i < 80; ++i) {
    // The sizes run over 7 to 10 variables and 1 to 3 extra edges. The periods 4 and 3 share no
    // factor, so 12 successive networks cover all combinations; i = 5 gives 8 variables and 3
    // extra edges. The cap of 10 free entries keeps the brute force to at most 2^10 = 1024 choices
    // of table ends.
    ipb::testing::random_net_options o{
        .variables = 7 + i % 4, .max_in_degree = 3, .extra_edges = 1 + i % 3, .max_free = 10};
    // The parity of i follows from i % 4, so 0.3 goes with 8 or 10 variables and 0.1 with 7 or 9.
    o.deterministic = i % 2 ? 0.3 : 0.1;  // ends at 0 and 1: impossible and zero-probability cases
    const auto net = ipb::testing::random_network(rng, o);
    const auto ev = random_evidence(rng, net.size(), 3, true);
    expect_exact_everywhere(net, ev, opt, stats, "network " + std::to_string(i));
    if (HasFailure()) return;
  }
  // The cases must include impossible evidence and the regular extension at work.
  EXPECT_GT(stats.impossible, 0);
  // If a new seed or generator made these counts zero, the branches would go untested without any
  // comparison failing.
  EXPECT_GT(stats.zero, 0);
}

// Calls the search directly on networks without loops, so its answers are checked there too and
// not only where loops make it necessary.
TEST(Search, ExactOnPolytrees) {
  std::mt19937_64 rng(77);
  case_stats stats;
  const search_options opt = ipb::testing::untimed();
  for (int i = 0; i < 30; ++i) {
    const auto net = ipb::testing::random_network(rng, {.variables = 9, .extra_edges = 0});
    ASSERT_TRUE(net.is_polytree());
    const auto ev = random_evidence(rng, net.size(), 3, true);
    expect_exact_everywhere(net, ev, opt, stats, "polytree " + std::to_string(i));
    if (HasFailure()) return;
  }
}

// Networks whose search does not finish at once: 3 extra edges, every entry an interval of width
// up to `width`, at most `free` of them.
ipb::net::network hard_network(std::mt19937_64& rng, int variables, int free, double width) {
  ipb::testing::random_net_options o{
      .variables = variables, .max_in_degree = 3, .max_width = width, .extra_edges = 3,
      .degenerate = 0, .deterministic = 0.05, .max_free = free};
  return ipb::testing::random_network(rng, o);
}

TEST(Search, BracketsCutShortContainTheTruth) {
  std::mt19937_64 rng(5);
  int cut = 0;
  for (int i = 0; i < 8; ++i) {
    // With 13 free entries the brute force faces up to 2^13 = 8192 choices of table ends, still
    // few enough to enumerate for each network.
    const auto net = hard_network(rng, 10, 13, 0.4);
    const auto ev = random_evidence(rng, net.size(), 2, false);
    const auto truth = ipb::testing::brute_force(net, ev);
    // Impossible evidence has no posterior to bracket.
    if (!truth.possible) continue;
    // The truth does not depend on the cap, so one enumeration serves all three searches.
    for (const std::uint64_t cap : {1u, 2u, 4u}) {
      const search_options opt = ipb::testing::untimed(cap);
      const auto r = ipb::infer::search_posterior(net, ev, {}, opt);
      // Running into the node cap is not an error: the result is still ok and carries wider
      // brackets.
      ASSERT_TRUE(r.ok()) << r.err.message;
      for (std::uint32_t v = 0; v < net.size(); ++v) {
        const auto& b = r.value.bracket[v];
        const double lo = static_cast<double>(truth.lower[v]);
        const double up = static_cast<double>(truth.upper[v]);
        const std::string at = "network " + std::to_string(i) + " cap " + std::to_string(cap) +
                               " variable " + std::to_string(v);
        // a <= lower <= b and c <= upper <= d, with the outer ends reported as the bounds.
        EXPECT_LE(b[0], lo + 1e-12) << at;
        EXPECT_GE(b[1], lo - 1e-12) << at;
        EXPECT_LE(b[2], up + 1e-12) << at;
        EXPECT_GE(b[3], up - 1e-12) << at;
        // Compared without tolerance, since the bounds must be the very same numbers as the outer
        // ends. A caller who reads only lower and upper thus gets an interval around the true one
        // even when the search was cut short.
        EXPECT_EQ(r.value.lower[v], b[0]) << at;
        EXPECT_EQ(r.value.upper[v], b[3]) << at;
        // Counts pairs of variable and cap, so one variable can add up to three per network.
        if (!r.value.exact[v]) ++cut;
      }
    }
  }
  EXPECT_GT(cut, 5);  // the caps did cut searches short
}

TEST(Search, PruningChangesNothing) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 40; ++i) {
    const auto net =
        ipb::testing::random_network(rng, {.variables = 9, .max_in_degree = 3, .extra_edges = 2});
    const auto ev = random_evidence(rng, net.size(), 3, true);
    // Apart from prune the two option sets are equal, so any difference in the results comes from
    // pruning.
    search_options pruned, whole;
    pruned.budget = whole.budget = 0;
    whole.prune = false;
    const auto a = ipb::infer::search_posterior(net, ev, {}, pruned);
    const auto b = ipb::infer::search_posterior(net, ev, {}, whole);
    // Both must agree on failure as well, since random evidence may be impossible. Once they
    // agree, checking one of them is enough to skip the case.
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) continue;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      EXPECT_NEAR(a.value.lower[v], b.value.lower[v], 1e-10) << i << " " << v;
      EXPECT_NEAR(a.value.upper[v], b.value.upper[v], 1e-10) << i << " " << v;
    }
    // Pruning keeps every variable and entry when nothing is irrelevant, and never adds any.
    for (std::uint32_t q = 0; q < net.size(); ++q) {
      // The last argument turns pruning on or off. Only the sizes are compared here, not which
      // variables remain.
      const auto small = ipb::infer::reduce_for_query(net, ev, q, true);
      const auto all = ipb::infer::reduce_for_query(net, ev, q, false);
      EXPECT_LE(small.params.size(), all.params.size());
      EXPECT_LE(small.vars.size(), all.vars.size());
    }
  }
}

TEST(Search, RelevanceCutsBarrenAndSeparatedVariables) {
  // a -> b -> c, b -> d (barren unless observed), e -> f apart from the rest.
  ipb::net::network_builder nb;
  const std::vector<std::string> none;
  // Ids follow the order of adding, from a = 0 to f = 5; the evidence and the expected lists below
  // use these numbers, so a new variable belongs at the end.
  nb.add_variable("a", {}, none, std::vector<double>{0.2}, std::vector<double>{0.3});
  // The two vectors hold the lower and upper ends of P(b = 1), one entry per state of a: [0.1,
  // 0.2] for a = 0 and [0.7, 0.8] for a = 1.
  nb.add_variable("b", {}, std::vector<std::string>{"a"}, std::vector<double>{0.1, 0.7},
                  std::vector<double>{0.2, 0.8});
  nb.add_variable("c", {}, std::vector<std::string>{"b"}, std::vector<double>{0.3, 0.6},
                  std::vector<double>{0.4, 0.6});
  nb.add_variable("d", {}, std::vector<std::string>{"b"}, std::vector<double>{0.5, 0.5},
                  std::vector<double>{0.6, 0.9});
  nb.add_variable("e", {}, none, std::vector<double>{0.5}, std::vector<double>{0.6});
  nb.add_variable("f", {}, std::vector<std::string>{"e"}, std::vector<double>{0.1, 0.2},
                  std::vector<double>{0.3, 0.4});
  const auto built = nb.build();
  ASSERT_TRUE(built.ok()) << built.err.message;
  const auto& net = built.value;
  // Query a given c = 1 and f = 0: d is barren, e and f are separated from a.
  const evidence ev{{{2, 1}, {5, 0}}, {}};
  const auto pb = ipb::infer::reduce_for_query(net, ev, 0);
  EXPECT_EQ(pb.vars, (std::vector<std::uint32_t>{0, 1}));
  // f is observed too but missing from the list, because its evidence cannot reach a.
  EXPECT_EQ(pb.observed, (std::vector<std::uint32_t>{2}));
  // a's entry, both of b's and the two of c's that b = 0, 1 reach; c's second is precise.
  EXPECT_EQ(pb.params.size(), 4u);
  // Given b = 1 as well, a depends on nothing below b.
  const evidence eb{{{1, 1}, {2, 1}}, {}};
  EXPECT_EQ(ipb::infer::reduce_for_query(net, eb, 0).vars, (std::vector<std::uint32_t>{0}));
  const auto r = ipb::infer::search_bounds(net, ev, 0);
  ASSERT_TRUE(r.ok()) << r.err.message;
  // The search reports the sizes of the reduced problem, 2 variables and 4 parameters, and not
  // those of the six-variable network.
  EXPECT_EQ(r.value.variables, 2u);
  EXPECT_EQ(r.value.free_parameters, 4u);
  // The brute force works on the whole network, so agreement shows that the variables cut away had
  // no influence on a.
  const auto truth = ipb::testing::brute_force(net, ev);
  EXPECT_NEAR(r.value.lower, static_cast<double>(truth.lower[0]), 1e-12);
  EXPECT_NEAR(r.value.upper, static_cast<double>(truth.upper[0]), 1e-12);
}

TEST(Search, SameResultsForEveryThreadCount) {
  std::mt19937_64 rng(8);
  // Up to 30 free entries would mean as many as 2^30 vertices, too many to enumerate, so the runs
  // are compared with each other instead of with a reference.
  const auto net = hard_network(rng, 14, 30, 0.1);
  evidence ev{{{13, 1}, {9, 0}}, {}};
  int cut = 0;
  for (const std::uint64_t cap : {0u, 8u}) {
    // The runs must have no time budget: a stop by the clock would depend on scheduling, and the
    // equality below could not be expected.
    const search_options one = ipb::testing::untimed(cap);
    const search_options many = ipb::testing::untimed(cap, 4);
    const auto a = ipb::infer::search_posterior(net, ev, {}, one);
    const auto b = ipb::infer::search_posterior(net, ev, {}, many);
    ASSERT_TRUE(a.ok() && b.ok());
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      // Plain equality, without tolerance: the order in which threads finish must not show even in
      // the last bit, also when the cap of 8 nodes stops a search.
      EXPECT_EQ(a.value.bracket[v], b.value.bracket[v]) << "cap " << cap << " variable " << v;
      EXPECT_EQ(a.value.exact[v], b.value.exact[v]);
      if (cap == 0) {
        EXPECT_TRUE(a.value.exact[v]);
      }
      cut += a.value.exact[v] ? 0 : 1;
    }
  }
  EXPECT_GT(cut, 0);  // the cap stopped some searches early
}

TEST(Search, AsiaIntervalPair) {
  const std::string dir = IPB_TEST_DATA;
  const auto r =
      ipb::formats::read_bif_pair(dir + "/asia_eps05_lower.bif", dir + "/asia_eps05_upper.bif");
  ASSERT_TRUE(r.ok()) << r.err.message;
  const auto& net = r.value;
  // Guards the data: without a loop this network would not exercise what the test is for.
  ASSERT_FALSE(net.is_polytree());
  // Looking ids up by name keeps the test independent of the order of variables in the files.
  const auto id = [&](const char* name) { return static_cast<std::uint32_t>(net.find(name)); };
  // dysp = yes (state 0) and xray = no (state 1): both loops' ends observed.
  const evidence ev{{{id("dysp"), 0}, {id("xray"), 1}}, {}};
  const auto truth = ipb::testing::brute_force(net, ev);
  const search_options opt = ipb::testing::untimed();
  const auto s = ipb::infer::search_posterior(net, ev, {}, opt);
  ASSERT_TRUE(s.ok()) << s.err.message;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    EXPECT_TRUE(s.value.exact[v]);
    EXPECT_NEAR(s.value.lower[v], static_cast<double>(truth.lower[v]), 1e-9) << net.var_name(v);
    EXPECT_NEAR(s.value.upper[v], static_cast<double>(truth.upper[v]), 1e-9) << net.var_name(v);
  }
}

TEST(Search, ErrorsAndObservedQueries) {
  std::mt19937_64 rng(3);
  // The generator's default size must give at least 4 variables, since variable 3 is observed and
  // queried below.
  const auto net = ipb::testing::random_network(rng, {.extra_edges = 2});
  search_options opt;
  // net.size() is the first id past the end.
  EXPECT_EQ(ipb::infer::search_bounds(net, {}, net.size(), opt).err.code,
            error_code::unknown_variable);
  EXPECT_EQ(ipb::infer::search_bounds(net, evidence{{{0, 2}}, {}}, 1, opt).err.code,
            error_code::bad_argument);
  // Two different states for one variable count as a malformed argument, not as impossible
  // evidence.
  EXPECT_EQ(ipb::infer::search_bounds(net, evidence{{{0, 0}, {0, 1}}, {}}, 1, opt).err.code,
            error_code::bad_argument);
  // The lower likelihood 0.6 lies above the upper one 0.5.
  EXPECT_EQ(ipb::infer::search_bounds(net, evidence{{}, {{0, 0.6, 0.5}}}, 1, opt).err.code,
            error_code::bad_argument);
  // NaN makes every ordered comparison false, so a test for budget < 0 alone would reject -1 and
  // let NaN through.
  for (const double budget : {-1.0, std::nan("")}) {
    search_options bad;
    bad.budget = budget;
    EXPECT_EQ(ipb::infer::search_bounds(net, {}, 0, bad).err.code, error_code::bad_argument);
  }
  search_options bad_threads;
  // Zero is an error here, unlike for budget and max_nodes, where it means no limit.
  bad_threads.threads = 0;
  EXPECT_EQ(ipb::infer::search_bounds(net, {}, 0, bad_threads).err.code, error_code::bad_argument);
  // An observed query reports its state, exactly.
  const auto r = ipb::infer::search_bounds(net, evidence{{{3, 1}}, {}}, 3, opt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.observed && r.value.exact);
  // Bounds are those of state 1, so observing state 1 gives exactly 1 at both ends.
  EXPECT_EQ(r.value.lower, 1.0);
  EXPECT_EQ(r.value.upper, 1.0);

  // b = 1 is impossible when P(b | a) = 0 for both states of a: the message names b.
  ipb::net::network_builder nb;
  nb.add_variable("a", {}, std::vector<std::string>{}, std::vector<double>{0.2},
                  std::vector<double>{0.6});
  // Lower and upper ends are all 0, so b = 1 has probability 0 whatever value a's interval [0.2,
  // 0.6] takes.
  nb.add_variable("b", {}, std::vector<std::string>{"a"}, std::vector<double>{0.0, 0.0},
                  std::vector<double>{0.0, 0.0});
  const auto two = nb.build();
  ASSERT_TRUE(two.ok());
  // The query is a, yet the error must name the observation that cannot happen.
  const auto e = ipb::infer::search_bounds(two.value, evidence{{{1, 1}}, {}}, 0, opt);
  EXPECT_EQ(e.err.code, error_code::impossible_evidence);
  EXPECT_NE(e.err.message.find("b = 1"), std::string::npos) << e.err.message;
}

TEST(Search, InferDispatchesNetworksWithLoopsToTheSearch) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 10; ++i) {
    // With deterministic at 0 the generator is not asked for entries at 0 or 1, which are what
    // make evidence impossible elsewhere; the ASSERT on r.ok() below relies on possible evidence.
    const auto net =
        ipb::testing::random_network(rng, {.variables = 8, .extra_edges = 2, .deterministic = 0});
    // Extra edges do not guarantee a loop, and the expected engine below holds only for networks
    // that have one.
    if (net.is_polytree()) continue;
    const auto ev = random_evidence(rng, net.size(), 2, false);
    const auto truth = ipb::testing::brute_force(net, ev);
    for (const auto how : {ipb::infer::method::exact, ipb::infer::method::automatic}) {
      ipb::infer::options opt;
      opt.how = how;
      const auto r = ipb::infer::infer(net, ev, opt);
      ASSERT_TRUE(r.ok()) << r.err.message;
      EXPECT_EQ(r.value.overall, ipb::infer::used::search);
      EXPECT_FALSE(r.value.mixed);
      for (std::uint32_t v = 0; v < net.size(); ++v) {
        EXPECT_TRUE(r.value.exact[v]);
        EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), 1e-9);
        EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), 1e-9);
        // An observed variable is answered by its evidence, so its engine is not checked, while
        // its bounds and exact flag are.
        if (!r.value.observed[v]) {
          EXPECT_EQ(r.value.how[v], ipb::infer::used::search);
        }
      }
    }
  }
}

}  // namespace
