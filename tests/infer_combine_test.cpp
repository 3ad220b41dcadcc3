// The combination of independent pieces of evidence about one variable, against its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "infer/combine.hpp"
#include "infer/infer.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::combined;
using ipb::infer::interval;
namespace odds = ipb::infer::odds;

// The combination takes and gives odds codes; these tests speak in probabilities.
std::vector<interval> codes(const std::vector<interval>& a) {
  std::vector<interval> c;
  for (const auto& x : a) c.push_back(odds::from_prob(x));
  return c;
}
// An empty combination is passed through with its value untouched, so callers must test empty
// before they read the value.
combined as_probabilities(combined c) {
  if (!c.empty) c.value = odds::prob(c.value);
  return c;
}
// No index equals -1, so the default leaves nothing out.
combined combine(const std::vector<interval>& a, int skip = -1) {
  const auto c = codes(a);
  return as_probabilities(ipb::infer::combine(c.data(), static_cast<int>(c.size()), skip));
}

TEST(InferCombine, TheRuleForExactEnds) {
  struct row {
    std::vector<interval> args;
    bool empty, zero;
    interval want;
  };
  // The last row by hand: the upper ends give 0.48 / (0.48 + 0.08), about 0.857, and the lower
  // ends 0.1 / (0.1 + 0.4) = 0.2, because an argument of 0.5 changes nothing.
  const std::vector<row> rows = {
      {{}, false, false, {0.5, 0.5}},
      {{{0.3, 0.6}}, false, false, {0.3, 0.6}},
      {{{0.5, 0.5}, {0.2, 0.4}, {0.5, 0.5}}, false, false, {0.2, 0.4}},
      {{{1, 1}, {0, 0}}, true, true, {}},
      {{{1, 1}, {0.2, 0.7}}, false, false, {1, 1}},
      {{{1, 1}, {0, 0.7}}, false, true, {1, 1}},
      {{{0, 0}, {0.2, 1}}, false, true, {0, 0}},
      {{{0, 0.5}, {0.5, 1}}, false, true, {0, 1}},
      {{{0, 1}}, false, false, {0, 1}},
      {{{0, 1}, {0.5, 0.5}}, false, false, {0, 1}},
      {{{0.2, 0.6}, {0.5, 0.8}}, false, false, {0.2, 0.6 * 0.8 / (0.6 * 0.8 + 0.4 * 0.2)}},
  };
  for (const auto& r : rows) {
    const combined c = combine(r.args);
    EXPECT_EQ(c.empty, r.empty);
    EXPECT_EQ(c.zero_possible, r.zero);
    // An empty row has no expected interval, only its two flags.
    if (r.empty) continue;
    EXPECT_NEAR(c.value.lo, r.want.lo, 1e-15);
    EXPECT_NEAR(c.value.hi, r.want.hi, 1e-15);
  }
}

// g in long double, with the exact-end rule: the reference for the rest.
combined reference(const std::vector<interval>& a, int skip) {
  // Products of the lower ends and of their complements, then the same for the upper ends.
  // Starting from 1 makes an empty list come out as 1 / (1 + 1) = 0.5.
  long double l1 = 1, l0 = 1, h1 = 1, h0 = 1;
  int lo0 = 0, lo1 = 0, hi0 = 0, hi1 = 0;
  bool zero = false;
  for (int i = 0; i < static_cast<int>(a.size()); ++i) {
    if (i == skip) continue;
    lo0 += a[i].lo == 0;
    lo1 += a[i].lo == 1;
    hi0 += a[i].hi == 0;
    hi1 += a[i].hi == 1;
    // Needs two different arguments, one able to reach 0 and the other 1. A single [0, 1] does not
    // raise the flag, since j must differ from i.
    for (int j = 0; j < static_cast<int>(a.size()); ++j) {
      if (j != i && j != skip && a[i].lo == 0 && a[j].hi == 1) zero = true;
    }
    // Ends of exactly 0 or 1 stay out of the products and are only counted, so l1 + l0 cannot
    // become 0 through them.
    if (a[i].lo > 0 && a[i].lo < 1) l1 *= a[i].lo, l0 *= 1.0L - a[i].lo;
    if (a[i].hi > 0 && a[i].hi < 1) h1 *= a[i].hi, h0 *= 1.0L - a[i].hi;
  }
  combined c{{0.5, 0.5}, false, zero};
  // A lower end of 1 makes an argument certainly 1, an upper end of 0 certainly 0. Both together
  // contradict each other, so this case must come before the two that settle on one value.
  if (lo1 && hi0)
    c.empty = true;
  else if (lo1)
    c.value = {1, 1};
  else if (hi0)
    c.value = {0, 0};
  else {
    // Brings back the ends left out of the products: one lower end of 0 pulls the whole lower
    // bound to 0, and one upper end of 1 lifts the upper bound to 1.
    c.value.lo = lo0 ? 0.0 : static_cast<double>(l1 / (l1 + l0));
    c.value.hi = hi1 ? 1.0 : static_cast<double>(h1 / (h1 + h0));
  }
  return c;
}

TEST(InferCombine, EachExclusionAndManyArgumentsMatchTheDefinition) {
  std::mt19937_64 rng(51);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> scratch;
  for (int t = 0; t < 400; ++t) {
    // The first 300 trials have 1 to 12 arguments, the last 100 have 1 to 600.
    const int k = 1 + static_cast<int>(rng() % (t < 300 ? 12 : 600));
    std::vector<interval> a(static_cast<std::size_t>(k));
    for (auto& x : a) {
      double lo = u(rng), hi = u(rng);
      if (lo > hi) std::swap(lo, hi);
      switch (rng() % 10) {
        case 0:
          lo = 0;
          break;
        case 1:
          hi = 1;
          break;
        case 2:
          lo = hi = 0.5;
          break;
        case 3:
          // Certain values come only in every seventh trial. An empty combination needs a certain
          // 1 and a certain 0 in the same list.
          if (t % 7 == 0) lo = hi = (rng() % 2) ? 1.0 : 0.0;
          break;
        default:
          break;
      }
      x = {lo, hi};
    }
    std::vector<combined> each(a.size());
    scratch.resize(ipb::infer::combine_each_scratch(k));
    const auto ac = codes(a);
    // Entry i of the output is compared below with the combination that leaves out argument i.
    ipb::infer::combine_each(ac.data(), k, 0, each.data(), scratch.data());
    for (auto& e : each) e = as_probabilities(e);
    // Every exclusion of a short list; a few of a long one (the reference is quadratic).
    std::vector<int> skips;
    if (k <= 12) {
      for (int i = -1; i < k; ++i) skips.push_back(i);
    } else {
      // Here k is at least 13, so these indices are distinct and in range.
      skips = {-1, 0, 1, k / 2, k - 2, k - 1};
    }
    for (const int skip : skips) {
      const combined want = reference(a, skip);
      const combined got = combine(a, skip);
      ASSERT_EQ(got.empty, want.empty) << "k " << k << " skip " << skip;
      EXPECT_EQ(got.zero_possible, want.zero_possible) << "k " << k << " skip " << skip;
      // The full combination, skip -1, has no entry in each and is checked through combine alone.
      if (skip >= 0) {
        const combined& e = each[static_cast<std::size_t>(skip)];
        ASSERT_EQ(e.empty, want.empty);
        EXPECT_EQ(e.zero_possible, want.zero_possible);
        if (!want.empty) {
          EXPECT_NEAR(e.value.lo, want.value.lo, 1e-12 + 1e-12 * want.value.lo);
          EXPECT_NEAR(e.value.hi, want.value.hi, 1e-12 + 1e-12 * want.value.hi);
        }
      }
      if (want.empty) continue;
      EXPECT_NEAR(got.value.lo, want.value.lo, 1e-12 + 1e-12 * want.value.lo);
      EXPECT_NEAR(got.value.hi, want.value.hi, 1e-12 + 1e-12 * want.value.hi);
    }
    if (HasFailure()) return;
  }
}

TEST(InferCombine, ManyChildrenAgainstTheBruteForce) {
  // A root with 12 children (more than the few combined one by one), some observed: the
  // messages to the unobserved children leave out each child's own piece.
  std::mt19937_64 rng(52);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int t = 0; t < 20; ++t) {
    ipb::net::network_builder b;
    const double r0 = 0.1 + 0.6 * u(rng);
    b.add_variable("root", {}, std::vector<std::uint32_t>{}, std::vector<double>{r0},
                   std::vector<double>{r0 + 0.2});
    ipb::infer::evidence ev;
    // The root is added first and takes index 0, so child c has index c, which the evidence below
    // relies on.
    for (std::uint32_t c = 1; c <= 12; ++c) {
      const double a = u(rng) * 0.8, w = (c % 3 == 0) ? 0.1 : 0.0;
      // Child 2 is even, hence observed, and has no width, so this entry is exactly 0 and may
      // bring a zero likelihood into the root's combination.
      const double d = (t % 4 == 0 && c == 2) ? 0.0 : u(rng) * 0.8;
      std::string name = "c";
      name += std::to_string(c);
      b.add_variable(name, {}, std::vector<std::uint32_t>{0}, std::vector<double>{a, d},
                     std::vector<double>{a + w, d + w});
      if (c % 2 == 0) ev.observed.push_back({c, static_cast<int>(rng() % 2)});
    }
    auto net = b.build();
    ASSERT_TRUE(net.ok());
    const auto truth = ipb::testing::brute_force(net.value, ev);
    const auto r = ipb::infer::infer(net.value, ev);
    // Inference must fail exactly when the brute force finds the evidence impossible.
    ASSERT_EQ(r.ok(), truth.possible) << r.err.message;
    if (!r.ok()) continue;
    for (std::uint32_t v = 0; v < net.value.size(); ++v) {
      if (r.value.observed[v]) continue;
      EXPECT_NEAR(r.value.lower[v], static_cast<double>(truth.lower[v]), 1e-9) << v;
      EXPECT_NEAR(r.value.upper[v], static_cast<double>(truth.upper[v]), 1e-9) << v;
    }
  }
}

}  // namespace
