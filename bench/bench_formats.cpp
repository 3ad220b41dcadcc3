// Load speed of the readers on a large generated network: the JSON format and a BIF pair, from
// text in memory and from a file, in bytes and variables per second, against a plain pass over
// the same bytes (the least any reader must do).
//
// The network: n variables, each with no parent (10%), one (70%) or two (20%) among the ones
// before it, every interval [k/10^4, (k + j)/10^4], so that the JSON text is about 90 bytes per
// variable, as a compact model written by the JSON writer is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "formats/bif.hpp"
#include "formats/json.hpp"
#include "net/network.hpp"

namespace {

using namespace ipb;

struct generated {
  std::string json, bif_lower, bif_upper;
  std::string json_path, lower_path, upper_path;
  std::uint32_t n = 0;
};

std::string decimal(unsigned k) {  // k / 10^4 as the shortest decimal
  if (k == 0) return "0";
  if (k == 10000) return "1";
  char b[8];
  std::snprintf(b, sizeof b, "%04u", k % 10000);
  std::string s = "0.";
  s += b;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string write_file(const std::string& name, const std::string& text) {
  const char* dir = std::getenv("TMPDIR");
  const std::string path =
      std::string(dir ? dir : "/tmp") + "/ipb_bench_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const generated& model(std::uint32_t n) {
  static std::map<std::uint32_t, generated> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  generated g;
  g.n = n;
  std::mt19937_64 rng(12345);
  net::network_builder b;
  b.set_name("generated");
  std::string lo_bif = "network generated {\n}\n", up_bif = lo_bif, blocks_lo, blocks_up;
  std::vector<double> lo, up;
  std::vector<unsigned> klo, kup;
  for (std::uint32_t v = 0; v < n; ++v) {
    std::vector<std::uint32_t> parents;
    const unsigned r = static_cast<unsigned>(rng() % 10);
    const int k = v == 0 ? 0 : r == 0 ? 0 : r < 8 ? 1 : (v > 1 ? 2 : 1);
    while (static_cast<int>(parents.size()) < k) {
      const auto u = static_cast<std::uint32_t>(rng() % v);
      if (parents.empty() || parents[0] != u) parents.push_back(u);
    }
    const std::size_t m = std::size_t{1} << k;
    lo.resize(m);
    up.resize(m);
    klo.resize(m);
    kup.resize(m);
    for (std::size_t x = 0; x < m; ++x) {
      klo[x] = static_cast<unsigned>(rng() % 5000);
      kup[x] = klo[x] + static_cast<unsigned>(rng() % 5000);
      lo[x] = klo[x] / 1e4;
      up[x] = kup[x] / 1e4;
    }
    std::string name = std::to_string(v);
    name.insert(name.begin(), 'v');
    b.add_variable(name, {}, parents, lo, up);
    const std::string decl = "variable " + name + " {\n  type discrete [ 2 ] { n, y };\n}\n";
    lo_bif += decl;
    up_bif += decl;
    std::string head = "probability ( " + name;
    for (std::size_t j = 0; j < parents.size(); ++j) {
      head += (j ? ", v" : " | v") + std::to_string(parents[j]);
    }
    head += " ) {\n";
    blocks_lo += head;
    blocks_up += head;
    for (std::size_t x = 0; x < m; ++x) {
      std::string row = k == 0 ? "  table " : "  (";
      for (int j = 0; j < k; ++j)
        row += std::string(j ? ", " : "") + ((x >> (k - 1 - j)) & 1 ? "y" : "n");
      if (k) row += ") ";
      // P(n) and P(y): lower file (1 - up, lo), upper file (1 - lo, up).
      blocks_lo += row + decimal(10000 - kup[x]) + ", " + decimal(klo[x]) + ";\n";
      blocks_up += row + decimal(10000 - klo[x]) + ", " + decimal(kup[x]) + ";\n";
    }
    blocks_lo += "}\n";
    blocks_up += "}\n";
  }
  auto r = b.build();
  g.json = formats::to_json(r.value);
  g.bif_lower = lo_bif + blocks_lo;
  g.bif_upper = up_bif + blocks_up;
  g.json_path = write_file(std::to_string(n) + ".json", g.json);
  g.lower_path = write_file(std::to_string(n) + "_lower.bif", g.bif_lower);
  g.upper_path = write_file(std::to_string(n) + "_upper.bif", g.bif_upper);
  return made.emplace(n, std::move(g)).first->second;
}

void report(benchmark::State& state, std::size_t bytes, std::uint32_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["vars/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Times read() of the model g, `bytes` long; a failed or short read skips the benchmark.
template <class Read>
void time_read(benchmark::State& state, const generated& g, std::size_t bytes, Read read) {
  for (auto _ : state) {
    auto r = read();
    if (!r.ok() || r.value.size() != g.n) state.SkipWithError(r.err.message.c_str());
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes, g.n);
}

void BM_read_json_text(benchmark::State& state) {
  const auto& g = model(static_cast<std::uint32_t>(state.range(0)));
  time_read(state, g, g.json.size(), [&] { return formats::read_json_text(g.json, "big.json"); });
}

void BM_read_json_file(benchmark::State& state) {
  const auto& g = model(static_cast<std::uint32_t>(state.range(0)));
  time_read(state, g, g.json.size(), [&] { return formats::read_json(g.json_path); });
}

void BM_read_bif_pair_file(benchmark::State& state) {
  const auto& g = model(static_cast<std::uint32_t>(state.range(0)));
  time_read(state, g, g.bif_lower.size() + g.bif_upper.size(),
            [&] { return formats::read_bif_pair(g.lower_path, g.upper_path); });
}

void BM_write_json(benchmark::State& state) {
  const auto& g = model(static_cast<std::uint32_t>(state.range(0)));
  const auto net = formats::read_json_text(g.json, "big.json");
  for (auto _ : state) {
    std::string s = formats::to_json(net.value);
    benchmark::DoNotOptimize(s);
  }
  report(state, g.json.size(), g.n);
}

// The reference: one pass over the JSON text counting its line ends.
void BM_reference_scan(benchmark::State& state) {
  const auto& g = model(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const char c : g.json) lines += c == '\n';
    benchmark::DoNotOptimize(lines);
  }
  report(state, g.json.size(), g.n);
}

struct cleanup {
  ~cleanup() {
    // The generated files go when the benchmark ends.
    for (const std::uint32_t n : {100000u, 1000000u}) {
      for (const char* s : {".json", "_lower.bif", "_upper.bif"}) {
        const char* dir = std::getenv("TMPDIR");
        std::remove((std::string(dir ? dir : "/tmp") + "/ipb_bench_" + std::to_string(::getpid()) +
                     "_" + std::to_string(n) + s)
                        .c_str());
      }
    }
  }
} remove_files;

BENCHMARK(BM_reference_scan)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_json_text)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_json_file)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_bif_pair_file)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_json)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
