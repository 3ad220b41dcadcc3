// The benchmark's generator, clock and model building, checked against the draws and models
// that the program's first cases are known to produce.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "driver/clock.hpp"
#include "driver/random.hpp"
#include "driver/run_bench.hpp"

namespace ipb {
namespace {

// Pins the generator's sequence, the clock's unit and the random models to exact figures, so that
// a change in the number or order of draws shows at once. The model tests share one generator
// across consecutive build_model calls, so the models must be built in this order and none can be
// left out. pair_bounds then turns a model into the bounds of its four table pairings, which must
// agree because the dense and the listed form describe the same tables.
TEST(Random, FirstValuesFromTheStartState) {
  rand_gen g;
  const int expected[10] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int v : expected) EXPECT_EQ(next_rand(g), v);
  EXPECT_EQ(g.calls, 10u);
  rand_gen h;
  EXPECT_EQ(draw(h), 41 / 32768.0);
}

TEST(Clock, CountsWholeMillisecondsForward) {
  const std::int32_t a = elapsed_ms();
  const std::int32_t b = elapsed_ms();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
  EXPECT_EQ(seconds_between(1000, 3250), 2.25);
}

// The predictive bounds of the four pairs of a model.
std::vector<double> pair_bounds(bench_model& m) {
  table_pair dense, sparse;
  dense_pair(m, dense);
  sparse_pair(m, sparse);
  // Each mix takes one state's table dense and the other's as a list.
  table_pair mix0 = {dense[0], sparse[1]}, mix1 = {sparse[0], dense[1]};
  std::vector<double> out;
  std::vector<double> scratch(2 * m.N);
  std::vector<std::uint32_t> vlist(2 * m.N);
  for (const table_rec* cpt : {&dense[0], &sparse[0], &mix0[0], &mix1[0]}) {
    double b[2];
    int nties[2];
    pi_bounds(m.n, 2, cpt, m.ppa.data(), b, nties, vlist.data(), scratch.data());
    // Two values per pairing in loop order, so pairing p is found at 2p and 2p + 1.
    out.push_back(b[0]);
    out.push_back(b[1]);
  }
  return out;
}

struct zero_parent_case {
  std::uint64_t draws;
  std::int32_t l[2];
  double dense[2];
  double q[2];
};

TEST(BenchModel, FirstCasesWithoutParents) {
  const zero_parent_case cases[5] = {
      {6, {1, 1}, {0.563568115234375, 0.8087158203125}, {0.4798583984375, 0.584991455078125}},
      {5, {1, 0}, {0.89593505859375, 1.0}, {0.174102783203125, 0.74658203125}},
      {4, {0, 0}, {0.0, 1.0}, {0.303985595703125, 0.513519287109375}},
      {0, {0, 0}, {0, 0}, {0, 0}},  // not checked
      {6, {1, 1}, {0.11907958984375, 0.0089111328125}, {0, 0}},
  };
  rand_gen g;
  for (int j = 0; j < 5; ++j) {
    const std::uint64_t before = g.calls;
    bench_model m;
    build_model(0, (2 * j + 2) * 0.1, g, m);
    // The model is still built although nothing of it is checked, because its draws move the
    // generator on for the next case.
    if (j == 3) continue;
    const zero_parent_case& c = cases[j];
    SCOPED_TRACE(j);
    EXPECT_EQ(g.calls - before, c.draws);
    EXPECT_EQ(m.l[0], c.l[0]);
    EXPECT_EQ(m.l[1], c.l[1]);
    EXPECT_EQ(m.dense, (std::vector<double>{c.dense[0], c.dense[1]}));
    // A second q of 0 marks a case whose q is not checked.
    if (c.q[1] != 0) {
      EXPECT_EQ(m.q[0], c.q[0]);
      EXPECT_EQ(m.q[1], c.q[1]);
    }
    if (m.l[0] == 1) {
      EXPECT_EQ(m.idx[0][0], 0u);
    }
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(pair_bounds(m)[2 * p], c.dense[0]);
      EXPECT_EQ(pair_bounds(m)[2 * p + 1], c.dense[1]);
    }
  }
  // The four checked cases make 6 + 5 + 4 + 6 = 21 draws, which leaves 6 for the unchecked one.
  EXPECT_EQ(g.calls, 27u);

  // The first case with a parent.
  bench_model m;
  build_model(1, 0.2, g, m);
  EXPECT_EQ(g.calls, 36u);
  EXPECT_EQ(m.l[0], 0);
  EXPECT_EQ(m.l[1], 1);
  EXPECT_EQ(m.idx[1][0], 1u);
  EXPECT_EQ(m.data[1][0], 0.66302490234375);
  // State 0's two configurations come first, then state 1's. An unlisted configuration reads 0 in
  // the first table and 1 in the second.
  EXPECT_EQ(m.dense, (std::vector<double>{0.0, 0.0, 1.0, 0.66302490234375}));
  EXPECT_EQ(m.ppa, (std::vector<double>{0.35211181640625, 0.450775146484375}));
  EXPECT_EQ(m.q[0], 0.057037353515625);
  EXPECT_EQ(m.q[1], 0.607666015625);
  const std::vector<double> pi = pair_bounds(m);
  table_pair dense, sparse;
  dense_pair(m, dense);
  sparse_pair(m, sparse);
  table_pair mix0 = {dense[0], sparse[1]}, mix1 = {sparse[0], dense[1]};
  int p = 0;
  for (const table_rec* cpt : {&dense[0], &sparse[0], &mix0[0], &mix1[0]}) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(pi[2 * static_cast<std::size_t>(p)], 0.0, 1e-15);
    EXPECT_NEAR(pi[2 * static_cast<std::size_t>(p) + 1], 0.8813470862, 1e-10);
    double msg[2], scratch[8];
    unsigned nties[2], active[1] = {1};
    std::uint32_t vlists[2];
    ASSERT_TRUE(
        lambda_bounds(1, 2, cpt, m.ppa.data(), msg, m.q, nties, vlists, scratch, 8, active));
    EXPECT_NEAR(msg[0], 0.2738256425, 1e-10);
    // This is 1 - m.q[0] = 1 - 0.057037353515625.
    EXPECT_NEAR(msg[1], 0.942962646484375, 1e-15);
    ++p;
  }
}

// The models of the whole sweep, built in the program's order without computing any bounds.
TEST(BenchModel, WholeSweepDraws) {
  rand_gen g;
  std::vector<std::int32_t> last;
  for (int n = 0; n <= 14; ++n) {
    for (int j = 2; j <= 10; j += 2) {
      const std::uint64_t before = g.calls;
      bench_model m;
      build_model(n, j * 0.1, g, m);
      // Two draws per configuration, one per listed entry, two per parent and two more. For n = 1
      // with lists of 0 and 1 entries that is 4 + 1 + 2 + 2 = 9, the step from 27 to 36 in the
      // test above.
      const std::uint64_t expect =
          2 * (std::uint64_t{1} << n) + static_cast<std::uint64_t>(m.l[0]) +
          static_cast<std::uint64_t>(m.l[1]) + 2 * static_cast<std::uint64_t>(n) + 2;
      EXPECT_EQ(g.calls - before, expect) << "n " << n << " j " << j;
      // At the last setting, j = 10, both lists hold all 2^14 = 16384 configurations.
      if (n == 14) {
        last.push_back(m.l[0]);
        last.push_back(m.l[1]);
      }
    }
  }
  EXPECT_EQ(g.calls, 525341u);
  EXPECT_EQ(last, (std::vector<std::int32_t>{3226, 3209, 6535, 6627, 9880, 9891, 13118, 13133,
                                             16384, 16384}));
}

}  // namespace
}  // namespace ipb
