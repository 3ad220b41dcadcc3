// Loopy propagation: the polytree's message updates iterated on any network until no message
// bound moves by more than a tolerance.
//
// The variables are numbered by level (the longest path from a variable without parents), so
// that every level is a contiguous range of positions and every parent sits in a lower level.
// One iteration is a pass down the levels, in which each variable computes its predictive part
// and its messages to its children, and a pass up, in which each computes its likelihood part and
// its messages to its parents. Within a level no variable reads what another writes, so a level
// can be split among threads and the results do not depend on their number.
//
// Messages live in two arrays indexed by edge, edges numbered by their child's position and the
// parent's place in the child's table: a variable's incoming predictive messages and outgoing
// diagnostic ones are contiguous; each variable also lists the edges to its children.
#pragma once

#include <cstdint>
#include <vector>

#include "infer/engine.hpp"
#include "infer/stages.hpp"
#include "net/network.hpp"
#include "support/huge.hpp"

namespace ipb::infer {

class loopy_engine : public schedule {
 public:
  /// Makes the schedule (throws std::bad_alloc).
  explicit loopy_engine(const net::network& net);

  /// One query; `query` holds positions (empty: all). Iterates as opt says.
  run_status run(const position_evidence& ev, const std::vector<std::uint32_t>& query,
                 const options& opt, thread_team& team, std::vector<propagation_worker>& workers);

  [[nodiscard]] interval belief(std::uint32_t k) const { return belief_[k]; }
  [[nodiscard]] const interval* beliefs() const { return belief_.data(); }
  [[nodiscard]] bool computed(std::uint32_t k) const { return active_[k] != 0; }
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  void forward(std::uint32_t k, propagation_worker& w, std::uint32_t stage);
  void backward(std::uint32_t k, propagation_worker& w, std::uint32_t stage);
  void judge(std::uint32_t k, propagation_worker& w, std::uint32_t stage);
  void update(interval& m, interval v, propagation_worker& w) const;
  void parent_ends(std::uint32_t k, int n, propagation_worker& w) const;
  int gather(std::uint32_t k, bool with_pi, propagation_worker& w, int& first) const;

  std::vector<std::uint64_t> pb_, cb_;
  std::vector<std::uint32_t> ppos_;    // per edge: the parent's position
  std::vector<std::uint64_t> cedge_;   // per variable: the edges to its children
  std::vector<std::uint32_t> cchild_;  // and the children's positions

  // Per query.
  const position_evidence* ev_ = nullptr;
  node_engine eng_ = node_engine::fast;
  double damping_ = 0.0;
  bool first_ = true;
  big_vector<interval> pi_m_, lam_m_, pi_x_, lam_x_;  // odds codes (infer/combine.hpp)
  big_vector<interval> belief_;                       // probabilities
  std::vector<std::uint8_t> active_;
  failure fail_;
};

}  // namespace ipb::infer
