// Diagnostic bounds: the one-parent example, the tag and list rules, the parents left alone, the
// undefined messages of impossible evidence, and random models against the message computed
// from its definition over every corner, every table between the two and both ends of q.
#include "bounds/lambda_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bounds/walk.hpp"
#include "tests/oracle.hpp"

namespace ipb {
namespace {

constexpr std::uint32_t TAG1 = 1u << 30;
constexpr std::uint32_t TAG2 = 2u << 30;

// Outputs of one lambda_bounds call, sized for n parents.
struct lambda_out {
  std::vector<double> bounds;
  std::vector<unsigned> nties;
  std::vector<std::uint32_t> vlists;
  explicit lambda_out(int n, std::uint32_t fill = 0)
      : bounds(2 * static_cast<std::size_t>(n), -7.0),
        nties(2 * static_cast<std::size_t>(n), 99u),
        vlists(static_cast<std::size_t>(n) << n, fill) {}
  std::vector<std::uint32_t> list(int n, int s, int p) const {
    const std::size_t N = std::size_t{1} << n;
    const std::size_t at = static_cast<std::size_t>(s) * N + (p ? N / 2 : 0);
    const auto begin = vlists.begin() + static_cast<std::ptrdiff_t>(at);
    return {begin, begin + nties[2 * static_cast<std::size_t>(s) + static_cast<std::size_t>(p)]};
  }
};

lambda_out run(int n, int ntab, const table_rec* cpt, const std::vector<double>& ppa,
               const double q[2], std::vector<unsigned> active = {}) {
  if (active.empty()) active.assign(static_cast<std::size_t>(n), 1u);
  lambda_out out(n);
  std::vector<double> scratch(std::max<std::size_t>(1, lambda_scratch(n, ntab, cpt, q)));
  EXPECT_TRUE(lambda_bounds(n, ntab, cpt, ppa.data(), out.bounds.data(), q, out.nties.data(),
                            out.vlists.data(), scratch.data(), scratch.size(), active.data()));
  return out;
}

TEST(LambdaBounds, OneParentExample) {
  double lo[2] = {0.2, 0.6}, hi[2] = {0.4, 0.7};
  table_pair cpt = {{CPD_DENSE, 2, nullptr, lo}, {CPD_DENSE, 2, nullptr, hi}};
  const double q[2] = {0.3, 0.9};
  for (const std::vector<double>& ppa : {std::vector<double>{0.1, 0.8}, {0.5, 0.5}}) {
    const lambda_out two = run(1, 2, cpt, ppa, q);
    EXPECT_NEAR(two.bounds[0], 0.4038461538461538, 1e-15);
    EXPECT_NEAR(two.bounds[1], 0.7173913043478260, 1e-15);
    EXPECT_EQ(two.nties, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(two.vlists[0], 0u);
    EXPECT_EQ(two.vlists[1], TAG1);

    cpt[1] = {99, INT_MAX, nullptr, nullptr};  // never read in single-table mode
    const lambda_out one = run(1, 1, cpt, ppa, q);
    EXPECT_NEAR(one.bounds[0], 0.4259259259259259, 1e-15);
    EXPECT_NEAR(one.bounds[1], 0.6904761904761905, 1e-15);
    EXPECT_EQ(one.vlists[0], 0u);
    EXPECT_EQ(one.vlists[1], TAG1);
    cpt[1] = {CPD_DENSE, 2, nullptr, hi};
  }
}

// Three parents on exact ends and inside; every corner of the other two parents is visited.
struct tag_case {
  double q[2];
  std::vector<double> lo, hi;
  bool all_listed;  // every corner in both lists, in walk order
  bool all_tag2;
  bool half;  // both bounds 0.5
};

TEST(LambdaBounds, TagsAndFullLists) {
  const std::vector<double> varied_lo = {0.1, 0.4, 0.3, 0.8, 0.2, 0.5, 0.6, 0.7};
  const std::vector<double> varied_hi = {0.3, 0.5, 0.6, 0.9, 0.2, 0.8, 0.9, 0.7};
  const std::vector<double> flat(8, 0.35);
  const tag_case cases[] = {
      {{0.5, 0.5}, varied_lo, varied_hi, true, true, true},
      {{0.7, 0.7}, varied_lo, varied_hi, false, true, false},
      {{0.2, 0.9}, flat, flat, true, false, true},
  };
  const std::vector<double> ppa = {0.2, 0.7, 0.0, 1.0, 0.4, 0.9};
  for (const tag_case& c : cases) {
    std::vector<double> lo = c.lo, hi = c.hi;
    table_pair cpt = {{CPD_DENSE, 8, nullptr, lo.data()}, {CPD_DENSE, 8, nullptr, hi.data()}};
    const lambda_out out = run(3, 2, cpt, ppa, c.q);
    for (int s = 0; s < 3; ++s) {
      // The walk's corners over the other two parents.
      std::vector<std::uint32_t> walk;
      walk_corners(
          3, ppa.data(), 7u & ~parent_bit(3, s), [](double*) {},
          [](int, double, double, std::uint32_t) {}, [&](std::uint32_t v) { walk.push_back(v); });
      for (int p = 0; p < 2; ++p) {
        const std::vector<std::uint32_t> list = out.list(3, s, p);
        ASSERT_FALSE(list.empty());
        for (std::uint32_t e : list) {
          if (c.all_tag2) {
            EXPECT_EQ(e >> 30, 2u);
          }
          EXPECT_EQ(e & parent_bit(3, s), 0u);
        }
        if (c.all_listed) {
          std::vector<std::uint32_t> masks;
          for (std::uint32_t e : list) masks.push_back(e & ~(3u << 30));
          EXPECT_EQ(masks, walk);
        }
        if (c.half) {
          EXPECT_NEAR(out.bounds[2 * static_cast<std::size_t>(s) + static_cast<std::size_t>(p)],
                      0.5, 1e-15);
        }
      }
    }
  }
}

TEST(LambdaBounds, InactiveAndOwnInterval) {
  std::vector<double> lo = {0.1, 0.4, 0.3, 0.8, 0.2, 0.5, 0.6, 0.7};
  std::vector<double> hi = {0.3, 0.5, 0.6, 0.9, 0.2, 0.8, 0.9, 0.7};
  table_pair cpt = {{CPD_DENSE, 8, nullptr, lo.data()}, {CPD_DENSE, 8, nullptr, hi.data()}};
  const double q[2] = {0.8, 0.1};
  const std::vector<double> ppa = {0.2, 0.7, 0.3, 0.6, 0.4, 0.9};
  const lambda_out all = run(3, 2, cpt, ppa, q);

  // Parent 1 left out: its outputs keep the caller's values.
  const lambda_out some = run(3, 2, cpt, ppa, q, {1, 0, 1});
  const lambda_out blank(3);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(some.bounds[i], blank.bounds[i]);
    EXPECT_EQ(some.nties[i], blank.nties[i]);
  }
  EXPECT_TRUE(std::equal(some.vlists.begin() + 8, some.vlists.begin() + 16, blank.vlists.begin()));
  for (std::size_t i : {0u, 1u, 4u, 5u}) EXPECT_EQ(some.bounds[i], all.bounds[i]);

  // Parent 0's bounds do not depend on its own interval, degenerate or not.
  for (const auto& own : {std::vector<double>{0.5, 0.5}, {0.0, 1.0}, {0.9, 0.1}}) {
    std::vector<double> moved = ppa;
    moved[0] = own[0];
    moved[1] = own[1];
    const lambda_out other = run(3, 2, cpt, moved, q, {1, 0, 0});
    EXPECT_EQ(other.bounds[0], all.bounds[0]);
    EXPECT_EQ(other.bounds[1], all.bounds[1]);
    EXPECT_EQ(other.list(3, 0, 0), all.list(3, 0, 0));
    EXPECT_EQ(other.list(3, 0, 1), all.list(3, 0, 1));
  }

  // No walked parent: one corner, mask 0, in each list.
  std::vector<double> fixed = {0.2, 0.7, 0.3, 0.3, 0.4, 0.4};
  const lambda_out lone = run(3, 2, cpt, fixed, q, {1, 0, 0});
  EXPECT_EQ(lone.nties[0], 1u);
  EXPECT_EQ(lone.nties[1], 1u);
  EXPECT_EQ(lone.vlists[0] & ~(3u << 30), 0u);
  EXPECT_EQ(lone.vlists[4] & ~(3u << 30), 0u);

  // n = 0 writes nothing.
  lambda_out none(1, 5u);
  const unsigned act[1] = {1};
  EXPECT_TRUE(lambda_bounds(0, 2, cpt, nullptr, none.bounds.data(), q, none.nties.data(),
                            none.vlists.data(), nullptr, 0, act));
  EXPECT_EQ(none.bounds[0], -7.0);
  EXPECT_EQ(none.nties[0], 99u);
  EXPECT_EQ(none.vlists[0], 5u);
}

// The two list halves of a row hold at most N/2 entries each, and q = {0.5, 0.5} fills both.
TEST(LambdaBounds, ListHalvesDoNotOverlap) {
  const int n = 4;
  std::vector<double> t(16, 0.25);
  table_pair cpt = {{CPD_DENSE, 16, nullptr, t.data()}, {CPD_DENSE, 16, nullptr, t.data()}};
  const double q[2] = {0.5, 0.5};
  const std::vector<double> ppa = {0.1, 0.9, 0.2, 0.8, 0.3, 0.7, 0.4, 0.6};
  const lambda_out out = run(n, 2, cpt, ppa, q);
  for (int s = 0; s < n; ++s) {
    EXPECT_EQ(out.nties[2 * static_cast<std::size_t>(s)], 8u);
    EXPECT_EQ(out.nties[2 * static_cast<std::size_t>(s) + 1], 8u);
    const std::vector<std::uint32_t> lo = out.list(n, s, 0), hi = out.list(n, s, 1);
    EXPECT_EQ(lo, hi);  // the same corners in the same walk order, each in its own half
    for (std::uint32_t e : lo) EXPECT_EQ(e >> 30, 2u);
  }
}

// Evidence that is impossible at a corner for both values of s leaves the message undefined
// there: the other end decides, dense and sparse storage agree exactly in what they report, and
// a parent without any defined message gets NaN bounds and empty lists.
TEST(LambdaBounds, UndefinedMessages) {
  const int n = 2;
  std::vector<double> dense_one(4, 1.0);
  table_pair dense = {{CPD_DENSE, 4, nullptr, dense_one.data()},
                      {CPD_DENSE, 4, nullptr, dense_one.data()}};
  table_pair sparse = {{CPD_SPARSE1, 0, nullptr, nullptr}, {CPD_SPARSE1, 0, nullptr, nullptr}};
  const std::vector<double> ppa = {0.3, 0.7, 0.3, 0.7};

  const double one_end[2] = {0.0, 0.6};  // a child that is surely 1 contradicts the end 0
  const lambda_out d = run(n, 2, dense, ppa, one_end), s = run(n, 2, sparse, ppa, one_end);
  for (const lambda_out* out : {&d, &s}) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out->bounds[i], 0.5, 1e-15);
    for (int p = 0; p < n; ++p) {
      for (int b = 0; b < 2; ++b) {
        for (std::uint32_t e : out->list(n, p, b)) EXPECT_EQ(e >> 30, 1u);
      }
    }
  }
  EXPECT_EQ(d.nties, s.nties);
  EXPECT_EQ(d.vlists, s.vlists);

  const double both_ends[2] = {0.0, 0.0};
  const lambda_out dn = run(n, 2, dense, ppa, both_ends), sn = run(n, 2, sparse, ppa, both_ends);
  for (const lambda_out* out : {&dn, &sn}) {
    for (double b : out->bounds) EXPECT_TRUE(std::isnan(b));
    for (unsigned c : out->nties) EXPECT_EQ(c, 0u);
    for (std::uint32_t e : out->vlists) EXPECT_EQ(e, 0u);
  }
}

// The message to s from its definition, extremes over the corners of the other walked parents,
// every table that takes each entry at its lower or its upper value, and both ends of q.
struct extremes {
  double min = 2.0, max = -1.0;
};

extremes direct_extremes(int n, int s, const std::vector<double>& lo, const std::vector<double>& hi,
                         const std::vector<double>& ppa, const double q[2], bool two) {
  const std::uint32_t N = 1u << n;
  const std::uint32_t walked = free_mask(n, ppa.data()) & ~parent_bit(n, s);
  extremes r;
  std::vector<double> table(N);
  const std::uint32_t choices = two ? (1u << N) : 1u;
  for (std::uint32_t v = 0; v < N; ++v) {
    if (v & ~walked) continue;
    std::vector<double> pm(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      pm[static_cast<std::size_t>(i)] =
          ppa[2 * static_cast<std::size_t>(i) + ((v & parent_bit(n, i)) ? 1 : 0)];
    }
    pm[static_cast<std::size_t>(s)] = 0.5;
    const std::vector<double> c = oracle::clamped(pm.data(), n);
    for (std::uint32_t pick = 0; pick < choices; ++pick) {
      for (std::uint32_t x = 0; x < N; ++x) table[x] = ((pick >> x) & 1u) ? hi[x] : lo[x];
      // E[child = 1 | s = b] = 2 * split sum with s at 0.5.
      const double e1 = 2 * oracle::split_sum(n, s, 1, table.data(), c.data());
      const double e0 = 2 * oracle::split_sum(n, s, 0, table.data(), c.data());
      for (int e = 0; e < 2; ++e) {
        const double lam = q[e];
        const double l1 = lam * e1 + (1 - lam) * (1 - e1);
        const double l0 = lam * e0 + (1 - lam) * (1 - e0);
        const double msg = l1 / (l1 + l0);
        r.min = std::min(r.min, msg);
        r.max = std::max(r.max, msg);
      }
    }
  }
  return r;
}

TEST(LambdaBounds, RandomModelsMatchTheDefinition) {
  oracle::lcg g{77};
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 1 + static_cast<int>(g.below(trial < 36 ? 3 : 4));
    const std::uint32_t N = 1u << n;
    std::vector<double> lo(N), hi(N);
    std::vector<std::uint32_t> listed_lo, listed_hi;
    for (std::uint32_t x = 0; x < N; ++x) {
      const double a = g.uniform(), b = g.uniform();
      lo[x] = std::min(a, b);
      hi[x] = std::max(a, b);
      if (g.uniform() < 0.2)
        lo[x] = 0.0;  // unlisted in the sparse lower table
      else
        listed_lo.push_back(x);
      if (g.uniform() < 0.2)
        hi[x] = 1.0;  // unlisted in the sparse upper table
      else
        listed_hi.push_back(x);
    }
    std::vector<double> ppa(2 * static_cast<std::size_t>(n));
    for (auto& v : ppa) v = g.value_with_ends();
    double q[2] = {g.uniform(), g.uniform()};
    if (trial % 5 == 0) q[0] = 0.5;
    const bool two = trial % 4 != 3;

    std::vector<std::vector<double>> seen;
    oracle::for_each_storage(lo, listed_lo, hi, listed_hi, [&](oracle::stored_pair& st) {
      SCOPED_TRACE(testing::Message()
                   << "trial " << trial << " n " << n << " kinds " << st.klo << "/" << st.khi);
      const lambda_out out = run(n, two ? 2 : 1, st.cpt, ppa, q);
      for (int s = 0; s < n; ++s) {
        const extremes want = direct_extremes(n, s, lo, two ? hi : lo, ppa, q, two);
        EXPECT_NEAR(out.bounds[2 * static_cast<std::size_t>(s)], want.min, 1e-12) << "s " << s;
        EXPECT_NEAR(out.bounds[2 * static_cast<std::size_t>(s) + 1], want.max, 1e-12) << "s " << s;
      }
      seen.push_back(out.bounds);
    });
    for (const auto& b : seen) {
      for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], seen[0][i], 1e-12);
    }
  }
}

}  // namespace
}  // namespace ipb
