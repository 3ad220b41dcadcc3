// The truth for small multi-state networks: every combination of the rows' extreme points, each
// solved as an ordinary Bayesian network by summing the joint over every assignment, in long
// double. An interval row's extreme points are found here by filling its states in every order
// (each state from its lower end up to its upper end, until the row sums to 1), deduplicated;
// a vertex row's are its listed points. Independent of the inference code: it shares nothing
// with it but the model's accessors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "net/network.hpp"

namespace ipb::testing {

// The extreme points of one row (k values each).
inline std::vector<std::vector<long double>> row_points(const net::row_view& r) {
  std::vector<std::vector<long double>> out;
  const int k = r.states;
  if (r.kind == net::row_kind::vertices) {
    for (std::uint32_t i = 0; i < r.vertex_count(); ++i) {
      std::vector<long double> p(static_cast<std::size_t>(k));
      for (int s = 0; s < k; ++s) p[static_cast<std::size_t>(s)] = r.vertex(i, s);
      out.push_back(p);
    }
    return out;
  }
  std::vector<int> order(static_cast<std::size_t>(k));
  std::iota(order.begin(), order.end(), 0);
  do {
    std::vector<long double> p(static_cast<std::size_t>(k));
    long double rest = 1;
    for (int s = 0; s < k; ++s) {
      p[static_cast<std::size_t>(s)] = r.lower(s);
      rest -= r.lower(s);
    }
    for (const int s : order) {
      const long double add =
          std::max<long double>(0, std::min<long double>(rest, r.upper(s) - r.lower(s)));
      p[static_cast<std::size_t>(s)] += add;
      rest -= add;
    }
    bool seen = false;
    for (const auto& q : out) {
      bool same = true;
      for (std::size_t s = 0; s < q.size(); ++s) same &= std::fabs(q[s] - p[s]) < 1e-15L;
      seen |= same;
    }
    if (!seen) out.push_back(p);
  } while (std::next_permutation(order.begin(), order.end()));
  return out;
}

struct multi_brute_result {
  // Per variable, per state: least and greatest P(X = s | e); NaN when no combination defines it.
  std::vector<std::vector<long double>> lower, upper;
  bool possible = false;  // some combination gives the evidence positive probability
  std::uint64_t combinations = 0;
};

// The number of combinations `net` has (to keep tests small).
inline long double combination_count(const net::network& net) {
  long double n = 1;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
      n *= static_cast<long double>(row_points(net.row(v, x)).size());
    }
  }
  return n;
}

// `evidence`: per variable -1 or the observed state.
inline multi_brute_result multi_brute_force(const net::network& net,
                                            const std::vector<int>& evidence) {
  const std::uint32_t V = net.size();
  if (V > 12) throw std::invalid_argument("brute force: too many variables");
  struct row_ref {
    std::uint32_t v;
    std::uint64_t x;
    std::vector<std::vector<long double>> points;
  };
  std::vector<row_ref> rows;
  std::vector<std::uint64_t> first(V + 1, 0);
  for (std::uint32_t v = 0; v < V; ++v) {
    for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
      rows.push_back({v, x, row_points(net.row(v, x))});
    }
    first[v + 1] = rows.size();
  }
  if (combination_count(net) > 2e6L) throw std::invalid_argument("brute force: too many");
  multi_brute_result out;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  out.lower.resize(V);
  out.upper.resize(V);
  for (std::uint32_t v = 0; v < V; ++v) {
    out.lower[v].assign(static_cast<std::size_t>(net.state_count(v)), nan);
    out.upper[v].assign(static_cast<std::size_t>(net.state_count(v)), nan);
  }
  std::vector<std::size_t> pick(rows.size(), 0);
  std::uint64_t assignments = 1;
  for (std::uint32_t v = 0; v < V; ++v) assignments *= static_cast<std::uint64_t>(net.state_count(v));
  std::vector<int> a(V);
  std::vector<std::vector<long double>> mass(V);
  for (;;) {
    ++out.combinations;
    for (std::uint32_t v = 0; v < V; ++v) {
      mass[v].assign(static_cast<std::size_t>(net.state_count(v)), 0.0L);
    }
    long double pe = 0;
    for (std::uint64_t m = 0; m < assignments; ++m) {
      std::uint64_t rest = m;
      for (std::uint32_t v = 0; v < V; ++v) {
        const auto k = static_cast<std::uint64_t>(net.state_count(v));
        a[v] = static_cast<int>(rest % k);
        rest /= k;
      }
      bool consistent = true;
      for (std::uint32_t v = 0; v < V; ++v) consistent &= evidence[v] < 0 || evidence[v] == a[v];
      if (!consistent) continue;
      long double p = 1;
      for (std::uint32_t v = 0; v < V && p != 0; ++v) {
        std::uint64_t x = 0;
        for (const std::uint32_t u : net.parents(v)) {
          x = x * static_cast<std::uint64_t>(net.state_count(u)) + static_cast<std::uint64_t>(a[u]);
        }
        p *= rows[first[v] + x].points[pick[first[v] + x]][static_cast<std::size_t>(a[v])];
      }
      pe += p;
      for (std::uint32_t v = 0; v < V; ++v) mass[v][static_cast<std::size_t>(a[v])] += p;
    }
    if (pe > 0) {
      out.possible = true;
      for (std::uint32_t v = 0; v < V; ++v) {
        for (std::size_t s = 0; s < mass[v].size(); ++s) {
          const long double q = mass[v][s] / pe;
          long double& lo = out.lower[v][s];
          long double& hi = out.upper[v][s];
          if (std::isnan(lo) || q < lo) lo = q;
          if (std::isnan(hi) || q > hi) hi = q;
        }
      }
    }
    std::size_t i = 0;
    for (; i < rows.size(); ++i) {
      if (++pick[i] < rows[i].points.size()) break;
      pick[i] = 0;
    }
    if (i == rows.size()) break;
  }
  return out;
}

}  // namespace ipb::testing
