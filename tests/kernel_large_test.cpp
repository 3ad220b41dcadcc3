// The kernel on tables larger than one tile of a full evaluation and with many vector groups:
// every storage of the same table, with the split bit and the clamps inside and above a chunk of
// sixteen configurations, against the direct sum of products after the full evaluation and
// after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/eval.hpp"
#include "kernel/tolerance.hpp"
#include "tests/oracle.hpp"

namespace ipb {
namespace {

struct large_case {
  int n;
  int target;
  double listed;  // share of configurations that a sparse storage lists
};

// A step of the sequence: parent n - 1 - b (configuration bit b) moves to `to`.
struct move {
  int b;
  double to;
};

class KernelLarge : public ::testing::TestWithParam<large_case> {};

TEST_P(KernelLarge, EveryStorageMatchesOracle) {
  const large_case c = GetParam();
  const int n = c.n;
  const std::uint32_t N = 1u << n;
  oracle::lcg g{977u + static_cast<std::uint64_t>(n) * 31u + static_cast<std::uint64_t>(c.target)};
  std::vector<double> table(N);
  std::vector<std::uint32_t> listed;
  for (std::uint32_t x = 0; x < N; ++x) {
    table[x] = g.uniform();
    if (g.uniform() < c.listed) listed.push_back(x);
  }
  std::vector<double> pm(static_cast<std::size_t>(n));
  for (auto& v : pm) v = 0.05 + 0.9 * g.uniform();
  auto at_bit = [&](int b) -> double& { return pm[static_cast<std::size_t>(n - 1 - b)]; };
  at_bit(2) = 1.0;      // clamped within a chunk
  at_bit(n - 2) = 0.0;  // clamped above it
  // Unclamp and clamp again, inside and above a chunk, and move the split parent itself.
  const move moves[] = {{0, 0.3}, {2, 0.6},  {n - 2, 0.25}, {5, 1.0}, {n - 1 - c.target, 0.7},
                        {4, 0.0}, {1, 0.45}, {11, 0.9}};

  // The working copy starts 0, 8, 16 or 24 bytes past a 32-byte boundary: the passes take
  // entries differently by their alignment and must give the same sums, to the last bit.
  for (std::int32_t kind : {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1}) {
    std::vector<double> first_sums;  // every sum of the first alignment, in order
    for (std::size_t offset : {0, 1, 2, 3}) {
      std::vector<double> sums;
      SCOPED_TRACE(testing::Message() << "n " << n << " target " << c.target << " kind " << kind
                                      << " offset " << 8 * offset);
      oracle::stored s = oracle::store(table, kind, listed);
      std::vector<double> room(s.working.size() + 8);
      const auto base = reinterpret_cast<std::uintptr_t>(room.data());
      double* work = room.data() + (32 - base % 32) % 32 / sizeof(double) + offset;
      std::copy(s.working.begin(), s.working.end(), work);
      table_rec t{kind, static_cast<std::int32_t>(s.working.size()), s.idx.data(), work};
      const std::vector<double> meaning = oracle::dense_meaning(s, kind, n);
      std::vector<double> v = pm;
      std::uint32_t z[2];
      double sum[2];
      eval_full(n, c.target, z, sum, &t, v.data());
      sums.insert(sums.end(), sum, sum + 2);
      for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(sum[b], oracle::split_sum(n, c.target, b, meaning.data(), v.data()), 1e-12);
      }
      for (const move& mv : moves) {
        const auto k = static_cast<std::size_t>(n - 1 - mv.b);
        const double p_old = v[k];
        v[k] = mv.to;
        eval_step(n, c.target, z, sum, &t, static_cast<int>(k), p_old, mv.to,
                  v[static_cast<std::size_t>(c.target)]);
        sums.insert(sums.end(), sum, sum + 2);
        for (int b = 0; b < 2; ++b) {
          EXPECT_NEAR(sum[b], oracle::split_sum(n, c.target, b, meaning.data(), v.data()), 1e-12)
              << "after moving bit " << mv.b << " to " << mv.to;
        }
      }
      if (offset == 0) {
        first_sums = sums;
      } else {
        EXPECT_EQ(sums, first_sums);
      }
    }
  }
}

// n = 12 and 13 span two and four tiles of a dense full evaluation and more than one tile of a
// sparse one, with lists whose length is no multiple of the eight-entry groups. The targets put
// the split bit at the top, within the first chunk (bit 1) and just above it (bit 32).
INSTANTIATE_TEST_SUITE_P(Tables, KernelLarge,
                         ::testing::Values(large_case{12, 0, 0.6}, large_case{12, 10, 0.3},
                                           large_case{13, 7, 0.6}, large_case{13, 12, 0.9}),
                         [](const ::testing::TestParamInfo<large_case>& c) {
                           std::string name = "n";
                           name += std::to_string(c.param.n);
                           name += "_target";
                           name += std::to_string(c.param.target);
                           return name;
                         });

}  // namespace
}  // namespace ipb
