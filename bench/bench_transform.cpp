// The transform engine against the corner walk on dense random models of the benchmark's
// generator: both calls (pi and lambda for every parent), two-table mode.
//
//   BM_WalkBoth/n, BM_TransformBoth/n   the same models, full list rows (the drop-in use)
//   BM_TransformScale/n/threads         n = 14..21, lists of 1024 entries
//   BM_TransformLarge/n/threads         n = 22..24, lists of 1024 entries, three iterations
//                                       (filter them out with --benchmark_filter=-Large)
//   BM_LambdaSplit/n/shared             lambda only: shared map (1) against one per parent (0)
//   BM_TeamDispatch/size                one pass handed to a team and its barrier
//   BM_ReferenceSweep/n                 an in-place multiply-and-sum over 2 * 2^n doubles
//   BM_StreamReference/threads          a plain streaming loop (in place, x = a x + b) over
//                                       2 * 2^24 doubles: the memory bandwidth of the machine
//
// The transform's counters: "GB" the bytes that a call's passes over whole tables read and
// write (transform/setup.hpp's traffic tally; the work inside cache-sized units is not
// counted), "GB/s" those bytes over the time, and "x stream" that rate over the streaming loop's
// with as many threads, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "bench/reference.hpp"
#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "driver/run_bench.hpp"
#include "transform/setup.hpp"
#include "support/team.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

struct bench_case {
  bench_model m;
  table_pair cpt;
  std::vector<double> bounds, msg;
  std::vector<int> nties;
  std::vector<unsigned> msg_nties, active;
  std::vector<std::uint32_t> vlist, vlists;
  std::vector<double> work;
};

// A dense model with n parents, lists as `cap` asks, work for `opt` (null: the walk's scratch).
void make_case(bench_case& c, int n, std::uint32_t cap, const tf_options* opt) {
  rand_gen g;
  build_model(n, 1.0, g, c.m);
  dense_pair(c.m, c.cpt);
  const std::size_t N = std::size_t{1} << n, un = static_cast<std::size_t>(n);
  c.bounds.assign(2, 0.0);
  c.msg.assign(2 * un, 0.0);
  c.nties.assign(2, 0);
  c.msg_nties.assign(2 * un, 0);
  c.active.assign(un, 1u);
  c.vlist.assign(cap == TF_ROWS ? 2 * N : 2 * std::size_t{cap}, 0);
  c.vlists.assign(cap == TF_ROWS ? un * N : 2 * un * cap, 0);
  const std::size_t w = opt ? std::max(pi_transform_work(n, 2),
                                       lambda_transform_work_for(n, 2, c.cpt, c.m.ppa.data(), c.m.q,
                                                                 c.active.data(), opt))
                            : std::max(2 * N, lambda_scratch(n, 2, c.cpt, c.m.q));
  c.work.assign(w, 0.0);
}

void set_rate(benchmark::State& state, int n) {
  const double entries = 2.0 * n * static_cast<double>(std::uint64_t{1} << n);
  state.counters["ns/entry"] =
      benchmark::Counter(entries * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WalkBoth(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench_case c;
  make_case(c, n, TF_ROWS, nullptr);
  for (auto _ : state) {
    pi_bounds(n, 2, c.cpt, c.m.ppa.data(), c.bounds.data(), c.nties.data(), c.vlist.data(),
              c.work.data());
    const bool sized =
        lambda_bounds(n, 2, c.cpt, c.m.ppa.data(), c.msg.data(), c.m.q, c.msg_nties.data(),
                      c.vlists.data(), c.work.data(), c.work.size(), c.active.data());
    if (!sized) state.SkipWithError("scratch too small");
    benchmark::DoNotOptimize(c.msg.data());
  }
  set_rate(state, n);
}

// The streaming loop over 2 * 2^24 doubles in place on `threads` threads of its own: the best of
// five passes, in bytes read and written per second. Measured once per thread count and run.
double stream_rate(int threads) {
  static std::map<int, double> rates;
  if (auto it = rates.find(threads); it != rates.end()) return it->second;
  const std::size_t size = std::size_t{2} << 24;
  std::vector<double> x(size, 0.5);
  auto pass = [&](std::size_t lo, std::size_t hi) {
    double* __restrict p = x.data();
    for (std::size_t i = lo; i < hi; ++i) p[i] = 0.999 * p[i] + 0.0005;
  };
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t) {
      team.emplace_back(pass,
                        size * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads),
                        size * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads));
    }
    pass(0, size / static_cast<std::size_t>(threads));
    for (std::thread& t : team) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * sizeof(double) * static_cast<double>(size) / s);
  }
  benchmark::DoNotOptimize(x.data());
  rates[threads] = best;
  return best;
}

// The traffic counters of a run of `seconds` of wall-clock time.
void set_traffic(benchmark::State& state, int threads, double seconds) {
  const double calls = static_cast<double>(state.iterations());
  const double per_call = static_cast<double>(tf_test::traffic()) / calls;
  const double rate = per_call * calls / seconds;
  state.counters["GB"] = per_call * 1e-9;
  state.counters["GB/s"] = rate * 1e-9;
  state.counters["x stream"] = rate / stream_rate(threads);
}

void run_transform(benchmark::State& state, int n, const tf_options& o) {
  bench_case c;
  make_case(c, n, o.list_cap, &o);
  stream_rate(o.threads);
  tf_test::reset_traffic();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pi_transform(n, 2, c.cpt, c.m.ppa.data(), c.bounds.data(), c.nties.data(), c.vlist.data(),
                 c.work.data(), &o);
    lambda_transform(n, 2, c.cpt, c.m.ppa.data(), c.msg.data(), c.m.q, c.msg_nties.data(),
                     c.vlists.data(), c.work.data(), c.active.data(), &o);
    benchmark::DoNotOptimize(c.msg.data());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  set_rate(state, n);
  set_traffic(state, o.threads, seconds);
}

void BM_TransformBoth(benchmark::State& state) {
  run_transform(state, static_cast<int>(state.range(0)), TF_DEFAULTS);
}

void BM_TransformScale(benchmark::State& state) {
  tf_options o = TF_DEFAULTS;
  o.threads = static_cast<int>(state.range(1));
  o.list_cap = 1024;
  run_transform(state, static_cast<int>(state.range(0)), o);
}

void BM_TransformLarge(benchmark::State& state) { BM_TransformScale(state); }

void BM_LambdaSplit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tf_options o = TF_DEFAULTS;
  o.shared = static_cast<int>(state.range(1));
  o.list_cap = 1024;
  bench_case c;
  make_case(c, n, o.list_cap, &o);
  for (auto _ : state) {
    lambda_transform(n, 2, c.cpt, c.m.ppa.data(), c.msg.data(), c.m.q, c.msg_nties.data(),
                     c.vlists.data(), c.work.data(), c.active.data(), &o);
    benchmark::DoNotOptimize(c.msg.data());
  }
  set_rate(state, n);
}

void BM_ReferenceSweep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(2 * (std::size_t{1} << n), 0.5);
  for (auto _ : state) multiply_and_sum(x, 0.999);
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(x.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One pass handed to a team of `size` members that each touch one cache line: the cost of a
// dispatch and its barrier, which the engine's choice of team size weighs against a pass's work.
void BM_TeamDispatch(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  team_rec tm;
  team_open(tm, size);
  alignas(64) double lines[TEAM_MAX][8] = {};
  for (auto _ : state) {
    team_for(tm, tm.size, [&](int t) { lines[t][0] += 1.0; });
  }
  benchmark::DoNotOptimize(lines);
  state.counters["members"] = tm.size;
  team_close(tm);
}

void BM_StreamReference(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(stream_rate(threads));
  state.counters["GB/s"] = stream_rate(threads) * 1e-9;
}

int all_cores() {
  const unsigned c = std::thread::hardware_concurrency();
  return c ? static_cast<int>(c) : 1;
}

BENCHMARK(BM_WalkBoth)->DenseRange(10, 14, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformBoth)->DenseRange(10, 14, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformScale)
    ->ArgsProduct({{14, 15, 16, 17, 18, 19, 20, 21}, {1, all_cores()}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformLarge)
    ->ArgsProduct({{22, 23, 24}, {1, all_cores()}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaSplit)->ArgsProduct({{14, 18}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeamDispatch)->Arg(2)->Arg(4)->Arg(8)->Arg(all_cores())->UseRealTime();
BENCHMARK(BM_ReferenceSweep)->Arg(14)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamReference)->Arg(1)->Arg(all_cores())->Iterations(1);

}  // namespace
}  // namespace ipb
