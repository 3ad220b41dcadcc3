// The randomised benchmark: random models of a child with n parents, whose bounds are computed
// with the four pairings of dense and sparse lower and upper tables, timed and compared.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/random.hpp"
#include "kernel/cpd.hpp"

namespace ipb {

// The random model of one case, with its tables stored both densely and sparsely.
struct bench_model {
  int n = 0;
  std::uint32_t N = 1;                // 2^n
  std::vector<std::uint32_t> idx[2];  // listed configurations of the sparse lower, upper table
  std::vector<double> data[2];        // their probabilities, at the same positions
  std::vector<double> dense;          // 2N: the dense lower table, then the dense upper table
  std::vector<double> ppa;            // 2n: the parent intervals
  std::int32_t l[2] = {0, 0};         // listed entries of the sparse lower and upper table
  double q[2] = {0.0, 0.0};           // the child's likelihood interval, q[0] <= q[1]
};

// Builds the model of one case from generator g. For each configuration x in increasing order:
// a test draw below `density` lists x in the lower table with a value draw (CPD_SPARSE0, so an
// unlisted entry is 0.0), then the same for the upper table (CPD_SPARSE1, unlisted 1.0). Then
// two draws per parent, exchanged when the first is above the second, then two draws for q,
// likewise. A case takes 2*2^n + l[0] + l[1] + 2n + 2 draws.
void build_model(int n, double density, rand_gen& g, bench_model& m);

// The pairs of one model: both tables dense, and both sparse (CPD_SPARSE0 lower, CPD_SPARSE1
// upper). The records point into the model's arrays.
void dense_pair(bench_model& m, table_pair out);
void sparse_pair(bench_model& m, table_pair out);

// One case: builds the model from the program's generator, times pi_bounds and lambda_bounds on
// the dense, sparse, dense-lower/sparse-upper and sparse-lower/dense-upper pairs, and prints
// n, the four timings in seconds and the total absolute difference between the pairs' bounds,
// each piece as soon as it is known. Returns 0.0.
double run_bench(int n, int ntab, double density);

// The sweep: run_bench(n, 2, j * 0.1) for n = 0..14 and j = 2, 4, 6, 8, 10.
void run_sweep();

}  // namespace ipb
