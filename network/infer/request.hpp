/// \file
/// What one inference is asked and what it answers: the evidence (by variable index), the
/// options, the request that carries them with the network, and the posterior. The library
/// validates a request in one place (validate) for every front end and every engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/checked.hpp"
#include "net/network.hpp"

namespace ipb::infer {

/// The most threads any engine takes: as many as the node library's checked API.
inline constexpr int MAX_THREADS = checked::max_threads;

/// How the posterior bounds are computed.
enum class method : int {
  /// Exact propagation on a polytree; with loops, per variable the search's exact bounds, else
  /// its certified bracket, else (the bracket still [0, 1] when its budget ends) loopy's estimate.
  automatic = 0,
  exact = 1,  ///< propagation on a polytree, the search with loops: exact or bracket, never estimate
  loopy = 2,  ///< loopy propagation on any network (estimates with loops)
};

/// What one variable's `lower` and `upper` are (the program's names in comments).
enum class result_kind : std::uint8_t {
  none = 0,     ///< "none": not computed (not queried)
  exact = 1,    ///< "exact": the least and the greatest posterior (observed variables too)
  bracket = 2,  ///< "bracket": certified outer ends, always valid bounds; `bracket` has the inner
  estimate = 3, ///< "estimate": loopy propagation, no guarantee (may be too narrow or too wide)
};

/// "none", "exact", "bracket" or "estimate".
[[nodiscard]] const char* kind_name(result_kind k);

/// Why a variable is a bracket or an estimate rather than exact.
enum class open_reason : std::uint8_t {
  none = 0,       ///< exact, or loopy asked for (method::loopy)
  budget = 1,     ///< the time budget ran out
  nodes = 2,      ///< options::max_nodes was reached
  memory = 3,     ///< the search's open nodes filled their memory
  too_wide = 4,   ///< the relevant part is too wide to eliminate
  cancelled = 5,  ///< options::cancel was set
};

/// A few words for a reason: "budget ran out", "node limit reached", "search memory full",
/// "too wide to eliminate", "interrupted" ("" for none).
[[nodiscard]] const char* reason_text(open_reason r);

/// A search's progress, passed to options::on_progress.
struct search_progress {
  std::uint32_t done = 0;   ///< queried unobserved variables finished (exact or bracketed)
  std::uint32_t total = 0;  ///< queried unobserved variables the search takes
  double widest = 0;        ///< the widest gap (outer to inner end) of the brackets so far
  double seconds = 0;       ///< since the search started
};

/// What a variable's bounds were computed by (the program's JSON names in comments).
enum class used : int {
  none = 0,         ///< "none": not computed (not queried)
  observed = 1,     ///< "observed": the variable is observed
  propagation = 2,  ///< "exact": exact propagation on a polytree
  loopy = 3,        ///< "loopy": loopy propagation
  search = 4,       ///< "search": exact or certified search over the network's vertices
};

/// The name the program prints for a method ("exact", "loopy", ...).
[[nodiscard]] const char* used_name(used u);

/// A variable observed in state 0 or 1.
struct observation {
  std::uint32_t var;
  int state;
};

/// Uncertain evidence: the normalised likelihood lambda(1) / (lambda(0) + lambda(1)) of an
/// unreliable observation of `var` lies in [lo, hi].
struct likelihood {
  std::uint32_t var;
  double lo, hi;
};

struct evidence {
  std::vector<observation> observed;
  std::vector<likelihood> soft;
};

/// Evidence from names: each pair is (variable, state), the state matched to the variable's state
/// names first, then to "0" / "1". Errors: unknown_variable, unknown_state, and bad_argument for
/// a variable observed twice with different states.
[[nodiscard]] net::result<evidence> evidence_from_names(
    const net::network& net, const std::vector<std::pair<std::string, std::string>>& obs);

/// Which routines compute the node bounds inside the propagation. All give bounds exact to 1e-9
/// for every input (docs/accuracy.md), the same to about 1e-12; they differ in speed. The general
/// and checked engines' results are taken only where their tolerance (a parent end within 1e-8
/// of 0 or 1 read as 0 or 1) cannot engage, and the direct routines compute the node otherwise.
enum class node_engine : int {
  fast = 0,     ///< direct routines for nodes of up to 16 parents, the automatic engine above
  general = 1,  ///< the automatic engine (walk or transform, no corner lists) for every node
  checked = 2,  ///< the checked API for every node (validation, corner lists, memory per call)
};

struct options {
  method how = method::automatic;
  double tolerance = 1e-9;    ///< loopy: stop when no message bound moves by more than this
  int max_iterations = 1000;  ///< loopy: iteration cap
  double damping = 0.0;       ///< loopy: new = (1 - damping) new + damping old, in [0, 1)
  int threads = 1;            ///< threads for the propagation and the node engines
  double budget = 10.0;       ///< search: seconds for the whole call (0: no limit)
  /// Variables whose bounds are wanted (empty: all). Others may be left uncomputed (used::none):
  /// the propagation then skips the parts of the network that cannot change the wanted bounds,
  /// but still judges the whole evidence (an impossible observation anywhere is still an error).
  std::vector<std::uint32_t> query;
  node_engine nodes = node_engine::fast;
  /// Loopy propagation: called after every iteration with its number and largest change.
  std::function<void(int iteration, double max_change)> progress;
  /// Search: most branch-and-bound nodes per bound of each variable (0: no cap). With a cap and
  /// budget 0, every result is the same bit for bit on every run, thread count and machine.
  std::uint64_t max_nodes = 0;
  /// When set and it becomes true (from a signal handler or another thread), the run ends within
  /// a few milliseconds: every variable keeps what it has (finished ones as they are, unfinished
  /// ones their current certified bracket, or [0, 1]), posterior::cancelled is set, no error.
  const std::atomic<bool>* cancel = nullptr;
  /// Search: called from the calling thread after every variable and about every 0.1 s.
  std::function<void(const search_progress&)> on_progress;
};

struct posterior {
  /// Per variable: bounds of P(state 1 | evidence); 1/1 or 0/0 for an observed variable; NaN
  /// where not computed.
  std::vector<double> lower, upper;
  std::vector<std::uint8_t> observed;  ///< 1 where the variable is observed
  std::vector<used> how;               ///< what computed each variable
  /// Per variable: 1 where the bounds are exact (observed variables, exact propagation). Where
  /// not, `bracket` says how far `lower` and `upper` may be from the truth: a certified method
  /// gives sound outer bounds with a bracket around each true end; loopy propagation gives an
  /// approximation without a guarantee, bracket {0, 1, 0, 1}.
  std::vector<std::uint8_t> exact;
  /// Per variable: {a, b, c, d} with a <= true lower <= b and c <= true upper <= d (a = b = lower
  /// and c = d = upper when exact; NaN where not computed).
  std::vector<std::array<double, 4>> bracket;
  used overall = used::none;  ///< the one method every computed variable used, or none if mixed
  bool mixed = false;         ///< variables were computed by different methods
  bool converged = true;      ///< loopy: converged within the cap (true for exact methods)
  int iterations = 0;         ///< propagation sweeps made (1 for exact propagation)
  double max_change = 0.0;    ///< loopy: the largest move of a message bound in the last sweep
  /// Some (not all) distributions give the evidence probability 0; the bounds are over those that
  /// give it positive probability (the regular extension: a posterior is defined only where its
  /// evidence is possible). Exact on a polytree; from the final messages with loopy propagation.
  bool zero_probability_possible = false;
  /// Per variable: what `lower` and `upper` are (result_kind::none where not computed). exact[v]
  /// is 1 exactly where kind[v] is exact.
  std::vector<result_kind> kind;
  /// Per variable: why a bracket or an estimate is not exact (open_reason::none otherwise).
  std::vector<open_reason> why;
  /// Per variable: loopy's estimate {lower, upper} beside a bracket (method::automatic), NaN
  /// where there is none. An estimate row has its estimate in `lower` and `upper` instead, and
  /// the search's certified bracket (at worst {0, 1, 0, 1}) in `bracket`.
  std::vector<std::array<double, 2>> estimate;
  bool cancelled = false;  ///< options::cancel ended the run early
  /// The variables of kind `k` among `vars` (every variable when empty).
  [[nodiscard]] std::uint32_t count(result_kind k,
                                    const std::vector<std::uint32_t>& vars = {}) const;
};

/// One inference: a network, evidence on it by variable index, and the options (the query, the
/// method and its limits). The front ends parse their own syntax into one; infer() and plan::run
/// validate it once, completely, before any engine sees it.
struct request {
  const net::network* net = nullptr;
  evidence ev;
  options opt;
};

/// Every fault of a request, the first one found: bad_argument (an option out of range, a state
/// that is not 0 or 1 or a likelihood not within [0, 1], a variable observed twice with
/// different states), unknown_variable (an index out of range). The messages are the same for
/// every front end.
[[nodiscard]] net::error validate(const net::network& net, const evidence& ev, const options& opt);

/// The evidence part of validate alone (for the engines' own entry points).
[[nodiscard]] net::error validate_evidence(const net::network& net, const evidence& ev);

/// The limits every engine shares: a budget of seconds >= 0 (0 and +inf: no limit) and 1 to 64
/// threads. bad_argument otherwise.
[[nodiscard]] net::error validate_limits(double budget, int threads);

/// Variable indices from names, in their order. Error: unknown_variable, naming the first name
/// that the network does not have.
[[nodiscard]] net::result<std::vector<std::uint32_t>> variables_from_names(
    const net::network& net, const std::vector<std::string>& names);

}  // namespace ipb::infer
