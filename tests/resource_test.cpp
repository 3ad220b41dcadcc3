// Resources that cannot be had: a pool thread that the system refuses to start, and an allocation
// that fails, at every point of a call in turn. The transform must then work with fewer helpers
// and give the same bits, through the checked API too, never abort, hang or leak (the sanitizer
// build checks the leaks). Limits on the address space or on
// the number of processes cannot stand in for these failures: under AddressSanitizer a capped
// address space ends the process, and a process running as root is not bound by the process
// count; so the failures are injected.
//
// This file replaces the global allocation functions of the test program with ones that can be
// told to fail: after arm_allocation_failure(k, size) the k-th allocation of that size or more
// from then on fails (the throwing forms throw std::bad_alloc, the nothrow forms return null).
// Unarmed, they are malloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/checked.hpp"
#include "driver/run_bench.hpp"
#include "support/team.hpp"
#include "transform/transform.hpp"

namespace {

std::atomic<long> allocations_to_failure{0};
std::atomic<std::size_t> failure_min_size{0};

// Whether this allocation is the one to fail.
bool fail_now(std::size_t size) {
  if (allocations_to_failure.load(std::memory_order_relaxed) <= 0) return false;
  if (size < failure_min_size.load(std::memory_order_relaxed)) return false;
  return allocations_to_failure.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void* allocate(std::size_t size) {
  if (fail_now(size)) return nullptr;
  return std::malloc(size ? size : 1);
}

void* allocate_aligned(std::size_t size, std::align_val_t al) {
  if (fail_now(size)) return nullptr;
  const auto a = static_cast<std::size_t>(al);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded ? rounded : a);
}

// The k-th allocation of min_size bytes or more from now on fails.
void arm_allocation_failure(long k, std::size_t min_size) {
  failure_min_size.store(min_size);
  allocations_to_failure.store(k);
}
// Whether the armed failure has happened; disarms.
bool disarm_allocation_failure() {
  const bool hit = allocations_to_failure.exchange(0) <= 0;
  failure_min_size.store(0);
  return hit;
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t al) {
  void* p = allocate_aligned(size, al);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t al) {
  void* p = allocate_aligned(size, al);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, al);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, al);
}
// The replacements pair malloc with free, which the compiler cannot see through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ipb {
namespace {

// A dense node of the benchmark's generator, large enough that a call with 15 threads asks the
// pool for helpers, in the checked API's terms.
struct big_node {
  bench_model m;
  std::vector<double> lower, upper;
  checked::node nd;
  std::vector<unsigned> active;
};

void make_big(big_node& b, int n) {
  rand_gen g;
  build_model(n, 1.0, g, b.m);
  b.lower.assign(b.m.dense.begin(), b.m.dense.begin() + static_cast<std::ptrdiff_t>(b.m.N));
  b.upper.assign(b.m.dense.begin() + static_cast<std::ptrdiff_t>(b.m.N), b.m.dense.end());
  // The generator's tables need not be ordered; the checked API wants lower <= upper.
  for (std::size_t x = 0; x < b.lower.size(); ++x) {
    if (b.lower[x] > b.upper[x]) std::swap(b.lower[x], b.upper[x]);
  }
  b.nd.n = n;
  b.nd.ppa = b.m.ppa;
  b.nd.lower = {CPD_DENSE, {}, b.lower};
  b.nd.upper = {CPD_DENSE, {}, b.upper};
  b.active.assign(static_cast<std::size_t>(n), 1u);
}

checked::options transform_with(int threads) {
  checked::options o;
  o.eng = checked::engine::transform;
  o.threads = threads;
  return o;
}

void expect_same(const checked::extremes& a, const checked::extremes& b) {
  EXPECT_EQ(a.min, b.min);
  EXPECT_EQ(a.max, b.max);
  EXPECT_EQ(a.min_corners, b.min_corners);
  EXPECT_EQ(a.max_corners, b.max_corners);
}

constexpr int BIG = 16;  // 2^16 entries: the engine asks for eight members

// The k-th thread start fails, for every k up to the team the call asks for and one more: the
// call runs with the helpers started before it and gives the bits of a call on one thread.
TEST(ResourceFailure, ThreadThatCannotStart) {
  tf_test::follow_system_load(false);
  big_node b;
  make_big(b, BIG);
  const auto pi1 = checked::pi_bounds(b.nd, transform_with(1));
  const auto l1 = checked::lambda_bounds(b.nd, b.m.q, b.active, transform_with(1));
  ASSERT_TRUE(pi1.ok() && l1.ok());
  for (int call = 0; call < 2; ++call) {
    auto run = [&] {
      if (call == 0) {
        const auto r = checked::pi_bounds(b.nd, transform_with(15));
        ASSERT_TRUE(r.ok()) << r.err.message;
        expect_same(pi1.value, r.value);
      } else {
        const auto r = checked::lambda_bounds(b.nd, b.m.q, b.active, transform_with(15));
        ASSERT_TRUE(r.ok()) << r.err.message;
        ASSERT_EQ(r.value.size(), l1.value.size());
        for (std::size_t s = 0; s < r.value.size(); ++s) expect_same(l1.value[s], r.value[s]);
      }
    };
    tf_test::drain_pool();
    run();
    const int helpers = tf_test::pool_threads();
    ASSERT_GT(helpers, 0) << "the call asks for no helpers";
    for (int k = 1; k <= helpers + 1; ++k) {
      SCOPED_TRACE((call ? "lambda" : "pi") + std::string(", thread start ") + std::to_string(k) +
                   " fails");
      tf_test::drain_pool();
      tf_test::fail_thread_start(k);
      run();
      tf_test::fail_thread_start(0);
      EXPECT_EQ(tf_test::pool_threads(), std::min(k - 1, helpers));
    }
  }
  tf_test::follow_system_load(true);
}

// The k-th allocation of a transform call fails, for every k until the call allocates no more:
// the only allocations of the engine are the pool's records and thread states, and each that
// fails leaves the call with fewer helpers and the bits of a call on one thread.
TEST(ResourceFailure, AllocationInThePool) {
  tf_test::follow_system_load(false);
  big_node b;
  make_big(b, BIG);
  const int n = BIG;
  const std::size_t un = static_cast<std::size_t>(n);
  table_pair cpt;
  dense_pair(b.m, cpt);
  tf_options o = TF_DEFAULTS;
  o.list_cap = 16;
  o.threads = 15;  // the work is sized for the most threads a call asks for
  std::vector<double> work(std::max(pi_transform_work(n, 2), lambda_transform_work(n, 2, &o)));
  struct out {
    double pb[2];
    int pn[2];
    std::uint32_t pl[32];
    std::vector<double> lb;
    std::vector<unsigned> ln;
    std::vector<std::uint32_t> ll;
  };
  // Sized before any failure is armed: the call itself allocates nothing else.
  auto make = [&](out& r) {
    r.lb.assign(2 * un, 0.0);
    r.ln.assign(2 * un, 0u);
    r.ll.assign(2 * un * 16, 0u);
  };
  auto run = [&](out& r, int threads) {
    o.threads = threads;
    pi_transform(n, 2, cpt, b.m.ppa.data(), r.pb, r.pn, r.pl, work.data(), &o);
    lambda_transform(n, 2, cpt, b.m.ppa.data(), r.lb.data(), b.m.q, r.ln.data(), r.ll.data(),
                     work.data(), b.active.data(), &o);
  };
  out one;
  make(one);
  run(one, 1);
  bool done = false;
  long failures = 0;
  for (long k = 1; k <= 100 && !done; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    tf_test::drain_pool();
    out r;
    make(r);
    arm_allocation_failure(k, 0);
    run(r, 15);
    done = !disarm_allocation_failure();
    failures += done ? 0 : 1;
    EXPECT_EQ(std::vector<double>(one.pb, one.pb + 2), std::vector<double>(r.pb, r.pb + 2));
    EXPECT_EQ(std::vector<int>(one.pn, one.pn + 2), std::vector<int>(r.pn, r.pn + 2));
    EXPECT_EQ(one.lb, r.lb);
    EXPECT_EQ(one.ln, r.ln);
    EXPECT_EQ(one.ll, r.ll);
  }
  EXPECT_TRUE(done) << "the call still allocates after 100 allocations";
  EXPECT_GE(failures, 2) << "the call started no thread";
  tf_test::follow_system_load(true);
}

}  // namespace
}  // namespace ipb

// The checked API reports memory that runs out anywhere in a call, validation included (its
// messages and the sorted copies of sparse indices), as out_of_memory: nothing is thrown.
TEST(ResourceFailure, CheckedCallsNeverThrow) {
  // A sparse table with a bad entry: validation sorts its indices, then builds a message.
  const std::uint32_t idx[3] = {2, 0, 1};
  const double bad[3] = {0.5, 1.5, 0.25};
  const double good[3] = {0.5, 0.75, 0.25};
  const double ppa[4] = {0.1, 0.3, 0.6, 0.9};
  const double q[2] = {0.3, 0.8};
  const unsigned active[2] = {1, 1};
  for (const double* data : {bad, good}) {
    ipb::checked::node nd;
    nd.n = 2;
    nd.ppa = ppa;
    nd.lower = {ipb::CPD_SPARSE0, idx, {data, 3}};
    nd.upper = {ipb::CPD_SPARSE1, idx, {good, 3}};
    for (long k = 1; k <= 60; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
      arm_allocation_failure(k, 0);
      ipb::checked::error_code pc{}, lc{}, cc{};
      EXPECT_NO_THROW({
        pc = ipb::checked::pi_bounds(nd).err.code;
        lc = ipb::checked::lambda_bounds(nd, q, active).err.code;
        cc = ipb::checked::check(nd).code;
      });
      const bool hit = disarm_allocation_failure();
      const auto expected =
          data == bad ? ipb::checked::error_code::probability : ipb::checked::error_code::none;
      for (const auto c : {pc, lc, cc}) {
        EXPECT_TRUE(c == expected || (hit && c == ipb::checked::error_code::out_of_memory))
            << ipb::checked::code_name(c);
      }
    }
  }
}
