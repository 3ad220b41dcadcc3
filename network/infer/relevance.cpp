/*
 * Turns a network and its evidence into products of factors over the unobserved variables: either
 * the one product a query depends on, or the separate ones that P(e) splits into. Both entry
 * points choose the variables to keep, join the unobserved members of each kept family into sets,
 * and let a problem_builder write the factors of a set. A builder needs its variables numbered
 * before its first factor, because scopes are written in local indices. Variable indices and
 * states are used unchecked, so the evidence has to be validated first.
 */
#include "infer/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

namespace ipb::infer {
namespace {

// State of each network variable, -1 where it is unobserved. If a variable is listed twice, the
// later entry wins silently.
std::vector<int> observation_states(const net::network& net, const evidence& ev) {
  std::vector<int> obs(net.size(), -1);
  for (const auto& o : ev.observed) obs[o.var] = o.state;
  return obs;
}


// Disjoint sets of network variables, each variable starting alone. find points nodes at their
// grandparents as it walks, so even a lookup modifies the structure.
struct union_find {
  std::vector<std::uint32_t> up;
  explicit union_find(std::uint32_t n) : up(n) { std::iota(up.begin(), up.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (up[x] != x) {
      up[x] = up[up[x]];
      x = up[x];
    }
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    // The smaller root stays the root, so a set's root is its smallest member; evidence_components
    // meets the roots in ascending order because of this.
    if (a != b) up[std::max(a, b)] = std::min(a, b);
  }
};

// Joins the unobserved variables of every kept family (a variable and its parents).
void join_families(const net::network& net, const std::vector<std::uint8_t>& kept,
                   const std::vector<int>& obs, union_find& uf) {
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (!kept[v]) continue;
    // An observed child still links its parents: with v observed and unobserved parents 2 and 5,
    // first becomes 2 and then 2 and 5 are joined.
    std::int64_t first = obs[v] < 0 ? static_cast<std::int64_t>(v) : -1;
    for (const auto u : net.parents(v)) {
      if (obs[u] >= 0) continue;
      if (first < 0) {
        first = u;
      } else {
        uf.join(static_cast<std::uint32_t>(first), u);
      }
    }
  }
}

// A representative unobserved variable of v's family, or -1 when every member is observed.
std::int64_t family_member(const net::network& net, const std::vector<int>& obs, std::uint32_t v) {
  // Which member is returned does not matter, since join_families has put the unobserved members
  // of a kept family into one set.
  if (obs[v] < 0) return v;
  for (const auto u : net.parents(v)) {
    if (obs[u] < 0) return u;
  }
  return -1;
}

// Fills a reduced problem with factors over the variables given local indices.
struct problem_builder {
  const net::network& net;
  const evidence& ev;
  const std::vector<int>& obs;
  std::vector<std::int32_t> local;  // network variable -> local index, -1 if not a variable
  reduced_problem out;
  // Flat table position to parameter index, so that a table entry used by several factor entries
  // stays one parameter.
  std::unordered_map<std::uint64_t, std::int32_t> table_param;

  problem_builder(const net::network& n, const evidence& e, const std::vector<int>& o)
      : net(n), ev(e), obs(o), local(n.size(), -1) {}

  void add_var(std::uint32_t v) {
    local[v] = static_cast<std::int32_t>(out.vars.size());
    out.vars.push_back(v);
  }

  // An interval of positive width becomes a parameter, a point a constant. The stored ends are
  // those of x even when complement is set; the flag alone says that the entry means 1 - x.
  factor_entry entry(double lo, double hi, std::uint64_t source, bool soft, bool complement) {
    factor_entry e;
    e.complement = complement ? 1 : 0;
    if (lo < hi) {
      std::int32_t p;
      if (soft) {
        // Likelihood sources count in ev.soft and can equal a table position, so they must not be
        // looked up in table_param.
        p = static_cast<std::int32_t>(out.params.size());
        out.params.push_back({lo, hi, source, true});
      } else {
        const auto it = table_param.find(source);
        if (it != table_param.end()) {
          p = it->second;
        } else {
          p = static_cast<std::int32_t>(out.params.size());
          out.params.push_back({lo, hi, source, false});
          table_param.emplace(source, p);
        }
      }
      e.param = p;
    } else {
      e.value = lo;
    }
    return e;
  }

  // Writes v's table with the observed states filled in. Example: v has local index 2, its first
  // parent local index 0, its second parent is observed in state 1. The scope is {0, 2}, giving 4
  // entries. For c = 2 the first parent's bit is 0 and the second's 1, so x = 1, and v's bit is 1:
  // the entry is table entry 1 itself. For c = 0, x is again 1 but v is 0, so the entry is the
  // complement of the same parameter.
  void add_family(std::uint32_t v) {
    const auto ps = net.parents(v);
    const int k = static_cast<int>(ps.size());
    factor f;
    f.family = v;
    if (obs[v] < 0) f.scope.push_back(static_cast<std::uint32_t>(local[v]));
    for (const auto u : ps) {
      if (obs[u] < 0) f.scope.push_back(static_cast<std::uint32_t>(local[u]));
    }
    // The binary search in pos relies on this order.
    std::sort(f.scope.begin(), f.scope.end());
    if (obs[v] < 0) f.coupled = local[v];
    const std::size_t n = std::size_t{1} << f.scope.size();
    f.entries.resize(n);
    const auto lo = net.lower(v);
    const auto hi = net.upper(v);
    // Position in the scope of each family member (or -1 when observed).
    auto pos = [&](std::uint32_t u) -> int {
      if (obs[u] >= 0) return -1;
      const auto l = static_cast<std::uint32_t>(local[u]);
      return static_cast<int>(std::lower_bound(f.scope.begin(), f.scope.end(), l) -
                              f.scope.begin());
    };
    std::vector<int> ppos(static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j)
      ppos[static_cast<std::size_t>(j)] = pos(ps[static_cast<std::size_t>(j)]);
    const int vpos = pos(v);
    for (std::size_t c = 0; c < n; ++c) {
      std::uint64_t x = 0;
      for (int j = 0; j < k; ++j) {
        const int p = ppos[static_cast<std::size_t>(j)];
        const std::uint64_t bit =
            p < 0 ? static_cast<std::uint64_t>(obs[ps[static_cast<std::size_t>(j)]])
                  : (c >> p) & 1u;
        // The first parent ends up in the highest bit, as the tables are laid out.
        x = (x << 1) | bit;
      }
      const int state = vpos < 0 ? obs[v] : static_cast<int>((c >> vpos) & 1u);
      f.entries[c] = entry(lo[x], hi[x], net.table_offset(v) + x, false, state == 0);
    }
    out.factors.push_back(std::move(f));
  }

  void add_soft(std::size_t i) {
    const auto& s = ev.soft[i];
    factor f;
    f.family = s.var;
    f.soft = true;
    if (obs[s.var] >= 0) {
      f.entries.push_back(entry(s.lo, s.hi, i, true, obs[s.var] == 0));
    } else {
      f.scope.push_back(static_cast<std::uint32_t>(local[s.var]));
      f.coupled = local[s.var];
      // Built once and copied: a second call to entry would create a second parameter, and the two
      // states would no longer be x and 1 - x of one x.
      const factor_entry one = entry(s.lo, s.hi, i, true, false);
      factor_entry zero = one;
      zero.complement = 1;
      f.entries = {zero, one};
    }
    out.factors.push_back(std::move(f));
  }
};

std::vector<std::uint32_t> evidence_vars(const evidence& ev) {
  std::vector<std::uint32_t> e;
  for (const auto& o : ev.observed) e.push_back(o.var);
  for (const auto& s : ev.soft) e.push_back(s.var);
  return e;
}

}  // namespace

std::vector<std::uint8_t> ancestors(const net::network& net,
                                    const std::vector<std::uint32_t>& seeds) {
  std::vector<std::uint8_t> in(net.size(), 0);
  std::vector<std::uint32_t> stack;
  for (const auto s : seeds) {
    if (!in[s]) {
      in[s] = 1;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    const auto v = stack.back();
    stack.pop_back();
    for (const auto u : net.parents(v)) {
      // Flagging at the push keeps a variable from entering the stack twice when several children
      // share it.
      if (!in[u]) {
        in[u] = 1;
        stack.push_back(u);
      }
    }
  }
  return in;
}

reduced_problem reduce_for_query(const net::network& net, const evidence& ev, std::uint32_t query,
                                 bool prune) {
  const auto obs = observation_states(net, ev);
  std::vector<std::uint8_t> kept;
  if (prune) {
    auto seeds = evidence_vars(ev);
    seeds.push_back(query);
    kept = ancestors(net, seeds);
  } else {
    kept.assign(net.size(), 1);
  }
  union_find uf(net.size());
  join_families(net, kept, obs, uf);
  const auto root = uf.find(query);
  // A family without unobserved members is a constant factor that cancels in the query's ratio, so
  // it is kept only when nothing is pruned.
  auto in_problem = [&](std::int64_t member) {
    if (member < 0) return !prune;
    return !prune || uf.find(static_cast<std::uint32_t>(member)) == root;
  };

  problem_builder b(net, ev, obs);
  // All local indices are given out before any factor is added. The kept set contains the parents
  // of its members, so a family written below finds each unobserved member numbered.
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (kept[v] && obs[v] < 0 && in_problem(v)) b.add_var(v);
  }
  b.out.query = b.local[query];
  std::vector<std::uint8_t> soft_on(net.size(), 0);
  for (const auto& s : ev.soft) soft_on[s.var] = 1;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (!kept[v] || !in_problem(family_member(net, obs, v))) continue;
    b.add_family(v);
    if (obs[v] >= 0) b.out.observed.push_back(v);
  }
  for (std::size_t i = 0; i < ev.soft.size(); ++i) {
    const auto y = ev.soft[i].var;
    // A likelihood on an observed variable is likewise a constant and is dropped when pruning.
    if (obs[y] >= 0 ? !prune : in_problem(y)) b.add_soft(i);
  }
  return std::move(b.out);
}

std::vector<reduced_problem> evidence_components(const net::network& net, const evidence& ev) {
  const auto seeds = evidence_vars(ev);
  std::vector<reduced_problem> out;
  if (seeds.empty()) return out;
  const auto obs = observation_states(net, ev);
  const auto kept = ancestors(net, seeds);
  union_find uf(net.size());
  join_families(net, kept, obs, uf);
  // One builder per component root, in the order of the roots.
  std::vector<std::int64_t> slot(net.size(), -1);
  // Grows only in the loop below, so the pointers taken into it afterwards stay valid.
  std::vector<problem_builder> comps;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (!kept[v] || obs[v] >= 0) continue;
    const auto r = uf.find(v);
    if (slot[r] < 0) {
      slot[r] = static_cast<std::int64_t>(comps.size());
      comps.emplace_back(net, ev, obs);
    }
    comps[static_cast<std::size_t>(slot[r])].add_var(v);
  }
  std::vector<problem_builder> constants;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (!kept[v]) continue;
    const auto m = family_member(net, obs, v);
    problem_builder* b;
    if (m < 0) {
      // Each fully observed family becomes a problem of its own, with no variables and a single
      // one-entry factor.
      constants.emplace_back(net, ev, obs);
      b = &constants.back();
    } else {
      b = &comps[static_cast<std::size_t>(slot[uf.find(static_cast<std::uint32_t>(m))])];
    }
    b->add_family(v);
    if (obs[v] >= 0) b->out.observed.push_back(v);
  }
  for (std::size_t i = 0; i < ev.soft.size(); ++i) {
    const auto y = ev.soft[i].var;
    problem_builder* b;
    if (obs[y] >= 0) {
      constants.emplace_back(net, ev, obs);
      b = &constants.back();
      b->out.observed.push_back(y);
    } else {
      b = &comps[static_cast<std::size_t>(slot[uf.find(y)])];
    }
    b->add_soft(i);
  }
  for (auto& c : comps) out.push_back(std::move(c.out));
  for (auto& c : constants) out.push_back(std::move(c.out));
  return out;
}

}  // namespace ipb::infer
