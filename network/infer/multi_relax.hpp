// Internal to the multi-state search (infer/multi.cpp): the rows' credal sets, elimination
// schedules over the part of the network a query depends on, and the interval elimination that
// bounds min N - t D (the certified relaxation), also used to evaluate single distributions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "net/network.hpp"

namespace ipb::infer::multi {

struct interval {
  double lo, hi;
};

/// A row's credal set: probability intervals (lo, up: k each, reachable) or extreme points
/// (pts: count * k).
struct rowset {
  bool vertices = false;
  int k = 0;
  std::vector<double> lo, up, pts;
  [[nodiscard]] std::uint32_t count() const {
    return vertices ? static_cast<std::uint32_t>(pts.size() / static_cast<std::size_t>(k)) : 0;
  }
};

/// min (or max) of sum_s q_s c_s over the row's set; q (k entries) gets the point.
double optimise_row(const rowset& r, const double* c, bool maximise, double* q);

/// The extreme points of an interval row (the greedy fill in every order of the states).
[[nodiscard]] rowset points_of(const rowset& r);

/// The largest spread of one state's probability over the set (0: one distribution).
[[nodiscard]] double width(const rowset& r);
/// Two sets whose union holds every extreme point of `r` (intervals: the widest state's
/// interval cut at its middle; points: halves by the widest state). `r` must have width > 0.
[[nodiscard]] std::pair<rowset, rowset> split(const rowset& r);

/// Variables eliminated children first, with the messages they pass.
struct schedule {
  struct step {
    std::uint32_t var = 0;
    std::vector<std::uint32_t> scope;     // the message made: variables, first the slowest
    std::vector<std::uint64_t> radix;     // per scope entry: the product of the later k's
    std::uint64_t size = 1;               // entries of the message made
    std::vector<std::uint32_t> inputs;    // message ids taken (made by earlier steps)
    // Per input: (position in scope, or scope.size() for var; stride in that message).
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> maps;
    // own: var's table is in this bucket, its row optimised exactly (row_map: (position in
    // scope, stride) of each parent). Otherwise it was taken earlier as a box.
    bool own = true;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> row_map;
    // Tables of var's children taken here as boxes (each state's probability anywhere between
    // its least and greatest over the row's set, independently): the child's position in the
    // scope (or scope.size() for var) and its row's map.
    struct box {
      std::uint32_t var = 0, pos = 0;
      std::vector<std::pair<std::uint32_t, std::uint64_t>> row_map;
    };
    std::vector<box> boxes;
    // The maps above laid out for the elimination's loop: one row per input, then the own row
    // (0s when not own), then one per box, each with the stride of every scope position and
    // last of var (0 where the variable is absent), so that indices follow the scope's
    // assignment by additions.
    std::vector<std::uint64_t> strides;
  };
  std::vector<step> steps;  // step i makes message i
  std::vector<std::uint32_t> roots;  // messages no step takes (of empty scope)
  std::vector<std::uint32_t> taker;  // per message: the step that takes it (UINT32_MAX: a root)
  // (variable, step) for every variable whose rows a step reads (its own step, or the step that
  // takes its table as boxes), by variable.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_step;
  std::vector<std::uint32_t> vars;   // the variables taking part
  std::vector<std::uint32_t> tables;  // those whose tables take part (the rows that matter)
};

class problem {
 public:
  problem(const net::network& net, const std::vector<int>& evidence);

  /// The schedule for the posterior of `target` (none: for the evidence alone): children before
  /// parents (every row optimised exactly in its own bucket), or with `query_first` the target
  /// first (its sign then reaches every later bucket; its children's tables become boxes), then
  /// children before parents. Errors: too_large (a message beyond 2^24 entries).
  net::error make_schedule(std::optional<std::uint32_t> target, schedule& out,
                           bool query_first = false) const;

  /// Pointers to every row's own set, by global row id (row_base(v) + configuration).
  [[nodiscard]] std::vector<const rowset*> base_rows() const;
  /// The same into `rows`, reusing its storage.
  void fill_base(std::vector<const rowset*>& rows) const {
    rows.resize(base_.size());
    for (std::size_t i = 0; i < base_.size(); ++i) rows[i] = &base_[i];
  }
  [[nodiscard]] std::uint64_t row_base(std::uint32_t v) const { return row_base_[v]; }
  /// The variable whose row `id` is.
  [[nodiscard]] std::uint32_t row_var(std::uint64_t id) const {
    return static_cast<std::uint32_t>(
        std::upper_bound(row_base_.begin(), row_base_.end(), id) - row_base_.begin() - 1);
  }

  /// Certified bounds of P(e).
  [[nodiscard]] interval evidence_bounds(const schedule& sch);
  /// Certified bounds of the part's P(e) (the sum over its variables of its tables' product, the
  /// target summed out) with each row anywhere in rows[id]. The whole network's P(e) is this
  /// times the rest's factor, at most 1, so the lower end bounds every D the search meets.
  [[nodiscard]] interval part_evidence(const schedule& sch, const std::vector<const rowset*>& rows);

  /// The posterior P(target = s | e) at the distribution made of the points the last tracked
  /// relaxation chose (each row at its first choice); NaN when that gives P(e) = 0.
  [[nodiscard]] double evaluate_tracked(const schedule& sch, std::uint32_t target, int s);

  /// The posterior P(target = s | e) with every row of the part at a point: rows[id] for the
  /// part's rows must be one distribution (lo = up). NaN when P(e) = 0 there. It is
  /// points_begin's ratio, and so starts points_update afresh.
  [[nodiscard]] double evaluate_points(const schedule& sch, const std::vector<const rowset*>& rows,
                                       std::uint32_t target, int s);
  /// P(target = s, e) and P(e) with the part's rows at points, kept from call to call:
  /// points_begin eliminates in full and keeps both sets of messages (those off the target's
  /// path to the root are the same for both); after rows of variable `var` (only) change,
  /// points_update remakes just the messages from the step that reads them to the root (a
  /// message is taken by one step), and `rows` must then be the same but for those rows.
  [[nodiscard]] std::pair<double, double> points_begin(const schedule& sch,
                                                       const std::vector<const rowset*>& rows,
                                                       std::uint32_t target, int s);
  [[nodiscard]] std::pair<double, double> points_update(const schedule& sch,
                                                        const std::vector<const rowset*>& rows,
                                                        std::uint32_t target, std::uint32_t var);
  /// Points (lo = up) for the part's rows: the last tracked relaxation's first choices.
  void tracked_points(const schedule& sch, std::vector<rowset>& points) const;

  /// The point the last tracked relaxation chose first for row `id` (k values; the row's first
  /// extreme point when it was not met).
  [[nodiscard]] std::vector<double> first_choice(std::uint64_t id) const;

  /// The row to split: one whose choice differed between contexts in the last tracked
  /// relaxation, the one whose differing gained the bound most (to first order: each context's
  /// change of the row's term from its first point, times that term's weight in the result's
  /// lower end; a box's width times its weight); else the widest row taking part; -1 when
  /// every row is a point.
  [[nodiscard]] std::int64_t branch_row(const schedule& sch,
                                        const std::vector<const rowset*>& rows) const;

  // What relaxed() needs.
  const net::network& net_;
  std::vector<int> ev_;
  std::vector<std::uint64_t> row_base_;
  std::vector<rowset> base_;
  // Tracking: per row, the first point chosen (k values at row_base * ... offset) and flags.
  std::vector<std::uint64_t> value_base_;  // per variable: offset of its rows' points
  std::vector<double> first_;
  std::vector<std::uint8_t> seen_, differ_;
  // The backward pass: per message entry, which ends the result used (bit 0 lo, bit 1 hi); per
  // row, the first point it took where used.
  std::vector<std::vector<std::uint8_t>> used_;
  std::vector<double> ufirst_;
  std::vector<std::uint8_t> useen_;
  // Per message entry, each end's weight in the result's lower end (the magnitude of its
  // derivative there); per row, what its different points in different contexts gained the
  // relaxation, to first order (so where a split promises most).
  std::vector<std::vector<double>> uweight_;
  std::vector<double> score_;
  struct trace_factor {
    std::uint32_t msg;  // UINT32_MAX: a weight or a box
    std::uint64_t entry;
    interval value;
  };
  std::vector<std::vector<interval>> trace_parts_;       // per state: the partial products
  std::vector<std::vector<trace_factor>> trace_factors_;  // per state: their factors
  std::vector<std::vector<interval>> msgs_;
  // One elimination step's working vectors: the scope's assignment with the eliminated
  // variable's state after it, each state's product ends, and the row's best points for the
  // lower and the upper end.
  struct step_scratch {
    std::vector<std::uint32_t> a;
    std::vector<double> lo, hi, qlo, qhi;
    void begin(std::size_t scope, std::size_t states) {
      a.assign(scope + 1, 0);
      lo.resize(states);
      hi.resize(states);
      qlo.resize(states);
      qhi.resize(states);
    }
  };
  // Scratch kept from call to call, so that a node allocates nothing.
  step_scratch trace_step_, scratch_step_;
  std::vector<std::uint32_t> scratch_k_;
  std::vector<std::uint64_t> scratch_index_;
  // points_begin's messages and weights: P(target = s, e)'s, then P(e)'s.
  std::vector<std::vector<interval>> point_n_, point_d_;
  std::vector<interval> point_wn_, point_wd_;
  std::vector<std::uint8_t> point_weighed_;  // per step: on the target's path to the root
  void point_message(const schedule& sch, std::size_t i, const std::vector<const rowset*>& rows,
                     std::uint32_t target);
  // {N, D} from the kept messages (the middle of each root product's interval, points being
  // exact but for rounding).
  [[nodiscard]] std::pair<double, double> point_values(const schedule& sch) const;
  std::vector<double> scratch_zero_;
  std::vector<interval> scratch_w_;
  std::vector<const rowset*> scratch_rows_;
  std::vector<rowset> points_;
};

/// Certified outer ends {lower, upper} of P(target = s | e) for every state s (unobserved), over
/// the whole credal set at once, from one elimination per state and one for the evidence, with
/// every row anywhere in its own set: with N_t the part's P(target = t, e) enclosed in
/// [lo_t, hi_t] and D its P(e), the posterior N_s / sum_t N_t rises with N_s and falls with the
/// others, and is also N_s / D (the part's values are the network's times one factor common to
/// all). Far looser than an end's search, which couples N and D through its threshold, and far
/// cheaper: k + 1 eliminations for all 2k ends. [0, 1] where nothing is certified. With
/// `evidence`, it gets the part's P(e) bounds (problem::part_evidence over every row's set).
[[nodiscard]] std::vector<std::array<double, 2>> quick_brackets(problem& p, const schedule& sch,
                                                                std::uint32_t target,
                                                                interval* evidence = nullptr);

/// Bounds of sum over the network of w(target) * prod rows, each row anywhere in rows[id],
/// where w(v) = [v == s] - t (min side) or t - [v == s] (max side): the result's lo is a
/// certified lower bound of the least value. With `track`, each row's first choice (for the lo
/// ends) and whether later contexts chose otherwise are recorded in p.
interval relaxed(problem& p, const schedule& sch, const std::vector<const rowset*>& rows,
                 std::uint32_t target, int s, double t, bool maximise, bool track);

}  // namespace ipb::infer::multi
