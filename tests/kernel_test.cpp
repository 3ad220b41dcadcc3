// The evaluation kernel: tolerance tests, full evaluation and the rows of the single-parent
// update, checked against hand-computed numbers and against direct sums of products.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/eval.hpp"
#include "kernel/tolerance.hpp"
#include "tests/oracle.hpp"

namespace ipb {
namespace {

TEST(Tolerance, StrictTests) {
  EXPECT_TRUE(near_zero(0.0));
  EXPECT_TRUE(near_one(1.0));
  EXPECT_FALSE(near_zero(1e-8));
  EXPECT_TRUE(near_zero(9.99e-9));
  EXPECT_FALSE(near_one(1.0 - 2e-8));
  EXPECT_FALSE(near_zero(std::nan("")));
  EXPECT_FALSE(near_equal(std::nan(""), std::nan("")));
  const double pairs[][2] = {{0.3, 0.3 + 5e-9}, {0.3, 0.3 + 2e-8}, {0.0, 1e-8}, {1.0, 0.5}};
  for (const auto& p : pairs) EXPECT_EQ(near_equal(p[0], p[1]), near_equal(p[1], p[0]));
}

TEST(Kernel, DenseFullThenClampingStep) {
  double e[4] = {0.1, 0.2, 0.3, 0.4};
  table_rec t{CPD_DENSE, 4, nullptr, e};
  const double pm[2] = {0.5, 0.25};
  std::uint32_t z[2];
  double sum[2];
  eval_full(2, 0, z, sum, &t, pm);
  const double weighted[4] = {0.0375, 0.025, 0.1125, 0.05};
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(e[x], weighted[x], 1e-15);
  EXPECT_EQ(z[0], 0u);
  EXPECT_EQ(z[1], 0u);
  EXPECT_NEAR(sum[0], 0.0625, 1e-15);
  EXPECT_NEAR(sum[1], 0.1625, 1e-15);

  eval_step(2, 0, z, sum, &t, 1, 0.25, 1.0, 0.5);  // code 1: parent 1 clamps to 1
  EXPECT_EQ(z[0], 1u);
  EXPECT_EQ(z[1], 0u);
  const double after[4] = {0.05, 0.1, 0.15, 0.2};
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(e[x], after[x], 1e-15);
  EXPECT_NEAR(sum[0], 0.1, 1e-15);
  EXPECT_NEAR(sum[1], 0.2, 1e-15);
}

TEST(Kernel, Sparse1UndoesTheComplement) {
  const std::uint32_t idx[1] = {2};
  double e[1] = {0.7};  // the working copy of p = 0.3
  table_rec t{CPD_SPARSE1, 1, idx, e};
  const double pm[2] = {0.5, 0.25};
  std::uint32_t z[2];
  double sum[2];
  eval_full(2, 0, z, sum, &t, pm);
  EXPECT_NEAR(sum[0], 0.5, 1e-15);
  EXPECT_NEAR(sum[1], 0.2375, 1e-15);
  const double dense[4] = {1, 1, 0.3, 1};
  EXPECT_NEAR(sum[1], oracle::split_sum(2, 0, 1, dense, pm), 1e-15);
}

TEST(Kernel, EmptyAndZeroTables) {
  const double pm[3] = {0.3, 0.6, 0.9};
  for (int target = 0; target < 3; ++target) {
    const double v = pm[target];
    std::uint32_t z[2];
    double sum[2];
    table_rec empty0{CPD_SPARSE0, 0, nullptr, nullptr};
    eval_full(3, target, z, sum, &empty0, pm);
    EXPECT_EQ(sum[0], 0.0);
    EXPECT_EQ(sum[1], 0.0);

    table_rec empty1{CPD_SPARSE1, 0, nullptr, nullptr};
    eval_full(3, target, z, sum, &empty1, pm);
    EXPECT_NEAR(sum[0], 1 - v, 1e-15);
    EXPECT_NEAR(sum[1], v, 1e-15);

    const std::uint32_t idx[2] = {5, 1};
    double ones_listed[2] = {0.0, 0.0};  // every listed p is 1
    table_rec all_one{CPD_SPARSE1, 2, idx, ones_listed};
    eval_full(3, target, z, sum, &all_one, pm);
    EXPECT_NEAR(sum[0], 1 - v, 1e-15);
    EXPECT_NEAR(sum[1], v, 1e-15);
  }
  // An all-zero dense table stays zero through clamping and unclamping steps.
  std::vector<double> e(32, 0.0);
  table_rec t{CPD_DENSE, 32, nullptr, e.data()};
  const double pm5[5] = {0.5, 0.0, 1.0, 0.2, 0.7};
  std::uint32_t z[2];
  double sum[2];
  eval_full(5, 2, z, sum, &t, pm5);
  const double moves[][3] = {{1, 0.0, 0.4}, {3, 0.2, 1.0}, {2, 1.0, 0.0}, {4, 0.7, 0.1}};
  for (const auto& mv : moves) {
    eval_step(5, 2, z, sum, &t, static_cast<int>(mv[0]), mv[1], mv[2], 0.5);
    EXPECT_EQ(sum[0], 0.0);
    EXPECT_EQ(sum[1], 0.0);
  }
  for (double x : e) EXPECT_EQ(x, 0.0);
}

// Every row of the case table, on a dense table and on its CPD_SPARSE0 and CPD_SPARSE1
// storages: masks, entries and sums after the step, against a fresh full evaluation at the new
// values and against the direct sum of products.
struct step_row {
  int code;
  double p_old, p_new;
  std::uint32_t ones, zeros;  // masks at parent 1's bit (2) after the step
  bool scales;                // whether the entries are multiplied
};

void PrintTo(const step_row& r, std::ostream* os) {
  *os << "code " << r.code << ": " << r.p_old << " -> " << r.p_new;
}

class KernelStep : public ::testing::TestWithParam<step_row> {};

TEST_P(KernelStep, MatchesFreshEvaluation) {
  const step_row r = GetParam();
  const int n = 3, k = 1;
  const std::vector<double> table = {0.11, 0.52, 0.93, 0.24, 0.35, 0.76, 0.07, 0.68};
  for (int target : {0, 1, 2}) {
    for (std::int32_t kind : {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1}) {
      SCOPED_TRACE(testing::Message() << "target " << target << " kind " << kind);
      oracle::stored s = oracle::store(table, kind, {0, 2, 3, 6, 7});
      std::vector<double> work = s.working;
      table_rec t{kind, static_cast<std::int32_t>(work.size()), s.idx.data(), work.data()};
      double pm[3] = {0.4, r.p_old, 0.8};
      std::uint32_t z[2];
      double sum[2];
      eval_full(n, target, z, sum, &t, pm);
      const std::vector<double> before = work;
      pm[k] = r.p_new;
      eval_step(n, target, z, sum, &t, k, r.p_old, r.p_new, pm[target]);
      EXPECT_EQ(z[0] & 2u, r.ones);
      EXPECT_EQ(z[1] & 2u, r.zeros);
      if (!r.scales) {
        EXPECT_EQ(work, before);
      }
      const std::vector<double> meaning = oracle::dense_meaning(s, kind, n);
      const std::vector<double> clamped = oracle::clamped(pm, n);
      // A CPD_SPARSE1 copy whose target sits within EPS of an end without being exactly there
      // differs from its dense meaning by less than EPS.
      const double vt = pm[target];
      const bool fuzzy = vt != clamped[static_cast<std::size_t>(target)];
      const double tol = (kind == CPD_SPARSE1 && fuzzy) ? EPS : 1e-14;
      for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(sum[b], oracle::split_sum(n, target, b, meaning.data(), clamped.data()), tol);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CaseTable, KernelStep,
    ::testing::Values(step_row{0, 0.3, 0.6, 0, 0, true}, step_row{1, 0.3, 1.0, 2, 0, true},
                      step_row{2, 0.3, 0.0, 0, 2, true}, step_row{4, 1.0, 0.3, 0, 0, true},
                      step_row{6, 1.0, 0.0, 0, 2, false}, step_row{8, 0.0, 0.3, 0, 0, true},
                      step_row{9, 0.0, 1.0, 2, 0, false},
                      // clamps act within EPS of 0 and 1
                      step_row{1, 0.3, 1.0 - 1e-9, 2, 0, true},
                      step_row{9, 1e-9, 1.0 - 1e-9, 2, 0, false}),
    [](const ::testing::TestParamInfo<step_row>& row) {
      return "code" + std::to_string(row.param.code) + "_" + std::to_string(row.index);
    });

TEST(Kernel, NearEqualStepChangesNothing) {
  double e[4] = {0.1, 0.2, 0.3, 0.4};
  table_rec t{CPD_DENSE, 4, nullptr, e};
  std::uint32_t z[2] = {5, 7};
  double sum[2] = {-1.0, -2.0};
  eval_step(2, 0, z, sum, &t, 1, 0.3, 0.3 + 5e-9, 0.5);
  EXPECT_EQ(z[0], 5u);
  EXPECT_EQ(z[1], 7u);
  EXPECT_EQ(sum[0], -1.0);
  EXPECT_EQ(sum[1], -2.0);
  EXPECT_EQ(e[3], 0.4);
}

// Long random sequences of steps on larger tables, with targets and clamps anywhere, keep
// matching the direct sum of products: the chunked dense passes and the lane sums of the
// sparse ones cover every entry exactly once.
TEST(Kernel, RandomStepSequencesMatchOracle) {
  oracle::lcg g{12345};
  for (int n : {1, 2, 3, 4, 5, 7, 9}) {
    for (std::int32_t kind : {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1}) {
      const std::uint32_t N = 1u << n;
      std::vector<double> table(N);
      std::vector<std::uint32_t> listed;
      for (std::uint32_t x = 0; x < N; ++x) {
        table[x] = g.uniform();
        if (g.uniform() < 0.5) listed.push_back(x);
      }
      const int target = static_cast<int>(g.below(static_cast<std::uint32_t>(n)));
      oracle::stored s = oracle::store(table, kind, listed);
      std::vector<double> work = s.working;
      table_rec t{kind, static_cast<std::int32_t>(work.size()), s.idx.data(), work.data()};
      std::vector<double> pm(static_cast<std::size_t>(n));
      for (auto& v : pm) v = g.value_with_ends();
      std::uint32_t z[2];
      double sum[2];
      eval_full(n, target, z, sum, &t, pm.data());
      const std::vector<double> meaning = oracle::dense_meaning(s, kind, n);
      for (int step = 0; step < 40; ++step) {
        const int k = static_cast<int>(g.below(static_cast<std::uint32_t>(n)));
        double p_new = g.value_with_ends();
        if (near_equal(p_new, pm[static_cast<std::size_t>(k)])) continue;
        const double p_old = pm[static_cast<std::size_t>(k)];
        pm[static_cast<std::size_t>(k)] = p_new;
        eval_step(n, target, z, sum, &t, k, p_old, p_new, pm[static_cast<std::size_t>(target)]);
        const std::vector<double> c = oracle::clamped(pm.data(), n);
        // A CPD_SPARSE1 copy whose target is within EPS of an end, but not at it, differs from
        // its dense meaning by less than EPS.
        const double vt = pm[static_cast<std::size_t>(target)];
        const bool fuzzy = (near_zero(vt) && vt != 0.0) || (near_one(vt) && vt != 1.0);
        const double tol = (kind == CPD_SPARSE1 && fuzzy) ? EPS : 1e-12;
        for (int b = 0; b < 2; ++b) {
          EXPECT_NEAR(sum[b], oracle::split_sum(n, target, b, meaning.data(), c.data()), tol)
              << "n " << n << " kind " << kind << " step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ipb
