#include "infer/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ipb::infer {
namespace {

constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
// Queue places ahead whose data the schedule's construction fetches early.
constexpr std::uint32_t ahead = 12;
// Up to this many children the messages to each are combined one by one; above, in one sweep.
constexpr int few_children = 8;

}  // namespace

tree_engine::tree_engine(const net::network& net) {
  const std::uint32_t V = net.size();
  // One root per component, its variable of smallest index (union-find over the edges).
  std::vector<std::uint32_t> roots;
  {
    std::vector<std::uint32_t> up(V);
    for (std::uint32_t v = 0; v < V; ++v) up[v] = v;
    auto find = [&](std::uint32_t x) {
      while (up[x] != x) x = up[x] = up[up[x]];
      return x;
    };
    for (std::uint32_t v = 0; v < V; ++v) {
      for (const auto u : net.parents(v)) {
        const std::uint32_t a = find(u), b = find(v);
        if (a != b) up[std::max(a, b)] = std::min(a, b);  // the smaller index stays the root
      }
    }
    for (std::uint32_t v = 0; v < V; ++v) {
      if (find(v) == v) roots.push_back(v);
    }
  }
  // Breadth first from all roots at once, level by level. Position k's neighbours are listed
  // when k is reached: the one already numbered is its up neighbour (in a forest no other can
  // be), the others are numbered now, in the order listed, so they follow each other.
  pos_.assign(V, unset);
  orig_.reserve(V);
  upos_.reserve(V);
  for (const auto r : roots) {
    pos_[r] = static_cast<std::uint32_t>(orig_.size());
    orig_.push_back(r);
    upos_.push_back(pos_[r]);
  }
  nb_begin_.resize(V + 1);
  nb_.resize(2 * net.edges());
  nin_.resize(V);
  up_slot_.assign(V, -1);
  tab_.resize(V);
  tables_.resize(2 * net.all_lower().size());
  std::uint64_t at = 0, t_at = 0;
  levels_ = {0, static_cast<std::uint32_t>(orig_.size())};
  for (std::size_t l = 0; levels_[l + 1] > levels_[l]; ++l) {
    for (std::uint32_t k = levels_[l]; k < levels_[l + 1]; ++k) {
      // The variables a few places ahead in the queue are known: fetch their lists and tables,
      // which lie anywhere in the network's storage.
      if (k + ahead < orig_.size()) {
        const std::uint32_t w = orig_[k + ahead];
        __builtin_prefetch(net.parents(w).data());
        __builtin_prefetch(net.children(w).data());
        __builtin_prefetch(net.lower(w).data());
        __builtin_prefetch(net.upper(w).data());
      }
      const std::uint32_t v = orig_[k];
      nb_begin_[k] = at;
      nin_[k] = static_cast<std::uint8_t>(net.in_degree(v));
      copy_tables(net, k, v, t_at);
      if (nin_[k] == 0) {  // the predictive part itself, as codes (see predictive())
        tables_[t_at - 2] = odds::from_prob(tables_[t_at - 2]);
        tables_[t_at - 1] = odds::from_prob(tables_[t_at - 1]);
      }
      int slot = 0;
      auto add = [&](std::uint32_t w) {
        if (pos_[w] == unset) {
          pos_[w] = static_cast<std::uint32_t>(orig_.size());
          orig_.push_back(w);
          upos_.push_back(k);
          nb_[at++] = 2 * pos_[w];
        } else {
          nb_[at++] = 2 * k + 1;
          up_slot_[k] = slot;
        }
        ++slot;
      };
      for (const auto w : net.parents(v)) add(w);
      for (const auto w : net.children(v)) add(w);
      max_degree_ = std::max(max_degree_, slot);
    }
    levels_.push_back(static_cast<std::uint32_t>(orig_.size()));
  }
  levels_.pop_back();  // the last level added nothing
  nb_begin_[V] = at;
  stages_ = make_stages(levels_, split_level);
  msg_.resize(2 * std::size_t{V});
  pi_x_.resize(V);
  lam_x_.resize(V);
  flags_.resize(V);
}

std::uint64_t tree_engine::bytes() const {
  return schedule_bytes() +
         held_bytes(upos_, nb_begin_, nb_, nin_, up_slot_, msg_, pi_x_, lam_x_, flags_);
}

void tree_engine::parent_ends(std::uint32_t k, int n, int skip, propagation_worker& w) const {
  const std::uint32_t* nb = nb_.data() + nb_begin_[k];
  double* ppa = w.ppa.data();
  for (int j = 0; j < n; ++j) {
    const interval m = (j == skip) ? vacuous : msg_[nb[j]];
    ppa[2 * j] = m.lo;
    ppa[2 * j + 1] = m.hi;
  }
}

interval tree_engine::predictive(int n, const double* lo, const double* hi,
                                 propagation_worker& w) const {
  if (n == 0) return {lo[0], hi[0]};
  return node_pi(eng_, n, lo, hi, w.ppa.data(), w.scratch);
}

void tree_engine::collect(std::uint32_t k, propagation_worker& w, std::uint32_t stage,
                          bool pruned) {
  const std::uint64_t b = nb_begin_[k];
  const int deg = static_cast<int>(nb_begin_[k + 1] - b);
  const std::uint32_t* nb = nb_.data() + b;
  if (pruned) {
    if (!(flags_[k] & active)) return;
  } else {
    // Evidence at or below k, from the down neighbours, which the pass has already met.
    bool below = ev_->any(k);
    for (int j = 0; j < deg && !below; ++j) {
      if ((nb[j] & 1u) == 0) below = (flags_[nb[j] >> 1] & ev_below) != 0;
    }
    flags_[k] = below ? ev_below : 0;
  }
  const int n = nin_[k];
  const int up = up_slot_[k];
  const double* lo = tables_.data() + tab_[k];
  const double* hi = lo + (std::uint64_t{1} << n);
  interval* args = w.args.data();
  int c = 0;
  if (up < n) {
    // Root, or the message up goes to a parent: the likelihood part first.
    if (up >= 0 && !(flags_[k] & ev_below)) {
      // Nothing observed at or below: the message up is no information, whatever the tables.
      lam_x_[k] = vacuous;
      msg_[2 * k] = vacuous;
      return;
    }
    ev_->append(k, args, c);
    for (int j = n; j < deg; ++j) args[c++] = msg_[nb[j]];
    const combined lam = combine(args, c);
    if (lam.empty) return fail_.record(stage, k);
    w.zero_possible |= lam.zero_possible;
    lam_x_[k] = lam.value;
    if (up < 0) {
      parent_ends(k, n, -1, w);
      pi_x_[k] = predictive(n, lo, hi, w);
      const combined bel = combine2(pi_x_[k], lam.value);
      if (bel.empty) return fail_.record(stage, k);
      w.zero_possible |= bel.zero_possible;
      return;
    }
    parent_ends(k, n, up, w);
    std::fill(w.active.begin(), w.active.begin() + n, 0u);
    w.active[static_cast<std::size_t>(up)] = 1;
    interval* out = w.out.data();
    node_lambda(eng_, n, lo, hi, w.ppa.data(), lam.value, w.active.data(), out, w.scratch);
    const interval m = out[up];
    if (std::isnan(m.lo)) return fail_.record(stage, k);
    if (lambda_zero_possible(n, lo, hi, w.ppa.data(), lam.value, up)) w.zero_possible = true;
    msg_[2 * k] = m;
    return;
  }
  // The message up goes to a child: the predictive part with every other piece.
  parent_ends(k, n, -1, w);
  pi_x_[k] = predictive(n, lo, hi, w);
  args[c++] = pi_x_[k];
  ev_->append(k, args, c);
  for (int j = n; j < deg; ++j) {
    if (j != up) args[c++] = msg_[nb[j]];
  }
  const combined m = combine(args, c);
  if (m.empty) return fail_.record(stage, k);
  w.zero_possible |= m.zero_possible;
  msg_[2 * k] = m.value;
}

void tree_engine::distribute(std::uint32_t k, propagation_worker& w, std::uint32_t stage,
                             bool pruned) {
  if (pruned && !(flags_[k] & needed)) return;
  const int n = nin_[k];
  const std::uint64_t b = nb_begin_[k];
  const int deg = static_cast<int>(nb_begin_[k + 1] - b);
  const std::uint32_t* nb = nb_.data() + b;
  const int up = up_slot_[k];
  const double* lo = tables_.data() + tab_[k];
  const double* hi = lo + (std::uint64_t{1} << n);
  interval* args = w.args.data();
  // The part that the message from above completes.
  if (up >= 0 && up < n) {
    parent_ends(k, n, -1, w);
    pi_x_[k] = predictive(n, lo, hi, w);
  } else if (up >= n) {
    int c = 0;
    ev_->append(k, args, c);
    for (int j = n; j < deg; ++j) args[c++] = msg_[nb[j]];
    const combined lam = combine(args, c);
    if (lam.empty) return fail_.record(stage, k);
    lam_x_[k] = lam.value;
  }
  const interval pi = pi_x_[k];
  const combined bel = combine2(pi, lam_x_[k]);
  if (bel.empty) return fail_.record(stage, k);
  // The belief, as probabilities, takes the predictive part's place, which only k reads.
  pi_x_[k] = odds::result(bel.value);

  auto wanted = [&](int j) { return j != up && (!pruned || (flags_[nb[j] >> 1] & needed) != 0); };
  // Messages to the parents below: one diagnostic call for all of them.
  bool any = false;
  for (int j = 0; j < n; ++j) {
    const bool want = wanted(j);
    w.active[static_cast<std::size_t>(j)] = want;
    any |= want;
  }
  if (any) {
    if (up >= n || up < 0) parent_ends(k, n, -1, w);
    interval* out = w.out.data();
    node_lambda(eng_, n, lo, hi, w.ppa.data(), lam_x_[k], w.active.data(), out, w.scratch);
    for (int j = 0; j < n; ++j) {
      if (!w.active[static_cast<std::size_t>(j)]) continue;
      if (std::isnan(out[j].lo)) return fail_.record(stage, k);
      msg_[nb[j] ^ 1u] = out[j];
    }
  }
  // Messages to the children below: every piece but the child's own.
  if (deg == n || (deg == n + 1 && up == n)) return;
  int c = 0;
  args[c++] = pi;
  ev_->append(k, args, c);
  const int first = c;
  for (int j = n; j < deg; ++j) args[c++] = msg_[nb[j]];
  const int m = deg - n;
  if (m > few_children) combine_each(args, c, first, w.each.data(), w.each_scratch.data());
  for (int j = n; j < deg; ++j) {
    if (!wanted(j)) continue;
    const int at = first + (j - n);
    const combined r =
        (m > few_children) ? w.each[static_cast<std::size_t>(at - first)] : combine(args, c, at);
    if (r.empty) return fail_.record(stage, k);
    msg_[nb[j] ^ 1u] = r.value;
  }
}

void tree_engine::mark(const std::vector<std::uint32_t>& query) {
  const std::uint32_t V = size();
  if (query.empty()) return;  // the collecting pass marks the evidence itself
  // Evidence at or below each position, from the deepest level up.
  for (std::uint32_t k = V; k-- > 0;) {
    bool below = ev_->any(k);
    const std::uint32_t* nb = nb_.data() + nb_begin_[k];
    const std::uint64_t deg = nb_begin_[k + 1] - nb_begin_[k];
    for (std::uint64_t j = 0; j < deg && !below; ++j) {
      if ((nb[j] & 1u) == 0) below = (flags_[nb[j] >> 1] & ev_below) != 0;
    }
    flags_[k] = below ? ev_below : 0;
  }
  // The queried positions and the paths from them to their roots.
  for (std::uint32_t k : query) {
    while (!(flags_[k] & needed)) {
      flags_[k] |= needed;
      if (upos_[k] == k) break;
      k = upos_[k];
    }
  }
  // A position's collecting step runs when its neighbour above reads it: that neighbour is
  // needed, or runs its own step with its inputs (not the shortcut of no evidence below).
  for (std::uint32_t k = 0; k < V; ++k) {
    const std::uint32_t u = upos_[k];
    bool run;
    if (u == k) {
      run = (flags_[k] & (ev_below | needed)) != 0;
    } else {
      const bool shortcut = up_slot_[u] >= 0 && up_slot_[u] < nin_[u] && !(flags_[u] & ev_below);
      run = (flags_[u] & needed) != 0 || ((flags_[u] & active) != 0 && !shortcut);
    }
    if (run) flags_[k] |= active;
  }
}

run_status tree_engine::run(const position_evidence& ev, const std::vector<std::uint32_t>& query,
                            node_engine eng, thread_team& team,
                            std::vector<propagation_worker>& workers) {
  ev_ = &ev;
  eng_ = eng;
  fail_.reset();
  computed_all_ = query.empty();
  const bool pruned = !query.empty();
  mark(query);
  for (auto& w : workers) w.zero_possible = false;
  run_status st;
  st.iterations = 1;
  auto halt = [&](std::uint32_t i) { return fail_.by(i); };
  run_stages(
      team, stages_, true,
      [&](std::uint32_t k, int t, std::uint32_t i) {
        collect(k, workers[static_cast<std::size_t>(t)], i, pruned);
      },
      halt);
  if (!fail_.failed()) {
    const auto S = static_cast<std::uint32_t>(stages_.size());
    run_stages(
        team, stages_, false,
        [&](std::uint32_t k, int t, std::uint32_t i) {
          distribute(k, workers[static_cast<std::size_t>(t)], S + i, pruned);
        },
        [&](std::uint32_t i) { return fail_.by(S + i); });
  }
  for (const auto& w : workers) st.zero_possible |= w.zero_possible;
  if (fail_.failed()) {
    st.failed = true;
    st.failed_at = fail_.position();
    st.failed_below = fail_.by(static_cast<std::uint32_t>(stages_.size()) - 1);  // while collecting
  }
  return st;
}

}  // namespace ipb::infer
