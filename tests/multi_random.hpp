// Random small multi-state networks for tests and reports: polytrees and networks with loops,
// 2 to max_states states per variable, rows as probability intervals, extreme points, precise
// or deterministic distributions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/network.hpp"
#include "tests/multi_brute.hpp"
#include "tests/net_random.hpp"

namespace ipb::testing {

struct multi_random_options {
  int variables = 5;
  int max_states = 4;
  int max_in_degree = 2;
  int extra_edges = 0;         // edges added to a polytree (each closes an undirected loop)
  double width = 0.2;          // interval rows: each end up to this far from a distribution
  double vertices = 0.25;      // share of rows given as extreme points
  double precise = 0.25;       // share of rows that are one distribution
  double deterministic = 0.1;  // share of rows that put everything on one state
};

// Variable i's parents all come from 0 .. i-1.
inline net::network multi_random_network(std::mt19937_64& rng, const multi_random_options& o) {
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const int V = o.variables;
  // Loops from the extra edges may take a variable one parent beyond max_in_degree.
  const auto parents =
      random_structure(rng, V, o.max_in_degree, o.extra_edges, o.max_in_degree + 1);
  std::vector<int> k(static_cast<std::size_t>(V));
  for (int i = 0; i < V; ++i) {
    k[static_cast<std::size_t>(i)] =
        2 + static_cast<int>(rng() % static_cast<std::uint64_t>(o.max_states - 1));
  }
  net::network_builder b;
  using form = net::network_builder::row_input::form;
  for (int i = 0; i < V; ++i) {
    const int ki = k[static_cast<std::size_t>(i)];
    const auto uk = static_cast<std::size_t>(ki);
    std::uint64_t rows = 1;
    for (const std::uint32_t u : parents[static_cast<std::size_t>(i)]) {
      rows *= static_cast<std::uint64_t>(k[u]);
    }
    std::vector<net::network_builder::row_input> in;
    std::vector<double> values;
    auto distribution = [&] {
      std::vector<double> p(uk);
      double sum = 0;
      for (auto& x : p) sum += x = 0.05 + unif(rng);
      double acc = 0;
      for (std::size_t s = 0; s + 1 < uk; ++s) acc += p[s] /= sum;
      p[uk - 1] = 1.0 - acc;
      return p;
    };
    for (std::uint64_t x = 0; x < rows; ++x) {
      const double r = unif(rng);
      if (r < o.vertices) {
        const std::uint32_t m = 1 + static_cast<std::uint32_t>(rng() % 3);
        in.push_back({form::vertices, m});
        for (std::uint32_t j = 0; j < m; ++j) {
          const auto p = distribution();
          values.insert(values.end(), p.begin(), p.end());
        }
        continue;
      }
      std::vector<double> p = distribution();
      if (r < o.vertices + o.deterministic) {
        std::fill(p.begin(), p.end(), 0.0);
        p[rng() % uk] = 1.0;
      }
      const bool point = r < o.vertices + o.deterministic + o.precise;
      in.push_back({form::intervals, 0});
      for (std::size_t s = 0; s < uk; ++s) {
        values.push_back(point ? p[s] : std::max(0.0, p[s] - o.width * unif(rng)));
      }
      for (std::size_t s = 0; s < uk; ++s) {
        values.push_back(point ? p[s] : std::min(1.0, p[s] + o.width * unif(rng)));
      }
    }
    std::vector<std::string> states;
    for (int s = 0; s < ki; ++s) {
      std::string state_name = "s";
      state_name += std::to_string(s);
      states.push_back(std::move(state_name));
    }
    std::string var_name = "v";
    var_name += std::to_string(i);
    b.add_states_variable(var_name, states, parents[static_cast<std::size_t>(i)], in, values);
  }
  auto r = b.build();
  return std::move(r.value);
}

// A random network of 4 to 3 + `sizes` variables, intervals up to 0.3 wide and trial % 3 loops,
// with its last variable observed, and the brute force's answer: in state 0, or with
// `random_state` in state 0 or 1 drawn after the network. None when the network has more than
// `most` combinations or the evidence is impossible.
struct observed_case {
  net::network net;
  std::vector<int> ev;
  multi_brute_result truth;
};

inline std::optional<observed_case> last_observed_case(std::mt19937_64& rng, int trial, int sizes,
                                                       long double most, bool random_state) {
  const multi_random_options o{
      .variables = 4 + static_cast<int>(rng() % static_cast<unsigned>(sizes)),
      .extra_edges = trial % 3,
      .width = 0.3};
  observed_case c{multi_random_network(rng, o), {}, {}};
  if (combination_count(c.net) > most) return std::nullopt;
  c.ev.assign(c.net.size(), -1);
  c.ev.back() = random_state ? static_cast<int>(rng() % 2) : 0;
  c.truth = multi_brute_force(c.net, c.ev);
  if (!c.truth.possible) return std::nullopt;
  return c;
}

}  // namespace ipb::testing
