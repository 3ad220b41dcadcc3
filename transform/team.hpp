// A team of threads for the passes of one call: the calling thread and up to TEAM_MAX - 1 helpers,
// started once per call and handed one job per pass. Every job splits its range into the same
// contiguous parts whatever the team size does with them, so results never depend on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

namespace ipb {

inline constexpr int TEAM_MAX = 64;

struct team_rec {
  int size = 1;
  std::mutex mu;
  std::condition_variable wake, done;
  std::uint64_t generation = 0;
  int running = 0;
  bool stop = false;
  void (*job)(void*, int) = nullptr;
  void* ctx = nullptr;
  std::thread helpers[TEAM_MAX - 1];
};

// Starts size - 1 helper threads (size is clipped to 1..TEAM_MAX). The helpers wait for jobs.
void team_start(team_rec& tm, int size);
// Ends and joins the helpers.
void team_stop(team_rec& tm);
// Runs job(ctx, t) for t = 0..size-1, t = 0 on the calling thread, and returns when all are done.
void team_dispatch(team_rec& tm, void (*job)(void*, int), void* ctx);

// Runs f(t) on every member of the team.
template <class F>
void team_for(team_rec& tm, F&& f) {
  if (tm.size == 1) {
    f(0);
    return;
  }
  using G = std::remove_reference_t<F>;
  team_dispatch(
      tm, [](void* c, int t) { (*static_cast<G*>(c))(t); }, &f);
}

// Part t of `parts` contiguous parts of [0, count): [lo, hi).
inline void part_range(std::uint64_t count, int t, int parts, std::uint64_t& lo,
                       std::uint64_t& hi) {
  const auto p = static_cast<std::uint64_t>(parts);
  const auto i = static_cast<std::uint64_t>(t);
  lo = count * i / p;
  hi = count * (i + 1) / p;
}

// Runs body(lo, hi) over the team's parts of [0, count).
template <class Body>
void team_range(team_rec& tm, std::uint64_t count, Body&& body) {
  team_for(tm, [&](int t) {
    std::uint64_t lo, hi;
    part_range(count, t, tm.size, lo, hi);
    if (lo < hi) body(lo, hi);
  });
}

}  // namespace ipb
