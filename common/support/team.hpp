// A team of threads for the passes of one call: the calling thread and up to TEAM_MAX - 1
// helpers, borrowed from a process-wide pool for the call's duration. The pool starts its threads
// on first need and keeps them parked between calls, so a call pays for waking its helpers, never
// for starting them. A pass is a number of parts that the members claim one at a time, so a
// helper that wakes late or is preempted delays the pass by one part at most. Which member does a
// part never changes its result, so a team with fewer helpers than it asked for (none free, or
// none could be started) gives the same results.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace ipb {

inline constexpr int TEAM_MAX = 64;
// Parts of one pass at most (they are claimed through a 16-bit counter).
inline constexpr int TEAM_PARTS_MAX = 4 * TEAM_MAX;

struct pool_worker;

struct team_rec {
  int size = 1;  // members, the caller included
  // Bumped to wake the helpers for a pass or for the close.
  alignas(64) std::atomic<std::uint32_t> generation{0};
  // The pass: bits 0-15 the next part to claim, 16-31 the parts, 32-63 the pass number, so that a
  // claim is valid for exactly one pass.
  alignas(64) std::atomic<std::uint64_t> ticket{0};
  alignas(64) std::atomic<std::uint32_t> done{0};
  void (*job)(void*, int, int) = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> closing{false};
  pool_worker* members[TEAM_MAX - 1] = {};
};

// Borrows up to size - 1 helpers (size is clipped to 1..TEAM_MAX, and to the processors that the
// system's other runnable tasks leave free); tm.size tells how many members the team has. Never
// fails: without helpers the caller does every part itself.
void team_open(team_rec& tm, int size);
// Returns the helpers to the pool; tm may be destroyed afterwards.
void team_close(team_rec& tm);
// Runs job(ctx, i, m) for the parts i = 0..parts-1 (1 to TEAM_PARTS_MAX) on the members, the
// caller among them, and returns when all are done; m (0 for the caller, below size) names the
// member that runs the part, for per-member scratch.
void team_dispatch(team_rec& tm, int parts, void (*job)(void*, int, int), void* ctx);

// Parts worth making of a pass for this team: a few per member, so that claiming balances them.
[[nodiscard]] inline int team_parts(const team_rec& tm) { return tm.size; }

// Runs f(i, m) for i = 0..parts-1, spread over the team; m is the member running part i.
template <class F>
void team_for_members(team_rec& tm, int parts, F&& f) {
  if (tm.size == 1 || parts <= 1) {
    for (int i = 0; i < parts; ++i) f(i, 0);
    return;
  }
  using G = std::remove_reference_t<F>;
  team_dispatch(
      tm, parts, [](void* c, int i, int m) { (*static_cast<G*>(c))(i, m); }, &f);
}

// Runs f(i) for i = 0..parts-1, spread over the team.
template <class F>
void team_for(team_rec& tm, int parts, F&& f) {
  team_for_members(tm, parts, [&](int i, int) { f(i); });
}

// The team as callers that hold one across calls use it: team_start and team_stop borrow and
// return the helpers, team_for(tm, f) runs f(t) once for every t below tm.size (per-member
// scratch indexed by t is then used by one thread at a time).
inline void team_start(team_rec& tm, int size) { team_open(tm, size); }
inline void team_stop(team_rec& tm) { team_close(tm); }
template <class F>
void team_for(team_rec& tm, F&& f) {
  team_for(tm, tm.size, f);
}

// Part t of `parts` contiguous parts of [0, count): [lo, hi).
inline void part_range(std::uint64_t count, int t, int parts, std::uint64_t& lo,
                       std::uint64_t& hi) {
  const auto p = static_cast<std::uint64_t>(parts);
  const auto i = static_cast<std::uint64_t>(t);
  lo = count * i / p;
  hi = count * (i + 1) / p;
}

// Runs body(lo, hi) over contiguous parts of [0, count), spread over the team.
template <class Body>
void team_range(team_rec& tm, std::uint64_t count, Body&& body) {
  const std::uint64_t want = static_cast<std::uint64_t>(team_parts(tm));
  const int parts = static_cast<int>(count < want ? (count ? count : 1) : want);
  team_for(tm, parts, [&](int t) {
    std::uint64_t lo, hi;
    part_range(count, t, parts, lo, hi);
    if (lo < hi) body(lo, hi);
  });
}

// Hooks for tests of resource failures. After fail_thread_start(k) (k >= 1) the k-th attempt to
// start a pool thread from then on fails as if the system had refused it; k = 0 disarms.
// drain_pool() ends and joins every parked pool thread, so that later calls start threads anew;
// pool_threads() counts the pool's threads. follow_system_load(false) stops teams from shrinking
// with the system's load, so that a test knows how many helpers a call asks for.
namespace tf_test {
void follow_system_load(bool on);
void fail_thread_start(int k);
void drain_pool();
[[nodiscard]] int pool_threads();
}  // namespace tf_test

}  // namespace ipb
