/// \file
/// Inference on a network: the least and the greatest posterior probability of state 1 of every
/// variable given evidence, over every distribution of the strong extension (every
/// P(X = 1 | configuration) anywhere in its interval, independently).
///
/// One call (network, evidence, options) serves every engine; the engine is chosen by name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/network.hpp"

namespace ipb::infer {

/// How the posterior bounds are computed.
enum class method : int {
  automatic = 0,  ///< exact propagation on a polytree, otherwise loopy (or search, where small)
  exact = 1,      ///< exact: propagation on a polytree, certified search with loops
  loopy = 2,      ///< loopy propagation on any network (an approximation with loops)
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

/// Which routines compute the node bounds inside the propagation. All give the same bounds (to
/// about 1e-12) where no parent's message lies within 1e-8 of 0 or 1; they differ in speed. Only
/// `fast` takes such messages as they are (up to 20 parents): the others apply the node routines'
/// tolerance to them (docs/accuracy.md).
enum class node_engine : int {
  fast = 0,     ///< direct routines for nodes of up to 4 parents, the automatic engine above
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
};

/// A network prepared for many queries: the propagation schedule, made once, and the storage of
/// every message and of the node engines, reused by every run. The network must outlive the plan
/// and stay unchanged. One run at a time (a run may use several threads, options.threads).
class plan {
 public:
  plan();
  ~plan();
  plan(plan&&) noexcept;
  plan& operator=(plan&&) noexcept;

  /// Prepares `net`. Errors: out_of_memory.
  [[nodiscard]] static net::result<plan> make(const net::network& net);
  /// As infer(net, ev, opt) on the plan's network.
  [[nodiscard]] net::result<posterior> run(const evidence& ev, const options& opt = {});
  /// The same into `out`, reusing its storage. Returns the error (code none on success); on error
  /// `out` holds nothing meaningful.
  net::error run(const evidence& ev, const options& opt, posterior& out);
  /// Bytes the plan holds (schedules, messages, working memory).
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

/// The posterior bounds of every variable (or of options.query). Method exact on a network with
/// loops runs the search of infer/search.hpp (exact within options.budget, else brackets).
/// Errors: too_large (method exact, a relevant part too wide to eliminate), impossible_evidence
/// (every distribution gives the evidence probability 0; the message names an observation
/// involved), bad_argument (options or evidence out of range), unknown_variable (an index out of
/// range), out_of_memory.
[[nodiscard]] net::result<posterior> infer(const net::network& net, const evidence& ev,
                                           const options& opt = {});

}  // namespace ipb::infer
