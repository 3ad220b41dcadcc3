/// \file
/// Posterior bounds for every state of every variable of a network whose variables may have any
/// number of states: the least and greatest P(X = s | e) over the strong extension (each row
/// anywhere in its credal set, independently of the others), with the regular extension's rule
/// for evidence of probability zero (distributions that give the evidence probability 0 are left
/// out; impossible_evidence when every one does).
///
/// Method, per variable X and state s and for each end:
/// - inner bounds: values of actual distributions, each row at one of its extreme points. The
///   posterior is linear-fractional in each row, so a row moved to its best extreme point (for
///   the linear objective N - t D at the current value t) never hurts; the search keeps the best
///   distribution it meets.
/// - outer bounds: min over the rows of N - t D (N = P(X = s, e), D = P(e)) bounded below by
///   variable elimination with interval messages, every operation rounded outward. Each
///   variable's own row is optimised exactly over its credal set (a greedy fill for intervals, a
///   scan for extreme points) against the messages where it is eliminated; two orders are
///   tried, children before parents and the query first (whose children's tables are then taken
///   as boxes of per-state bounds), and the tighter one is kept. When that bound is >= 0, the
///   least posterior is >= t (likewise for the greatest with t D - N).
/// - a best-first branch-and-bound splits a row's set (by its extreme points for up to 5
///   states, else its widest interval at the middle) where the relaxation's lower end, traced
///   back through the elimination, took the row at different points in different contexts, and
///   fixes a row at one extreme point where that point is certified best over the node. Each
///   node inherits its parent's certified bound; a negative relaxation L at t still certifies
///   t + L / D_lo (D_lo: the part's least P(e)).
/// - a variable of two states is searched for state 1; state 0 is 1 minus it. Every state's
///   certified ends are then tightened by the others' (the states sum to 1).
/// Only the part of the network connected to X in the moral graph of the ancestors of X and the
/// observations (not passing through observations) takes part: the rest multiplies N and D alike.
///
/// Results carry a kind: exact (certified outer bound within 1e-9 of the inner one, both ends),
/// or bracket (a <= true lower <= b, c <= true upper <= d; a and d certified, b and c reached by
/// distributions) when the budget, the node limit or the cancel flag stopped the search (or
/// multi_options::root_only left it at the root), or with multi_options::estimate, estimate in
/// place of bracket (lower = b and upper = c, inside the true interval).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "infer/request.hpp"
#include "net/network.hpp"

namespace ipb::infer {

/// How a state's bounds were established.
enum class multi_kind : std::uint8_t {
  exact = 0,     ///< outer and inner bounds agree within multi_options::tolerance
  bracket = 1,   ///< certified outer ends and reached inner ends, apart by more than that
  observed = 2,  ///< the variable is observed (bounds 1/1 for its state, 0/0 for the others)
  none = 3,      ///< not computed (not queried)
  /// multi_options::estimate, where the search did not close: lower and upper are reached by
  /// distributions (b and c: the true interval holds [lower, upper], which may be too narrow);
  /// the bracket is certified as for bracket
  estimate = 4,
};

/// The name the program prints for a kind ("exact", "bracket", "observed", "none", "estimate").
[[nodiscard]] const char* multi_kind_name(multi_kind k);

struct multi_options {
  double budget = 10.0;          ///< seconds for the whole call (0: no limit)
  std::uint64_t max_nodes = 0;   ///< branch-and-bound nodes per end (0: no limit)
  const std::atomic<bool>* cancel = nullptr;  ///< stops the search when it becomes true
  double tolerance = 1e-9;       ///< outer within this of inner: exact
  /// Variables wanted (empty: all). Others are left as multi_kind::none.
  std::vector<std::uint32_t> query = {};
  /// Threads, each searching one end (the least or greatest of one state) at a time (1: the
  /// calling thread alone). When the search finishes, and under max_nodes alone, results are
  /// the same for every count; one cut short by time depends on the threads' timing.
  int threads = 1;
  /// Called on the calling thread after each variable and about every 0.1 s within one:
  /// variables done of those searched, the widest gap (outer to inner end) of the brackets so
  /// far, the seconds since the call began. An exception it throws stops the search and
  /// leaves infer_states once the threads are joined.
  std::function<void(const search_progress&)> on_progress = {};
  /// States the search leaves open (budget, max_nodes, cancel) get multi_kind::estimate: lower
  /// and upper are then the best distributions found (b and c), inside the true interval, and
  /// the certified bracket is kept beside them. The search runs as without it: what closes is
  /// exact, with the same bracket. A state whose search met no distribution at one end (b > c)
  /// stays a bracket. The program's and Python's default method (`auto`) sets it.
  bool estimate = false;
  /// Each end runs its local search (one row at a time to its best extreme point) and bounds
  /// its root relaxation once, without branching, and no time is given back to ends cut short:
  /// a quick answer (the part must still fit the elimination; too_large as for the search).
  /// With `estimate`, against the brute force on small random networks the inner ends equal
  /// the truth to 1e-9 in 99% of states (docs/multistate.md).
  bool root_only = false;
};

/// One state's bounds: lower <= P(X = s | e) <= upper over the strong extension.
struct state_bounds {
  double lower = 0, upper = 0;
  multi_kind kind = multi_kind::none;
  /// a <= true lower <= b, c <= true upper <= d. Exact: a = b = lower, c = d = upper. Bracket:
  /// lower = a and upper = d (the certified outer ends), b and c the best distributions found.
  /// Estimate: the same bracket, lower = b and upper = c.
  std::array<double, 4> bracket{};
};

struct multi_result {
  /// Per variable v: its states' bounds at states[begin[v] .. begin[v + 1]) (begin has
  /// size() + 1 entries; state s of v at begin[v] + s).
  std::vector<std::uint64_t> begin;
  std::vector<state_bounds> states;
  /// Branch-and-bound nodes used, and whether the search was stopped anywhere (budget, nodes,
  /// cancel): then some states are brackets (estimates with multi_options::estimate). The budget is shared among the states' ends as they
  /// come (each an even share of what is left), so that one hard end does not leave the others
  /// nothing; what the finished ends leave over goes back to the ends cut short.
  std::uint64_t nodes = 0;
  bool stopped = false;
  /// Whether some end used all its multi_options::max_nodes.
  bool capped = false;
  /// Variables whose relevant part is too wide to eliminate (their Markov blanket's bracket).
  std::uint32_t too_wide = 0;
  /// Certified bounds of P(e) over the strong extension (lower may be 0: some distributions
  /// may then give the evidence probability 0, and are left out of the posterior). NaN when the
  /// evidence's ancestors are too wide to eliminate: the question is left open and the evidence
  /// taken as possible.
  double evidence_lower = 1, evidence_upper = 1;

  [[nodiscard]] const state_bounds& at(std::uint32_t v, int s) const {
    return states[begin[v] + static_cast<std::uint64_t>(s)];
  }
};

/// The bounds of every state of every variable (or of options.query) given `observed` (each a
/// variable and one of its states; a variable may appear twice only with the same state).
/// Errors: unknown_variable (an index out of range), unknown_state (a state out of range),
/// bad_argument (a variable observed in two states, an option out of range), impossible_evidence
/// (every distribution gives the evidence probability 0; the message names the observations),
/// too_large (an elimination table beyond 2^24 entries), out_of_memory.
[[nodiscard]] net::result<multi_result> infer_states(const net::network& net,
                                                     const std::vector<observation>& observed,
                                                     const multi_options& options = {});

}  // namespace ipb::infer
