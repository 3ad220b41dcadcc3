// The evaluation kernel and the bound routines, measured per stored entry against a reference
// loop of the same length: an in-place multiply-and-sum over a plain array, the least work and
// memory traffic that one step of the corner walk can cost.
//
// Counters of every kernel case:
//   ns/entry   nanoseconds per stored entry and call (per entry and corner for the bound cases)
//   x_ref      ns/entry divided by the reference loop's ns/entry at the same length
//   ref_ns     the reference loop's ns/entry at that length, measured once per length
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "driver/random.hpp"
#include "driver/run_bench.hpp"
#include "kernel/cpd.hpp"
#include "kernel/eval.hpp"
#include "kernel/hot.hpp"
#include "kernel/tolerance.hpp"

namespace ipb {
namespace {

using bench_clock = std::chrono::steady_clock;

// The reference: one in-place multiplying and summing sweep, with sixteen independent
// accumulators so that neither the adds' latency nor the loop limits it.
IPB_HOT double reference_pass(double* __restrict a, std::uint32_t len, double f) {
  constexpr std::size_t L = 16;
  const std::size_t n = len;
  double acc[L] = {};
  std::size_t i = 0;
  for (; i + L <= n; i += L) {
    for (std::size_t j = 0; j < L; ++j) {
      const double x = a[i + j] * f;
      a[i + j] = x;
      acc[j] += x;
    }
  }
  for (std::size_t j = 0; i < n; ++i, ++j) {
    const double x = a[i] * f;
    a[i] = x;
    acc[j] += x;
  }
  double s = 0.0;
  for (double v : acc) s += v;
  return s;
}

// Alternating factors keep the entries near their start, far from subnormals.
constexpr double kUp = 1.25, kDown = 0.8;

// An array of len doubles for the reference, aligned to a cache line: the best case.
struct aligned_array {
  std::vector<double> store;
  double* data;
  explicit aligned_array(std::uint32_t len) : store(len + 8, 0.5) {
    auto at = reinterpret_cast<std::uintptr_t>(store.data());
    data = store.data() + ((64 - at % 64) % 64) / sizeof(double);
  }
};

// The reference's ns per entry at length len, measured afresh for every kernel case, so that
// a ratio compares two loops run within a fraction of a second of each other: after a warm-up of
// 30 ms, the median of nine batches of about 2^24 entries each. The array of each length is
// kept, so that every measurement runs on the same memory.
double reference_ns(std::uint32_t len) {
  static std::map<std::uint32_t, aligned_array> arrays;
  if (len == 0) len = 1;
  aligned_array& a = arrays.try_emplace(len, len).first->second;
  const std::uint32_t reps = std::max<std::uint32_t>(2, (1u << 24) / len) & ~1u;
  const auto warm = bench_clock::now();
  while (bench_clock::now() - warm < std::chrono::milliseconds(30)) {
    for (std::uint32_t r = 0; r < reps; ++r) {
      benchmark::DoNotOptimize(reference_pass(a.data, len, (r & 1) ? kDown : kUp));
    }
  }
  double ns[9];
  for (double& batch : ns) {
    const auto t0 = bench_clock::now();
    for (std::uint32_t r = 0; r < reps; ++r) {
      benchmark::DoNotOptimize(reference_pass(a.data, len, (r & 1) ? kDown : kUp));
    }
    const auto t1 = bench_clock::now();
    batch = std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(reps) * len);
  }
  std::nth_element(ns, ns + 4, ns + 9);
  return ns[4];
}

void set_counters(benchmark::State& state, double seconds, double entries_per_iter,
                  std::uint32_t ref_len) {
  const double ns = seconds * 1e9 / (double(state.iterations()) * entries_per_iter);
  const double ref = reference_ns(ref_len);
  state.counters["ns/entry"] = ns;
  state.counters["x_ref"] = ns / ref;
  state.counters["ref_ns"] = ref;
}

void BM_reference(benchmark::State& state) {
  const auto len = static_cast<std::uint32_t>(state.range(0));
  aligned_array a(len);
  std::uint32_t r = 0;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference_pass(a.data, len, (++r & 1) ? kDown : kUp));
  }
  const auto t1 = bench_clock::now();
  set_counters(state, std::chrono::duration<double>(t1 - t0).count(), len, len);
}
BENCHMARK(BM_reference)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

// A table of 2^n entries: dense, or sparse (CPD_SPARSE0) with each configuration listed with
// probability density/100, in increasing order as the program lists them.
struct table_case {
  int n;
  std::vector<std::uint32_t> idx;
  std::vector<double> fresh;  // the entries as copied
  std::vector<double> store;  // room for the working copy at a chosen alignment
  double* work_at = nullptr;  // the working copy the kernel scales
  table_rec rec{};
  double lo[32], hi[32];  // each parent's two values; clamped parents have lo == hi
  int walked[32];         // the parents a walk moves, largest index first
  int m = 0;
  double pm[32];          // the parents' values a full evaluation takes (lo to start with)
  std::uint32_t z[2];     // the kernel's zero counts and sums
  double sum[2];
};

// The working copy starts `offset` bytes past a cache-line boundary; the program's buffers come
// from the heap and sit 16 bytes past a 32-byte boundary as often as not.
void make_case(table_case& c, int n, int density, bool clamped, std::size_t offset = 0) {
  rand_gen g;
  c.n = n;
  const std::uint32_t N = 1u << n;
  for (std::uint32_t x = 0; x < N; ++x) {
    const double p = draw(g);
    if (density >= 100 || draw(g) * 100.0 < density) {
      c.idx.push_back(x);
      c.fresh.push_back(p);
    }
  }
  c.store.assign(c.fresh.size() + 16, 0.0);
  const auto at = reinterpret_cast<std::uintptr_t>(c.store.data());
  c.work_at = c.store.data() + ((64 - at % 64) % 64 + offset) / sizeof(double);
  std::copy(c.fresh.begin(), c.fresh.end(), c.work_at);
  c.rec = table_rec{density >= 100 ? CPD_DENSE : CPD_SPARSE0,
                    static_cast<std::int32_t>(c.fresh.size()), c.idx.data(), c.work_at};
  for (int i = 0; i < n; ++i) {
    c.lo[i] = 0.05 + 0.9 * draw(g);
    c.hi[i] = 0.05 + 0.9 * draw(g);
  }
  // Clamped: one parent with a high bit held at 1, one with a low bit (4 or less) held at 0.
  if (clamped && n >= 4) {
    c.lo[1] = c.hi[1] = 1.0;
    c.lo[n - 2] = c.hi[n - 2] = 0.0;
  }
  c.m = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (c.lo[i] != c.hi[i]) c.walked[c.m++] = i;
  }
  std::copy(c.lo, c.lo + n, c.pm);
}

// The case a benchmark's arguments name: parents, density, clamped (0 or 1), offset.
void make_case(table_case& c, const benchmark::State& state) {
  make_case(c, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            state.range(2) != 0, static_cast<std::size_t>(state.range(3)));
}

// The counters for one pass over c's table per iteration, against a reference as long.
void table_counters(benchmark::State& state, double seconds, const table_case& c) {
  set_counters(state, seconds, c.rec.count, static_cast<std::uint32_t>(c.rec.count));
}

// eval_step in the order of a corner walk: half the steps move the walked parent with the
// lowest bit, a quarter the next one, and so on.
void BM_step(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  table_case c;
  make_case(c, state);
  auto& z = c.z;
  auto& sum = c.sum;
  eval_full(n, 0, z, sum, &c.rec, c.pm);
  std::uint32_t v = 0;
  std::uint64_t l = 0;
  const std::uint64_t corners = std::uint64_t{1} << c.m;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    if (++l == corners) l = 1;
    const int k = c.walked[std::countr_zero(l)];
    const std::uint32_t b = 1u << (n - 1 - k);
    const bool up = (v & b) != 0;
    v ^= b;
    eval_step(n, 0, z, sum, &c.rec, k, up ? c.hi[k] : c.lo[k], up ? c.lo[k] : c.hi[k], 0.5);
    benchmark::DoNotOptimize(sum);
  }
  const auto t1 = bench_clock::now();
  table_counters(state, std::chrono::duration<double>(t1 - t0).count(), c);
}

// eval_step of one parent only, back and forth: the cost by the changed bit's position.
void BM_step_bit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int k = n - 1 - static_cast<int>(state.range(2));
  table_case c;
  make_case(c, n, static_cast<int>(state.range(1)), false);
  auto& z = c.z;
  auto& sum = c.sum;
  eval_full(n, 0, z, sum, &c.rec, c.pm);
  bool up = false;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    eval_step(n, 0, z, sum, &c.rec, k, up ? c.hi[k] : c.lo[k], up ? c.lo[k] : c.hi[k], 0.5);
    up = !up;
    benchmark::DoNotOptimize(sum);
  }
  const auto t1 = bench_clock::now();
  table_counters(state, std::chrono::duration<double>(t1 - t0).count(), c);
}

// eval_full on fresh entries; only the call itself is timed, the copy before it is not.
void BM_full(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  table_case c;
  make_case(c, state);
  std::copy(c.hi, c.hi + n, c.pm);
  auto& z = c.z;
  auto& sum = c.sum;
  double seconds = 0.0;
  for (auto _ : state) {
    std::copy(c.fresh.begin(), c.fresh.end(), c.work_at);
    const auto t0 = bench_clock::now();
    eval_full(n, 0, z, sum, &c.rec, c.pm);
    benchmark::DoNotOptimize(sum);
    const auto t1 = bench_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  table_counters(state, seconds, c);
}

// density 100 is a dense table; offset 16 puts a dense working copy where the heap often
// does, 16 bytes past a 32-byte boundary (the others start on a cache line).
void kernel_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "density", "clamped", "offset"});
  for (int n : {10, 14, 18}) {
    for (int density : {100, 20, 60}) {
      for (int clamped : {0, 1}) b->Args({n, density, clamped, 0});
    }
    b->Args({n, 100, 0, 16});
  }
}
BENCHMARK(BM_step)->Apply(kernel_args);
BENCHMARK(BM_full)->Apply(kernel_args)->UseManualTime();
BENCHMARK(BM_step_bit)
    ->ArgNames({"n", "density", "bit"})
    ->ArgsProduct({{14}, {100, 60}, {0, 1, 2, 3, 4, 8, 13}});

// The bound routines on the program's random models (density 0.6). ns/entry counts one entry
// of one table at one corner: 2^m corners per walk times the entries of both tables.
void BM_bounds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool sparse = state.range(1) != 0;
  const bool lambda = state.range(2) != 0;
  rand_gen g;
  bench_model m;
  build_model(n, 0.6, g, m);
  table_pair cpt;
  if (sparse) {
    sparse_pair(m, cpt);
  } else {
    dense_pair(m, cpt);
  }
  const std::uint32_t N = m.N;
  const auto un = static_cast<std::size_t>(n);
  std::vector<double> scratch(std::max(2 * std::size_t{N}, lambda_scratch(n, 2, cpt, m.q)));
  std::vector<double> bounds(2 * un);
  std::vector<std::uint32_t> vlists(un * N + 2 * N);
  std::vector<unsigned> nties(2 * un);
  std::vector<unsigned> active(un, 1u);
  int pi_nties[2];

  std::uint32_t walked = 0;
  for (int i = 0; i < n; ++i) {
    const auto i2 = 2 * static_cast<std::size_t>(i);
    if (!near_equal(m.ppa[i2], m.ppa[i2 + 1])) {
      walked |= 1u << (n - 1 - i);
    }
  }
  const double entries = double(cpt[0].count) + double(cpt[1].count);
  double updates = 0.0;  // entries times corners per call
  if (lambda) {
    for (int s = 0; s < n; ++s) {
      updates += entries * double(std::uint64_t{1} << std::popcount(walked & ~(1u << (n - 1 - s))));
    }
  } else {
    updates = entries * double(std::uint64_t{1} << std::popcount(walked));
  }

  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    if (lambda) {
      if (!lambda_bounds(n, 2, cpt, m.ppa.data(), bounds.data(), m.q, nties.data(), vlists.data(),
                         scratch.data(), scratch.size(), active.data())) {
        state.SkipWithError("scratch too small");
      }
    } else {
      pi_bounds(n, 2, cpt, m.ppa.data(), bounds.data(), pi_nties, vlists.data(), scratch.data());
    }
    benchmark::DoNotOptimize(bounds.data());
  }
  const auto t1 = bench_clock::now();
  set_counters(state, std::chrono::duration<double>(t1 - t0).count(), updates,
               static_cast<std::uint32_t>(entries / 2));
}
// lambda_bounds walks once per parent, so it stops at n = 14 to keep a run of the suite short.
void bounds_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "sparse", "lambda"});
  for (int lambda : {0, 1}) {
    for (int n = 8; n <= (lambda ? 14 : 16); n += 2) {
      for (int sparse : {0, 1}) b->Args({n, sparse, lambda});
    }
  }
}
BENCHMARK(BM_bounds)->Apply(bounds_args)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ipb
