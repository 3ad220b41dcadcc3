// The exact and certified search on networks with loops.
//
//   BM_SearchAsia        every variable of asia's interval pair (eps = 0.05) given dysp = yes and
//                        xray = no, each bound exact
//   BM_LoopyAsia         loopy propagation on the same (the reference: an approximation)
//   BM_SearchRandom/i    one query of the i-th random 40-variable network of the search report
//                        (a spanning forest plus 8 edges, widths up to 0.1, 3 observations), to
//                        the exact answer; counter nodes = branch-and-bound nodes per second
//   BM_LoopyRandom/i     loopy propagation on the same network (the reference)
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/search_cases.hpp"
#include "formats/bif.hpp"
#include "infer/infer.hpp"
#include "infer/search.hpp"
#include "tests/net_random.hpp"

namespace {

using namespace ipb;

const net::network& asia() {
  static const net::network net = [] {
    const std::string dir = IPB_BENCH_DATA;
    auto r = formats::read_bif_pair(dir + "/asia_eps05_lower.bif", dir + "/asia_eps05_upper.bif");
    return std::move(r.value);
  }();
  return net;
}

infer::evidence asia_evidence() {
  return infer::evidence_from_names(asia(), {{"dysp", "yes"}, {"xray", "no"}}).value;
}

void BM_SearchAsia(benchmark::State& state) {
  const auto ev = asia_evidence();
  infer::search_options so;
  so.budget = 0;
  for (auto _ : state) {
    auto r = infer::search_posterior(asia(), ev, {}, so);
    benchmark::DoNotOptimize(r.value.lower.data());
  }
}
BENCHMARK(BM_SearchAsia)->Unit(benchmark::kMicrosecond);

void BM_LoopyAsia(benchmark::State& state) {
  const auto ev = asia_evidence();
  infer::options opt;
  opt.how = infer::method::loopy;
  for (auto _ : state) {
    auto r = infer::infer(asia(), ev, opt);
    benchmark::DoNotOptimize(r.value.lower.data());
  }
}
BENCHMARK(BM_LoopyAsia)->Unit(benchmark::kMicrosecond);

using bench_cases::random_network_case;

void BM_SearchRandom(benchmark::State& state) {
  const auto c = random_network_case(static_cast<int>(state.range(0)));
  infer::search_options so;
  so.budget = 0;
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    auto r = infer::search_bounds(c.net, c.ev, c.query, so);
    nodes += r.value.nodes;
    benchmark::DoNotOptimize(r.value.lower);
  }
  state.counters["nodes"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchRandom)->Arg(15)->Arg(18)->Arg(21)->Unit(benchmark::kMillisecond);

void BM_LoopyRandom(benchmark::State& state) {
  const auto c = random_network_case(static_cast<int>(state.range(0)));
  infer::options opt;
  opt.how = infer::method::loopy;
  opt.query = {c.query};
  for (auto _ : state) {
    auto r = infer::infer(c.net, c.ev, opt);
    benchmark::DoNotOptimize(r.value.lower.data());
  }
}
BENCHMARK(BM_LoopyRandom)->Arg(15)->Arg(18)->Arg(21)->Unit(benchmark::kMillisecond);

}  // namespace
