/*
 * Computes lower and upper beliefs by passing interval messages along the edges of a network, with
 * or without loops, until they settle. The constructor renumbers the variables and builds flat
 * edge arrays once; each run then resets the messages and alternates forward and backward over the
 * stages. Both combine what gather collects and write through update, which also tracks the
 * largest movement in the worker. judge comes last, since it turns the predictive and likelihood
 * parts left by the final passes into beliefs. An empty combination is recorded as a failure with
 * its stage and position, and ends the iteration.
 */
#include "infer/loopy.hpp"

#include <algorithm>
#include <cmath>

namespace ipb::infer {
namespace {

// Up to this many children, each outgoing message is combined separately, which costs quadratic
// work in the number of children; above it, combine_each fills w.each in one call. forward and
// judge must test the same threshold, because w.each is filled only above it.
constexpr int few_children = 8;

}  // namespace

loopy_engine::loopy_engine(const net::network& net) {
  const std::uint32_t V = net.size();
  // Levels: the longest path from a variable without parents.
  std::vector<std::uint32_t> level(V, 0);
  std::uint32_t depth = 0;
  for (const auto v : net.topological_order()) {
    std::uint32_t l = 0;
    for (const auto u : net.parents(v)) l = std::max(l, level[u] + 1);
    level[v] = l;
    depth = std::max(depth, l + 1);
  }
  // Positions by level, then by index.
  levels_.assign(depth + 1, 0);
  // Counting sort: counts go one slot late so that the prefix sum turns them into starts. Levels
  // 0, 0, 1 give counts {0, 2, 1} and then levels_ = {0, 2, 3}, so level l occupies positions
  // levels_[l] up to levels_[l + 1].
  for (std::uint32_t v = 0; v < V; ++v) ++levels_[level[v] + 1];
  for (std::uint32_t l = 0; l < depth; ++l) levels_[l + 1] += levels_[l];
  pos_.resize(V);
  orig_.resize(V);
  {
    // A copy serves as the write cursors, because levels_ itself must keep the starts.
    std::vector<std::uint32_t> next(levels_.begin(), levels_.end() - 1);
    for (std::uint32_t v = 0; v < V; ++v) {
      const std::uint32_t k = next[level[v]]++;
      pos_[v] = k;
      orig_[k] = v;
    }
  }
  stages_ = make_stages(levels_, split_level);

  const std::uint64_t E = net.edges();
  pb_.resize(V + 1);
  cb_.assign(V + 1, 0);
  ppos_.resize(E);
  cedge_.resize(E);
  cchild_.resize(E);
  tab_.resize(V);
  tables_.resize(2 * net.all_lower().size());
  std::uint64_t at = 0, t_at = 0;
  for (std::uint32_t k = 0; k < V; ++k) {
    const std::uint32_t v = orig_[k];
    pb_[k] = at;
    copy_tables(net, k, v, t_at);
    for (const auto u : net.parents(v)) {
      // Parents keep the order of the network's table, so edge pb_[k] + j belongs to the j-th
      // parent of k; parent_ends and backward rely on this.
      ppos_[at++] = pos_[u];
      ++cb_[pos_[u] + 1];
    }
    max_degree_ =
        std::max(max_degree_, net.in_degree(v) + static_cast<int>(net.children(v).size()));
  }
  pb_[V] = at;
  for (std::uint32_t k = 0; k < V; ++k) cb_[k + 1] += cb_[k];
  {
    // The same counting sort, now by parent. Since k rises, each variable's edges to its children
    // are listed by ascending child position, and cedge_ and cchild_ stay parallel.
    std::vector<std::uint64_t> next(cb_.begin(), cb_.end() - 1);
    for (std::uint32_t k = 0; k < V; ++k) {
      for (std::uint64_t e = pb_[k]; e < pb_[k + 1]; ++e) {
        const std::uint64_t at_child = next[ppos_[e]]++;
        cedge_[at_child] = e;
        cchild_[at_child] = k;
      }
    }
  }
  pi_m_.resize(E);
  lam_m_.resize(E);
  pi_x_.resize(V);
  lam_x_.resize(V);
  belief_.resize(V);
  active_.resize(V);
}

std::uint64_t loopy_engine::bytes() const {
  return schedule_bytes() + held_bytes(pb_, cb_, ppos_, cedge_, cchild_, pi_m_, lam_m_, pi_x_,
                                       lam_x_, belief_, active_);
}

// Interleaves the bounds of the n incoming messages: for n = 2 the layout is lo0, hi0, lo1, hi1.
void loopy_engine::parent_ends(std::uint32_t k, int n, propagation_worker& w) const {
  double* ppa = w.ppa.data();
  const interval* m = pi_m_.data() + pb_[k];
  for (int j = 0; j < n; ++j) {
    ppa[2 * j] = m[j].lo;
    ppa[2 * j + 1] = m[j].hi;
  }
}

// What combines at k into w.args: its pi (with_pi), its evidence, then its children's lambda
// messages from args[first] on. Returns the count.
int loopy_engine::gather(std::uint32_t k, bool with_pi, propagation_worker& w, int& first) const {
  const std::uint64_t c0 = cb_[k];
  const int m = static_cast<int>(cb_[k + 1] - c0);
  interval* args = w.args.data();
  int c = 0;
  // The predictive part goes first so that judge can drop it by starting at args + 1. With it, one
  // evidence entry and three children, first is 2 and the count is 5.
  if (with_pi) args[c++] = pi_x_[k];
  ev_->append(k, args, c);
  first = c;
  for (int i = 0; i < m; ++i) args[c++] = lam_m_[cedge_[c0 + static_cast<std::uint64_t>(i)]];
  return c;
}

void loopy_engine::update(interval& m, interval v, propagation_worker& w) const {
  // Damping and the change are measured on the probabilities; the codes carry the tails.
  const interval old_p = odds::prob(m);
  interval new_p = odds::prob(v);
  // The first iteration is not damped, as the old message is still the vacuous start value.
  // Without damping, v is stored as it came, with no round trip through probabilities.
  if (damping_ > 0.0 && !first_) {
    new_p.lo = (1.0 - damping_) * new_p.lo + damping_ * old_p.lo;
    new_p.hi = (1.0 - damping_) * new_p.hi + damping_ * old_p.hi;
    v = odds::from_prob(new_p);
  }
  // The change is taken after damping. With damping 0.25, an old bound of 0.4 and a new one of 0.8
  // give 0.7, so the recorded change is 0.3, not 0.4.
  const double change = std::max(std::fabs(new_p.lo - old_p.lo), std::fabs(new_p.hi - old_p.hi));
  if (change > w.max_change) w.max_change = change;
  m = v;
}

void loopy_engine::forward(std::uint32_t k, propagation_worker& w, std::uint32_t stage) {
  if (!active_[k]) return;
  const int n = static_cast<int>(pb_[k + 1] - pb_[k]);
  const double* lo = tables_.data() + tab_[k];
  const double* hi = lo + (std::uint64_t{1} << n);
  // Parents sit in lower levels, so their messages have already been renewed in this pass.
  parent_ends(k, n, w);
  pi_x_[k] = node_pi(eng_, n, lo, hi, w.ppa.data(), w.scratch);
  const std::uint64_t c0 = cb_[k];
  const int m = static_cast<int>(cb_[k + 1] - c0);
  if (m == 0) return;
  interval* args = w.args.data();
  int first = 0;
  const int c = gather(k, true, w, first);
  if (m > few_children) combine_each(args, c, first, w.each.data(), w.each_scratch.data());
  for (int i = 0; i < m; ++i) {
    const std::uint64_t e = cedge_[c0 + static_cast<std::uint64_t>(i)];
    // Children that cannot reach the query or the evidence are left out.
    if (!active_[cchild_[c0 + static_cast<std::uint64_t>(i)]]) continue;
    // The message to child i leaves out that child's own lambda message, at index first + i, so
    // its information is not sent back to it.
    const combined r =
        (m > few_children) ? w.each[static_cast<std::size_t>(i)] : combine(args, c, first + i);
    if (r.empty) return fail_.record(stage, k);
    update(pi_m_[e], r.value, w);
  }
}

void loopy_engine::backward(std::uint32_t k, propagation_worker& w, std::uint32_t stage) {
  if (!active_[k]) return;
  const int n = static_cast<int>(pb_[k + 1] - pb_[k]);
  int first = 0;
  const combined lam = combine(w.args.data(), gather(k, false, w, first));
  if (lam.empty) return fail_.record(stage, k);
  // Stored before the return for variables without parents, because judge needs it for them too.
  lam_x_[k] = lam.value;
  if (n == 0) return;
  const double* lo = tables_.data() + tab_[k];
  const double* hi = lo + (std::uint64_t{1} << n);
  parent_ends(k, n, w);
  // Every parent of an active variable is active as well, so all n messages are wanted.
  std::fill(w.active.begin(), w.active.begin() + n, 1u);
  interval* out = w.out.data();
  node_lambda(eng_, n, lo, hi, w.ppa.data(), lam.value, w.active.data(), out, w.scratch);
  for (int j = 0; j < n; ++j) {
    // A NaN lower bound marks a message that could not be formed; it is caught before update can
    // store it.
    if (std::isnan(out[j].lo)) return fail_.record(stage, k);
    update(lam_m_[pb_[k] + static_cast<std::uint64_t>(j)], out[j], w);
  }
}

// Reads the final messages without changing them. The checks for a possible zero run from cheap to
// costly and stop at the first hit, while the belief is computed regardless.
void loopy_engine::judge(std::uint32_t k, propagation_worker& w, std::uint32_t stage) {
  if (!active_[k]) return;
  const int n = static_cast<int>(pb_[k + 1] - pb_[k]);
  const int m = static_cast<int>(cb_[k + 1] - cb_[k]);
  interval* args = w.args.data();
  int first = 0;
  const int c = gather(k, true, w, first);
  bool zero = combine(args, c).zero_possible;                  // the belief
  zero = zero || combine(args + 1, c - 1).zero_possible;       // the likelihood part
  for (int i = 0; i < m && !zero && m <= few_children; ++i) {  // the messages to the children
    zero = combine(args, c, first + i).zero_possible;
  }
  if (m > few_children && !zero) {
    combine_each(args, c, first, w.each.data(), w.each_scratch.data());
    for (int i = 0; i < m && !zero; ++i) zero = w.each[static_cast<std::size_t>(i)].zero_possible;
  }
  const double* lo = tables_.data() + tab_[k];
  const double* hi = lo + (std::uint64_t{1} << n);
  if (!zero && n > 0) {
    parent_ends(k, n, w);
    for (int j = 0; j < n && !zero; ++j) {
      zero = lambda_zero_possible(n, lo, hi, w.ppa.data(), lam_x_[k], j);
    }
  }
  const combined bel = combine2(pi_x_[k], lam_x_[k]);
  if (bel.empty) return fail_.record(stage, k);
  belief_[k] = odds::result(bel.value);
  w.zero_possible |= zero;
}

run_status loopy_engine::run(const position_evidence& ev, const std::vector<std::uint32_t>& query,
                             const options& opt, thread_team& team,
                             std::vector<propagation_worker>& workers) {
  ev_ = &ev;
  eng_ = opt.nodes;
  damping_ = opt.damping;
  fail_.reset();
  const std::uint32_t V = size();
  // Without a query every variable takes part; with one, the ancestors of the queried and the
  // observed variables (the others have no evidence below them and send no information up).
  if (query.empty()) {
    std::fill(active_.begin(), active_.end(), std::uint8_t{1});
  } else {
    std::fill(active_.begin(), active_.end(), std::uint8_t{0});
    for (const auto k : query) active_[k] = 1;
    for (std::uint32_t k = 0; k < V; ++k) {
      if (ev.any(k)) active_[k] = 1;
    }
    // Going down the positions marks all ancestors in one sweep, since a parent's position is
    // always below its child's.
    for (std::uint32_t k = V; k-- > 0;) {
      if (!active_[k]) continue;
      for (std::uint64_t e = pb_[k]; e < pb_[k + 1]; ++e) active_[ppos_[e]] = 1;
    }
  }
  // Starting afresh keeps a query independent of the one before. Messages from inactive children
  // also stay vacuous for the whole run.
  std::fill(pi_m_.begin(), pi_m_.end(), vacuous);
  std::fill(lam_m_.begin(), lam_m_.end(), vacuous);
  run_status st;
  st.converged = false;
  const auto S = static_cast<std::uint32_t>(stages_.size());
  for (int it = 1; it <= opt.max_iterations; ++it) {
    first_ = (it == 1);
    for (auto& w : workers) {
      w.max_change = 0.0;
      w.zero_possible = false;
    }
    // Gives each pass of each iteration its own stage numbers, so a failure is matched to the
    // right stage. With S = 3, iteration 2 has base 6: stages 6 to 8 go down, 9 to 11 go up.
    const std::uint32_t base = 2 * S * static_cast<std::uint32_t>(it - 1);
    run_stages(
        team, stages_, false,
        [&](std::uint32_t k, int t, std::uint32_t i) {
          forward(k, workers[static_cast<std::size_t>(t)], base + i);
        },
        [&](std::uint32_t i) { return fail_.by(base + i); });
    if (!fail_.failed()) {
      run_stages(
          team, stages_, true,
          [&](std::uint32_t k, int t, std::uint32_t i) {
            backward(k, workers[static_cast<std::size_t>(t)], base + S + i);
          },
          [&](std::uint32_t i) { return fail_.by(base + S + i); });
    }
    st.iterations = it;
    if (fail_.failed()) break;
    double change = 0.0;
    for (const auto& w : workers) change = std::max(change, w.max_change);
    st.max_change = change;
    if (opt.progress) opt.progress(it, change);
    // Cancelling leaves converged false, yet the beliefs are still computed below from the
    // messages reached so far.
    if (opt.cancel && opt.cancel->load(std::memory_order_relaxed)) break;
    if (change <= opt.tolerance) {
      st.converged = true;
      break;
    }
  }
  if (!fail_.failed()) {
    // The beliefs, and whether the final messages let the evidence have probability 0.
    run_stages(
        team, stages_, false,
        [&](std::uint32_t k, int t, std::uint32_t i) {
          // Stage numbers can start from 0 again, because this pass runs only when no failure has
          // been recorded.
          judge(k, workers[static_cast<std::size_t>(t)], i);
        },
        [&](std::uint32_t i) { return fail_.by(i); });
  }
  // Each worker sets only its own flag during the pass, so they are merged here after it.
  for (const auto& w : workers) st.zero_possible |= w.zero_possible;
  if (fail_.failed()) {
    st.failed = true;
    st.failed_at = fail_.position();
  }
  return st;
}

}  // namespace ipb::infer
