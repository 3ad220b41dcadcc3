// The bandwidth references that stand beside the benchmarks of whole passes.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace ipb {

// One in-place multiply-and-sum pass over `x`: what streaming that many bytes costs. `factor`
// sets how soon repeated passes drift the values towards subnormals, so each reference keeps
// its own.
inline void multiply_and_sum(std::vector<double>& x, double factor) {
  double s = 0.0;
  for (double& e : x) {
    e *= factor;
    s += e;
  }
  benchmark::DoNotOptimize(s);
}

}  // namespace ipb
