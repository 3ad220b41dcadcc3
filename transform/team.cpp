/*
 * Keeps a pool of threads that sleep between jobs. A dispatch publishes the job under the mutex,
 * runs share 0 on the calling thread and returns once every helper has finished, so ctx need only
 * live that long.
 */
#include "transform/team.hpp"

namespace ipb {
namespace {

void helper_loop(team_rec* tm, int t) {
  std::uint64_t seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lk(tm->mu);
    // Comparing generations keeps a helper from repeating a job it has already run.
    tm->wake.wait(lk, [&] { return tm->stop || tm->generation != seen; });
    if (tm->stop) return;
    seen = tm->generation;
    void (*job)(void*, int) = tm->job;
    void* ctx = tm->ctx;
    lk.unlock();
    job(ctx, t);
    lk.lock();
    if (--tm->running == 0) tm->done.notify_one();
  }
}

}  // namespace

void team_start(team_rec& tm, int size) {
  tm.size = size < 1 ? 1 : (size > TEAM_MAX ? TEAM_MAX : size);
  tm.stop = false;
  tm.generation = 0;
  for (int t = 1; t < tm.size; ++t) tm.helpers[t - 1] = std::thread(helper_loop, &tm, t);
}

void team_stop(team_rec& tm) {
  {
    std::lock_guard<std::mutex> lk(tm.mu);
    tm.stop = true;
  }
  tm.wake.notify_all();
  for (int t = 1; t < tm.size; ++t) tm.helpers[t - 1].join();
  tm.size = 1;
}

void team_dispatch(team_rec& tm, void (*job)(void*, int), void* ctx) {
  {
    std::lock_guard<std::mutex> lk(tm.mu);
    tm.job = job;
    tm.ctx = ctx;
    // In a team of one this is 0, and the wait below returns at once.
    tm.running = tm.size - 1;
    ++tm.generation;
  }
  tm.wake.notify_all();
  job(ctx, 0);
  std::unique_lock<std::mutex> lk(tm.mu);
  tm.done.wait(lk, [&] { return tm.running == 0; });
}

}  // namespace ipb
