// The random networks of the search's benchmark and of its report: 40 variables, a spanning
// forest plus 8 edges, widths up to 0.1, one query and 3 observations.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "infer/infer.hpp"
#include "net/network.hpp"
#include "tests/net_random.hpp"

namespace ipb::bench_cases {

struct random_case {
  net::network net;
  infer::evidence ev;
  std::uint32_t query;
};
inline random_case make_random(std::mt19937_64& rng) {
  const ipb::testing::random_net_options o{
      .variables = 40, .max_in_degree = 3, .max_width = 0.1, .extra_edges = 8, .degenerate = 0,
      .deterministic = 0, .max_free = 1 << 20};
  random_case c{ipb::testing::random_network(rng, o), {}, 0};
  std::vector<std::uint8_t> used(40, 0);
  c.query = static_cast<std::uint32_t>(rng() % 40);
  used[c.query] = 1;
  while (c.ev.observed.size() < 3) {
    const auto v = static_cast<std::uint32_t>(rng() % 40);
    if (used[v]) continue;
    used[v] = 1;
    c.ev.observed.push_back({v, static_cast<int>(rng() & 1u)});
  }
  return c;
}

// The i-th case of the series that starts from seed 1.
inline random_case random_network_case(int index) {
  std::mt19937_64 rng(1);
  random_case c = make_random(rng);
  for (int i = 1; i <= index; ++i) c = make_random(rng);
  return c;
}

}  // namespace ipb::bench_cases
