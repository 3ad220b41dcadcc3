#include "support/team.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ipb {

// A pool thread. It parks on `signal` until a team borrows it, then follows that team's
// generations until the team closes, and clears `busy` as its last touch of the team.
struct pool_worker {
  alignas(64) std::atomic<std::uint32_t> signal{0};
  std::atomic<bool> busy{false};
  team_rec* team = nullptr;
  int member = 0;
  bool quit = false;
  std::thread th;
};

namespace {

// How long a waiting thread spins before it sleeps: inside a call the next pass follows within
// microseconds; between calls a parked thread stays awake a little for a following call.
constexpr auto TEAM_SPIN = std::chrono::microseconds(1000);
constexpr auto IDLE_SPIN = std::chrono::microseconds(200);
// Pool threads in all, across concurrent calls; a call that finds none gets fewer helpers.
constexpr int POOL_MAX = 4 * TEAM_MAX;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// The pool's threads that are not asleep: they count among the system's runnable tasks, but
// not as load from elsewhere.
std::atomic<int> awake{0};

// Waits until a differs from old and returns its value: spins for `spin`, then sleeps.
template <class T, class D>
T wait_change(const std::atomic<T>& a, T old, D spin) {
  T v = a.load(std::memory_order_acquire);
  if (v != old) return v;
  const auto until = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    cpu_relax();
    v = a.load(std::memory_order_acquire);
    if (v != old) return v;
    if ((i & 63u) == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  for (;;) {
    awake.fetch_sub(1, std::memory_order_relaxed);
    a.wait(old, std::memory_order_acquire);
    awake.fetch_add(1, std::memory_order_relaxed);
    v = a.load(std::memory_order_acquire);
    if (v != old) return v;
  }
}

std::atomic<bool> follow_load{true};

// Processors that the rest of the system leaves to this process now: the processors less the
// runnable tasks that are neither the caller nor the pool's threads (the fourth field of
// /proc/loadavg counts them all), read at most once per millisecond. Without the file: all.
int spare_processors() {
  static const int cores = [] {
    const unsigned c = std::thread::hardware_concurrency();
    return c ? static_cast<int>(c) : 1;
  }();
  static std::atomic<int> others{0};
  static std::atomic<std::int64_t> read_at{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = read_at.load(std::memory_order_relaxed);
  if (now - last > 1000 && read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      double l1, l5, l15;
      int running = 0, total = 0;
      if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5) {
        const int o = running - 1 - awake.load(std::memory_order_relaxed);
        others.store(o > 0 ? o : 0, std::memory_order_relaxed);
      }
      std::fclose(f);
    }
  }
  const int spare = cores - others.load(std::memory_order_relaxed);
  return spare > 1 ? spare : 1;
}

struct pool_rec {
  std::mutex mu;
  pool_worker* idle[POOL_MAX] = {};
  int nidle = 0;
  int total = 0;
  int fail_at = 0;  // the test hook: the fail_at-th thread start from now fails
  ~pool_rec();
};

void stop_worker(pool_worker* w) {
  w->quit = true;
  w->signal.fetch_add(1, std::memory_order_release);
  w->signal.notify_one();
  w->th.join();
  delete w;
}

pool_rec::~pool_rec() {
  std::lock_guard<std::mutex> lk(mu);
  for (int i = 0; i < nidle; ++i) stop_worker(idle[i]);
  nidle = 0;
  total = 0;
}

pool_rec& the_pool();

// A forked child has the calling thread alone: it forgets the parent's pool threads (their
// records stay allocated, as the threads they name never ran there) and starts its own.
void fork_prepare() { the_pool().mu.lock(); }
void fork_parent() { the_pool().mu.unlock(); }
void fork_child() {
  pool_rec& p = the_pool();
  p.nidle = 0;
  p.total = 0;
  p.mu.unlock();
}

pool_rec& the_pool() {
  static pool_rec pool;
  static const bool registered = [] {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    return true;
  }();
  (void)registered;
  return pool;
}

// Claims and runs parts of the current pass until none is left. A claim names its pass, so a
// member that comes late to a pass can never run a part of another; job and ctx stay as they are
// while any claimed part of their pass is unfinished.
void run_parts(team_rec& tm, int member) {
  std::uint64_t t = tm.ticket.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = t & 0xffffu;
    const std::uint64_t parts = (t >> 16) & 0xffffu;
    if (next >= parts) return;
    if (!tm.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      continue;
    }
    tm.job(tm.ctx, static_cast<int>(next), member);
    if (tm.done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) tm.done.notify_one();
    t = tm.ticket.load(std::memory_order_acquire);
  }
}

void worker_main(pool_worker* w) {
  awake.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_change(w->signal, seen, IDLE_SPIN);
    if (w->quit) {
      awake.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    team_rec* tm = w->team;
    const int member = w->member;
    std::uint32_t gen = 0;
    for (;;) {
      gen = wait_change(tm->generation, gen, TEAM_SPIN);
      if (tm->closing.load(std::memory_order_acquire)) break;
      run_parts(*tm, member);
    }
    w->busy.store(false, std::memory_order_release);
    w->busy.notify_one();
  }
}

// A new pool thread, or null when its record or its thread cannot be had. Called with mu held.
pool_worker* start_worker(pool_rec& p) {
  if (p.total >= POOL_MAX) return nullptr;
  pool_worker* w = new (std::nothrow) pool_worker;
  if (w == nullptr) return nullptr;
  try {
    if (p.fail_at > 0 && --p.fail_at == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    w->th = std::thread(worker_main, w);
  } catch (...) {
    delete w;
    return nullptr;
  }
  ++p.total;
  return w;
}

}  // namespace

void team_open(team_rec& tm, int size) {
  int want = size < 1 ? 1 : (size > TEAM_MAX ? TEAM_MAX : size);
  // Members beyond the processors that other work leaves free would wait on each other at every
  // barrier while the system runs something else.
  if (want > 1 && follow_load.load(std::memory_order_relaxed)) {
    const int spare = spare_processors();
    if (want > spare) want = spare;
  }
  tm.size = 1;
  tm.closing.store(false, std::memory_order_relaxed);
  tm.generation.store(0, std::memory_order_relaxed);
  tm.ticket.store(0, std::memory_order_relaxed);
  if (want == 1) return;
  pool_rec& p = the_pool();
  std::lock_guard<std::mutex> lk(p.mu);
  while (tm.size < want) {
    pool_worker* w = p.nidle > 0 ? p.idle[--p.nidle] : start_worker(p);
    if (w == nullptr) break;
    w->team = &tm;
    w->member = tm.size;
    w->busy.store(true, std::memory_order_relaxed);
    tm.members[tm.size - 1] = w;
    ++tm.size;
    w->signal.fetch_add(1, std::memory_order_release);
    w->signal.notify_one();
  }
}

void team_close(team_rec& tm) {
  if (tm.size == 1) return;
  tm.closing.store(true, std::memory_order_release);
  tm.generation.fetch_add(1, std::memory_order_release);
  tm.generation.notify_all();
  for (int i = 0; i < tm.size - 1; ++i) {
    pool_worker* w = tm.members[i];
    while (w->busy.load(std::memory_order_acquire)) w->busy.wait(true, std::memory_order_acquire);
  }
  pool_rec& p = the_pool();
  std::lock_guard<std::mutex> lk(p.mu);
  for (int i = 0; i < tm.size - 1; ++i) p.idle[p.nidle++] = tm.members[i];
  tm.size = 1;
}

void team_dispatch(team_rec& tm, int parts, void (*job)(void*, int, int), void* ctx) {
  const auto np = static_cast<std::uint64_t>(parts < TEAM_PARTS_MAX ? parts : TEAM_PARTS_MAX);
  tm.job = job;
  tm.ctx = ctx;
  tm.done.store(0, std::memory_order_relaxed);
  const std::uint64_t pass = (tm.ticket.load(std::memory_order_relaxed) >> 32) + 1;
  tm.ticket.store((pass << 32) | (np << 16), std::memory_order_release);
  tm.generation.fetch_add(1, std::memory_order_release);
  tm.generation.notify_all();
  run_parts(tm, 0);
  std::uint32_t d = tm.done.load(std::memory_order_acquire);
  while (d != np) d = wait_change(tm.done, d, TEAM_SPIN);
}

namespace tf_test {

void follow_system_load(bool on) { follow_load.store(on); }

void fail_thread_start(int k) {
  pool_rec& p = the_pool();
  std::lock_guard<std::mutex> lk(p.mu);
  p.fail_at = k > 0 ? k : 0;
}

void drain_pool() {
  pool_rec& p = the_pool();
  std::lock_guard<std::mutex> lk(p.mu);
  for (int i = 0; i < p.nidle; ++i) stop_worker(p.idle[i]);
  p.total -= p.nidle;
  p.nidle = 0;
}

int pool_threads() {
  pool_rec& p = the_pool();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.total;
}

}  // namespace tf_test

}  // namespace ipb
