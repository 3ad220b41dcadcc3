/// \file
/// Exact and certified posterior bounds on networks with loops, by a search over the vertices of
/// the parameter box (every interval at one of its ends).
///
/// For a query Q: the problem is first cut to the part P(Q | e) depends on (infer/relevance.hpp);
/// each vertex of that part is an ordinary Bayesian network, solved exactly by variable
/// elimination (infer/elimination.hpp). A local search over vertices (the posterior is
/// linear-fractional in each single parameter, so moving one parameter to its better end never
/// hurts; several starts) gives inner bounds: values reached by actual distributions. A
/// branch-and-bound over the parameters, with a certified relaxation at every node, gives outer
/// bounds and closes the gap. The relaxation bounds min P(Q = s, e) - t P(e) over the node's box
/// by interval elimination, rounded outward, so the outer bounds hold in floating point. At every
/// node, each parameter whose certified derivative keeps one sign over the node is fixed at its
/// better end without branching, and the search branches on the parameter with the largest
/// derivative times width. Each bound takes the elimination order whose relaxation is tightest
/// at the root, among min-fill and orders that eliminate variables before their parents.
///
/// Semantics: the strong extension with the regular extension for evidence of probability zero
/// (distributions that give the evidence probability 0 are left out); impossible_evidence when
/// every distribution does. Uncertain evidence is a likelihood interval on its variable.
///
/// Results: for each bound a bracket, a <= true lower <= b and c <= true upper <= d. When the
/// search finishes within its budget, b - a and d - c are within the tolerance and the bound is
/// exact (a = b, c = d, the values of the best vertices). Otherwise a and d are the certified
/// outer bounds and b and c the best vertices found. When the search finishes, the results are
/// the same for every thread count; a search cut short by time depends on the machine, one cut
/// short by `max_nodes` does not.
///
/// How infer() dispatches to it (infer/infer.cpp):
/// - method::exact on a network with loops: search_posterior(net, ev, opt.query, {budget,
///   threads, max_nodes, cancel, progress from the options}).
/// - method::automatic on a network with loops: loopy propagation first (its estimates); then
///   search_posterior on every computed variable with the same options. A variable the search
///   finishes is exact; one it brackets keeps the bracket, loopy's estimate beside it; one whose
///   bracket is still [0, 1] at both ends, or whose relevant part is too wide to eliminate,
///   gets loopy's estimate (result_kind::estimate), the certified bracket beside it.
///
/// A variable whose relevant part is too wide to eliminate gets the bracket of its Markov blanket
/// (infer/blanket.hpp: a = c = lower, b = d = upper, open_reason::too_wide) and the others go on;
/// every variable still waiting when the budget is spent (open_reason::budget; the blanket's
/// bracket with search_options::blanket_waiting, as method::exact sets it) or the cancel flag is
/// set (open_reason::cancelled) gets [0, 1].
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "infer/request.hpp"
#include "net/network.hpp"

namespace ipb::infer {

struct search_options {
  double budget = 10.0;  ///< seconds for the whole call, shared by the queried variables; 0: none
  /// Threads (1 to 64): over the queries, one each, when there are at least as many queries as
  /// threads; otherwise over the nodes of one query's branch-and-bound. Either way a finished
  /// result, and every result under max_nodes without a budget, is the same for any count.
  int threads = 1;
  /// Most branch-and-bound nodes per bound (0: no cap). A search stopped by the cap gives the
  /// same bracket on every machine and thread count.
  std::uint64_t max_nodes = 0;
  /// A bound is exact when its bracket is at most tolerance * max(value, 1e-3) wide.
  double tolerance = 1e-10;
  int starts = 4;     ///< local-search starts besides the one from the box's centre
  bool prune = true;  ///< cut barren and d-separated variables (false: keep the whole network)
  /// At every node, also the mean-value bound at a corner of the box (second order in the
  /// widths, where interval elimination is first order); the key is the larger of the two.
  bool corner_bound = true;
  /// search_posterior: a variable still waiting when the budget is spent gets its Markov
  /// blanket's bracket (infer/blanket.hpp, linear in the blanket) instead of [0, 1].
  bool blanket_waiting = false;
  /// Most table entries one elimination may need (memory: about 40 bytes each, per thread).
  std::uint64_t max_entries = std::uint64_t{1} << 24;
  /// Polled between nodes: once true, every bound stops with its current bracket.
  const std::atomic<bool>* cancel = nullptr;
  /// search_posterior: called from the calling thread after every variable and about every
  /// 0.1 s within one.
  std::function<void(const search_progress&)> progress;
};

/// The bounds of one query.
struct query_bounds {
  double lower = 0, upper = 1;  ///< certified outer bounds (a, d); the exact values when exact
  std::array<double, 4> bracket{0, 1, 0, 1};  ///< {a, b, c, d}
  bool exact = false;
  open_reason why = open_reason::none;  ///< why not exact
  bool observed = false;  ///< the query is observed: lower = upper = its state
  /// Some distributions (not all) give the evidence probability 0.
  bool zero_probability_possible = false;
  // The relevant part and the work done.
  std::uint32_t variables = 0;        ///< unobserved variables left after pruning
  std::uint32_t factors = 0;          ///< tables (and likelihoods) left
  std::uint32_t free_parameters = 0;  ///< interval entries left (the search's dimensions)
  std::uint32_t width = 0;            ///< largest elimination bucket (variables)
  std::uint64_t nodes = 0;            ///< branch-and-bound nodes evaluated (both bounds)
  double seconds = 0;
};

/// What the evidence allows: whether every distribution gives it probability 0, and whether some
/// do.
struct evidence_status {
  bool possible = true;
  bool zero_probability_possible = false;
  /// The search for a distribution giving probability 0 ran out of budget before it decided
  /// (zero_probability_possible is then false).
  bool zero_undecided = false;
  std::string involved;  ///< when impossible: the observations of the impossible part
};

/// Decides both questions over the ancestors of the evidence (exact; the second is a search over
/// the entries that can be 0 or 1 and stops after `seconds`, 0 for no limit). Evidence is
/// checked first (unknown_variable, bad_argument).
[[nodiscard]] net::result<evidence_status> analyse_evidence(const net::network& net,
                                                            const evidence& ev,
                                                            double seconds = 1.0);

/// Bounds of P(query = state 1 | ev). Errors: unknown_variable, bad_argument (evidence or
/// options), impossible_evidence. A relevant part too wide to eliminate gives the Markov
/// blanket's bracket with why = too_wide.
[[nodiscard]] net::result<query_bounds> search_bounds(const net::network& net, const evidence& ev,
                                                      std::uint32_t query,
                                                      const search_options& opt = {});

/// Bounds of every variable in `query` (empty: every variable), the budget shared among them:
/// each unobserved query gets an equal share of what is left, and what a query does not use
/// passes on. Observed variables get their state; variables not queried are left NaN with
/// used::none. Every computed variable has used::search and kind exact or bracket.
[[nodiscard]] net::result<posterior> search_posterior(const net::network& net, const evidence& ev,
                                                      const std::vector<std::uint32_t>& query,
                                                      const search_options& opt = {});

}  // namespace ipb::infer
