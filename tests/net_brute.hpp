// The truth for small networks: every vertex of the parameter box (each interval at one of its
// ends, each uncertain likelihood at one of its ends) solved as an ordinary Bayesian network by
// summing the joint distribution over every assignment of the variables, in long double.
//
// Kept independent of the inference code: it shares nothing with it but the model's accessors.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "infer/infer.hpp"
#include "net/network.hpp"

namespace ipb::testing {

struct brute_result {
  std::vector<long double> lower, upper;  // per variable; NaN when no vertex defines it
  bool possible = false;                  // some vertex gives the evidence positive probability
  bool zero_possible = false;             // some vertex gives it probability 0
  std::uint64_t vertices = 0;
};

// A parameter that varies between its ends: a table entry with lower < upper, or an uncertain
// likelihood.
struct free_param {
  std::uint64_t at;  // position in the flat tables, or soft-evidence index
  bool soft;
};

// The network's table entries that vary, in table order, then the uncertain likelihoods.
inline std::vector<free_param> free_params(const net::network& net, const infer::evidence& ev) {
  std::vector<free_param> params;
  const auto lo = net.all_lower();
  const auto up = net.all_upper();
  for (std::uint64_t i = 0; i < lo.size(); ++i) {
    if (lo[i] < up[i]) params.push_back({i, false});
  }
  for (std::uint64_t i = 0; i < ev.soft.size(); ++i) {
    if (ev.soft[i].lo < ev.soft[i].hi) params.push_back({i, true});
  }
  return params;
}

// Enumerates 2^(free parameters) vertices times 2^(variables) assignments: keep both small
// (free parameters up to about 14, variables up to about 14).
inline brute_result brute_force(const net::network& net, const infer::evidence& ev) {
  const std::uint32_t V = net.size();
  if (V > 20) throw std::invalid_argument("brute force: too many variables");
  const std::vector<free_param> params = free_params(net, ev);
  const auto lo = net.all_lower();
  const auto up = net.all_upper();
  if (params.size() > 24) throw std::invalid_argument("brute force: too many free parameters");

  std::vector<int> obs(V, -1);
  for (const auto& o : ev.observed) obs[o.var] = o.state;

  brute_result out;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  out.lower.assign(V, nan);
  out.upper.assign(V, nan);
  std::vector<long double> p(lo.begin(), lo.end());  // P(v = 1 | configuration) at this vertex
  std::vector<long double> soft(ev.soft.size());
  std::vector<long double> num(V);
  const std::uint64_t vertices = std::uint64_t{1} << params.size();
  for (std::uint64_t m = 0; m < vertices; ++m) {
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = lo[i];
    for (std::size_t i = 0; i < soft.size(); ++i) soft[i] = ev.soft[i].lo;
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (((m >> j) & 1u) == 0) continue;
      if (params[j].soft) {
        soft[params[j].at] = ev.soft[params[j].at].hi;
      } else {
        p[params[j].at] = up[params[j].at];
      }
    }
    long double pe = 0;
    for (auto& x : num) x = 0;
    for (std::uint64_t a = 0; a < (std::uint64_t{1} << V); ++a) {
      bool consistent = true;
      for (std::uint32_t v = 0; v < V && consistent; ++v) {
        if (obs[v] >= 0 && static_cast<int>((a >> v) & 1u) != obs[v]) consistent = false;
      }
      if (!consistent) continue;
      long double w = 1;
      for (std::uint32_t v = 0; v < V && w != 0; ++v) {
        std::uint64_t cfg = 0;
        for (const std::uint32_t u : net.parents(v)) cfg = (cfg << 1) | ((a >> u) & 1u);
        const long double p1 = p[net.table_offset(v) + cfg];
        w *= ((a >> v) & 1u) ? p1 : 1 - p1;
      }
      for (std::size_t i = 0; i < soft.size() && w != 0; ++i) {
        w *= ((a >> ev.soft[i].var) & 1u) ? soft[i] : 1 - soft[i];
      }
      if (w == 0) continue;
      pe += w;
      for (std::uint32_t v = 0; v < V; ++v) {
        if ((a >> v) & 1u) num[v] += w;
      }
    }
    if (pe == 0) {
      out.zero_possible = true;
      continue;
    }
    out.possible = true;
    for (std::uint32_t v = 0; v < V; ++v) {
      const long double post = num[v] / pe;
      if (std::isnan(out.lower[v]) || post < out.lower[v]) out.lower[v] = post;
      if (std::isnan(out.upper[v]) || post > out.upper[v]) out.upper[v] = post;
    }
  }
  out.vertices = vertices;
  return out;
}

}  // namespace ipb::testing
