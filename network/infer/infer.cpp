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

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

net::error fail(net::error_code code, std::string message) {
  return net::error{code, std::move(message)};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The piece of evidence nearest to variable `from` over the network's skeleton, without crossing
// `blocked` (-1: none): the observation to name when the evidence proves impossible there.
std::string nearest_evidence(const net::network& net, const evidence& ev, std::uint32_t from,
                             std::int64_t blocked) {
  const std::uint32_t V = net.size();
  std::vector<std::int32_t> obs(V, -1);
  std::vector<std::uint8_t> soft(V, 0), seen(V, 0);
  for (const auto& o : ev.observed) obs[o.var] = o.state;
  for (const auto& l : ev.soft) soft[l.var] = 1;
  std::vector<std::uint32_t> queue{from};
  seen[from] = 1;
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
  if (!ev.observed.empty()) {
    const auto& o = ev.observed.front();
    return quoted(net.var_name(o.var)) + " = " + quoted(net.state_name(o.var, o.state));
  }
  return "the likelihood on " + quoted(net.var_name(ev.soft.front().var));
}

// The search's options from the inference options.
search_options search_from(const options& opt) {
  search_options so;
  so.budget = opt.budget;  // +inf, no limit, as 0
  so.threads = opt.threads;
  so.max_nodes = opt.max_nodes;
  so.cancel = opt.cancel;
  so.progress = opt.on_progress;
  return so;
}

bool cancelled(const options& opt) {
  return opt.cancel != nullptr && opt.cancel->load(std::memory_order_relaxed);
}

// The one method every wanted, computed, unobserved variable used (none and mixed when they
// differ).
void summarise_methods(posterior& out, const std::vector<std::uint8_t>& wanted) {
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
  for (const auto q : opt.query) wanted[q] = 1;
  std::vector<std::uint32_t> todo;
  for (std::uint32_t v = 0; v < V; ++v) {
    if (out.how[v] == used::loopy && wanted[v]) todo.push_back(v);
  }
  if (todo.empty()) return {};
  const auto r = search_posterior(net, ev, todo, search_from(opt));
  if (!r.ok()) return r.err;  // impossible evidence, found exactly where loopy did not
  const posterior& s = r.value;
  bool estimates = false;
  for (const auto v : todo) {
    out.why[v] = s.why[v];
    // Too wide to eliminate: only the Markov blanket's coarse bracket, kept beside the estimate.
    if (s.kind[v] == result_kind::bracket &&
        ((s.lower[v] <= 0.0 && s.upper[v] >= 1.0) || s.why[v] == open_reason::too_wide)) {
      out.bracket[v] = s.bracket[v];  // sound, if not much
      estimates = true;
      continue;
    }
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
  summarise_methods(out, wanted);
  return {};
}

// One engine of the three (propagation on a polytree, loopy propagation, the search): the bounds
// for a request that validate() has accepted. Each keeps what it prepares (schedules, messages,
// working memory) for the next run of its plan.
class engine {
 public:
  virtual ~engine() = default;
  virtual net::error run(const evidence& ev, const options& opt, posterior& out) = 0;
  [[nodiscard]] virtual std::uint64_t bytes() const = 0;
};

// What the two message-passing schedules differ in, as overloads over their types.
run_status pass(tree_engine& e, const position_evidence& ev, const std::vector<std::uint32_t>& q,
                const options& opt, thread_team& team, std::vector<propagation_worker>& workers) {
  return e.run(ev, q, opt.nodes, team, workers);
}
run_status pass(loopy_engine& e, const position_evidence& ev, const std::vector<std::uint32_t>& q,
                const options& opt, thread_team& team, std::vector<propagation_worker>& workers) {
  return e.run(ev, q, opt, team, workers);
}
// The variable beyond which the evidence that proved impossible lies (polytree, shown from
// below: the search for the observation to name does not cross it), or -1.
std::int64_t blocked_at(const tree_engine& e, const run_status& st) {
  const std::uint32_t k = st.failed_at;
  return st.failed_below && e.up(k) != k ? std::int64_t{e.variable(e.up(k))} : -1;
}
std::int64_t blocked_at(const loopy_engine&, const run_status&) { return -1; }
// Exact on a polytree; an estimate without a guarantee with loops (the truth only known to lie
// in [0, 1]).
constexpr bool exact_schedule(const tree_engine*) { return true; }
constexpr bool exact_schedule(const loopy_engine*) { return false; }

// Propagation over a schedule: the tree's exact two passes, or loopy's iterations.
template <class Schedule>
class propagation final : public engine {
 public:
  explicit propagation(const net::network& net) : net_(net), sch_(net), memory_(net) {}

  net::error run(const evidence& ev, const options& opt, posterior& out) override {
    if (auto e = prepare(ev, opt, out); e.code != net::error_code::none) return e;
    const run_status st = pass(sch_, ev_, query_, opt, team_, workers_);
    if (st.failed) {
      const std::string piece =
          nearest_evidence(net_, ev, sch_.variable(st.failed_at), blocked_at(sch_, st));
      const bool alone = ev.observed.size() + ev.soft.size() == 1;
      return fail(
          net::error_code::impossible_evidence,
          "the evidence has probability 0 under every distribution of the network: " + piece +
              (alone ? " is impossible" : " cannot hold together with the other evidence"));
    }
    write(out);
    out.converged = st.converged;
    out.iterations = st.iterations;
    out.max_change = st.max_change;
    out.zero_probability_possible = st.zero_possible;
    out.cancelled = cancelled(opt);
    return {};
  }

  [[nodiscard]] std::uint64_t bytes() const override { return sch_.bytes(); }

 private:
  static constexpr bool exact = exact_schedule(static_cast<const Schedule*>(nullptr));

  // The evidence by position, the query, the threads' room and the result's storage.
  net::error prepare(const evidence& ev, const options& opt, posterior& out) {
    const std::uint32_t V = net_.size();
    if (auto e = memory_.check(net_, opt.threads); e.code != net::error_code::none) return e;
    try {
      const big_vector<std::uint32_t>& pos = sch_.positions();
      ev_.build(ev, pos);  // validated: no variable is observed in two states
      query_.clear();
      for (const auto q : opt.query) query_.push_back(pos[q]);
      // Room for the largest node: its neighbours, its predictive part and its evidence.
      int most_soft = 0;
      for (std::size_t i = 0; i < ev_.soft_pos.size();) {
        std::size_t j = i;
        while (j < ev_.soft_pos.size() && ev_.soft_pos[j] == ev_.soft_pos[i]) ++j;
        most_soft = std::max(most_soft, static_cast<int>(j - i));
        i = j;
      }
      workers_.resize(static_cast<std::size_t>(opt.threads));
      for (auto& w : workers_) w.reserve(net_.max_in_degree(), sch_.max_degree() + most_soft + 2);
      team_.resize(opt.threads);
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
      return fail(
          net::error_code::out_of_memory,
          "not enough memory for inference on a network of " + std::to_string(V) + " variables");
    }
    return {};
  }

  // The beliefs into `out`, in variable order so that the outputs are written as streams, each
  // thread a range.
  void write(posterior& out) {
    const std::uint32_t V = net_.size();
    const big_vector<std::uint32_t>& pos = sch_.positions();
    const interval* beliefs = sch_.beliefs();
    const used method_used = exact ? used::propagation : used::loopy;
    const int T = team_.size();
    team_.run([&](int t) {
      const auto lo = static_cast<std::uint32_t>(std::uint64_t{V} * static_cast<std::uint64_t>(t) /
                                                 static_cast<std::uint64_t>(T));
      const auto hi = static_cast<std::uint32_t>(
          std::uint64_t{V} * static_cast<std::uint64_t>(t + 1) / static_cast<std::uint64_t>(T));
      constexpr std::uint32_t ahead = 16;  // the reads jump through the schedule's order
      for (std::uint32_t v = lo; v < hi; ++v) {
        if (v + ahead < hi) __builtin_prefetch(beliefs + pos[v + ahead]);
        const std::uint32_t k = pos[v];
        out.why[v] = open_reason::none;
        out.estimate[v] = {nan, nan};
        if (ev_.state[k] >= 0) {
          const double s = ev_.state[k];
          out.lower[v] = out.upper[v] = s;
          out.observed[v] = 1;
          out.how[v] = used::observed;
          out.exact[v] = 1;
          out.bracket[v] = {s, s, s, s};
          out.kind[v] = result_kind::exact;
          continue;
        }
        out.observed[v] = 0;
        if (!sch_.computed(k)) {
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
        out.exact[v] = exact ? 1 : 0;
        out.bracket[v] = exact ? std::array<double, 4>{b.lo, b.lo, b.hi, b.hi}
                               : std::array<double, 4>{0.0, 1.0, 0.0, 1.0};
        out.kind[v] = exact ? result_kind::exact : result_kind::estimate;
      }
    });
    out.overall = method_used;
    out.mixed = false;
  }

  const net::network& net_;
  Schedule sch_;
  const node_memory memory_;
  position_evidence ev_;
  std::vector<propagation_worker> workers_;
  thread_team team_;
  std::vector<std::uint32_t> query_;
};

// The exact and certified search over the network's vertices.
class search final : public engine {
 public:
  explicit search(const net::network& net) : net_(net) {}

  net::error run(const evidence& ev, const options& opt, posterior& out) override {
    auto so = search_from(opt);
    so.blanket_waiting = true;  // never an estimate: the blanket's bracket beats [0, 1]
    auto r = search_posterior(net_, ev, opt.query, so);
    if (!r.ok()) return r.err;
    out = std::move(r.value);
    out.cancelled = out.cancelled || cancelled(opt);
    return {};
  }
  [[nodiscard]] std::uint64_t bytes() const override { return 0; }

 private:
  const net::network& net_;
};

}  // namespace

struct plan::impl {
  const net::network* net = nullptr;
  // Made on first need, kept for the plan's later runs.
  std::unique_ptr<engine> tree, loopy, search;

  // The one place a method and the network's shape choose the engine. The automatic method with
  // loops is loopy propagation, then the search on what loopy computed (refine_by_search).
  engine& pick(method how) {
    const net::network& n = *net;
    if (n.is_polytree() && how != method::loopy) return *tree;
    if (how == method::exact) {
      if (!search) search = std::make_unique<class search>(n);
      return *search;
    }
    if (!loopy) loopy = std::make_unique<propagation<loopy_engine>>(n);
    return *loopy;
  }
};

plan::plan() = default;
plan::~plan() = default;
plan::plan(plan&&) noexcept = default;
plan& plan::operator=(plan&&) noexcept = default;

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
    if (net.is_polytree()) r.value.p_->tree = std::make_unique<propagation<tree_engine>>(net);
  } catch (const std::bad_alloc&) {
    r.value = plan{};
    r.err = fail(net::error_code::out_of_memory, "not enough memory to prepare a network of " +
                                                     std::to_string(net.size()) + " variables");
  }
  return r;
}

std::uint64_t plan::bytes() const {
  if (!p_) return 0;
  std::uint64_t b = sizeof(impl);
  for (const auto* e : {p_->tree.get(), p_->loopy.get(), p_->search.get()}) {
    if (e) b += e->bytes();
  }
  return b;
}

net::result<posterior> plan::run(const evidence& ev, const options& opt) {
  net::result<posterior> r;
  r.err = run(ev, opt, r.value);
  if (!r.ok()) r.value = posterior{};
  return r;
}

net::error plan::run(const evidence& ev, const options& opt, posterior& out) {
  if (!p_) return fail(net::error_code::bad_argument, "the plan holds no network");
  const net::network& net = *p_->net;
  if (auto e = validate(net, ev, opt); e.code != net::error_code::none) return e;
  bool estimated = false;
  try {
    engine& eng = p_->pick(opt.how);
    if (auto e = eng.run(ev, opt, out); e.code != net::error_code::none) return e;
    estimated = &eng == p_->loopy.get();
  } catch (const std::bad_alloc&) {
    return fail(net::error_code::out_of_memory, "not enough memory for inference on a network of " +
                                                    std::to_string(net.size()) + " variables");
  }
  if (opt.how == method::automatic && estimated) {
    return refine_by_search(net, ev, opt, out);
  }
  return {};
}

net::result<posterior> infer(const net::network& net, const evidence& ev, const options& opt) {
  auto p = plan::make(net);
  if (!p.ok()) {
    net::result<posterior> r;
    r.err = p.err;
    return r;
  }
  return p.value.run(ev, opt);
}

net::result<posterior> infer(const request& rq) {
  if (rq.net == nullptr) {
    net::result<posterior> r;
    r.err = fail(net::error_code::bad_argument, "the request names no network");
    return r;
  }
  return infer(*rq.net, rq.ev, rq.opt);
}

}  // namespace ipb::infer
