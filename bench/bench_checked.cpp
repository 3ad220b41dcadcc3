// The checked API against the core call it makes, on dense random models of the benchmark's
// generator with the transform engine: the difference is validation, allocation and copying the
// results out.
//
//   BM_CorePi/n, BM_CheckedPi/n            the predictive bounds
//   BM_CoreLambda/n, BM_CheckedLambda/n    the diagnostic bounds of every parent
//
// The core calls get their arrays once, outside the timed loop, and the list layout that the
// checked API asks for (packed lists of every corner).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "api/checked.hpp"
#include "driver/run_bench.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

struct checked_case {
  bench_model m;
  table_pair cpt;
  checked::node nd;
  std::vector<unsigned> active;
  int n = 0;
  std::uint32_t N = 1;
};

void make_case(checked_case& c, int n) {
  rand_gen g;
  build_model(n, 1.0, g, c.m);
  c.n = n;
  c.N = std::uint32_t{1} << n;
  // The generator draws the two tables independently; the checked API wants them ordered.
  for (std::uint32_t x = 0; x < c.N; ++x) {
    double& lo = c.m.dense[x];
    double& hi = c.m.dense[c.N + x];
    if (lo > hi) std::swap(lo, hi);
  }
  dense_pair(c.m, c.cpt);
  c.nd.n = n;
  c.nd.ppa = c.m.ppa;
  c.nd.lower = {CPD_DENSE, {}, {c.m.dense.data(), c.N}};
  c.nd.upper = {CPD_DENSE, {}, {c.m.dense.data() + c.N, c.N}};
  c.active.assign(static_cast<std::size_t>(n), 1u);
}

checked::options transform_engine() {
  checked::options o;
  o.eng = checked::engine::transform;
  return o;
}

void BM_CorePi(benchmark::State& state) {
  checked_case c;
  make_case(c, static_cast<int>(state.range(0)));
  const tf_options o = {1, c.N, 1, 1};
  std::vector<double> work(pi_transform_work(c.n, 2));
  std::vector<std::uint32_t> vlist(2 * std::size_t{c.N});
  double bounds[2];
  int nties[2];
  for (auto _ : state) {
    pi_transform(c.n, 2, c.cpt, c.m.ppa.data(), bounds, nties, vlist.data(), work.data(), &o);
    benchmark::DoNotOptimize(bounds);
  }
}

void BM_CheckedPi(benchmark::State& state) {
  checked_case c;
  make_case(c, static_cast<int>(state.range(0)));
  const checked::options o = transform_engine();
  for (auto _ : state) {
    auto r = checked::pi_bounds(c.nd, o);
    if (!r.ok()) state.SkipWithError(r.err.message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_CoreLambda(benchmark::State& state) {
  checked_case c;
  make_case(c, static_cast<int>(state.range(0)));
  const tf_options o = {1, c.N / 2, 1, 1};
  std::vector<double> work(lambda_transform_work(c.n, 2, c.m.q, &o));
  std::vector<std::uint32_t> vlists(static_cast<std::size_t>(c.n) * c.N);
  std::vector<double> bounds(2 * static_cast<std::size_t>(c.n));
  std::vector<unsigned> nties(2 * static_cast<std::size_t>(c.n));
  for (auto _ : state) {
    lambda_transform(c.n, 2, c.cpt, c.m.ppa.data(), bounds.data(), c.m.q, nties.data(),
                     vlists.data(), work.data(), c.active.data(), &o);
    benchmark::DoNotOptimize(bounds.data());
  }
}

void BM_CheckedLambda(benchmark::State& state) {
  checked_case c;
  make_case(c, static_cast<int>(state.range(0)));
  const checked::options o = transform_engine();
  for (auto _ : state) {
    auto r = checked::lambda_bounds(c.nd, c.m.q, c.active, o);
    if (!r.ok()) state.SkipWithError(r.err.message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_CorePi)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedPi)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreLambda)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedLambda)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ipb
