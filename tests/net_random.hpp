// Random small networks for tests: polytrees and networks with loops, with interval widths from
// 0 to a maximum, some degenerate intervals and some ends exactly 0 or 1.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "infer/request.hpp"
#include "net/network.hpp"

namespace ipb::testing {

// Up to `most` observations of distinct variables among V, each in a random state (a draw that
// repeats a variable is dropped).
inline std::vector<infer::observation> random_observations(std::mt19937_64& rng, std::uint32_t V,
                                                           int most) {
  std::vector<infer::observation> observed;
  const int count = static_cast<int>(rng() % static_cast<std::uint64_t>(most + 1));
  std::vector<std::uint8_t> used(V, 0);
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint32_t>(rng() % V);
    if (used[v]) continue;
    used[v] = 1;
    observed.push_back({v, static_cast<int>(rng() % 2)});
  }
  return observed;
}

struct random_net_options {
  int variables = 8;
  int max_in_degree = 4;
  double max_width = 0.3;
  int extra_edges = 0;         // edges added to a polytree (each closes an undirected loop)
  double degenerate = 0.3;     // share of entries with lower = upper
  double deterministic = 0.1;  // share of entries with an end exactly 0 or 1
  int max_free = 12;           // at most this many free entries (the rest made degenerate)
};

// Parents for V variables, each from the variables before it: a random forest (union-find keeps
// the skeleton acyclic; variable i wants up to max_in_degree parents), then up to extra_edges
// more edges, each closing an undirected loop, into variables with fewer than extra_cap parents.
inline std::vector<std::vector<std::uint32_t>> random_structure(std::mt19937_64& rng, int V,
                                                                int max_in_degree,
                                                                int extra_edges, int extra_cap) {
  std::vector<std::vector<std::uint32_t>> parents(static_cast<std::size_t>(V));
  std::vector<int> comp(static_cast<std::size_t>(V));
  for (int i = 0; i < V; ++i) comp[static_cast<std::size_t>(i)] = i;
  auto find = [&](int x) {
    while (comp[static_cast<std::size_t>(x)] != x) x = comp[static_cast<std::size_t>(x)];
    return x;
  };
  for (int i = 1; i < V; ++i) {
    const int want = static_cast<int>(rng() % static_cast<std::uint64_t>(max_in_degree + 1));
    auto& ps = parents[static_cast<std::size_t>(i)];
    for (int t = 0; t < 4 * want && static_cast<int>(ps.size()) < want; ++t) {
      const int u = static_cast<int>(rng() % static_cast<std::uint64_t>(i));
      if (find(u) == find(i)) continue;
      comp[static_cast<std::size_t>(find(u))] = find(i);
      ps.push_back(static_cast<std::uint32_t>(u));
    }
  }
  for (int e = 0, tries = 0; e < extra_edges && tries < 100 * (extra_edges + 1); ++tries) {
    const int i = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(V - 1));
    const auto u = static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(i));
    auto& ps = parents[static_cast<std::size_t>(i)];
    if (static_cast<int>(ps.size()) >= extra_cap) continue;
    if (std::find(ps.begin(), ps.end(), u) != ps.end()) continue;
    ps.push_back(u);
    ++e;
  }
  return parents;
}

// Variable i's parents all come from 0 .. i-1, so index order is a topological order.
inline net::network random_network(std::mt19937_64& rng, const random_net_options& o) {
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const int V = o.variables;
  auto parents = random_structure(rng, V, o.max_in_degree, o.extra_edges, o.max_in_degree);
  net::network_builder b;
  int free_left = o.max_free;
  for (int i = 0; i < V; ++i) {
    auto& ps = parents[static_cast<std::size_t>(i)];
    std::shuffle(ps.begin(), ps.end(), rng);
    const std::size_t N = std::size_t{1} << ps.size();
    std::vector<double> lo(N), up(N);
    for (std::size_t x = 0; x < N; ++x) {
      double w = unif(rng) < o.degenerate || free_left <= 0 ? 0.0 : unif(rng) * o.max_width;
      double l = unif(rng) * (1.0 - w);
      if (unif(rng) < o.deterministic) {
        // An end exactly at 0 or 1 (with the interval degenerate half of the time).
        if (unif(rng) < 0.5) {
          l = 0.0;
        } else {
          l = 1.0 - w;
        }
      }
      lo[x] = l;
      up[x] = std::min(1.0, l + w);
      if (up[x] > lo[x]) --free_left;
    }
    std::string name = std::to_string(i);
    name.insert(0, 1, 'v');
    b.add_variable(name, {}, std::span<const std::uint32_t>(ps), lo, up);
  }
  auto r = b.build();
  return std::move(r.value);
}

// Large random networks for tests and benchmarks, made in time linear in their size.
struct large_net_options {
  std::uint32_t variables = 1000;
  int max_in_degree = 4;
  double max_width = 0.3;
  double extra_edges = 0.0;  // edges added per variable (each closes an undirected loop)
  double new_root = 0.001;   // share of variables that start a new connected component
};

// A random forest, plus the extra edges. Each variable draws a wanted in-degree from 0 to
// max_in_degree and is joined to a random earlier variable: the edge points into the earlier one
// while it has fewer parents than it wants, else into the new one. (A forest has fewer edges than
// variables, so most variables have 0 or 1 parents whatever the wanted degrees.) The extra edges
// follow a topological order so that the network stays acyclic. Every entry is an interval of
// width up to max_width strictly inside (0, 1), so no evidence is impossible.
inline net::network random_large_network(std::mt19937_64& rng, const large_net_options& o) {
  const std::uint32_t V = o.variables;
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::vector<std::uint32_t> edge_from, edge_to;
  std::vector<int> indeg(V, 0), want(V);
  for (auto& w : want)
    w = static_cast<int>(rng() % static_cast<std::uint64_t>(o.max_in_degree + 1));
  for (std::uint32_t i = 1; i < V; ++i) {
    if (unif(rng) < o.new_root) continue;
    const auto j = static_cast<std::uint32_t>(rng() % i);
    if (indeg[j] < want[j]) {
      edge_from.push_back(i), edge_to.push_back(j), ++indeg[j];
    } else {
      edge_from.push_back(j), edge_to.push_back(i), ++indeg[i];
    }
  }
  const auto extra = static_cast<std::uint64_t>(o.extra_edges * V);
  if (extra > 0) {
    // A topological order of the forest, then edges from earlier to later variables in it.
    std::vector<std::uint32_t> begin(V + 1, 0), out(edge_from.size()), order, at(V);
    for (const auto f : edge_from) ++begin[f + 1];
    for (std::uint32_t v = 0; v < V; ++v) begin[v + 1] += begin[v];
    std::vector<std::uint32_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t e = 0; e < edge_from.size(); ++e) out[next[edge_from[e]]++] = edge_to[e];
    std::vector<int> left(indeg);
    for (std::uint32_t v = 0; v < V; ++v) {
      if (left[v] == 0) order.push_back(v);
    }
    for (std::size_t h = 0; h < order.size(); ++h) {
      for (std::uint32_t e = begin[order[h]]; e < begin[order[h] + 1]; ++e) {
        if (--left[out[e]] == 0) order.push_back(out[e]);
      }
    }
    for (std::uint32_t k = 0; k < V; ++k) at[order[k]] = k;
    for (std::uint64_t t = 0, added = 0; added < extra && t < 20 * extra; ++t) {
      auto a = at[static_cast<std::uint32_t>(rng() % V)];
      auto b = at[static_cast<std::uint32_t>(rng() % V)];
      if (a == b) continue;
      if (a > b) std::swap(a, b);
      const std::uint32_t u = order[a], v = order[b];
      if (indeg[v] >= o.max_in_degree) continue;
      edge_from.push_back(u), edge_to.push_back(v), ++indeg[v], ++added;
    }
  }
  // Parents of each variable, flat.
  std::vector<std::uint64_t> pb(V + 1, 0);
  for (const auto t : edge_to) ++pb[t + 1];
  for (std::uint32_t v = 0; v < V; ++v) pb[v + 1] += pb[v];
  std::vector<std::uint32_t> par(edge_to.size());
  {
    std::vector<std::uint64_t> next(pb.begin(), pb.end() - 1);
    for (std::size_t e = 0; e < edge_to.size(); ++e) par[next[edge_to[e]]++] = edge_from[e];
  }
  net::network_builder b;
  std::vector<double> lo, up;
  for (std::uint32_t v = 0; v < V; ++v) {
    std::span<std::uint32_t> ps(par.data() + pb[v], par.data() + pb[v + 1]);
    std::sort(ps.begin(), ps.end());
    if (std::adjacent_find(ps.begin(), ps.end()) != ps.end()) {
      // A repeated extra edge: keep one copy of each parent.
      auto end = std::unique(ps.begin(), ps.end());
      ps = ps.first(static_cast<std::size_t>(end - ps.begin()));
    }
    std::shuffle(ps.begin(), ps.end(), rng);
    const std::size_t N = std::size_t{1} << ps.size();
    lo.resize(N);
    up.resize(N);
    for (std::size_t x = 0; x < N; ++x) {
      const double w = unif(rng) * o.max_width;
      lo[x] = 1e-3 + unif(rng) * (1.0 - 2e-3 - w);
      up[x] = lo[x] + w;
    }
    char name[16] = {'v'};
    const auto end = std::to_chars(name + 1, name + sizeof name, v).ptr;
    b.add_variable(std::string_view(name, static_cast<std::size_t>(end - name)), {},
                   std::span<const std::uint32_t>(ps.data(), ps.size()), lo, up);
  }
  auto r = b.build();
  return std::move(r.value);
}

}  // namespace ipb::testing
