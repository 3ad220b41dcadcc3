// Inference on whole networks: random polytrees and networks with loops made here (in-degree 0
// to 4, interval widths up to 0.3, 10% of the variables observed), every marginal.
//
//   BM_Infer/V/threads/engine   one query on a prepared plan; engine 0 the direct small-node
//                               routines, 1 the general node engines (no corner lists, scratch
//                               kept), 2 the checked API per node (validation, corner lists and
//                               memory per call): the last two are references for the first
//   BM_InferLarge/V             the same at 10^7 variables, one iteration
//   BM_InferOnce/V              a fresh call: plan and query, as a one-off user pays
//   BM_Plan/V                   making the plan alone
//   BM_ReferenceStream/V        a multiply-and-sum over as many bytes as the plan holds: what one
//                               pass over the query's data costs at this machine's bandwidth
//   BM_WideNode/threads         a polytree of 2000 small variables and one with 20 parents
//   BM_WideNodeAlone            that variable's predictive and diagnostic bounds alone (the
//                               transform engine, the same parent intervals): the reference
//   BM_Queries                  1000 queries of 10 observations on 10^4 variables, one plan
//   BM_QueriesFresh             the same with a fresh call per query (the reference)
//   BM_Loopy/V/threads          loopy propagation, about 10% more edges than a tree
//   BM_LoopyError               loopy propagation against the brute force on 300 small random
//                               networks with loops: the mean and the largest error of a bound
//   BM_ReadJson/V               reading the network's JSON file (MB/s)
//   BM_EndToEnd/V               `ipbounds-net infer MODEL.json --evidence-file EV.json --json`
//                               into a file, as a user runs it: 10% observed, every variable
//                               printed. Both skip themselves when the reader takes more than
//                               a second for 10^4 variables (a 10^6 run would take hours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/reference.hpp"
#include "formats/json.hpp"
#include "infer/infer.hpp"
#include "tests/net_brute.hpp"
#include "tests/net_random.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

using infer::evidence;
using infer::options;

struct bench_net {
  net::network net;
  evidence ev;
};

// Networks are made once per size and kept for every benchmark of the run.
const bench_net& cached(std::uint32_t V, double extra) {
  static std::map<std::pair<std::uint32_t, double>, std::unique_ptr<bench_net>> nets;
  auto& slot = nets[{V, extra}];
  if (!slot) {
    slot = std::make_unique<bench_net>();
    std::mt19937_64 rng(V + static_cast<std::uint64_t>(extra * 1000));
    testing::large_net_options o;
    o.variables = V;
    o.extra_edges = extra;
    slot->net = testing::random_large_network(rng, o);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::uint32_t v = 0; v < V; ++v) {
      if (u(rng) < 0.1) slot->ev.observed.push_back({v, static_cast<int>(rng() % 2)});
    }
  }
  return *slot;
}

double table_bytes(const net::network& net) {
  return 2.0 * sizeof(double) * static_cast<double>(net.all_lower().size());
}

void per_variable(benchmark::State& state, std::uint32_t V) {
  state.counters["ns/var"] =
      benchmark::Counter(static_cast<double>(V) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["Mvar/s"] =
      benchmark::Counter(static_cast<double>(V) * static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate);
}

// The cached network of state.range(0) variables (extra edges per variable as given), its plan,
// and options on state.range(1) threads.
struct planned {
  const bench_net& b;
  infer::plan plan;
  options opt;
};

planned plan_for(const benchmark::State& state, double extra) {
  const bench_net& b = cached(static_cast<std::uint32_t>(state.range(0)), extra);
  planned out{b, std::move(infer::plan::make(b.net).value), {}};
  out.opt.threads = static_cast<int>(state.range(1));
  return out;
}

void BM_Infer(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  auto [b, p, opt] = plan_for(state, 0.0);
  opt.nodes = static_cast<infer::node_engine>(state.range(2));
  infer::posterior out;
  if (p.run(b.ev, opt, out).code != net::error_code::none) state.SkipWithError("failed");
  for (auto _ : state) {
    p.run(b.ev, opt, out);
    benchmark::DoNotOptimize(out.lower.data());
  }
  per_variable(state, V);
  state.counters["plan_B/var"] = static_cast<double>(p.bytes()) / V;
  state.counters["tables_B/var"] = table_bytes(b.net) / V;
  state.counters["edges/var"] = static_cast<double>(b.net.edges()) / V;
}
BENCHMARK(BM_Infer)
    ->ArgNames({"V", "threads", "engine"})
    ->Args({1000, 1, 0})
    ->Args({10000, 1, 0})
    ->Args({100000, 1, 0})
    ->Args({1000000, 1, 0})
    ->Args({1000000, 2, 0})
    ->Args({1000000, 4, 0})
    ->Args({1000000, 8, 0})
    ->Args({1000000, 15, 0})
    ->Args({1000000, 1, 1})
    ->Args({100000, 1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InferLarge(benchmark::State& state) { BM_Infer(state); }
BENCHMARK(BM_InferLarge)
    ->ArgNames({"V", "threads", "engine"})
    ->Args({10000000, 1, 0})
    ->Args({10000000, 15, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InferOnce(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  const bench_net& b = cached(V, 0.0);
  for (auto _ : state) {
    auto r = infer::infer(b.net, b.ev);
    benchmark::DoNotOptimize(r.value.lower.data());
  }
  per_variable(state, V);
}
BENCHMARK(BM_InferOnce)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Plan(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  const bench_net& b = cached(V, 0.0);
  for (auto _ : state) {
    auto p = infer::plan::make(b.net);
    benchmark::DoNotOptimize(p.value.bytes());
  }
  per_variable(state, V);
}
BENCHMARK(BM_Plan)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceStream(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  const bench_net& b = cached(V, 0.0);
  auto p = infer::plan::make(b.net);
  std::vector<double> a(p.value.bytes() / sizeof(double), 1.0);
  for (auto _ : state) multiply_and_sum(a, 0.999999);
  per_variable(state, V);
}
BENCHMARK(BM_ReferenceStream)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2000 small variables in chains hanging from 20 roots, the roots all parents of one wide
// variable, whose child is observed; a tenth of the others observed.
struct wide_net {
  net::network net;
  evidence ev;
  std::uint32_t wide = 0;
};

std::string numbered(char prefix, std::uint32_t i) {
  char buf[16] = {prefix};
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, i).ptr;
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

const wide_net& wide() {
  static std::unique_ptr<wide_net> w;
  if (w) return *w;
  w = std::make_unique<wide_net>();
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  net::network_builder b;
  auto entries = [&](int k, std::vector<double>& lo, std::vector<double>& hi) {
    lo.resize(std::size_t{1} << k);
    hi.resize(lo.size());
    for (std::size_t x = 0; x < lo.size(); ++x) {
      const double width = 0.3 * u(rng);
      lo[x] = 0.01 + u(rng) * (0.98 - width);
      hi[x] = lo[x] + width;
    }
  };
  std::vector<double> lo, hi;
  std::vector<std::uint32_t> roots;
  std::uint32_t next = 0;
  for (int r = 0; r < 20; ++r) {
    entries(0, lo, hi);
    roots.push_back(b.add_variable(numbered('r', static_cast<std::uint32_t>(r)), {},
                                   std::vector<std::uint32_t>{}, lo, hi));
    ++next;
    std::uint32_t prev = roots.back();
    for (int i = 0; i < 100; ++i) {
      entries(1, lo, hi);
      prev = b.add_variable(numbered('c', next), {}, std::vector<std::uint32_t>{prev}, lo, hi);
      if (u(rng) < 0.1) w->ev.observed.push_back({prev, static_cast<int>(rng() % 2)});
      ++next;
    }
  }
  entries(20, lo, hi);
  w->wide = b.add_variable("wide", {}, roots, lo, hi);
  entries(1, lo, hi);
  const auto child = b.add_variable("child", {}, std::vector<std::uint32_t>{w->wide}, lo, hi);
  w->ev.observed.push_back({child, 1});
  w->net = std::move(b.build().value);
  return *w;
}

void BM_WideNode(benchmark::State& state) {
  const wide_net& w = wide();
  auto p = infer::plan::make(w.net);
  options opt;
  opt.threads = static_cast<int>(state.range(0));
  infer::posterior out;
  for (auto _ : state) {
    p.value.run(w.ev, opt, out);
    benchmark::DoNotOptimize(out.lower.data());
  }
}
BENCHMARK(BM_WideNode)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WideNodeAlone(benchmark::State& state) {
  const wide_net& w = wide();
  const int n = 20;
  // The wide variable's own calls: its predictive bounds, and its messages to every parent.
  auto r = infer::infer(w.net, w.ev);
  std::vector<double> ppa;
  for (const auto u : w.net.parents(w.wide)) {
    ppa.push_back(r.value.lower[u]);
    ppa.push_back(r.value.upper[u]);
  }
  const table_rec cpt[2] = {
      {CPD_DENSE, 1 << n, nullptr, const_cast<double*>(w.net.lower(w.wide).data())},
      {CPD_DENSE, 1 << n, nullptr, const_cast<double*>(w.net.upper(w.wide).data())}};
  const tf_options o = {1, 0, 1, 0};
  const double q[2] = {0.3, 0.6};
  std::vector<unsigned> active(n, 1u), nties(2 * n);
  std::vector<double> bounds(2 * n),
      work(std::max(pi_auto_work(n, 2, cpt, ppa.data()),
                    lambda_auto_work(n, 2, cpt, ppa.data(), q, active.data(), &o)));
  for (auto _ : state) {
    double b[2];
    int nt[2];
    pi_bounds_auto(n, 2, cpt, ppa.data(), b, nt, nullptr, work.data(), &o);
    lambda_bounds_auto(n, 2, cpt, ppa.data(), bounds.data(), q, nties.data(), nullptr, work.data(),
                       active.data(), &o);
    benchmark::DoNotOptimize(bounds.data());
  }
}
BENCHMARK(BM_WideNodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<evidence> query_set(const net::network& net, int count, int observed) {
  std::mt19937_64 rng(1000);
  std::vector<evidence> out(static_cast<std::size_t>(count));
  for (auto& ev : out) {
    for (int i = 0; i < observed; ++i) {
      ev.observed.push_back(
          {static_cast<std::uint32_t>(rng() % net.size()), static_cast<int>(rng() % 2)});
    }
    std::sort(ev.observed.begin(), ev.observed.end(), [](auto a, auto b) { return a.var < b.var; });
    ev.observed.erase(std::unique(ev.observed.begin(), ev.observed.end(),
                                  [](auto a, auto b) { return a.var == b.var; }),
                      ev.observed.end());
  }
  return out;
}

void BM_Queries(benchmark::State& state) {
  const bench_net& b = cached(10000, 0.0);
  const auto qs = query_set(b.net, 1000, 10);
  auto p = infer::plan::make(b.net);
  infer::posterior out;
  for (auto _ : state) {
    for (const auto& ev : qs) p.value.run(ev, options{}, out);
    benchmark::DoNotOptimize(out.lower.data());
  }
  state.counters["us/query"] =
      benchmark::Counter(1e-6 * 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Queries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueriesFresh(benchmark::State& state) {
  const bench_net& b = cached(10000, 0.0);
  const auto qs = query_set(b.net, 1000, 10);
  for (auto _ : state) {
    for (const auto& ev : qs) {
      auto r = infer::infer(b.net, ev);
      benchmark::DoNotOptimize(r.value.lower.data());
    }
  }
  state.counters["us/query"] =
      benchmark::Counter(1e-6 * 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueriesFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Loopy(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  auto [b, p, opt] = plan_for(state, 0.1);
  opt.how = infer::method::loopy;  // the default would also spend its budget on the search
  infer::posterior out;
  int iterations = 0;
  for (auto _ : state) {
    p.run(b.ev, opt, out);
    iterations = out.iterations;
  }
  state.counters["iterations"] = iterations;
  state.counters["converged"] = out.converged;
  state.counters["ms/iteration"] =
      benchmark::Counter(1e-3 * iterations * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["extra_edges/var"] =
      (static_cast<double>(b.net.edges()) - (V - 1)) / static_cast<double>(V);
}
BENCHMARK(BM_Loopy)
    ->ArgNames({"V", "threads"})
    ->Args({100000, 1})
    ->Args({100000, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoopyError(benchmark::State& state) {
  double sum = 0.0, most = 0.0;
  std::uint64_t bounds = 0, networks = 0, unconverged = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(77);
    while (networks < 300) {
      const auto net = testing::random_network(rng, {.variables = 5 + static_cast<int>(rng() % 8),
                                                     .extra_edges = 1 + static_cast<int>(rng() % 3),
                                                     .max_free = 10});
      if (net.is_polytree()) continue;
      evidence ev;
      const int count = static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(rng() % net.size());
        if (std::none_of(ev.observed.begin(), ev.observed.end(),
                         [&](const infer::observation& x) { return x.var == v; })) {
          ev.observed.push_back({v, static_cast<int>(rng() % 2)});
        }
      }
      const auto truth = testing::brute_force(net, ev);
      if (!truth.possible) continue;
      options loopy;
      loopy.how = infer::method::loopy;
      const auto r = infer::infer(net, ev, loopy);
      if (!r.ok()) continue;
      ++networks;
      unconverged += !r.value.converged;
      for (std::uint32_t v = 0; v < net.size(); ++v) {
        if (r.value.observed[v]) continue;
        for (const double e : {std::fabs(r.value.lower[v] - static_cast<double>(truth.lower[v])),
                               std::fabs(r.value.upper[v] - static_cast<double>(truth.upper[v]))}) {
          sum += e;
          most = std::max(most, e);
          ++bounds;
        }
      }
    }
  }
  state.counters["networks"] = static_cast<double>(networks);
  state.counters["bounds"] = static_cast<double>(bounds);
  state.counters["mean_error"] = sum / static_cast<double>(bounds);
  state.counters["max_error"] = most;
  state.counters["unconverged"] = static_cast<double>(unconverged);
}
BENCHMARK(BM_LoopyError)->Iterations(1)->Unit(benchmark::kMillisecond);

// The model and evidence files of a cached network, written once into a temporary directory.
struct files {
  std::string model, ev, out;
  double model_mb = 0.0;
};

const files& written(std::uint32_t V) {
  static std::map<std::uint32_t, files> done;
  auto it = done.find(V);
  if (it != done.end()) return it->second;
  const bench_net& b = cached(V, 0.0);
  const auto dir = std::filesystem::temp_directory_path();
  files f;
  const std::string stem = (dir / ("ipbounds_bench_" + std::to_string(V))).string();
  f.model = stem + ".json";
  f.ev = stem + "_evidence.json";
  f.out = stem + "_out.json";
  {
    // A compact model, as users' files are: every probability to four decimals.
    net::network_builder nb;
    std::vector<double> lo, up;
    for (std::uint32_t v = 0; v < b.net.size(); ++v) {
      lo.assign(b.net.lower(v).begin(), b.net.lower(v).end());
      up.assign(b.net.upper(v).begin(), b.net.upper(v).end());
      for (std::size_t x = 0; x < lo.size(); ++x) {
        lo[x] = std::floor(lo[x] * 1e4) / 1e4;
        up[x] = std::ceil(up[x] * 1e4) / 1e4;
      }
      nb.add_variable(b.net.var_name(v), {}, b.net.parents(v), lo, up);
    }
    const auto compact = nb.build();
    std::ofstream m(f.model);
    (void)formats::write_json(compact.value, m);
  }
  std::ofstream e(f.ev);
  e << '{';
  for (std::size_t i = 0; i < b.ev.observed.size(); ++i) {
    const auto& o = b.ev.observed[i];
    e << (i ? ", \"" : "\"") << b.net.var_name(o.var) << "\": " << o.state;
  }
  e << "}\n";
  f.model_mb = static_cast<double>(std::filesystem::file_size(f.model)) * 1e-6;
  return done.emplace(V, f).first->second;
}

// Whether the reader is fast enough at 10^4 variables to try 10^6.
bool reader_usable(benchmark::State& state) {
  const files& small = written(10000);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = formats::read_json(small.model);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok() || s > 1.0) {
    state.SkipWithError(("reading 10^4 variables took " + std::to_string(s) +
                         " s: a reader that slow would take hours for 10^6")
                            .c_str());
    return false;
  }
  return true;
}

void BM_ReadJson(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  if (!reader_usable(state)) return;
  const files& f = written(V);
  for (auto _ : state) {
    auto r = formats::read_json(f.model);
    benchmark::DoNotOptimize(r.value.size());
  }
  state.counters["MB/s"] = benchmark::Counter(f.model_mb * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.counters["MB"] = f.model_mb;
}
BENCHMARK(BM_ReadJson)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndToEnd(benchmark::State& state) {
  const auto V = static_cast<std::uint32_t>(state.range(0));
  if (!reader_usable(state)) return;
  const files& f = written(V);
  const std::string cmd = std::string(IPB_NET_PROGRAM) + " infer " + f.model + " --evidence-file " +
                          f.ev + " --json > " + f.out;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the program failed");
  }
  state.counters["model_MB"] = f.model_mb;
  state.counters["output_MB"] = static_cast<double>(std::filesystem::file_size(f.out)) * 1e-6;
}
BENCHMARK(BM_EndToEnd)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ipb
