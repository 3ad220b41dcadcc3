// What the two propagation engines share: the evidence laid out by schedule position, the
// per-thread working memory, and the record of where the evidence proved impossible.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "infer/combine.hpp"
#include "infer/node.hpp"
#include "infer/request.hpp"
#include "infer/stages.hpp"
#include "net/network.hpp"
#include "support/huge.hpp"

namespace ipb::infer {

/// The evidence by schedule position.
struct position_evidence {
  big_vector<std::int8_t> state;        // per position: -1 unobserved, else the observed state
  std::vector<std::uint8_t> has_soft;   // per position: 1 where some likelihood is given
  std::vector<std::uint32_t> soft_pos;  // the likelihoods, sorted by position
  std::vector<interval> soft_val;       // as odds codes
  std::uint64_t pieces = 0;             // observations and likelihoods in all

  /// Lays `ev` out for a schedule whose position of variable v is pos[v]; every index and state
  /// in ev must be in range. Returns the index of the first observation that gives a variable
  /// observed before the other state, or -1.
  std::int64_t build(const evidence& ev, const big_vector<std::uint32_t>& pos);
  [[nodiscard]] bool any(std::uint32_t k) const { return state[k] >= 0 || has_soft[k]; }
  /// Appends position k's pieces to args[count..] as odds codes: the indicator of an observed
  /// state ([1, 1] or [0, 0]), then every likelihood. args must have room for soft_count(k) + 1
  /// more.
  void append(std::uint32_t k, interval* args, int& count) const;
  [[nodiscard]] int soft_count(std::uint32_t k) const;
};

/// Working memory of one thread, grown to what the largest node needs; a cache line of its own,
/// since every node writes its flags.
struct alignas(64) propagation_worker {
  node_scratch scratch;
  std::vector<interval> args;
  std::vector<combined> each;
  std::vector<double> each_scratch;
  std::vector<double> ppa;
  std::vector<unsigned> active;
  std::vector<interval> out;
  bool zero_possible = false;
  double max_change = 0.0;

  /// Makes room for a node with `n` parents and `args` pieces to combine.
  void reserve(int n, int arg_count);
};

/// Where the evidence proved impossible: the smallest (stage, position) at which some part of it
/// had probability 0 under every distribution, so that the one reported does not depend on the
/// threads.
class failure {
 public:
  void reset() { key_.store(none, std::memory_order_relaxed); }
  void record(std::uint32_t stage, std::uint32_t position) {
    const std::uint64_t k = (std::uint64_t{stage} << 32) | position;
    std::uint64_t cur = key_.load(std::memory_order_relaxed);
    while (k < cur && !key_.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
    }
  }
  /// Whether some stage up to `stage` failed.
  [[nodiscard]] bool by(std::uint32_t stage) const {
    const std::uint64_t k = key_.load(std::memory_order_relaxed);
    return k != none && (k >> 32) <= stage;
  }
  [[nodiscard]] bool failed() const { return key_.load(std::memory_order_relaxed) != none; }
  [[nodiscard]] std::uint32_t position() const {
    return static_cast<std::uint32_t>(key_.load(std::memory_order_relaxed));
  }

 private:
  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> key_{none};
};

/// What a run found besides the bounds.
struct run_status {
  bool zero_possible = false;
  bool converged = true;
  int iterations = 0;
  double max_change = 0.0;
  bool failed = false;          // the evidence is impossible
  std::uint32_t failed_at = 0;  // the position where that showed
  bool failed_below = false;    // polytree: shown by the evidence below that position
};

/// The direct node routines' scratch for a network's widest node (direct_bytes), found once for
/// the network, so that each run checks it in constant time.
class node_memory {
 public:
  explicit node_memory(const net::network& net);
  /// Whether that scratch, on as many threads as may hold it at once, fits in the machine's
  /// memory beside the network; else out_of_memory naming the variable, its parents and the bytes.
  [[nodiscard]] net::error check(const net::network& net, int threads) const;

 private:
  std::uint32_t widest_ = 0;            // the variable with the most parents
  std::uint64_t wide_ = 0;              // nodes whose direct routines take scratch
  std::uint64_t each_ = 0;              // the widest one's scratch
  std::uint64_t have_ = 0, model_ = 0;  // the machine's memory, the network's
};

/// What both message-passing schedules (the polytree's and loopy's) hold: an order of the
/// variables (position k holds variable variable(k), variable v sits at positions()[v]), their
/// tables copied in that order, and the levels that the passes run through.
class schedule {
 public:
  [[nodiscard]] const big_vector<std::uint32_t>& positions() const { return pos_; }
  [[nodiscard]] std::uint32_t variable(std::uint32_t k) const { return orig_[k]; }
  [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(orig_.size()); }
  /// The most pieces a node combines, without its evidence.
  [[nodiscard]] int max_degree() const { return max_degree_; }

 protected:
  /// Copies variable v's lower table, then its upper one, to tables_ at t_at (advanced past
  /// them), as position k's.
  void copy_tables(const net::network& net, std::uint32_t k, std::uint32_t v, std::uint64_t& t_at);
  /// Bytes of what this part holds.
  [[nodiscard]] std::uint64_t schedule_bytes() const;
  /// Bytes the arrays hold (their capacities).
  template <class... A>
  [[nodiscard]] static std::uint64_t held_bytes(const A&... a) {
    return (std::uint64_t{0} + ... + (a.capacity() * sizeof(a[0])));
  }

  big_vector<double> tables_;  // per position: the lower table, then the upper one
  std::vector<std::uint32_t> orig_;
  big_vector<std::uint32_t> pos_;
  std::vector<std::uint64_t> tab_;  // offset of each position's tables in tables_
  std::vector<std::uint32_t> levels_;
  std::vector<stage> stages_;
  int max_degree_ = 0;
};

/// Nodes at least this many in a level are split among the threads.
inline constexpr std::uint32_t split_level = 4096;

}  // namespace ipb::infer
