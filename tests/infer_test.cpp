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
  // The first member holds the observations and the second the likelihoods, which start empty.
  // Every draw advances the shared generator, so adding or reordering one changes all later
  // networks and evidence of the same seed.
  evidence ev{ipb::testing::random_observations(rng, net.size(), most), {}};
  if (rng() % 3 == 0) {
    const auto v = static_cast<std::uint32_t>(rng() % net.size());
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double a = u(rng), b = u(rng);
    // The three draws are independent and their order matters: the last overrides the second. If
    // all three hit, a = 0 and b goes from 1 back to 0, giving [0, 0], a likelihood that rules out
    // state 1.
    if (rng() % 4 == 0) a = 0.0;
    if (rng() % 4 == 0) b = 1.0;
    if (rng() % 4 == 0) b = a;
    // The two ends are drawn in no order, and inference refuses a likelihood whose lower end is
    // above its upper end.
    ev.soft.push_back({v, std::min(a, b), std::max(a, b)});
  }
  return ev;
}

// Writes out the whole case, so that a failure on a random network can be followed by hand: one
// line for each variable with its parents and intervals, then the evidence. Numbers are printed to
// six decimals and so may be rounded.
std::string describe(const network& net, const evidence& ev) {
  std::string s = "network:";
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    s += "\n  " + net.var_name(v) + " |";
    for (const auto u : net.parents(v)) s += " " + net.var_name(u);
    s += " :";
    // One interval for each combination of parent states, giving the probability of state 1. A
    // root has a single entry.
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
  // Without a possible distribution there are no bounds to compare, so the right answer is an
  // error with this code. A result here is a failure even if its numbers look plausible.
  if (!truth.possible) {
    ASSERT_FALSE(r.ok()) << "impossible evidence gave a result";
    EXPECT_EQ(r.err.code, error_code::impossible_evidence) << r.err.message;
    return;
  }
  ASSERT_TRUE(r.ok()) << r.err.message;
  EXPECT_EQ(r.value.zero_probability_possible, truth.zero_possible);
  // States are 0 and 1, so -1 marks a variable that was not observed.
  std::vector<int> obs(net.size(), -1);
  for (const auto& o : ev.observed) obs[o.var] = o.state;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    SCOPED_TRACE(net.var_name(v));
    // An observed variable is compared without tolerance: observed in state 1, both its bounds
    // must be exactly 1.
    if (obs[v] >= 0) {
      EXPECT_EQ(r.value.observed[v], 1);
      EXPECT_EQ(r.value.lower[v], obs[v]);
      EXPECT_EQ(r.value.upper[v], obs[v]);
      continue;
    }
    EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), tol);
    EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), tol);
    // Checked apart from the tolerance: two bounds can both be close to the truth and still be
    // crossed by a rounding error.
    EXPECT_LE(r.value.lower[v], r.value.upper[v]);
  }
}

// Two runs' bounds agree within tol on every variable.
void expect_same_bounds(const network& net, const evidence& ev, const ipb::infer::posterior& a,
                        const ipb::infer::posterior& b, double tol) {
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    // The description is streamed into the assertion, so it is only built when a comparison fails.
    EXPECT_NEAR(a.lower[v], b.lower[v], tol) << describe(net, ev);
    EXPECT_NEAR(a.upper[v], b.upper[v], tol) << describe(net, ev);
  }
}

TEST(InferPolytree, MatchesBruteForceOnRandomPolytrees) {
  // Interval tables, and precise ones: with every interval degenerate the brute force has one
  // vertex, so the network is an ordinary Bayesian network, solved by summing its joint
  // distribution.
  struct kind {
    const char* name;
    std::uint64_t seed;
    int networks;
    // A template for the generator; the number of variables is filled in anew for each network.
    ipb::testing::random_net_options net;
    int most_observed;
    double tol;
  };
  // A box with k intervals of nonzero width has 2^k vertices, so 7 of them already mean 128 passes
  // over the joint distribution. The precise networks have one vertex and can be held to a tighter
  // tolerance.
  for (const kind& k : {kind{"intervals", 12, 400, {.max_free = 7}, 3, 1e-9},
                        kind{"precise", 21, 150, {.degenerate = 1.0}, 4, 1e-12}}) {
    SCOPED_TRACE(k.name);
    std::mt19937_64 rng(k.seed);
    for (int i = 0; i < k.networks; ++i) {
      ipb::testing::random_net_options o = k.net;
      // Gives 2 to 12 variables, few enough to sum the joint distribution directly.
      o.variables = 2 + static_cast<int>(rng() % 11);
      const auto net = ipb::testing::random_network(rng, o);
      // Makes sure the precise kind really is precise; a stray interval would turn it into a
      // second run of the interval kind.
      if (k.net.degenerate == 1.0) {
        ASSERT_EQ(net.free_parameters(), 0u);
      }
      const auto ev = random_evidence(rng, net, k.most_observed);
      expect_brute(net, ev, options{}, k.tol);
      // A fatal assertion inside expect_brute leaves only that helper, so the loop has to stop
      // itself. This also limits the log to the first network that fails.
      if (HasFailure()) return;
    }
  }
}

// The default engine serves as the reference for the other two. Deterministic entries are mixed in
// so that zeros, and evidence that cannot occur, are met as well.
TEST(InferPolytree, EveryNodeEngineGivesTheSameBounds) {
  std::mt19937_64 rng(22);
  for (int i = 0; i < 150; ++i) {
    const auto net = ipb::testing::random_network(
        rng, {.variables = 2 + static_cast<int>(rng() % 11), .deterministic = 0.2});
    const auto ev = random_evidence(rng, net, 3);
    const auto fast = ipb::infer::infer(net, ev);
    // A refused case has no bounds, but the engines must still agree on the reason for refusing
    // it.
    if (!fast.ok()) {
      for (const auto eng : {ipb::infer::node_engine::general, ipb::infer::node_engine::checked}) {
        options opt;
        opt.nodes = eng;
        EXPECT_EQ(ipb::infer::infer(net, ev, opt).err.code, fast.err.code) << describe(net, ev);
      }
      continue;
    }
    for (const auto eng : {ipb::infer::node_engine::general, ipb::infer::node_engine::checked}) {
      options opt;
      opt.nodes = eng;
      const auto other = ipb::infer::infer(net, ev, opt);
      ASSERT_TRUE(other.ok()) << other.err.message;
      // The engines need not round alike, so they are compared within a small tolerance and not
      // bit by bit.
      expect_same_bounds(net, ev, fast.value, other.value, 1e-12);
      EXPECT_EQ(fast.value.zero_probability_possible, other.value.zero_probability_possible);
    }
  }
}

// a -> b -> c with a prior and two conditional tables.
network chain(std::pair<double, double> a, std::vector<double> b_lo, std::vector<double> b_hi,
              std::vector<double> c_lo, std::vector<double> c_hi) {
  ipb::net::network_builder b;
  // "no" comes first, so state 1 is "yes" and each table entry is P(yes), with the entry for
  // parent "no" first. For example, b_lo {0.1, 0.8} with b_hi {0.2, 0.9} puts P(b = yes | a = no)
  // in [0.1, 0.2] and P(b = yes | a = yes) in [0.8, 0.9].
  const std::vector<std::string> none, pa{"a"}, pb{"b"}, states{"no", "yes"};
  // The order of these calls fixes the indexes a = 0, b = 1 and c = 2, which the tests below use
  // in their evidence and results.
  b.add_variable("a", states, none, std::vector<double>{a.first}, std::vector<double>{a.second});
  b.add_variable("b", states, pa, b_lo, b_hi);
  b.add_variable("c", states, pb, c_lo, c_hi);
  auto r = b.build();
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

TEST(InferEvidence, ImpossibleEvidenceNamesAnObservation) {
  // b copies a, and a is never 1: observing b = yes is impossible under every distribution.
  const auto net = chain({0.0, 0.0}, {0.0, 1.0}, {0.0, 1.0}, {0.2, 0.7}, {0.3, 0.8});
  // Evidence is written as {variable, state}, so this observes b = yes.
  const auto r = ipb::infer::infer(net, evidence{{{1, 1}}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.code, error_code::impossible_evidence);
  EXPECT_NE(r.err.message.find("\"b\" = \"yes\""), std::string::npos) << r.err.message;
  // Two observations that contradict each other through a deterministic copy.
  const auto copy = chain({0.2, 0.6}, {0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0});
  // Observes a = yes and c = no. Each is possible alone, as P(a = yes) lies in [0.2, 0.6], but the
  // copies force c to equal a. The message therefore has to speak of the observations together and
  // not blame one.
  const auto both = ipb::infer::infer(copy, evidence{{{0, 1}, {2, 0}}, {}});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.err.code, error_code::impossible_evidence);
  EXPECT_NE(both.err.message.find("cannot hold together"), std::string::npos) << both.err.message;
  // An impossible certainty through a likelihood of 0 for the only possible state.
  const auto soft = ipb::infer::infer(net, evidence{{}, {{0, 1.0, 1.0}}});
  // The likelihood 1 belongs to a = yes, whose prior is 0, and leaves weight 1 - 1 = 0 for a = no.
  // The total is 0 * 1 + 1 * 0 = 0, so nothing can be normalized.
  ASSERT_FALSE(soft.ok());
  EXPECT_NE(soft.err.message.find("likelihood on \"a\""), std::string::npos) << soft.err.message;
}

TEST(InferEvidence, ZeroProbabilityPossibleIsFlagged) {
  // a in [0, 0.3] and b copies a: b = yes has probability 0 where P(a) = 0 and positive
  // elsewhere; over the distributions that allow it, a is certainly yes.
  const auto net = chain({0.0, 0.3}, {0.0, 1.0}, {0.0, 1.0}, {0.2, 0.7}, {0.3, 0.8});
  const auto r = ipb::infer::infer(net, evidence{{{1, 1}}, {}});
  ASSERT_TRUE(r.ok()) << r.err.message;
  // Evidence that is impossible under some distributions only is not an error; the run succeeds
  // and reports it through this flag.
  EXPECT_TRUE(r.value.zero_probability_possible);
  // For any t = P(a = yes) above 0 the posterior is t / (t + (1 - t) * 0) = 1, whatever t is, so
  // the comparison can be exact.
  EXPECT_EQ(r.value.lower[0], 1.0);
  EXPECT_EQ(r.value.upper[0], 1.0);
  // With b known to be yes, c depends only on its second table entry, [0.7, 0.8].
  EXPECT_NEAR(r.value.lower[2], 0.7, 1e-15);
  EXPECT_NEAR(r.value.upper[2], 0.8, 1e-15);
  // Observing c = yes has probability at least 0.2 for either state of b, so no distribution in
  // the box gives it probability 0.
  const auto none = ipb::infer::infer(net, evidence{{{2, 1}}, {}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.zero_probability_possible);
}

TEST(InferEvidence, BadRequestsAreRefused) {
  const auto net = chain({0.2, 0.3}, {0.1, 0.8}, {0.2, 0.9}, {0.2, 0.7}, {0.3, 0.8});
  // A request with the error code and a piece of the message it must produce.
  struct bad {
    evidence ev;
    options opt;
    error_code code;
    const char* text;
  };
  // Starts from the default options and changes them through f, so a row differs from a valid
  // request only in the setting it tests.
  auto with = [](auto f) {
    options o;
    f(o);
    return o;
  };
  // Each row breaks one rule, so the code and text can be tied to it. The network has indexes 0 to
  // 2, which makes variable 7 and query variable 3 unknown; "query 0" is the position in the query
  // list, not the variable.
  const std::vector<bad> cases = {
      {evidence{{{7, 1}}, {}}, {}, error_code::unknown_variable, "variable index 7"},
      {evidence{{{1, 2}}, {}}, {}, error_code::bad_argument, "state 2"},
      {evidence{{{1, 1}, {1, 0}}, {}}, {}, error_code::bad_argument, "observed twice"},
      {evidence{{}, {{0, 0.6, 0.2}}}, {}, error_code::bad_argument, "likelihood on \"a\""},
      {evidence{{}, {{0, -0.1, 0.2}}}, {}, error_code::bad_argument, "likelihood on \"a\""},
      {{}, with([](options& o) { o.tolerance = -1; }), error_code::bad_argument, "tolerance"},
      {{}, with([](options& o) { o.max_iterations = 0; }), error_code::bad_argument, "cap"},
      {{}, with([](options& o) { o.damping = 1.0; }), error_code::bad_argument, "damping"},
      {{}, with([](options& o) { o.threads = 0; }), error_code::bad_argument, "threads"},
      {{}, with([](options& o) { o.threads = 65; }), error_code::bad_argument, "threads"},
      {{}, with([](options& o) { o.query = {3}; }), error_code::unknown_variable, "query 0"},
  };
  for (const auto& c : cases) {
    const auto r = ipb::infer::infer(net, c.ev, c.opt);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.code, c.code) << r.err.message;
    EXPECT_NE(r.err.message.find(c.text), std::string::npos) << r.err.message;
  }
}

TEST(InferEvidence, EvidenceFromNames) {
  const auto net = chain({0.2, 0.3}, {0.1, 0.8}, {0.2, 0.9}, {0.2, 0.7}, {0.3, 0.8});
  // A state can be given by name or by index. The variable a appears twice, as "yes" and as "1",
  // which both mean state 1, so the repeat is merged and two observations remain.
  auto ok = ipb::infer::evidence_from_names(net, {{"a", "yes"}, {"c", "0"}, {"a", "1"}});
  ASSERT_TRUE(ok.ok()) << ok.err.message;
  ASSERT_EQ(ok.value.observed.size(), 2u);
  // The observations keep the order in which the variables were first named: a, then c.
  EXPECT_EQ(ok.value.observed[0].state, 1);
  EXPECT_EQ(ok.value.observed[1].state, 0);
  EXPECT_EQ(ipb::infer::evidence_from_names(net, {{"d", "yes"}}).err.code,
            error_code::unknown_variable);
  const auto st = ipb::infer::evidence_from_names(net, {{"a", "maybe"}});
  EXPECT_EQ(st.err.code, error_code::unknown_state);
  // The message must list the states the variable does have.
  EXPECT_NE(st.err.message.find("\"no\" and \"yes\""), std::string::npos) << st.err.message;
  // Unlike the repeat above, these two contradict each other and are refused.
  EXPECT_EQ(ipb::infer::evidence_from_names(net, {{"a", "yes"}, {"a", "no"}}).err.code,
            error_code::bad_argument);
}

TEST(InferEvidence, UncertainEvidenceIsOneMoreLikelihood) {
  // A likelihood in [0.6, 0.8] on a fair coin gives a posterior in [0.6, 0.8]; on its child it
  // is the same as a child observed through a channel of that reliability.
  const auto net = chain({0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.1, 0.9}, {0.1, 0.9});
  // With prior 0.5 the posterior is 0.5 * l / (0.5 * l + 0.5 * (1 - l)) = l, so the likelihood's
  // ends come back unchanged.
  const auto r = ipb::infer::infer(net, evidence{{}, {{0, 0.6, 0.8}}});
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value.lower[0], 0.6, 1e-15);
  EXPECT_NEAR(r.value.upper[0], 0.8, 1e-15);
  // A likelihood does not make its variable observed, even though it bounds the posterior.
  EXPECT_EQ(r.value.observed[0], 0);
  // Two likelihoods on one variable multiply: 0.6 and 0.75 give 0.45 / (0.45 + 0.1) odds.
  const auto two = ipb::infer::infer(net, evidence{{}, {{0, 0.6, 0.6}, {0, 0.75, 0.75}}});
  ASSERT_TRUE(two.ok());
  // State 1 gets 0.6 * 0.75 = 0.45 and state 0 gets 0.4 * 0.25 = 0.1, so the posterior is 0.45 /
  // 0.55, about 0.818.
  EXPECT_NEAR(two.value.lower[0], 0.45 / 0.55, 1e-15);
}

// The plain product of the 3001 factors is near 1e-930, far below the smallest double, for both
// states of the root. Multiplied out directly, the posterior would end as 0 / 0.
TEST(InferEvidence, ThousandsOfObservedChildrenNeitherUnderflowNorLoseTheAnswer) {
  // A root in [0.3, 0.5] with 3001 children, each P(child | root) = 0.6, P(child | not root) =
  // 0.4; 1501 observed yes and 1500 no leave odds multiplied by 1.5 once.
  ipb::net::network_builder b;
  b.add_variable("r", {}, std::vector<std::uint32_t>{}, std::vector<double>{0.3},
                 std::vector<double>{0.5});
  evidence ev;
  // Counting from 1 makes i the index of the child as well as the number in its name, because the
  // root was added first and is variable 0. The evidence below depends on this.
  for (std::uint32_t i = 1; i <= 3001; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    b.add_variable(name, {}, std::vector<std::uint32_t>{0}, std::vector<double>{0.4, 0.6},
                   std::vector<double>{0.4, 0.6});
    ev.observed.push_back({i, i <= 1501 ? 1 : 0});
  }
  auto net = b.build();
  ASSERT_TRUE(net.ok());
  const auto r = ipb::infer::infer(net.value, ev);
  ASSERT_TRUE(r.ok()) << r.err.message;
  // Odds times 1.5 turn the prior 0.3 into 0.45 / (0.45 + 0.7) = 0.45 / 1.15, and the prior 0.5
  // into 0.75 / (0.75 + 0.5) = 0.6.
  EXPECT_NEAR(r.value.lower[0], 0.45 / 1.15, 1e-9);
  EXPECT_NEAR(r.value.upper[0], 0.6, 1e-9);
  // Every child observed yes: the root is all but certain, and still not exactly 1.
  for (auto& o : ev.observed) o.state = 1;
  const auto all = ipb::infer::infer(net.value, ev);
  ASSERT_TRUE(all.ok()) << all.err.message;
  EXPECT_GT(all.value.lower[0], 1.0 - 1e-15);
  // The odds are now multiplied by 1.5^3001, about 1e528, so the true value is nearer to 1 than a
  // double can show. The result must still stay below 1, because the evidence does not make the
  // root certain.
  EXPECT_LT(all.value.lower[0], 1.0);
}

TEST(InferLoopy, EqualsExactPropagationOnPolytrees) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 100; ++i) {
    const auto net =
        ipb::testing::random_network(rng, {.variables = 2 + static_cast<int>(rng() % 11)});
    const auto ev = random_evidence(rng, net, 3);
    const auto exact = ipb::infer::infer(net, ev);
    options opt;
    opt.how = method::loopy;
    // Stopping this late keeps the remaining change far below the 1e-9 allowed in the comparison.
    opt.tolerance = 1e-13;
    const auto loopy = ipb::infer::infer(net, ev, opt);
    // Both methods must accept or refuse the same evidence; only accepted cases have bounds to
    // compare.
    ASSERT_EQ(exact.ok(), loopy.ok()) << describe(net, ev);
    if (!exact.ok()) continue;
    EXPECT_TRUE(loopy.value.converged);
    EXPECT_EQ(loopy.value.overall, ipb::infer::used::loopy);
    expect_same_bounds(net, ev, exact.value, loopy.value, 1e-9);
  }
}

TEST(InferLoopy, RunsOnLoopsAndSaysWhatItIs) {
  std::mt19937_64 rng(32);
  for (int i = 0; i < 60; ++i) {
    const auto net =
        ipb::testing::random_network(rng, {.variables = 4 + static_cast<int>(rng() % 9),
                                           .extra_edges = 1 + static_cast<int>(rng() % 3),
                                           .deterministic = 0.0});
    // Asking for extra edges does not guarantee a loop, so networks that stayed polytrees are
    // skipped.
    if (net.is_polytree()) continue;
    const auto ev = random_evidence(rng, net, 2);
    // With loops the exact method is the search over the vertices, exact on networks this small.
    options exact;
    exact.how = method::exact;
    const auto searched = ipb::infer::infer(net, ev, exact);
    ASSERT_TRUE(searched.ok()) << searched.err.message;
    EXPECT_EQ(searched.value.overall, ipb::infer::used::search);
    for (std::uint32_t v = 0; v < net.size(); ++v) EXPECT_EQ(searched.value.exact[v], 1);
    // The automatic method takes the search too where it finishes quickly.
    const auto automatic = ipb::infer::infer(net, ev);
    ASSERT_TRUE(automatic.ok()) << automatic.err.message;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      // The method is recorded for each variable, and only those answered by search can be
      // expected to equal the full search exactly.
      if (automatic.value.how[v] != ipb::infer::used::search) continue;
      EXPECT_EQ(automatic.value.lower[v], searched.value.lower[v]);
      EXPECT_EQ(automatic.value.upper[v], searched.value.upper[v]);
    }
    options lo;
    lo.how = method::loopy;
    const auto r = ipb::infer::infer(net, ev, lo);
    ASSERT_TRUE(r.ok()) << r.err.message;
    EXPECT_EQ(r.value.overall, ipb::infer::used::loopy);
    EXPECT_TRUE(r.value.converged);
    EXPECT_LE(r.value.max_change, 1e-9);
    EXPECT_GE(r.value.iterations, 2);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (r.value.observed[v]) continue;
      // Converged does not mean exact: on loops the iteration can settle on values that are only
      // approximate, so the flag must stay 0. Observed variables are left out of this check.
      EXPECT_EQ(r.value.exact[v], 0);
      EXPECT_LE(0.0, r.value.lower[v]);
      EXPECT_LE(r.value.lower[v], r.value.upper[v]);
      EXPECT_LE(r.value.upper[v], 1.0);
    }
  }
}

}  // namespace
