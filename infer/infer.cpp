/*
 * Computes bounds on the probability of state 1 for the variables of a binary network, given
 * observations and interval likelihoods. A plan keeps the engines and working arrays for one
 * network; each run checks its input, translates variables to the engine's schedule positions,
 * propagates, and writes the results back in variable order. Polytrees go through the tree engine
 * unless loopy is requested. Networks with loops go straight to the search under the exact method,
 * while the automatic method runs loopy propagation first and then lets the search replace what it
 * can.
 */
#include "infer/infer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "infer/engine.hpp"
#include "infer/loopy.hpp"
#include "infer/search.hpp"
#include "infer/stages.hpp"
#include "infer/tree.hpp"

namespace ipb::infer {
namespace {

// Fills bounds that were not computed, and the estimate field where no separate estimate is kept.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

net::error fail(net::error_code code, std::string message) {
  return net::error{code, std::move(message)};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string num(double x) {
  char buf[40];
  // to_chars writes the shortest digits that read back as the same double, at most 24 characters,
  // so the buffer has room.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Returns the first problem found; a default error means the options are usable. The query indices
// must pass here before run uses them to index the position and result arrays.
net::error check_options(const net::network& net, const options& opt) {
  using net::error_code;
  if (opt.how != method::automatic && opt.how != method::exact && opt.how != method::loopy) {
    return fail(error_code::bad_argument, "unknown method " + std::to_string(int(opt.how)));
  }
  // The comparison is negated so that NaN, which fails every ordering, is refused too; infinity
  // needs the separate test.
  if (!(opt.tolerance >= 0.0) || !std::isfinite(opt.tolerance)) {
    return fail(error_code::bad_argument,
                "tolerance " + num(opt.tolerance) + " is not a finite number of at least 0");
  }
  if (opt.max_iterations < 1) {
    return fail(error_code::bad_argument,
                "iteration cap " + std::to_string(opt.max_iterations) + " is below 1");
  }
  // NaN fails this test as well, and 1 itself is excluded.
  if (!(opt.damping >= 0.0 && opt.damping < 1.0)) {
    return fail(error_code::bad_argument, "damping " + num(opt.damping) + " is outside [0, 1)");
  }
  if (opt.threads < 1 || opt.threads > TEAM_MAX) {
    return fail(error_code::bad_argument, "threads " + std::to_string(opt.threads) +
                                              " is outside 1 to " + std::to_string(TEAM_MAX));
  }
  // Unlike the tolerance, an infinite budget is accepted; NaN and negative values are not.
  if (!(opt.budget >= 0.0)) {
    return fail(error_code::bad_argument, "budget " + num(opt.budget) + " is below 0");
  }
  if (opt.nodes != node_engine::fast && opt.nodes != node_engine::general &&
      opt.nodes != node_engine::checked) {
    return fail(error_code::bad_argument, "unknown node engine " + std::to_string(int(opt.nodes)));
  }
  for (std::size_t i = 0; i < opt.query.size(); ++i) {
    if (opt.query[i] >= net.size()) {
      return fail(error_code::unknown_variable, "query " + std::to_string(i) + ": variable index " +
                                                    std::to_string(opt.query[i]) +
                                                    " is out of range (the network has " +
                                                    std::to_string(net.size()) + " variables)");
    }
  }
  return {};
}

// Checks ranges and values one item at a time. Contradictory observations of one variable are not
// noticed here; building the position evidence finds those on the propagation path.
net::error check_evidence(const net::network& net, const evidence& ev) {
  using net::error_code;
  const std::uint32_t V = net.size();
  auto range = [&](const char* what, std::size_t i, std::uint32_t v) {
    return fail(error_code::unknown_variable, std::string(what) + " " + std::to_string(i) +
                                                  ": variable index " + std::to_string(v) +
                                                  " is out of range (the network has " +
                                                  std::to_string(V) + " variables)");
  };
  for (std::size_t i = 0; i < ev.observed.size(); ++i) {
    const observation& o = ev.observed[i];
    if (o.var >= V) return range("observation", i, o.var);
    if (o.state != 0 && o.state != 1) {
      return fail(error_code::bad_argument, "observation " + std::to_string(i) + ": state " +
                                                std::to_string(o.state) + " of " +
                                                quoted(net.var_name(o.var)) + " is not 0 or 1");
    }
  }
  for (std::size_t i = 0; i < ev.soft.size(); ++i) {
    const likelihood& l = ev.soft[i];
    if (l.var >= V) return range("likelihood", i, l.var);
    // NaN ends make this false. Point intervals, including [0, 0] and [1, 1], are accepted.
    const bool in = l.lo >= 0.0 && l.lo <= 1.0 && l.hi >= 0.0 && l.hi <= 1.0;
    if (!in || l.lo > l.hi) {
      return fail(error_code::bad_argument, "likelihood on " + quoted(net.var_name(l.var)) + ": [" +
                                                num(l.lo) + ", " + num(l.hi) +
                                                "] is not an interval within [0, 1]");
    }
  }
  return {};
}

// The piece of evidence nearest to variable `from` over the network's skeleton, without crossing
// `blocked` (-1: none): the observation to name when the evidence proves impossible there.
std::string nearest_evidence(const net::network& net, const evidence& ev, std::uint32_t from,
                             std::int64_t blocked) {
  // A breadth-first walk over parents and children, so the first evidence met is the fewest edges
  // away; among equals, the one queued first wins. Variable indices must already have been
  // checked, since they index these arrays directly.
  const std::uint32_t V = net.size();
  std::vector<std::int32_t> obs(V, -1);
  std::vector<std::uint8_t> soft(V, 0), seen(V, 0);
  for (const auto& o : ev.observed) obs[o.var] = o.state;
  for (const auto& l : ev.soft) soft[l.var] = 1;
  std::vector<std::uint32_t> queue{from};
  seen[from] = 1;
  // Marking the blocked variable as seen keeps it out of the queue, so the walk cannot pass
  // through it to the other side.
  if (blocked >= 0) seen[static_cast<std::size_t>(blocked)] = 1;
  for (std::size_t h = 0; h < queue.size(); ++h) {
    const std::uint32_t v = queue[h];
    if (obs[v] >= 0) return quoted(net.var_name(v)) + " = " + quoted(net.state_name(v, obs[v]));
    if (soft[v]) return "the likelihood on " + quoted(net.var_name(v));
    for (const auto w : net.parents(v)) {
      if (!seen[w]) seen[w] = 1, queue.push_back(w);
    }
    for (const auto w : net.children(v)) {
      if (!seen[w]) seen[w] = 1, queue.push_back(w);
    }
  }
  // Evidence may be unreachable from here, in a separate component or behind the blocked variable;
  // then the first item given is named. This relies on there being at least one observation or
  // likelihood.
  if (!ev.observed.empty()) {
    const auto& o = ev.observed.front();
    return quoted(net.var_name(o.var)) + " = " + quoted(net.state_name(o.var, o.state));
  }
  return "the likelihood on " + quoted(net.var_name(ev.soft.front().var));
}

// The search's options from the inference options.
search_options search_from(const options& opt) {
  // The query is not carried over: callers pass the variables to search as a separate argument.
  search_options so;
  so.budget = opt.budget;
  so.threads = opt.threads;
  so.max_nodes = opt.max_nodes;
  so.cancel = opt.cancel;
  so.progress = opt.on_progress;
  return so;
}

bool cancelled(const options& opt) {
  // Relaxed order is enough because the flag is read on its own and no other data is published
  // through it. A null pointer means the run cannot be interrupted.
  return opt.cancel != nullptr && opt.cancel->load(std::memory_order_relaxed);
}

// The one method every wanted, computed, unobserved variable used (none and mixed when they
// differ).
void summarise_methods(posterior& out, const std::vector<std::uint8_t>& wanted) {
  // For example, observed, loopy, loopy gives loopy, while loopy, search gives mixed with overall
  // none.
  used one = used::none;
  out.mixed = false;
  for (std::size_t v = 0; v < out.how.size(); ++v) {
    if (!wanted[v]) continue;
    const used u = out.how[v];
    if (u == used::none || u == used::observed) continue;
    if (one == used::none) {
      one = u;
    } else if (u != one) {
      out.mixed = true;
    }
  }
  out.overall = out.mixed ? used::none : one;
}

// The automatic method on a network with loops: after loopy propagation, the search on every
// variable loopy computed. Exact results and brackets replace loopy's (its estimate kept beside a
// bracket); a variable whose bracket is still [0, 1], or whose relevant part is too wide to
// eliminate, keeps loopy's estimate.
net::error refine_by_search(const net::network& net, const evidence& ev, const options& opt,
                            posterior& out) {
  const std::uint32_t V = net.size();
  // The queried variables only: loopy also computes others on the way.
  std::vector<std::uint8_t> wanted(V, opt.query.empty() ? 1 : 0);
  // These entries index by variable, not by schedule position; an empty query wants every
  // variable.
  for (const auto q : opt.query) wanted[q] = 1;
  std::vector<std::uint32_t> todo;
  for (std::uint32_t v = 0; v < V; ++v) {
    // Observed variables are left out, since their values are already certain.
    if (out.how[v] == used::loopy && wanted[v]) todo.push_back(v);
  }
  if (todo.empty()) return {};
  // Searches all remaining variables in one call, so they share one budget and one cancel flag.
  const auto r = search_posterior(net, ev, todo, search_from(opt));
  if (!r.ok()) return r.err;  // impossible evidence, found exactly where loopy did not
  const posterior& s = r.value;
  bool estimates = false;
  for (const auto v : todo) {
    // The reason is copied even when loopy's numbers stay, so a reader can see why the search left
    // the variable open.
    out.why[v] = s.why[v];
    // Too wide to eliminate: only the Markov blanket's coarse bracket, kept beside the estimate.
    if (s.kind[v] == result_kind::bracket &&
        ((s.lower[v] <= 0.0 && s.upper[v] >= 1.0) || s.why[v] == open_reason::too_wide)) {
      out.bracket[v] = s.bracket[v];  // sound, if not much
      // On this path the bounds, method and kind remain loopy's, and the bracket alone changes.
      estimates = true;
      continue;
    }
    // Loopy's bounds must be saved before the search's overwrite them. With loopy at [0.3, 0.4]
    // and a search bracket of [0.1, 0.8], the estimate becomes [0.3, 0.4] and the bounds [0.1,
    // 0.8]. An exact result needs no estimate beside it, so the saved pair is then replaced by
    // NaN.
    out.estimate[v] = {out.lower[v], out.upper[v]};
    if (s.kind[v] == result_kind::exact) out.estimate[v] = {nan, nan};
    out.lower[v] = s.lower[v];
    out.upper[v] = s.upper[v];
    out.how[v] = used::search;
    out.exact[v] = s.exact[v];
    out.kind[v] = s.kind[v];
    out.bracket[v] = s.bracket[v];
  }
  // The search decides the zero-probability question exactly, when it decides it.
  out.zero_probability_possible = s.zero_probability_possible || out.zero_probability_possible;
  out.cancelled = out.cancelled || s.cancelled;
  if (!estimates) out.converged = true;  // loopy's numbers are no longer printed
  // Has to follow the loop, which changes the method recorded for the variables the search
  // replaced.
  summarise_methods(out, wanted);
  return {};
}

}  // namespace

const char* kind_name(result_kind k) {
  switch (k) {
    case result_kind::none:
      return "none";
    case result_kind::exact:
      return "exact";
    case result_kind::bracket:
      return "bracket";
    case result_kind::estimate:
      return "estimate";
  }
  // Reached for a value outside the enumeration, such as one cast from an integer.
  return "none";
}

const char* reason_text(open_reason r) {
  switch (r) {
    case open_reason::none:
      return "";
    case open_reason::budget:
      return "budget ran out";
    case open_reason::nodes:
      return "node limit reached";
    case open_reason::memory:
      return "search memory full";
    case open_reason::too_wide:
      return "too wide to eliminate";
    case open_reason::cancelled:
      return "interrupted";
  }
  return "";
}

// An empty list counts over the whole network. Indices beyond the results are skipped, and an
// index listed twice counts twice.
std::uint32_t posterior::count(result_kind k, const std::vector<std::uint32_t>& vars) const {
  std::uint32_t n = 0;
  if (vars.empty()) {
    for (const auto x : kind) n += x == k ? 1u : 0u;
  } else {
    for (const auto v : vars) n += v < kind.size() && kind[v] == k ? 1u : 0u;
  }
  return n;
}

const char* used_name(used u) {
  switch (u) {
    case used::none:
      return "none";
    case used::observed:
      return "observed";
    case used::propagation:
      // Propagation on a polytree is shown to users as "exact".
      return "exact";
    case used::loopy:
      return "loopy";
    case used::search:
      return "search";
  }
  return "none";
}

// Resolves names in the order given and stops at the first error. Repeating a variable with the
// same state is harmless and adds nothing, so a successful result holds at most one observation
// per variable.
net::result<evidence> evidence_from_names(
    const net::network& net, const std::vector<std::pair<std::string, std::string>>& obs) {
  using net::error_code;
  net::result<evidence> r;
  // The state already taken for each variable, or -1 while it has none.
  std::vector<int> seen(net.size(), -1);
  for (const auto& [name, state] : obs) {
    const std::int64_t v = net.find(name);
    if (v < 0) {
      r.err = fail(error_code::unknown_variable, "unknown variable " + quoted(name));
      return r;
    }
    const auto u = static_cast<std::uint32_t>(v);
    // A state's name first, then its number (0 to k - 1).
    const int k = net.state_count(u);
    int s = -1;
    // Names take precedence over numbers: if state 0 is itself named "1", the text "1" selects
    // state 0.
    for (int t = 0; t < k && s < 0; ++t) {
      if (state == net.state_name(u, t)) s = t;
    }
    // At most three digits keeps stoi from overflowing, and a leading zero is refused: "0" and
    // "12" are read as numbers, "01" is not. The number must still be below the state count.
    if (s < 0 && !state.empty() && state.size() <= 3 &&
        std::all_of(state.begin(), state.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (state.size() == 1 || state[0] != '0')) {
      const int t = std::stoi(state);
      if (t < k) s = t;
    }
    if (s < 0) {
      std::string names;
      for (int t = 0; t < k; ++t) {
        // Three states a, b, c are listed as "a", "b" and "c": nothing before the first, a comma
        // before the second, "and" before the last.
        names += t == 0 ? "" : t == k - 1 ? " and " : ", ";
        names += quoted(net.state_name(u, t));
      }
      r.err = fail(error_code::unknown_state, "variable " + quoted(name) + " has no state " +
                                                  quoted(state) + " (its states are " + names + ")");
      return r;
    }
    if (seen[u] >= 0) {
      if (seen[u] != s) {
        r.err =
            fail(error_code::bad_argument, "variable " + quoted(name) + " is observed twice, as " +
                                               quoted(net.state_name(u, seen[u])) + " and as " +
                                               quoted(net.state_name(u, s)));
        // Drops the observations gathered so far, so that none of a contradictory set is used.
        r.value = {};
        return r;
      }
      continue;
    }
    seen[u] = s;
    r.value.observed.push_back({u, s});
  }
  return r;
}

// State kept between runs. The network is held by pointer and must outlive the plan. The tree
// engine exists for polytrees alone, and the loopy engine is built by the first run that needs it.
// Evidence, workers, team and query are rewritten by propagation runs, so two such runs must not
// use one plan at the same time.
struct plan::impl {
  const net::network* net = nullptr;
  std::unique_ptr<tree_engine> tree;
  std::unique_ptr<loopy_engine> loopy;
  position_evidence ev;
  std::vector<worker> workers;
  thread_team team;
  std::vector<std::uint32_t> query;
};

// Defined here, after impl, because destroying the held object needs its complete type.
plan::plan() = default;
plan::~plan() = default;
plan::plan(plan&&) noexcept = default;
plan& plan::operator=(plan&&) noexcept = default;

// Refuses networks with variables that are not binary, then prepares the tree engine where the
// network allows it. No copy of the network is made.
net::result<plan> plan::make(const net::network& net) {
  net::result<plan> r;
  if (auto e = net::require_binary(net, "posterior bounds of state 1 (propagation and search)");
      e.code != net::error_code::none) {
    r.err = std::move(e);
    return r;
  }
  try {
    r.value.p_ = std::make_unique<impl>();
    r.value.p_->net = &net;
    if (net.is_polytree()) r.value.p_->tree = std::make_unique<tree_engine>(net);
  } catch (const std::bad_alloc&) {
    // Discards a half-prepared plan, so that a failed result holds no network pointer.
    r.value = plan{};
    r.err = fail(net::error_code::out_of_memory, "not enough memory to prepare a network of " +
                                                     std::to_string(net.size()) + " variables");
  }
  return r;
}

// Adds up the engines' own figures and the impl object; the heap arrays behind the evidence,
// workers and query are not included. The figure grows once a run has created the loopy engine.
std::uint64_t plan::bytes() const {
  if (!p_) return 0;
  std::uint64_t b = sizeof(impl);
  if (p_->tree) b += p_->tree->bytes();
  if (p_->loopy) b += p_->loopy->bytes();
  return b;
}

net::result<posterior> plan::run(const evidence& ev, const options& opt) {
  net::result<posterior> r;
  r.err = run(ev, opt, r.value);
  // The overload below may leave earlier or partial results in its output on an error; they are
  // cleared here.
  if (!r.ok()) r.value = posterior{};
  return r;
}

// Writes into a caller's posterior, so repeated runs can reuse its arrays. On an error the
// contents of out are not meaningful.
net::error plan::run(const evidence& ev, const options& opt, posterior& out) {
  using net::error_code;
  // A default-constructed or moved-from plan ends here.
  if (!p_) return fail(error_code::bad_argument, "the plan holds no network");
  impl& P = *p_;
  const net::network& net = *P.net;
  // Both checks must precede everything below, which indexes by query and evidence variables
  // without testing them again.
  if (auto e = check_options(net, opt); e.code != error_code::none) return e;
  if (auto e = check_evidence(net, ev); e.code != error_code::none) return e;
  const bool poly = net.is_polytree();
  if (opt.how == method::exact && !poly) {
    // With loops: the search over the network's vertices, exact or bracketed within the budget.
    auto so = search_from(opt);
    so.blanket_waiting = true;  // never an estimate: the blanket's bracket beats [0, 1]
    auto r = search_posterior(net, ev, opt.query, so);
    if (!r.ok()) return r.err;
    out = std::move(r.value);
    out.cancelled = out.cancelled || cancelled(opt);
    return {};
  }
  // Exact on a network with loops has already returned, so the loopy engine serves two cases:
  // loopy requested on any network, and automatic on one with loops.
  const bool use_tree = poly && opt.how != method::loopy;
  const std::uint32_t V = net.size();
  try {
    if (!use_tree && !P.loopy) P.loopy = std::make_unique<loopy_engine>(net);
    const big_vector<std::uint32_t>& pos = use_tree ? P.tree->positions() : P.loopy->positions();
    // A non-negative result is the index of an observation that contradicts an earlier one. States
    // are 0 or 1, so the earlier state is 1 - o.state in the message.
    const std::int64_t twice = P.ev.build(ev, pos);
    if (twice >= 0) {
      const observation& o = ev.observed[static_cast<std::size_t>(twice)];
      return fail(error_code::bad_argument,
                  "variable " + quoted(net.var_name(o.var)) + " is observed twice, as " +
                      quoted(net.state_name(o.var, 1 - o.state)) + " and as " +
                      quoted(net.state_name(o.var, o.state)));
    }
    P.query.clear();
    for (const auto q : opt.query) P.query.push_back(pos[q]);
    // Room for the largest node: its neighbours, its predictive part and its evidence.
    int most_soft = 0;
    // Finds the longest run of equal positions, relying on likelihoods of one variable lying side
    // by side: positions 3, 3, 7 form runs of 2 and 1, so the result is 2.
    for (std::size_t i = 0; i < P.ev.soft_pos.size();) {
      std::size_t j = i;
      while (j < P.ev.soft_pos.size() && P.ev.soft_pos[j] == P.ev.soft_pos[i]) ++j;
      most_soft = std::max(most_soft, static_cast<int>(j - i));
      i = j;
    }
    const int degree = use_tree ? P.tree->max_degree() : P.loopy->max_degree();
    P.workers.resize(static_cast<std::size_t>(opt.threads));
    // With degree 5 and at most 2 likelihoods on a variable, a worker gets room for 9 arguments.
    for (auto& w : P.workers) w.reserve(net.max_in_degree(), degree + most_soft + 2);
    P.team.resize(opt.threads);
    // The outputs are sized inside the try block, so running out of memory becomes an error here
    // and the parallel loop below has nothing left to allocate.
    out.lower.resize(V);
    out.upper.resize(V);
    out.observed.resize(V);
    out.how.resize(V);
    out.exact.resize(V);
    out.bracket.resize(V);
    out.kind.resize(V);
    out.why.resize(V);
    out.estimate.resize(V);
  } catch (const std::bad_alloc&) {
    return fail(error_code::out_of_memory, "not enough memory for inference on a network of " +
                                               std::to_string(V) + " variables");
  }

  run_status st;
  std::int64_t blocked = -1;
  if (use_tree) {
    st = P.tree->run(P.ev, P.query, opt.nodes, P.team, P.workers);
  } else {
    st = P.loopy->run(P.ev, P.query, opt, P.team, P.workers);
  }
  if (st.failed) {
    const std::uint32_t k = st.failed_at;
    std::uint32_t v;
    if (use_tree) {
      v = P.tree->variable(k);
      // When the conflict lies below k, the walk for evidence to name must not leave through the
      // neighbour above. Where up(k) is k itself there is no such neighbour to block.
      if (st.failed_below && P.tree->up(k) != k) blocked = P.tree->variable(P.tree->up(k));
    } else {
      v = P.loopy->variable(k);
    }
    const std::string piece = nearest_evidence(net, ev, v, blocked);
    // With a single piece of evidence there is nothing for it to conflict with, so the message
    // calls it impossible by itself.
    const bool alone = ev.observed.size() + ev.soft.size() == 1;
    return fail(error_code::impossible_evidence,
                "the evidence has probability 0 under every distribution of the network: " + piece +
                    (alone ? " is impossible" : " cannot hold together with the other evidence"));
  }

  const used method_used = use_tree ? used::propagation : used::loopy;
  // In variable order, so that the outputs are written as streams, each thread a range.
  const big_vector<std::uint32_t>& pos = use_tree ? P.tree->positions() : P.loopy->positions();
  const interval* beliefs = use_tree ? P.tree->beliefs() : P.loopy->beliefs();
  const int T = P.team.size();
  P.team.run([&](int t) {
    // Consecutive ranges that cover the variables without overlap: 10 variables on 4 threads give
    // 0-2, 2-5, 5-7 and 7-10, upper ends excluded. The product is formed in 64 bits because V
    // times t can exceed 32.
    const auto lo = static_cast<std::uint32_t>(std::uint64_t{V} * static_cast<std::uint64_t>(t) /
                                               static_cast<std::uint64_t>(T));
    const auto hi = static_cast<std::uint32_t>(
        std::uint64_t{V} * static_cast<std::uint64_t>(t + 1) / static_cast<std::uint64_t>(T));
    constexpr std::uint32_t ahead = 16;  // the reads jump through the schedule's order
    for (std::uint32_t v = lo; v < hi; ++v) {
      // The bound keeps the look-ahead read of pos within this thread's range.
      if (v + ahead < hi) __builtin_prefetch(beliefs + pos[v + ahead]);
      const std::uint32_t k = pos[v];
      // A negative state means not observed. An observed 0 or 1 becomes a point at that value in
      // the bounds and the bracket.
      if (P.ev.state[k] >= 0) {
        const double s = P.ev.state[k];
        out.lower[v] = out.upper[v] = s;
        out.observed[v] = 1;
        out.how[v] = used::observed;
        out.exact[v] = 1;
        out.bracket[v] = {s, s, s, s};
        out.kind[v] = result_kind::exact;
        out.why[v] = open_reason::none;
        out.estimate[v] = {nan, nan};
        continue;
      }
      // The arrays may still hold an earlier run's results, so every branch has to set every field
      // of the variable.
      out.observed[v] = 0;
      out.why[v] = open_reason::none;
      out.estimate[v] = {nan, nan};
      const bool done = use_tree ? P.tree->computed(k) : P.loopy->computed(k);
      if (!done) {
        // The engine did not compute this variable, which can happen when a query names only some
        // of them. NaN keeps the gap from being read as a probability.
        out.lower[v] = out.upper[v] = nan;
        out.how[v] = used::none;
        out.exact[v] = 0;
        out.bracket[v] = {nan, nan, nan, nan};
        out.kind[v] = result_kind::none;
        continue;
      }
      const interval b = beliefs[k];
      out.lower[v] = b.lo;
      out.upper[v] = b.hi;
      out.how[v] = method_used;
      if (use_tree) {
        out.exact[v] = 1;
        // The four numbers are a range for the lower bound followed by a range for the upper
        // bound. An exact [0.2, 0.6] gives 0.2, 0.2, 0.6, 0.6.
        out.bracket[v] = {b.lo, b.lo, b.hi, b.hi};
        out.kind[v] = result_kind::exact;
      } else {
        // An approximation without a guarantee: the truth is only known to lie in [0, 1].
        out.exact[v] = 0;
        out.bracket[v] = {0.0, 1.0, 0.0, 1.0};
        out.kind[v] = result_kind::estimate;
      }
    }
  });
  out.overall = method_used;
  out.mixed = false;
  out.converged = st.converged;
  out.iterations = st.iterations;
  out.max_change = st.max_change;
  out.zero_probability_possible = st.zero_possible;
  out.cancelled = cancelled(opt);
  // Must come after the outputs are filled: the refinement picks its variables by the recorded
  // method and saves loopy's bounds as estimates.
  if (opt.how == method::automatic && !use_tree) return refine_by_search(net, ev, opt, out);
  return {};
}

// Builds a plan for one run and discards it. For many runs on one network, keeping a plan avoids
// preparing the engines each time.
net::result<posterior> infer(const net::network& net, const evidence& ev, const options& opt) {
  auto p = plan::make(net);
  if (!p.ok()) {
    net::result<posterior> r;
    r.err = p.err;
    return r;
  }
  return p.value.run(ev, opt);
}

}  // namespace ipb::infer
