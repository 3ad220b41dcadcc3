// Running a levelled schedule on a team of threads.
//
// A schedule numbers its variables so that every level (a set of variables that one pass may
// compute in any order) is a contiguous range of positions. A level with many variables is split
// into as many contiguous parts as the team has threads; a run of small levels goes whole to the
// first thread, so that a long chain costs one wait, not one per level. Every variable's result
// depends only on its inputs, never on which thread computed it or in which order, so the results
// are the same for every team size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/team.hpp"

namespace ipb::infer {

/// Positions [begin, end) of one or more levels; `split` when the threads share it.
struct stage {
  std::uint32_t begin, end;
  bool split;
};

/// Stages from level boundaries (levels[l] .. levels[l + 1] the positions of level l): levels of
/// at least `min_split` positions are split, consecutive smaller ones are grouped.
[[nodiscard]] std::vector<stage> make_stages(const std::vector<std::uint32_t>& levels,
                                             std::uint32_t min_split);

/// A barrier for the threads of one job: spins briefly (stages are often short), then sleeps
/// until the last thread arrives, so that a machine with more threads than free cores does not
/// spend its time switching between waiting threads.
class spin_barrier {
 public:
  explicit spin_barrier(int n) : n_(n) {}
  void wait() {
    if (n_ <= 1) return;
    const unsigned g = gen_.load(std::memory_order_acquire);
    if (count_.fetch_add(1, std::memory_order_acq_rel) == n_ - 1) {
      count_.store(0, std::memory_order_relaxed);
      gen_.fetch_add(1, std::memory_order_release);
      gen_.notify_all();
      return;
    }
    for (int spin = 0; spin < 4000; ++spin) {
      if (gen_.load(std::memory_order_acquire) != g) return;
      __builtin_ia32_pause();
    }
    while (gen_.load(std::memory_order_acquire) == g) gen_.wait(g, std::memory_order_acquire);
  }

 private:
  int n_;
  std::atomic<int> count_{0};
  std::atomic<unsigned> gen_{0};
};

/// A team of threads kept by a plan between queries.
class thread_team {
 public:
  thread_team() = default;
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;
  ~thread_team() { stop(); }
  /// Makes the team `size` threads (the caller included), starting or stopping helpers.
  void resize(int size);
  [[nodiscard]] int size() const { return tm_ ? tm_->size : 1; }
  /// Runs f(t) for t = 0 .. size() - 1, each on its own member of the team (the caller among them).
  template <class F>
  void run(F&& f) {
    if (!tm_) {
      f(0);
      return;
    }
    team_for(*tm_, tm_->size, f);
  }

 private:
  void stop();
  std::unique_ptr<team_rec> tm_;
};

/// Runs body(k, t, i) for every position k of the stages, i counting the stages in the order run
/// (stage order, reversed when `backward`), positions of a stage descending when backward and
/// ascending otherwise, t the thread. After stage i the threads wait for each other and stop when
/// halt(i) is true. halt(i) must depend only on what the bodies of stages 0 .. i did (a thread
/// may already be in stage i + 1 when another asks), for example on the first stage that met an
/// error.
template <class Body, class Halt>
void run_stages(thread_team& team, const std::vector<stage>& stages, bool backward, Body&& body,
                Halt&& halt) {
  const int T = team.size();
  spin_barrier barrier(T);
  team.run([&](int t) {
    const auto S = static_cast<std::uint32_t>(stages.size());
    for (std::uint32_t i = 0; i < S; ++i) {
      const stage& st = stages[backward ? S - 1 - i : i];
      std::uint32_t lo = st.begin, hi = st.end;
      if (st.split) {
        const std::uint64_t count = st.end - st.begin;
        lo = st.begin + static_cast<std::uint32_t>(count * static_cast<std::uint64_t>(t) /
                                                   static_cast<std::uint64_t>(T));
        hi = st.begin + static_cast<std::uint32_t>(count * static_cast<std::uint64_t>(t + 1) /
                                                   static_cast<std::uint64_t>(T));
      } else if (t != 0) {
        lo = hi = 0;
      }
      if (backward) {
        for (std::uint32_t k = hi; k-- > lo;) body(k, t, i);
      } else {
        for (std::uint32_t k = lo; k < hi; ++k) body(k, t, i);
      }
      barrier.wait();
      if (halt(i)) break;
    }
  });
}

}  // namespace ipb::infer
