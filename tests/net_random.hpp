// Random small networks for tests: polytrees and networks with loops, with interval widths from
// 0 to a maximum, some degenerate intervals and some ends exactly 0 or 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "net/network.hpp"

namespace ipb::testing {

struct random_net_options {
  int variables = 8;
  int max_in_degree = 4;
  double max_width = 0.3;
  int extra_edges = 0;         // edges added to a polytree (each closes an undirected loop)
  double degenerate = 0.3;     // share of entries with lower = upper
  double deterministic = 0.1;  // share of entries with an end exactly 0 or 1
  int max_free = 12;           // at most this many free entries (the rest made degenerate)
};

// Variable i's parents all come from 0 .. i-1, so index order is a topological order.
inline net::network random_network(std::mt19937_64& rng, const random_net_options& o) {
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const int V = o.variables;
  std::vector<std::vector<std::uint32_t>> parents(static_cast<std::size_t>(V));
  // A random forest: union-find keeps the skeleton acyclic.
  std::vector<int> comp(static_cast<std::size_t>(V));
  for (int i = 0; i < V; ++i) comp[static_cast<std::size_t>(i)] = i;
  auto find = [&](int x) {
    while (comp[static_cast<std::size_t>(x)] != x) x = comp[static_cast<std::size_t>(x)];
    return x;
  };
  for (int i = 1; i < V; ++i) {
    const int want = static_cast<int>(rng() % static_cast<std::uint64_t>(o.max_in_degree + 1));
    for (int t = 0;
         t < 4 * want && static_cast<int>(parents[static_cast<std::size_t>(i)].size()) < want;
         ++t) {
      const int u = static_cast<int>(rng() % static_cast<std::uint64_t>(i));
      if (find(u) == find(i)) continue;
      comp[static_cast<std::size_t>(find(u))] = find(i);
      parents[static_cast<std::size_t>(i)].push_back(static_cast<std::uint32_t>(u));
    }
  }
  for (int e = 0, tries = 0; e < o.extra_edges && tries < 100 * (o.extra_edges + 1); ++tries) {
    const int i = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(V - 1));
    const auto u = static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(i));
    auto& ps = parents[static_cast<std::size_t>(i)];
    if (static_cast<int>(ps.size()) >= o.max_in_degree) continue;
    if (std::find(ps.begin(), ps.end(), u) != ps.end()) continue;
    ps.push_back(u);
    ++e;
  }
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

}  // namespace ipb::testing
