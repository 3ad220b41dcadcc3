// Inference on the sample networks: the known posterior of the earthquake network, the brute
// force where the networks are small enough, and loopy propagation converging on the loops.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "formats/load.hpp"
#include "infer/infer.hpp"
#include "tests/net_brute.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::options;
using ipb::net::network;

// Joins the names to the test data directory and passes them on as one model source, so a lower
// and an upper file together make one network. The load is checked with EXPECT because the fatal
// ASSERT forms only compile in functions that return void.
network load(std::vector<std::string> files, std::optional<double> epsilon = {}) {
  ipb::formats::model_source src;
  for (auto& f : files) src.files.push_back(std::string(IPB_TEST_DATA) + "/" + f);
  src.epsilon = epsilon;
  auto r = ipb::formats::load_model(src);
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

// Turns names into variable and state indexes of this very network, so the evidence must not be
// used with another one.
evidence observe(const network& net, std::vector<std::pair<std::string, std::string>> obs) {
  auto r = ipb::infer::evidence_from_names(net, obs);
  EXPECT_TRUE(r.ok()) << r.err.message;
  return r.value;
}

// A sample network (its files, read with `epsilon` when given) and observations by name.
struct sample {
  std::vector<std::string> files;
  std::optional<double> epsilon;
  std::vector<std::pair<std::string, std::string>> obs;
};

// P(state | evidence) from a posterior's bounds of state 1.
double prob(const network& net, const ipb::infer::posterior& p, const std::string& name,
            const std::string& state, bool upper) {
  const auto v = static_cast<std::uint32_t>(net.find(name));
  // The bounds are those of state 1, and for state 0 they swap ends. With [0.2, 0.5] for state 1,
  // the lower bound of state 0 is 1 - 0.5 = 0.5 and its upper bound is 1 - 0.2 = 0.8.
  const double one = upper ? p.upper[v] : p.lower[v];
  const double other = upper ? p.lower[v] : p.upper[v];
  return state == net.state_name(v, 1) ? one : 1.0 - other;
}

TEST(InferSamples, EarthquakeGivesTheTextbookPosterior) {
  const auto net = load({"earthquake.bif"});
  // The check on the method below relies on this: the default options are used, and propagation is
  // expected because the network has no loops.
  ASSERT_TRUE(net.is_polytree());
  const auto ev = observe(net, {{"JohnCalls", "True"}, {"MaryCalls", "True"}});
  const auto r = ipb::infer::infer(net, ev);
  ASSERT_TRUE(r.ok()) << r.err.message;
  EXPECT_EQ(r.value.overall, ipb::infer::used::propagation);
  // Both bounds are held to one number, as the network is loaded without an epsilon. The tolerance
  // is half a unit in the sixth decimal of the constant.
  EXPECT_NEAR(prob(net, r.value, "Burglary", "True", false), 0.556522, 5e-7);
  EXPECT_NEAR(prob(net, r.value, "Burglary", "True", true), 0.556522, 5e-7);
  const auto truth = ipb::testing::brute_force(net, ev);
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), 1e-12);
  }
}

TEST(InferSamples, SmallNetworksMatchTheBruteForce) {
  const std::vector<sample> samples = {
      {{"cancer.bif"}, 0.1, {{"Xray", "positive"}}},
      {{"cancer.bif"}, 0.1, {{"Dyspnoea", "True"}, {"Smoker", "False"}}},
      {{"earthquake.bif"}, 0.2, {{"Alarm", "True"}}},
      // Loops: loopy propagation, an approximation (its error here is about 0.03).
      {{"asia_eps05_lower.bif", "asia_eps05_upper.bif"}, {}, {{"xray", "yes"}, {"dysp", "yes"}}},
  };
  for (const auto& s : samples) {
    const auto net = load(s.files, s.epsilon);
    SCOPED_TRACE(s.files[0]);
    const auto ev = observe(net, s.obs);
    const auto r = ipb::infer::infer(net, ev);
    ASSERT_TRUE(r.ok()) << r.err.message;
    const auto truth = ipb::testing::brute_force(net, ev);
    // On a polytree only rounding separates the two results. With loops the tolerance has to cover
    // the error of the approximation itself.
    const double tol = net.is_polytree() ? 1e-9 : 0.05;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), tol) << net.var_name(v);
      EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), tol) << net.var_name(v);
    }
  }
}

TEST(InferSamples, LoopyConvergesOnTheNetworksWithLoops) {
  const std::vector<sample> samples = {
      {{"asia_eps05_lower.bif", "asia_eps05_upper.bif"}, {}, {{"xray", "yes"}, {"dysp", "yes"}}},
      {{"asia.bif"}, {}, {{"smoke", "yes"}}},
      {{"andes.bif.gz"}, 0.02, {}},
      {{"andes.bif.gz"}, 0.02, {{"SNode_3", "true"}, {"GOAL_2", "true"}}},
      {{"win95pts.bif"}, 0.05, {}},
  };
  for (const auto& s : samples) {
    const auto net = load(s.files, s.epsilon);
    SCOPED_TRACE(s.files[0]);
    if (net.size() == 0) continue;
    EXPECT_FALSE(net.is_polytree());
    evidence ev;
    // A sample without observations runs on empty evidence, so its bounds are those of the prior
    // marginals.
    if (!s.obs.empty()) ev = observe(net, s.obs);
    ipb::infer::options opt;
    // Set explicitly, since the automatic method may answer by search on a network with loops.
    opt.how = ipb::infer::method::loopy;
    const auto r = ipb::infer::infer(net, ev, opt);
    ASSERT_TRUE(r.ok()) << r.err.message;
    EXPECT_EQ(r.value.overall, ipb::infer::used::loopy);
    EXPECT_TRUE(r.value.converged) << r.value.iterations << " iterations, " << r.value.max_change;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      // No reference values exist here, so the bounds are only held to 0 <= lower <= upper <= 1. A
      // NaN fails these comparisons too.
      EXPECT_LE(0.0, r.value.lower[v]);
      EXPECT_LE(r.value.lower[v], r.value.upper[v]);
      EXPECT_LE(r.value.upper[v], 1.0);
    }
  }
}

}  // namespace
