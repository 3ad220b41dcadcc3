// Exact propagation on a polytree: every message once, in one pass toward a root and one back.
//
// The schedule is a breadth-first numbering of the variables from one root per connected
// component (all roots first), so that
//   - every level (distance from the root) is a contiguous range of positions;
//   - every variable's neighbours away from the root (its "down" neighbours) are contiguous too,
//     and lie in the next level;
//   - edge k joins position k to its "up" neighbour (toward the root), so the messages live in one
//     array indexed by position: msg[2k] is the message from k up, msg[2k + 1] the one from the up
//     neighbour down to k.
// The collecting pass runs the levels from the deepest up, the distributing pass from the roots
// down; both read and write memory in runs, and the variables of a level are independent, so a
// level can be split among threads.
//
// The tables are copied into schedule order too (one copy of the model's tables), so that both
// passes read them as a stream instead of jumping through the network's storage.
//
// Each variable keeps a list of its neighbours in table order (parents as the tables index them,
// then children): for each, the index in msg of the message it sends to the variable; the message
// the variable sends back is at that index XOR 1.
#pragma once

#include <cstdint>
#include <vector>

#include "infer/engine.hpp"
#include "infer/stages.hpp"
#include "net/network.hpp"
#include "support/huge.hpp"

namespace ipb::infer {

class tree_engine : public schedule {
 public:
  /// Makes the schedule of a polytree (throws std::bad_alloc).
  explicit tree_engine(const net::network& net);

  /// One query. `query` holds positions (empty: every variable). Fills the beliefs of every
  /// position (query empty) or of the queried ones (and a few more) and says which. With a query
  /// the evidence is marked in a pass of its own first, so that the parts without evidence below
  /// them are known before anything is computed; without one the collecting pass marks it.
  run_status run(const position_evidence& ev, const std::vector<std::uint32_t>& query,
                 node_engine eng, thread_team& team, std::vector<propagation_worker>& workers);

  /// The bounds of P(state 1 | evidence) at position k, as probabilities.
  [[nodiscard]] interval belief(std::uint32_t k) const { return pi_x_[k]; }
  [[nodiscard]] const interval* beliefs() const { return pi_x_.data(); }
  [[nodiscard]] bool computed(std::uint32_t k) const {
    return computed_all_ || (flags_[k] & needed);
  }
  /// Position of k's neighbour toward the root (k itself for a root).
  [[nodiscard]] std::uint32_t up(std::uint32_t k) const { return upos_[k]; }
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  enum flag : std::uint8_t { ev_below = 1, needed = 2, active = 4 };

  void collect(std::uint32_t k, propagation_worker& w, std::uint32_t stage, bool pruned);
  void distribute(std::uint32_t k, propagation_worker& w, std::uint32_t stage, bool pruned);
  void parent_ends(std::uint32_t k, int n, int skip, propagation_worker& w) const;
  // The predictive part of a node with n parents (their ends in w.ppa); a variable without
  // parents holds it in place of its tables, which nothing else reads.
  interval predictive(int n, const double* lo, const double* hi, propagation_worker& w) const;
  void mark(const std::vector<std::uint32_t>& query);

  // tables_: for a variable without parents, the odds codes of its two entries.
  std::vector<std::uint32_t> upos_;
  std::vector<std::uint64_t> nb_begin_;
  big_vector<std::uint32_t> nb_;
  std::vector<std::uint8_t> nin_;
  std::vector<std::int32_t> up_slot_;  // index of the up neighbour in the list; -1 for a root

  // Per query.
  const position_evidence* ev_ = nullptr;
  node_engine eng_ = node_engine::fast;
  // Odds codes (infer/combine.hpp), except that pi_x_ holds each position's predictive part until
  // the distributing pass has used it, and then its belief as probabilities.
  big_vector<interval> msg_, pi_x_, lam_x_;
  std::vector<std::uint8_t> flags_;
  failure fail_;
  bool computed_all_ = true;
};

}  // namespace ipb::infer
