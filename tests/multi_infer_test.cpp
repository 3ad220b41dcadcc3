// The multi-state search against the brute force over every combination of the rows' extreme
// points: exact results equal to it, brackets that hold it when the search is cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "formats/bif.hpp"
#include "formats/json.hpp"
#include "infer/infer.hpp"
#include "infer/multi.hpp"
#include "infer/multi_blanket.hpp"
#include "infer/multi_relax.hpp"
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

// A random network of 3 to 6 variables small enough for the brute force (polytrees and
// networks with loops by turns), with up to two observations; none when it is too large.
std::optional<std::pair<net::network, std::vector<int>>> small_case(std::mt19937_64& rng,
                                                                    int trial) {
  testing::multi_random_options o{.variables = 3 + static_cast<int>(rng() % 4)};
  o.extra_edges = trial % 3;
  o.width = trial % 2 ? 0.2 : 0.4;
  net::network net = testing::multi_random_network(rng, o);
  if (net.size() == 0 || testing::combination_count(net) > 3e4L) return std::nullopt;
  std::vector<int> ev(net.size(), -1);
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
    const auto v = static_cast<std::uint32_t>(rng() % net.size());
    ev[v] = static_cast<int>(rng() % static_cast<std::uint64_t>(net.state_count(v)));
  }
  return std::make_pair(std::move(net), std::move(ev));
}

TEST(MultiInfer, RandomNetworksAgreeWithTheBruteForce) {
  std::mt19937_64 rng(2027);
  int checked = 0, finished = 0, informative = 0, quick_informative = 0;
  for (int trial = 0; checked < 60 && trial < 600; ++trial) {
    const auto small = small_case(rng, trial);
    if (!small) continue;
    const auto& [net, ev] = *small;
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
    // The Markov blanket's bracket (what a query too wide to eliminate gets) holds it too, and
    // so does the quick bracket every variable gets before its ends are searched.
    infer::multi::problem pb(net, ev);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (ev[v] >= 0) continue;
      infer::multi::schedule sch;
      ASSERT_EQ(pb.make_schedule(v, sch).code, net::error_code::none);
      const auto mb = infer::multi_blanket_bounds(net, ev, v);
      const auto qb = infer::multi::quick_brackets(pb, sch, v);
      ASSERT_EQ(mb.size(), static_cast<std::size_t>(net.state_count(v)));
      ASSERT_EQ(qb.size(), mb.size());
      for (int s = 0; s < net.state_count(v); ++s) {
        const auto lo = static_cast<double>(b.lower[v][static_cast<std::size_t>(s)]);
        const auto hi = static_cast<double>(b.upper[v][static_cast<std::size_t>(s)]);
        if (std::isnan(lo)) continue;
        for (const auto& [name, got, count] :
             {std::tuple{"blanket", mb, &informative}, std::tuple{"quick", qb, &quick_informative}}) {
          const auto [a, d] = got[static_cast<std::size_t>(s)];
          EXPECT_LE(a, lo + 1e-12) << name << " " << what << " variable " << v << " state " << s;
          EXPECT_GE(d, hi - 1e-12) << name << " " << what << " variable " << v << " state " << s;
          *count += a > 0 || d < 1 ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(checked, 60);
  // Most finish in a few dozen nodes; the few that reach the node limit still hold the truth.
  EXPECT_GE(finished, 54);
  // Both brackets are narrower than [0, 1] for most states.
  EXPECT_GT(informative, 100);
  EXPECT_GT(quick_informative, 100);
}

TEST(MultiInfer, BracketsHoldWhenTheNodeLimitCutsTheSearchShort) {
  std::mt19937_64 rng(77);
  int cut = 0;
  for (int trial = 0; trial < 200 && cut < 10; ++trial) {
    const net::network net = testing::multi_random_network(
        rng, {.variables = 5, .extra_edges = 1, .width = 0.3, .precise = 0, .deterministic = 0});
    if (testing::combination_count(net) > 2e5L) continue;
    std::vector<int> ev(net.size(), -1);
    ev[net.size() - 1] = 0;
    // Cut at the root, in the first splits and deeper: the open nodes' inherited bounds, their
    // bisection and the states' complements must all hold the truth.
    bool any = false;
    std::unique_ptr<testing::multi_brute_result> b;
    for (const std::uint64_t nodes : {1, 3, 12, 60}) {
      infer::multi_options opt;
      opt.budget = 0;
      opt.max_nodes = nodes;
      const auto r = infer::infer_states(net, to_obs(ev), opt);
      ASSERT_TRUE(r.ok()) << r.err.message;
      if (!r.value.stopped) continue;
      if (!b) b = std::make_unique<testing::multi_brute_result>(testing::multi_brute_force(net, ev));
      expect_holds(net, ev, r.value, *b,
                   "trial " + std::to_string(trial) + " nodes " + std::to_string(nodes));
      any = true;
    }
    cut += any ? 1 : 0;
  }
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

TEST(MultiInfer, BinaryNetworksAgreeWithTheBruteForceAndThePropagation) {
  // cancer at epsilon 0.05 is a binary polytree: the multi-state search, the brute force and
  // the binary propagation all give the same bounds.
  const net::network net = formats::read_bif(IPB_TEST_DATA "/cancer.bif", 0.05).value;
  ASSERT_TRUE(net.is_binary());
  std::vector<int> ev(net.size(), -1);
  ev[static_cast<std::uint32_t>(net.find("Dyspnoea"))] = 0;
  const auto b = testing::multi_brute_force(net, ev);
  const auto r = infer::infer_states(net, to_obs(ev), {});
  ASSERT_TRUE(r.ok()) << r.err.message;
  expect_holds(net, ev, r.value, b, "cancer");
  infer::evidence e;
  e.observed = to_obs(ev);
  const auto post = infer::infer(net, e);
  ASSERT_TRUE(post.ok()) << post.err.message;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (ev[v] >= 0) continue;
    EXPECT_EQ(r.value.at(v, 1).kind, multi_kind::exact);
    EXPECT_NEAR(r.value.at(v, 1).lower, post.value.lower[v], 1e-9);
    EXPECT_NEAR(r.value.at(v, 1).upper, post.value.upper[v], 1e-9);
  }
}

TEST(MultiInfer, ZeroProbabilityEvidence) {
  // A deterministic row: B = b1 whenever A = a0. Observing B = b0 leaves only A = a1 or a2
  // possible; observing C = c0 when every row gives it probability 0 is impossible.
  const auto net = formats::read_json_text(R"({"variables": [
      {"name": "A", "states": ["a0", "a1", "a2"], "p": [[[0.2, 0.4], [0.2, 0.4], [0.3, 0.5]]]},
      {"name": "B", "states": ["b0", "b1"], "parents": ["A"], "p": [1, [0.3, 0.6], {"vertices": [[0.5, 0.5], [0, 1]]}]},
      {"name": "C", "states": ["c0", "c1", "c2"], "parents": ["B"], "p": [[0, 0.5, 0.5], [0, [0.2, 0.9], [0.1, 0.8]]]}]})",
                                           "z.json");
  ASSERT_TRUE(net.ok()) << net.err.message;
  const net::network& n = net.value;
  for (const int b0 : {0, 1}) {
    std::vector<int> ev = {-1, b0, -1};
    const auto truth = testing::multi_brute_force(n, ev);
    const auto r = infer::infer_states(n, to_obs(ev), {});
    ASSERT_TRUE(r.ok()) << r.err.message;
    expect_holds(n, ev, r.value, truth, "B observed");
    if (b0 == 0) {
      EXPECT_EQ(r.value.at(0, 0).upper, 0.0);  // A = a0 gives B = b0 probability 0
      EXPECT_NEAR(r.value.evidence_lower, 0.2 * 0.4, 1e-12);  // P(a1) P(b0 | a1) at least
    }
  }
  const auto r = infer::infer_states(n, {{2, 0}}, {});
  EXPECT_EQ(r.err.code, net::error_code::impossible_evidence);
  EXPECT_EQ(r.err.message,
            "the evidence (C = c0) has probability 0 under every distribution of the network");
}

TEST(MultiInfer, BadRequests) {
  const auto net = testing::multi_random_network(*std::make_unique<std::mt19937_64>(3),
                                                 testing::multi_random_options{});
  const struct {
    std::vector<infer::observation> obs;
    infer::multi_options opt;
    net::error_code code;
  } cases[] = {
      {{{99, 0}}, {}, net::error_code::unknown_variable},
      {{{0, 7}}, {}, net::error_code::unknown_state},
      {{{0, 0}, {0, 1}}, {}, net::error_code::bad_argument},
      {{}, infer::multi_options{-1.0, 0, nullptr, 1e-9, {}}, net::error_code::bad_argument},
      {{}, infer::multi_options{1.0, 0, nullptr, 1e-9, {99}}, net::error_code::unknown_variable},
  };
  for (const auto& c : cases) EXPECT_EQ(infer::infer_states(net, c.obs, c.opt).err.code, c.code);
  // A cancel flag already set stops at once: every state is a bracket that holds the truth.
  std::atomic<bool> stop{true};
  infer::multi_options opt;
  opt.cancel = &stop;
  const std::vector<int> ev(net.size(), -1);
  const auto r = infer::infer_states(net, {}, opt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.stopped);
  expect_holds(net, ev, r.value, testing::multi_brute_force(net, ev), "cancelled");
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

TEST(MultiInfer, SurveyWithEvidenceAgreesWithTheBruteForce) {
  // survey at epsilon 0.05 given T = train. For the truth, T's rows are cut to what the
  // observation uses, P(train | configuration) and the rest (a variable of two states): every
  // combination of the other rows' extreme points times both ends of each of those.
  const net::network net = formats::read_bif(IPB_TEST_DATA "/survey.bif", 0.05).value;
  const auto t = static_cast<std::uint32_t>(net.find("T"));
  net::network_builder b;
  using form = net::network_builder::row_input::form;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    std::vector<std::string> states(net.states(v).begin(), net.states(v).end());
    if (v == t) states = {"train", "rest"};
    std::vector<net::network_builder::row_input> rows;
    std::vector<double> values;
    for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
      const auto r = net.row(v, x);
      rows.push_back({form::intervals, 0});
      if (v == t) {
        values.insert(values.end(), {r.lower(1), 1 - r.upper(1), r.upper(1), 1 - r.lower(1)});
        continue;
      }
      for (int s = 0; s < r.states; ++s) values.push_back(r.lower(s));
      for (int s = 0; s < r.states; ++s) values.push_back(r.upper(s));
    }
    const auto pa = net.parents(v);
    b.add_states_variable(net.var_name(v), states,
                          std::vector<std::uint32_t>(pa.begin(), pa.end()), rows, values);
  }
  const auto cut = b.build();
  ASSERT_TRUE(cut.ok()) << cut.err.message;
  std::vector<int> ev(net.size(), -1);
  ev[t] = 1;  // "train" in the file's order (car, train, other)
  std::vector<int> cut_ev(net.size(), -1);
  cut_ev[t] = 0;
  auto truth = testing::multi_brute_force(cut.value, cut_ev);
  // The cut network's T has two states; compare the others only.
  infer::multi_options opt;
  opt.budget = 0;
  opt.max_nodes = 2000000;
  opt.query = {static_cast<std::uint32_t>(net.find("A")), static_cast<std::uint32_t>(net.find("E"))};
  const auto r = infer::infer_states(net, to_obs(ev), opt);
  ASSERT_TRUE(r.ok()) << r.err.message;
  for (const std::uint32_t v : opt.query) {
    for (int s = 0; s < net.state_count(v); ++s) {
      const auto& sb = r.value.at(v, s);
      SCOPED_TRACE(net.var_name(v) + " = " + net.state_name(v, s));
      const double lo = static_cast<double>(truth.lower[v][static_cast<std::size_t>(s)]);
      const double hi = static_cast<double>(truth.upper[v][static_cast<std::size_t>(s)]);
      EXPECT_LE(sb.bracket[0], lo + 1e-12);
      EXPECT_GE(sb.bracket[1], lo - 1e-12);
      EXPECT_LE(sb.bracket[2], hi + 1e-12);
      EXPECT_GE(sb.bracket[3], hi - 1e-12);
      if (sb.kind == multi_kind::exact) {
        EXPECT_NEAR(sb.lower, lo, 1e-9);
        EXPECT_NEAR(sb.upper, hi, 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

TEST(MultiInfer, ThreadCountsGiveTheSameBits) {
  // Searches run to the end, and searches cut by a node cap, which counts per end, so that it
  // does not matter which thread took which end. Four threads share one variable's ends.
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 12; ++trial) {
    const net::network net = testing::multi_random_network(rng, {.variables = 8, .extra_edges = 2});
    infer::multi_options one;
    one.budget = 0;
    one.max_nodes = trial % 2 ? 4 : 0;
    if (trial % 3 == 2) one.query = {net.size() - 1};
    infer::multi_options four = one;
    four.threads = 4;
    const auto a = infer::infer_states(net, {{0, 0}}, one);
    const auto b = infer::infer_states(net, {{0, 0}}, four);
    ASSERT_EQ(a.err.code, b.err.code);
    if (!a.ok()) continue;
    ASSERT_EQ(a.value.stopped, b.value.stopped);
    if (one.max_nodes == 0) {
      ASSERT_FALSE(a.value.stopped);
    }
    for (std::size_t i = 0; i < a.value.states.size(); ++i) {
      EXPECT_EQ(a.value.states[i].kind, b.value.states[i].kind);
      EXPECT_EQ(std::memcmp(&a.value.states[i].bracket, &b.value.states[i].bracket,
                            sizeof(a.value.states[i].bracket)),
                0);
    }
  }
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

TEST(MultiInfer, ProgressComesOnTheCallingThreadAndDoesNotChangeTheResult) {
  std::mt19937_64 rng(404);
  const net::network net = testing::multi_random_network(rng, {.variables = 8, .extra_edges = 2});
  for (const int threads : {1, 3}) {
    infer::multi_options plain;
    plain.budget = 0;
    plain.max_nodes = 400;
    plain.threads = threads;
    infer::multi_options watched = plain;
    const auto caller = std::this_thread::get_id();
    std::vector<infer::search_progress> seen;
    bool elsewhere = false;
    watched.on_progress = [&](const infer::search_progress& p) {
      elsewhere |= std::this_thread::get_id() != caller;
      seen.push_back(p);
    };
    const auto a = infer::infer_states(net, {{0, 0}}, plain);
    const auto b = infer::infer_states(net, {{0, 0}}, watched);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_FALSE(elsewhere);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().done, seen.back().total);
    EXPECT_EQ(seen.back().total, net.size() - 1);  // every variable but the observed one
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);
    if (threads == 1) {
      for (std::size_t i = 0; i < a.value.states.size(); ++i) {
        EXPECT_EQ(std::memcmp(&a.value.states[i].bracket, &b.value.states[i].bracket,
                              sizeof(a.value.states[i].bracket)),
                  0);
      }
    }
  }
}

TEST(MultiInfer, AnExceptionFromTheProgressCallbackReachesTheCaller) {
  std::mt19937_64 rng(405);
  const net::network net = testing::multi_random_network(rng, {.variables = 8});
  for (const int threads : {1, 3}) {
    infer::multi_options opt;
    opt.budget = 0;
    opt.threads = threads;
    opt.on_progress = [](const infer::search_progress&) { throw std::runtime_error("stop"); };
    EXPECT_THROW((void)infer::infer_states(net, {}, opt), std::runtime_error);
  }
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

TEST(MultiInfer, EstimatesLieInsideTheTruthAndTheirBracketsHoldIt) {
  // An estimate's ends are reached by distributions, so they lie inside the true interval; its
  // certified bracket still holds the truth, and a closed state is exact. Both at the root
  // alone and after a search cut short, which then gives the same brackets as without estimate.
  struct mode {
    bool root_only;
    std::uint64_t max_nodes;
  };
  for (const mode m : {mode{true, 0}, mode{false, 3}}) {
    SCOPED_TRACE(m.root_only ? "root only" : "3 nodes");
    std::mt19937_64 rng(606);
    int estimates = 0;
    for (int trial = 0; trial < 60; ++trial) {
      const auto c = testing::last_observed_case(rng, trial, 3, 3e4L, true);
      if (!c) continue;
      const auto& [net, ev, b] = *c;
      infer::multi_options opt;
      opt.budget = 0;
      opt.root_only = m.root_only;
      opt.max_nodes = m.max_nodes;
      const auto certified = infer::infer_states(net, to_obs(ev), opt);
      opt.estimate = true;
      const auto r = infer::infer_states(net, to_obs(ev), opt);
      ASSERT_TRUE(r.ok() && certified.ok()) << r.err.message;
      for (std::uint32_t v = 0; v + 1 < net.size(); ++v) {
        for (int s = 0; s < net.state_count(v); ++s) {
          const auto& sb = r.value.at(v, s);
          const double lo = static_cast<double>(b.lower[v][static_cast<std::size_t>(s)]);
          const double hi = static_cast<double>(b.upper[v][static_cast<std::size_t>(s)]);
          SCOPED_TRACE("trial " + std::to_string(trial) + " variable " + std::to_string(v));
          EXPECT_EQ(std::memcmp(&sb.bracket, &certified.value.at(v, s).bracket,
                                sizeof sb.bracket),
                    0);
          ASSERT_TRUE(sb.kind == multi_kind::exact || sb.kind == multi_kind::estimate ||
                      (sb.kind == multi_kind::bracket && sb.bracket[1] > sb.bracket[2]));
          if (sb.kind == multi_kind::bracket) continue;  // no distribution met at an end
          EXPECT_EQ(sb.kind == multi_kind::exact,
                    certified.value.at(v, s).kind == multi_kind::exact);
          if (sb.kind == multi_kind::exact) {
            EXPECT_NEAR(sb.lower, lo, 1e-9);
            EXPECT_NEAR(sb.upper, hi, 1e-9);
            continue;
          }
          ++estimates;
          EXPECT_GE(sb.lower, lo - 1e-12);
          EXPECT_LE(sb.upper, hi + 1e-12);
          EXPECT_EQ(sb.lower, sb.bracket[1]);
          EXPECT_EQ(sb.upper, sb.bracket[2]);
          EXPECT_LE(sb.bracket[0], lo + 1e-12);
          EXPECT_GE(sb.bracket[3], hi - 1e-12);
        }
      }
    }
    EXPECT_GT(estimates, 0);
  }
  EXPECT_STREQ(infer::multi_kind_name(multi_kind::estimate), "estimate");
}

}  // namespace
}  // namespace ipb
