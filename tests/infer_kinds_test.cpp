// Every row of a posterior says what it is (exact, bracket, estimate), and says it truthfully:
// against the brute force over every vertex, by network shape and method; a relevant part too
// wide to eliminate costs that variable its bounds, not the run; a cancel flag ends the run with
// every row kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "formats/json.hpp"
#include "infer/infer.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::method;
using ipb::infer::open_reason;
using ipb::infer::result_kind;
using ipb::net::network;

// An n x n grid, each variable a child of its upper and left neighbours: its treewidth is n, so
// from n = 26 on no elimination fits the search's table limit.
network grid(int n) {
  std::string s = "{\"variables\": [";
  auto name = [](int i, int j) { return "\"g" + std::to_string(i) + "_" + std::to_string(j) + "\""; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i || j) s += ",\n";
      s += "{\"name\": " + name(i, j) + ", \"parents\": [";
      int k = 0;
      if (i) s += name(i - 1, j), ++k;
      if (j) s += std::string(k ? ", " : "") + name(i, j - 1), ++k;
      s += "], \"p\": [";
      for (int c = 0; c < (1 << k); ++c) {
        const double lo = 0.2 + 0.15 * c + 0.01 * ((i + j) % 3);
        s += std::string(c ? ", " : "") + "[" + std::to_string(lo) + ", " + std::to_string(lo + 0.1) + "]";
      }
      s += "]}";
    }
  }
  s += "]}";
  auto r = ipb::formats::read_json_text(s, "grid");
  if (!r.ok()) throw std::runtime_error(r.err.message);
  return std::move(r.value);
}

struct shape {
  const char* name;
  network net;
  ipb::infer::evidence ev;
  std::vector<std::uint32_t> query;  // empty: all
  bool brute;                        // small enough for the brute force
};

std::vector<shape> shapes() {
  std::vector<shape> out;
  std::mt19937_64 rng(20261225);
  ipb::testing::random_net_options small{.variables = 8, .max_free = 10};
  out.push_back({"polytree", ipb::testing::random_network(rng, small), {{{7, 1}}, {}}, {}, true});
  small.extra_edges = 3;
  out.push_back({"small with loops", ipb::testing::random_network(rng, small),
                 {{{7, 1}, {3, 0}}, {}}, {}, true});
  ipb::testing::large_net_options large;
  large.variables = 400;
  large.extra_edges = 0.08;
  out.push_back({"large with loops", ipb::testing::random_large_network(rng, large),
                 {{{399, 1}, {200, 0}, {17, 1}}, {}}, {}, false});
  network g = grid(27);
  const auto last = g.size() - 1;
  out.push_back({"too wide to eliminate", std::move(g), {{{last, 1}}, {}}, {0, last - 1, last / 2},
                 false});
  return out;
}

bool has_loops(const network& n) { return !n.is_polytree(); }

TEST(InferKinds, EveryRowSaysWhatItIsAndHoldsIt) {
  int brackets_checked = 0;  // the cap must leave some, or the bracket rows go untested
  for (const auto& sh : shapes()) {
    std::optional<ipb::testing::brute_result> truth;
    if (sh.brute) truth = ipb::testing::brute_force(sh.net, sh.ev);
    for (const method how : {method::automatic, method::exact, method::loopy}) {
      // A node cap of 1 leaves brackets; none lets the small cases finish.
      for (const std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{0}}) {
        if (!sh.brute && cap == 0) continue;
        ipb::infer::options opt;
        opt.how = how;
        opt.budget = cap ? 0.0 : 30.0;
        opt.max_nodes = cap;
        opt.query = sh.query;
        const auto r = ipb::infer::infer(sh.net, sh.ev, opt);
        const std::string what = std::string(sh.name) + ", method " +
                                 std::to_string(int(how)) + ", cap " + std::to_string(cap);
        ASSERT_TRUE(r.ok()) << what << ": " << r.err.message;
        const auto& p = r.value;
        std::vector<std::uint32_t> rows = sh.query;
        if (rows.empty()) {
          for (std::uint32_t v = 0; v < sh.net.size(); ++v) rows.push_back(v);
        }
        for (const auto v : rows) {
          const std::string at = what + ", variable " + std::to_string(v);
          const result_kind k = p.kind[v];
          ASSERT_NE(k, result_kind::none) << at;
          EXPECT_EQ(p.exact[v] != 0, k == result_kind::exact) << at;
          if (how == method::exact) {
            EXPECT_NE(k, result_kind::estimate) << at;
          }
          if (how == method::loopy && has_loops(sh.net) && !p.observed[v]) {
            EXPECT_EQ(k, result_kind::estimate) << at;
          }
          const auto& b = p.bracket[v];
          if (k == result_kind::bracket) {
            EXPECT_EQ(p.lower[v], b[0]) << at;
            EXPECT_EQ(p.upper[v], b[3]) << at;
            EXPECT_NE(p.why[v], open_reason::none) << at;
          }
          if (k == result_kind::estimate && how == method::automatic) {
            // Only where the search certified nothing at all, or no more than the Markov
            // blanket's bracket of a part too wide to eliminate.
            if (p.why[v] != open_reason::too_wide) {
              EXPECT_EQ(b[0], 0.0) << at;
              EXPECT_EQ(b[3], 1.0) << at;
            }
          }
          if (!truth || p.observed[v]) continue;
          const double lo = static_cast<double>(truth->lower[v]);
          const double up = static_cast<double>(truth->upper[v]);
          if (k == result_kind::exact) {
            EXPECT_NEAR(p.lower[v], lo, 1e-9) << at;
            EXPECT_NEAR(p.upper[v], up, 1e-9) << at;
          } else if (how != method::loopy) {
            brackets_checked += k == result_kind::bracket ? 1 : 0;
            // A bracket, or the certified bracket beside an estimate, holds the truth.
            EXPECT_LE(b[0], lo + 1e-12) << at;
            EXPECT_GE(b[1], lo - 1e-12) << at;
            EXPECT_LE(b[2], up + 1e-12) << at;
            EXPECT_GE(b[3], up - 1e-12) << at;
          }
        }
        if (std::string(sh.name) == "too wide to eliminate" && how == method::exact) {
          for (const auto v : rows) {
            // The Markov blanket's bracket: certified, coarse, and narrower than [0, 1].
            EXPECT_EQ(p.why[v], open_reason::too_wide) << what;
            EXPECT_GT(p.lower[v], 0.0) << what;
            EXPECT_LT(p.upper[v], 1.0) << what;
            EXPECT_EQ(p.bracket[v][1], p.upper[v]) << what;
            EXPECT_EQ(p.bracket[v][2], p.lower[v]) << what;
          }
        }
      }
    }
  }
  EXPECT_GT(brackets_checked, 0);
}

TEST(InferKinds, ACancelFlagEndsTheRunWithEveryRowKept) {
  std::mt19937_64 rng(7);
  ipb::testing::large_net_options large;
  large.variables = 3000;
  large.extra_edges = 0.1;
  const network net = ipb::testing::random_large_network(rng, large);
  const ipb::infer::evidence ev{{{2999, 1}, {1500, 0}}, {}};
  for (const method how : {method::exact, method::automatic}) {
    std::atomic<bool> cancel{false};
    ipb::infer::options opt;
    opt.how = how;
    opt.budget = 0;  // no limit: only the flag ends it
    opt.cancel = &cancel;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel.store(true);
    });
    const auto r = ipb::infer::infer(net, ev, opt);
    stopper.join();
    ASSERT_TRUE(r.ok()) << r.err.message;
    const auto& p = r.value;
    EXPECT_TRUE(p.cancelled);
    std::uint32_t interrupted = 0;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      ASSERT_NE(p.kind[v], result_kind::none) << v;
      if (how == method::exact) {
        ASSERT_NE(p.kind[v], result_kind::estimate) << v;
      }
      ASSERT_LE(p.lower[v], p.upper[v]) << v;
      interrupted += p.why[v] == open_reason::cancelled ? 1u : 0u;
    }
    EXPECT_GT(interrupted, 0u);
    EXPECT_EQ(p.count(result_kind::exact) + p.count(result_kind::bracket) +
                  p.count(result_kind::estimate),
              net.size());
  }
}

}  // namespace
