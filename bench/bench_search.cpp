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

struct random_case {
  net::network net;
  infer::evidence ev;
  std::uint32_t query = 0;
};

// The i-th network of the search report's random series (same generator, same seed).
random_case random_network_case(int index) {
  std::mt19937_64 rng(1);
  random_case c;
  for (int i = 0; i <= index; ++i) {
    testing::random_net_options o;
    o.variables = 40;
    o.max_in_degree = 3;
    o.max_width = 0.1;
    o.extra_edges = 8;
    o.degenerate = 0;
    o.deterministic = 0;
    o.max_free = 1 << 20;
    c.net = testing::random_network(rng, o);
    c.ev = {};
    std::vector<std::uint8_t> used(40, 0);
    c.query = static_cast<std::uint32_t>(rng() % 40);
    used[c.query] = 1;
    while (c.ev.observed.size() < 3) {
      const auto v = static_cast<std::uint32_t>(rng() % 40);
      if (used[v]) continue;
      used[v] = 1;
      c.ev.observed.push_back({v, static_cast<int>(rng() & 1u)});
    }
  }
  return c;
}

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
