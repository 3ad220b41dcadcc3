// Predictive bounds: the worked example corner by corner, the walk's order and its edge cases,
// and the bounds of random models against every corner's probability summed directly.
#include "bounds/pi_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "tests/oracle.hpp"

namespace ipb {
namespace {

// One visit of the walk: the mask of parent ends and the values that the two tables take there.
// Parent 0 owns the highest bit, so with two parents mask 2 puts parent 0 at its second end and
// parent 1 at its first.
struct corner {
  std::uint32_t mask;
  double lower, upper;
};

// Keeps the visits in the order the callback receives them, so a test can check the sequence of
// corners as well as their values.
std::vector<corner> record_walk(int n, int ntab, const table_rec* cpt, const double* ppa,
                                double* scratch) {
  std::vector<corner> seen;
  pi_walk(n, ntab, cpt, ppa, scratch, [&](std::uint32_t v, double lo, double hi) {
    seen.push_back({v, lo, hi});
  });
  return seen;
}

// At mask 0 the parents are at 0.9 and 0.2, so the lower table gives 0.8 * 0.1 * 0.8 + 0.5 * 0.1 *
// 0.2 + 0.5 * 0.9 * 0.8 + 0.1 * 0.9 * 0.2 = 0.452.
TEST(PiBounds, WorkedExample) {
  double cpd[8] = {0.8, 0.5, 0.5, 0.1, 0.9, 0.7, 0.5, 0.4};
  const double ppa[4] = {0.9, 1.0, 0.2, 0.82};
  table_pair cpt = {{CPD_DENSE, 4, nullptr, cpd}, {CPD_DENSE, 4, nullptr, cpd + 4}};
  double scratch[8];

  const std::vector<corner> seen = record_walk(2, 2, cpt, ppa, scratch);
  // Neighbouring masks differ in one bit (0, 1, 3, 2), so each step of the walk moves a single
  // parent to its other end.
  const corner expected[4] = {
      {0, 0.452, 0.518}, {1, 0.2102, 0.4498}, {3, 0.172, 0.418}, {2, 0.42, 0.48}};
  // The loop below indexes seen up to 3, so a shorter walk has to end the test here.
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(seen[c].mask, expected[c].mask);
    EXPECT_NEAR(seen[c].lower, expected[c].lower, 1e-15);
    EXPECT_NEAR(seen[c].upper, expected[c].upper, 1e-15);
  }

  double bounds[2];
  int nties[2];
  std::uint32_t vlist[8];
  // A filler that is no valid mask for two parents: the final comparison with zeros then proves
  // that pi_bounds clears the unused entries of both lists.
  std::fill(vlist, vlist + 8, 77u);
  pi_bounds(2, 2, cpt, ppa, bounds, nties, vlist, scratch);
  EXPECT_NEAR(bounds[0], 0.172, 1e-15);
  EXPECT_NEAR(bounds[1], 0.518, 1e-15);
  EXPECT_EQ(nties[0], 1);
  EXPECT_EQ(nties[1], 1);
  // Each list has room for all 2^n = 4 corners: the minimum's starts at 0 and holds mask 3, the
  // maximum's starts at 4 and holds mask 0. That second list looks the same as cleared entries, so
  // it is the count in nties that tells them apart.
  const std::uint32_t lists[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(vlist, vlist + 8, lists));
}

// A degenerate parent keeps its bit at 0 and the remaining bits follow a Gray code. With parent 1
// fixed, bits 0 and 2 go through 00, 01, 11, 10, which are masks 0, 1, 5, 4. The table's values
// play no part here.
TEST(PiBounds, WalkOrderSkipsDegenerateParents) {
  std::vector<double> table = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  table_pair cpt = {{CPD_DENSE, 8, nullptr, table.data()}, {CPD_DENSE, 8, nullptr, table.data()}};
  double scratch[16];
  struct walk_case {
    double ppa[6];
    std::vector<std::uint32_t> masks;
  } cases[] = {
      {{0.1, 0.9, 0.4, 0.4, 0.2, 0.7}, {0, 1, 5, 4}},              // parent 1 degenerate
      {{0.1, 0.9, 0.5, 0.5 + 1e-9, 0.2, 0.7}, {0, 1, 5, 4}},       // narrower than EPS
      {{0.1, 0.9, 0.3, 0.6, 0.2, 0.7}, {0, 1, 3, 2, 6, 7, 5, 4}},  // all three free
      {{0.3, 0.3, 0.6, 0.6, 0.9, 0.9}, {0}},                       // no free parent
      {{0.9, 0.1, 0.5, 0.5 + 1e-8, 0.2, 0.2}, {0, 2, 6, 4}},       // just over EPS wide
  };
  for (const auto& c : cases) {
    const std::vector<corner> seen = record_walk(3, 2, cpt, c.ppa, scratch);
    std::vector<std::uint32_t> masks;
    for (const corner& k : seen) masks.push_back(k.mask);
    EXPECT_EQ(masks, c.masks);
  }
}

// The single corner is both minimum and maximum, and both records point at the same table, so the
// two bounds must be equal to the last bit and each list holds mask 0 once.
TEST(PiBounds, NoFreeParentGivesOneCorner) {
  std::vector<double> table = {0.1, 0.2, 0.3, 0.4};
  table_pair cpt = {{CPD_DENSE, 4, nullptr, table.data()}, {CPD_DENSE, 4, nullptr, table.data()}};
  const double ppa[4] = {0.25, 0.25, 0.5, 0.5};
  double scratch[8], bounds[2];
  int nties[2];
  std::uint32_t vlist[8];
  std::fill(vlist, vlist + 8, 9u);
  pi_bounds(2, 2, cpt, ppa, bounds, nties, vlist, scratch);
  const double v[2] = {0.25, 0.5};
  EXPECT_NEAR(bounds[0], oracle::probability(2, table.data(), v), 1e-15);
  EXPECT_EQ(bounds[0], bounds[1]);
  EXPECT_EQ(nties[0], 1);
  EXPECT_EQ(nties[1], 1);
  EXPECT_EQ(vlist[0], 0u);
  EXPECT_EQ(vlist[4], 0u);
}

// Without parents there is no corner to walk: the bounds are the meaning of configuration 0,
// compared exactly, ppa may be null, and both tie counts become 0.
TEST(PiBounds, NoParentsReadsConfigurationZero) {
  double lo = 0.25, hi = 0.75;
  const std::uint32_t zero = 0;
  const table_rec tables[] = {{CPD_DENSE, 1, nullptr, &lo},
                              {CPD_SPARSE0, 1, &zero, &lo},
                              {CPD_SPARSE1, 1, &zero, &lo},
                              {CPD_SPARSE0, 0, nullptr, nullptr},
                              {CPD_SPARSE1, 0, nullptr, nullptr}};
  // In step with tables: a listed entry means its stored value in either sparse kind, not its
  // complement, while an empty sparse table means its default, 0 or 1.
  const double value[] = {0.25, 0.25, 0.25, 0.0, 1.0};
  const table_rec uppers[] = {{CPD_DENSE, 1, nullptr, &hi}, {CPD_SPARSE1, 0, nullptr, nullptr}};
  const double upper_value[] = {0.75, 1.0};
  for (std::size_t a = 0; a < 5; ++a) {
    for (std::size_t b = 0; b < 2; ++b) {
      table_pair cpt = {tables[a], uppers[b]};
      double bounds[2];
      // Starting values that a correct call must replace (the counts) or leave alone (vlist and
      // scratch).
      int nties[2] = {5, 5};
      std::uint32_t vlist[2] = {42, 43};
      double scratch[2] = {-1, -1};
      pi_bounds(0, 2, cpt, nullptr, bounds, nties, vlist, scratch);
      EXPECT_EQ(bounds[0], value[a]);
      EXPECT_EQ(bounds[1], upper_value[b]);
      // With one table both bounds come from the lower table, so the maximum must no longer show
      // the value from uppers.
      pi_bounds(0, 1, cpt, nullptr, bounds, nties, vlist, scratch);
      EXPECT_EQ(bounds[0], value[a]);
      EXPECT_EQ(bounds[1], value[a]);
      EXPECT_EQ(nties[0], 0);
      EXPECT_EQ(nties[1], 0);
      EXPECT_EQ(vlist[0], 42u);
      EXPECT_EQ(vlist[1], 43u);
      EXPECT_EQ(scratch[0], -1.0);
    }
  }
}

// With every parent on [0, 1], a corner's value is the table entry of the same index, so the
// minimum 0.2 is at mask 1 and the maximum 0.9 at mask 2.
TEST(PiBounds, SingleTableModeNeverReadsTheUpperTable) {
  double table[4] = {0.6, 0.2, 0.9, 0.4};
  // An upper element that would fault if it were copied or evaluated.
  table_pair cpt = {{CPD_DENSE, 4, nullptr, table}, {99, INT_MAX, nullptr, nullptr}};
  const double ppa[4] = {0.0, 1.0, 0.0, 1.0};
  std::vector<double> scratch(4);  // room for the lower table only
  double bounds[2];
  int nties[2];
  std::uint32_t vlist[8];
  pi_bounds(2, 1, cpt, ppa, bounds, nties, vlist, scratch.data());
  EXPECT_NEAR(bounds[0], 0.2, 1e-15);
  EXPECT_NEAR(bounds[1], 0.9, 1e-15);
  EXPECT_EQ(vlist[0], 1u);
  // The maximum's list still starts at 2^n = 4 when only one table is given.
  EXPECT_EQ(vlist[4], 2u);
}

// pi_bounds of a node with one parent whose ends are ppa, and one table {first, second} as both
// the lower and the upper table.
struct one_parent {
  double bounds[2];
  int nties[2];
  // Two lists of 2^1 entries each: the minimum's from 0, the maximum's from 2.
  std::uint32_t vlist[4];
};
one_parent one_parent_bounds(double first, double second, std::array<double, 2> ppa) {
  double table[2] = {first, second};
  table_pair cpt = {{CPD_DENSE, 2, nullptr, table}, {CPD_DENSE, 2, nullptr, table}};
  double scratch[4];
  one_parent r{};
  pi_bounds(1, 2, cpt, ppa.data(), r.bounds, r.nties, r.vlist, scratch);
  return r;
}

// One free parent on [0, 1]: the corner values are the table's two entries, in walk order.
TEST(PiBounds, TiesAgainstTheBoundSoFar) {
  // A value beyond the bound so far replaces it and restarts the list, even when the difference is
  // below EPS; a value within EPS on the other side only joins the list. In the first case 0.3 -
  // 5e-9 becomes the minimum with list {1}, yet ties with the maximum 0.3, giving {0, 1}. The
  // third case is 2e-8 apart, too far for a tie.
  struct tie_case {
    double first, second;
    double min_bound;
    std::vector<std::uint32_t> min_list;
    double max_bound;
    std::vector<std::uint32_t> max_list;
  } cases[] = {
      {0.3, 0.3 - 5e-9, 0.3 - 5e-9, {1}, 0.3, {0, 1}},
      {0.3, 0.3 + 5e-9, 0.3, {0, 1}, 0.3 + 5e-9, {1}},
      {0.3, 0.3 + 2e-8, 0.3, {0}, 0.3 + 2e-8, {1}},
      {0.3, 0.3, 0.3, {0, 1}, 0.3, {0, 1}},
  };
  for (const auto& c : cases) {
    const one_parent r = one_parent_bounds(c.first, c.second, {0.0, 1.0});
    EXPECT_EQ(r.bounds[0], c.min_bound);
    EXPECT_EQ(r.bounds[1], c.max_bound);
    EXPECT_EQ(std::vector<std::uint32_t>(r.vlist, r.vlist + r.nties[0]), c.min_list);
    EXPECT_EQ(std::vector<std::uint32_t>(r.vlist + 2, r.vlist + 2 + r.nties[1]), c.max_list);
  }
}

// A parent whose ends come in reverse order still puts a set bit at ppa[2i + 1].
TEST(PiBounds, SetBitSelectsTheSecondEnd) {
  // Mask 0 puts the parent at 0.9 and gives 0.74, the maximum; mask 1 puts it at 0.1 and gives
  // 0.26, the minimum. Sorting the ends first would swap the two masks.
  const one_parent r = one_parent_bounds(0.2, 0.8, {0.9, 0.1});
  EXPECT_NEAR(r.bounds[0], 0.2 * 0.9 + 0.8 * 0.1, 1e-15);
  EXPECT_EQ(r.vlist[0], 1u);
  EXPECT_NEAR(r.bounds[1], 0.2 * 0.1 + 0.8 * 0.9, 1e-15);
  EXPECT_EQ(r.vlist[2], 0u);
}

// Random models in every storage: the bounds are the extremes of the directly summed corner
// probabilities over the walked corners, whichever way the tables are stored, and the caller's
// arrays are left as they were.
TEST(PiBounds, RandomModelsMatchDirectSums) {
  oracle::lcg g{2024};
  // The two tables are drawn independently, so lower <= upper need not hold entry by entry; the
  // minimum is taken over lo alone and the maximum over hi alone.
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 1 + static_cast<int>(g.below(8));
    const std::uint32_t N = 1u << n;
    std::vector<double> lo(N), hi(N);
    std::vector<std::uint32_t> listed_lo, listed_hi;
    for (std::uint32_t x = 0; x < N; ++x) {
      // Unlisted entries take each sparse kind's default, so one table has all three storages.
      const bool in_lo = g.uniform() < 0.6, in_hi = g.uniform() < 0.6;
      lo[x] = in_lo ? g.uniform() : 0.0;
      hi[x] = in_hi ? g.uniform() : 1.0;
      if (in_lo) listed_lo.push_back(x);
      if (in_hi) listed_hi.push_back(x);
    }
    std::vector<double> ppa(2 * static_cast<std::size_t>(n));
    for (auto& v : ppa) v = g.value_with_ends();
    if (g.below(3) == 0) ppa[1] = ppa[0];  // a degenerate parent now and then

    // Direct extremes over the walked corners.
    const std::uint32_t free = free_mask(n, ppa.data());
    // Both start outside [0, 1], so the first corner replaces them; v = 0 passes the filter below
    // whatever the free mask is, so there is at least one.
    double want_min = 2.0, want_max = -1.0;
    for (std::uint32_t v = 0; v < N; ++v) {
      // A parent that is not free stays at its first end, as in the walk.
      if (v & ~free) continue;
      std::vector<double> pm(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const bool up = (v & parent_bit(n, i)) != 0;
        pm[static_cast<std::size_t>(i)] = ppa[2 * static_cast<std::size_t>(i) + (up ? 1 : 0)];
      }
      // Ends within EPS of 0 or 1 must count as exactly 0 or 1 here too; otherwise the direct sums
      // could differ from the bounds by far more than the 1e-12 allowed below.
      const std::vector<double> c = oracle::clamped(pm.data(), n);
      want_min = std::min(want_min, oracle::probability(n, lo.data(), c.data()));
      want_max = std::max(want_max, oracle::probability(n, hi.data(), c.data()));
    }

    oracle::for_each_storage(lo, listed_lo, hi, listed_hi, [&](oracle::stored_pair& st) {
      SCOPED_TRACE(testing::Message()
                   << "trial " << trial << " n " << n << " kinds " << st.klo << "/" << st.khi);
      // Copies taken before the call, because the records point straight into st: a complement
      // made in place for CPD_SPARSE1, rather than in scratch, would show up in the comparison at
      // the end.
      const std::vector<double> before_lo = st.lo.data, before_hi = st.hi.data;
      const std::vector<double> before_ppa = ppa;
      // Room for a full table of N entries for each of the two tables, even when the stored one is
      // sparse and shorter.
      std::vector<double> scratch(2 * N);
      std::vector<std::uint32_t> vlist(2 * N);
      double bounds[2];
      int nties[2];
      pi_bounds(n, 2, st.cpt, ppa.data(), bounds, nties, vlist.data(), scratch.data());
      EXPECT_NEAR(bounds[0], want_min, 1e-12);
      EXPECT_NEAR(bounds[1], want_max, 1e-12);
      EXPECT_GE(nties[0], 1);
      EXPECT_GE(nties[1], 1);
      for (int t = 0; t < 2; ++t) {
        for (int e = 0; e < nties[t]; ++e) {
          // List t starts at t * N. A tied corner may not have the bit of a degenerate parent set,
          // since the walk never visits such a mask.
          EXPECT_EQ(vlist[t * N + static_cast<std::uint32_t>(e)] & ~free, 0u);
        }
      }
      EXPECT_EQ(st.lo.data, before_lo);
      EXPECT_EQ(st.hi.data, before_hi);
      EXPECT_EQ(ppa, before_ppa);
    });
  }
}

}  // namespace
}  // namespace ipb
