// libFuzzer target: turns arbitrary bytes into node descriptions for the checked API and calls
// both bound functions. Any sanitizer report, crash or broken promise below is a finding.
//
// Most inputs are shaped to be nearly valid (n up to 10, lower below upper, tables in any of the
// three storages) so that they reach the core; one corruption byte then breaks one rule, and a
// raw mode takes every field from the bytes as they come. A large mode builds nodes of 15
// parents from a seed, for the transform on several threads: its threaded sweeps and its
// recording in parts start at 15 kept parents and 4096 corners; there the results must also be
// those of one thread, bit for bit.
//
// Every result must be a probability, exactly, and a minimum never above its maximum.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "api/checked.hpp"
#include "kernel/cpd.hpp"
#include "tests/draws.hpp"

namespace {

using namespace ipb;

// A probability from one byte: the ends, their EPS neighbourhoods and a grid in between.
double valid_value(std::uint8_t b) {
  return draws::end_or(b % 8u, draws::NEAR_ENDS, [b] { return static_cast<double>(b) / 255.0; });
}

// Any double from one byte, invalid ones included.
double any_value(std::uint8_t b) {
  const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -0.1,
                        1.5,
                        -0.0,
                        5e-324,
                        -std::numeric_limits<double>::infinity(),
                        1.0 + 1e-15};
  return b >= 248 ? odd[b - 248] : valid_value(b);
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

struct stored {
  std::int32_t kind = CPD_DENSE;
  std::vector<std::uint32_t> idx;
  std::vector<double> data;
};

// Stores the dense meaning `t` as `kind`: the configurations that differ from the unlisted value,
// some others, in an order taken from the input.
stored store(const std::vector<double>& t, std::int32_t kind, FuzzedDataProvider& in) {
  stored s;
  s.kind = kind;
  if (kind == CPD_DENSE) {
    s.data = t;
    return s;
  }
  const double unlisted = kind == CPD_SPARSE1 ? 1.0 : 0.0;
  for (std::uint32_t x = 0; x < t.size(); ++x) {
    if (t[x] != unlisted || in.ConsumeBool()) s.idx.push_back(x);
  }
  for (std::size_t e = s.idx.size(); e > 1; --e) {
    std::swap(s.idx[e - 1], s.idx[in.ConsumeIntegralInRange<std::size_t>(0, e - 1)]);
  }
  for (std::uint32_t x : s.idx) s.data.push_back(t[x]);
  return s;
}

stored raw_table(FuzzedDataProvider& in, std::size_t N) {
  stored s;
  const std::uint8_t k = in.ConsumeIntegral<std::uint8_t>();
  s.kind = k < 250 ? k % 3 : in.ConsumeIntegral<std::int32_t>();
  const std::size_t count =
      s.kind == CPD_DENSE && in.ConsumeBool() ? N : in.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t e = 0; e < count; ++e)
    s.data.push_back(any_value(in.ConsumeIntegral<std::uint8_t>()));
  const std::size_t nidx = in.ConsumeBool() ? count : in.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t e = 0; e < nidx; ++e) {
    s.idx.push_back(in.ConsumeBool()
                        ? in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(N))
                        : in.ConsumeIntegral<std::uint32_t>());
  }
  return s;
}

checked::table view(const stored& s) { return {s.kind, s.idx, s.data}; }

// The node that views the parents and tables; one byte chooses one table or two.
checked::node node_of(int n, const std::vector<double>& ppa, const stored& lo, const stored& up,
                      FuzzedDataProvider& in) {
  checked::node nd;
  nd.n = n;
  nd.ppa = ppa;
  nd.lower = view(lo);
  nd.upper = view(up);
  nd.two_tables = in.ConsumeIntegral<std::uint8_t>() >= 32;
  return nd;
}

void check_corners(const std::vector<std::uint32_t>& l, int n, int s) {
  for (std::uint32_t w : l) {
    if (checked::corner_of(w) >> n != 0) broken("corner bit above n");
    if (checked::tag_of(w) > 2) broken("end tag 3");
    if (s >= 0 && (w & (1u << (n - 1 - s))) != 0) broken("receiving parent walked");
  }
}

bool in_unit(double x) { return x >= 0.0 && x <= 1.0; }

// A small generator for the large mode's tables, seeded from the input.
struct mix {
  std::uint64_t s;
  std::uint8_t next() { return static_cast<std::uint8_t>(draws::step(s) >> 56); }
};

void check_predictive(const checked::result<checked::extremes>& r, int n) {
  if (r.ok()) {
    if (!in_unit(r.value.min) || !in_unit(r.value.max)) broken("predictive bound outside [0, 1]");
    if (r.value.min > r.value.max) broken("minimum above maximum");
    if (n > 0 && (r.value.min_corners.empty() || r.value.max_corners.empty())) broken("no corner");
    check_corners(r.value.min_corners, n, -1);
    check_corners(r.value.max_corners, n, -1);
  } else if (r.err.message.empty()) {
    broken("error without a message");
  }
}

void check_diagnostic(const checked::result<std::vector<checked::extremes>>& d, int n) {
  if (d.ok()) {
    if (d.value.size() != static_cast<std::size_t>(n)) broken("one result per parent");
    for (int s = 0; s < n; ++s) {
      const checked::extremes& x = d.value[static_cast<std::size_t>(s)];
      for (double v : {x.min, x.max}) {
        if (!std::isnan(v) && !in_unit(v)) broken("message outside [0, 1]");
      }
      if (std::isnan(x.min) != std::isnan(x.max)) broken("one bound NaN, the other not");
      if (!std::isnan(x.min) && x.min > x.max) broken("minimum message above maximum");
      if (std::isnan(x.min) != x.min_corners.empty()) broken("NaN bound iff no corner");
      if (std::isnan(x.max) != x.max_corners.empty()) broken("NaN bound iff no corner");
      check_corners(x.min_corners, n, s);
      check_corners(x.max_corners, n, s);
    }
  } else if (d.err.message.empty()) {
    broken("error without a message");
  }
}

bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool same(const checked::extremes& a, const checked::extremes& b) {
  return same_bits(a.min, b.min) && same_bits(a.max, b.max) && a.min_corners == b.min_corners &&
         a.max_corners == b.max_corners;
}

// The large mode: 15 parents, at least 13 of them walked, the transform on 2 to 4 threads, and
// the same call on one thread. (The walk would take seconds here under the sanitizers; the
// automatic choice is fuzzed on the smaller nodes.)
void large_node(FuzzedDataProvider& in) {
  const int n = 15;
  const std::size_t N = std::size_t{1} << n;
  mix g{in.ConsumeIntegral<std::uint64_t>() | 1u};
  checked::options opt;
  opt.memory_limit = std::uint64_t{256} << 20;
  opt.eng = checked::engine::transform;
  opt.threads = in.ConsumeIntegralInRange<int>(2, 4);

  std::vector<double> ppa(2 * static_cast<std::size_t>(n));
  const unsigned fixed = in.ConsumeIntegralInRange<unsigned>(0, 2);  // parents not walked
  for (int i = 0; i < n; ++i) {
    double a = valid_value(g.next()), b = valid_value(g.next());
    if (i < static_cast<int>(fixed)) b = a;
    if (a == b && i >= static_cast<int>(fixed)) b = a < 0.5 ? 0.75 : 0.25;
    ppa[2 * static_cast<std::size_t>(i)] = std::min(a, b);
    ppa[2 * static_cast<std::size_t>(i) + 1] = std::max(a, b);
  }
  // Tables mostly at one value with departures, so that sparse storages stay short and halves
  // often sum to exact zeros.
  const std::uint8_t shape = in.ConsumeIntegral<std::uint8_t>();
  const double base = (shape & 1) ? 1.0 : 0.0;
  const unsigned keep = 1u + (shape >> 1) % 64;  // one configuration in `keep` departs
  std::vector<double> a(N), b(N);
  for (std::size_t x = 0; x < N; ++x) {
    const bool departs = g.next() % keep == 0;
    const double u = departs ? valid_value(g.next()) : base;
    const double v = departs ? valid_value(g.next()) : base;
    a[x] = std::min(u, v);
    b[x] = std::max(u, v);
  }
  const std::uint8_t kinds = in.ConsumeIntegral<std::uint8_t>();
  stored lo = store(a, kinds % 3, in), up = store(b, (kinds / 3) % 3, in);
  std::vector<double> q = {any_value(in.ConsumeIntegral<std::uint8_t>()),
                           any_value(in.ConsumeIntegral<std::uint8_t>())};
  // One to three parents computed: each costs a recording over 2^13 or more corners, slow under
  // the sanitizers' instrumentation.
  std::vector<unsigned> active(static_cast<std::size_t>(n), 0u);
  const unsigned computed = in.ConsumeIntegralInRange<unsigned>(1, 3);
  for (unsigned j = 0; j < computed; ++j) active[g.next() % static_cast<unsigned>(n)] = 1u;

  const checked::node nd = node_of(n, ppa, lo, up, in);

  checked::options one = opt;
  one.threads = 1;
  const auto r = checked::pi_bounds(nd, opt);
  check_predictive(r, n);
  const auto r1 = checked::pi_bounds(nd, one);
  if (r.ok() != r1.ok() || (r.ok() && !same(r.value, r1.value))) broken("threads change pi");
  const auto d = checked::lambda_bounds(nd, q, active, opt);
  check_diagnostic(d, n);
  const auto d1 = checked::lambda_bounds(nd, q, active, one);
  if (d.ok() != d1.ok()) broken("threads change lambda");
  if (d.ok()) {
    for (int s = 0; s < n; ++s) {
      const auto u = static_cast<std::size_t>(s);
      if (!same(d.value[u], d1.value[u])) broken("threads change lambda");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  if (mode >= 208 && mode < 224) {
    large_node(in);
    return 0;
  }
  const bool raw = mode >= 224;

  int n;
  const std::uint8_t nb = in.ConsumeIntegral<std::uint8_t>();
  if (nb < 240) {
    n = nb % 11;
  } else {
    const int odd[] = {-1, 31, 30, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                       11, 12, 32};
    n = odd[(nb - 240) % 8];
  }
  // Sizes follow n when it is one the fuzzer can afford, else a small made-up one.
  const int sized_n = (n >= 0 && n <= 12) ? n : 3;
  const std::size_t N = std::size_t{1} << sized_n;

  checked::options opt;
  opt.memory_limit = std::uint64_t{64} << 20;
  // One byte picks the engine and its thread count; a few values try an unknown engine.
  const std::uint8_t eb = in.ConsumeIntegral<std::uint8_t>();
  if (eb >= 250) {
    opt.eng = static_cast<checked::engine>(in.ConsumeIntegral<int>());
  } else {
    opt.eng = static_cast<checked::engine>(eb % 3);
    // Now and then a thread count outside 1 to 64, which must be refused.
    const int odd_threads[] = {0, -1, 65, std::numeric_limits<int>::min()};
    opt.threads = eb >= 240 ? odd_threads[eb % 4] : 1 + (eb / 3) % 2;
  }
  if (in.ConsumeIntegral<std::uint8_t>() >= 250)
    opt.memory_limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);

  std::vector<double> ppa(2 * static_cast<std::size_t>(sized_n));
  for (double& v : ppa)
    v = raw ? any_value(in.ConsumeIntegral<std::uint8_t>())
            : valid_value(in.ConsumeIntegral<std::uint8_t>());

  stored lo, up;
  if (raw) {
    lo = raw_table(in, N);
    up = raw_table(in, N);
  } else {
    std::vector<double> a(N), b(N);
    for (std::size_t x = 0; x < N; ++x) {
      const double u = valid_value(in.ConsumeIntegral<std::uint8_t>());
      const double v = valid_value(in.ConsumeIntegral<std::uint8_t>());
      a[x] = std::min(u, v);
      b[x] = std::max(u, v);
    }
    // Parent intervals in order, unless a corruption below swaps them.
    for (std::size_t i = 0; i + 1 < ppa.size(); i += 2) {
      if (ppa[i] > ppa[i + 1]) std::swap(ppa[i], ppa[i + 1]);
    }
    const std::uint8_t kinds = in.ConsumeIntegral<std::uint8_t>();
    lo = store(a, kinds % 3, in);
    up = store(b, (kinds / 3) % 3, in);
  }

  std::vector<double> q = {any_value(in.ConsumeIntegral<std::uint8_t>()),
                           any_value(in.ConsumeIntegral<std::uint8_t>())};
  std::vector<unsigned> active(static_cast<std::size_t>(sized_n));
  for (unsigned& a : active) a = in.ConsumeBool() ? 1u : 0u;

  // One corruption of an otherwise valid description, or none.
  stored& victim = in.ConsumeBool() ? lo : up;
  switch (in.ConsumeIntegral<std::uint8_t>() % 24) {
    case 0:
      if (!ppa.empty()) ppa.pop_back();
      break;
    case 1:
      q.pop_back();
      break;
    case 2:
      active.push_back(1);
      break;
    case 3:
      victim.data.push_back(0.5);
      break;
    case 4:
      if (!victim.idx.empty()) victim.idx.push_back(victim.idx.front()), victim.data.push_back(0.5);
      break;
    case 5:
      if (!victim.idx.empty()) victim.idx.back() = static_cast<std::uint32_t>(N);
      break;
    case 6:
      if (!victim.data.empty()) victim.data.front() = any_value(in.ConsumeIntegral<std::uint8_t>());
      break;
    case 7:
      std::swap(lo, up);
      break;
    case 8:
      victim.kind = in.ConsumeIntegral<std::int32_t>();
      break;
    case 9:
      if (!victim.idx.empty()) victim.idx.pop_back();
      break;
    case 10:
      if (ppa.size() >= 2) std::swap(ppa[0], ppa[1]);
      break;
    default:
      break;
  }

  const checked::node nd = node_of(n, ppa, lo, up, in);

  check_predictive(checked::pi_bounds(nd, opt), n);
  check_diagnostic(checked::lambda_bounds(nd, q, active, opt), n);
  return 0;
}
