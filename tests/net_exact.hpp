// The truth for small networks in exact arithmetic: every vertex of the parameter box (each
// interval at one of its ends, each uncertain likelihood at one of its ends) solved as an
// ordinary Bayesian network by summing the joint distribution over every assignment, with every
// number an exact integer. Every double in [0, 1] is an integer multiple of 2^-1074, so each
// factor is held as that integer and a product of V factors shares the denominator 2^(1074 V)
// with every other: the sums are exact, and nothing is rounded until the caller asks.
//
// Kept independent of the inference code: it shares nothing with it but the model's accessors.
#pragma once

#include <gmpxx.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "infer/infer.hpp"
#include "net/network.hpp"
#include "tests/net_brute.hpp"

namespace ipb::testing {

struct exact_result {
  std::vector<mpq_class> lower, upper;  // per variable, valid where defined[v]
  std::vector<std::uint8_t> defined;    // some vertex gives the evidence positive probability
  bool possible = false;
  bool zero_possible = false;  // some vertex gives the evidence probability 0
};

// x 2^1074 for a double x in [0, 1], exactly.
inline mpz_class exact_units(double x) {
  if (!(x >= 0.0 && x <= 1.0)) throw std::invalid_argument("exact: a value outside [0, 1]");
  int e;
  const double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  mpz_class r(std::ldexp(m, 53));      // an integer below 2^53
  const int shift = 1074 + e - 53;
  if (shift >= 0) {
    r <<= static_cast<mp_bitcnt_t>(shift);
  } else {
    r >>= static_cast<mp_bitcnt_t>(-shift);  // exact: x is a multiple of 2^-1074
  }
  return r;
}

// Enumerates 2^(free parameters) vertices times 2^(variables) assignments: keep both small.
inline exact_result exact_brute_force(const net::network& net, const infer::evidence& ev) {
  const std::uint32_t V = net.size();
  if (V > 16) throw std::invalid_argument("exact: too many variables");
  const std::vector<free_param> params = free_params(net, ev);
  const auto lo = net.all_lower();
  const auto up = net.all_upper();
  if (params.size() > 20) throw std::invalid_argument("exact: too many free parameters");
  const mpz_class one = exact_units(1.0);
  std::vector<mpz_class> lo1, up1, lo0, up0;  // entries for state 1 and state 0
  for (std::uint64_t i = 0; i < lo.size(); ++i) {
    lo1.push_back(exact_units(lo[i]));
    up1.push_back(exact_units(up[i]));
    lo0.push_back(one - lo1.back());
    up0.push_back(one - up1.back());
  }
  std::vector<mpz_class> slo1, shi1, slo0, shi0;
  for (const auto& l : ev.soft) {
    slo1.push_back(exact_units(l.lo));
    shi1.push_back(exact_units(l.hi));
    slo0.push_back(one - slo1.back());
    shi0.push_back(one - shi1.back());
  }
  std::vector<int> obs(V, -1);
  for (const auto& o : ev.observed) {
    if (obs[o.var] >= 0 && obs[o.var] != o.state) {
      throw std::invalid_argument("exact: a variable observed in both states");
    }
    obs[o.var] = o.state;
  }
  exact_result out;
  out.lower.resize(V);
  out.upper.resize(V);
  out.defined.assign(V, 0);
  std::vector<std::uint8_t> at_hi(lo.size()), soft_hi(ev.soft.size());
  std::vector<mpz_class> num(V);
  mpz_class pe, w;
  for (std::uint64_t m = 0; m < (std::uint64_t{1} << params.size()); ++m) {
    std::fill(at_hi.begin(), at_hi.end(), 0);
    std::fill(soft_hi.begin(), soft_hi.end(), 0);
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (((m >> j) & 1u) == 0) continue;
      (params[j].soft ? soft_hi : at_hi)[params[j].at] = 1;
    }
    pe = 0;
    for (auto& x : num) x = 0;
    for (std::uint64_t a = 0; a < (std::uint64_t{1} << V); ++a) {
      bool consistent = true;
      for (std::uint32_t v = 0; v < V && consistent; ++v) {
        if (obs[v] >= 0 && static_cast<int>((a >> v) & 1u) != obs[v]) consistent = false;
      }
      if (!consistent) continue;
      w = 1;
      for (std::uint32_t v = 0; v < V && w != 0; ++v) {
        std::uint64_t cfg = 0;
        for (const std::uint32_t u : net.parents(v)) cfg = (cfg << 1) | ((a >> u) & 1u);
        const std::uint64_t i = net.table_offset(v) + cfg;
        const bool s = (a >> v) & 1u;
        w *= s ? (at_hi[i] ? up1[i] : lo1[i]) : (at_hi[i] ? up0[i] : lo0[i]);
      }
      for (std::size_t i = 0; i < ev.soft.size() && w != 0; ++i) {
        const bool s = (a >> ev.soft[i].var) & 1u;
        w *= s ? (soft_hi[i] ? shi1[i] : slo1[i]) : (soft_hi[i] ? shi0[i] : slo0[i]);
      }
      // Unobserved factors of the assignment's variables all count: the common denominator is
      // 2^(1074 (V + soft)) for every term, so the sums compare as they stand.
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
      mpq_class post(num[v], pe);
      post.canonicalize();
      if (!out.defined[v] || post < out.lower[v]) out.lower[v] = post;
      if (!out.defined[v] || post > out.upper[v]) out.upper[v] = post;
      out.defined[v] = 1;
    }
  }
  return out;
}

// |x - q| for a double and an exact value, rounded to nearest.
inline double exact_distance(double x, const mpq_class& q) {
  mpq_class d = mpq_class(x) - q;
  return std::fabs(d.get_d());
}

}  // namespace ipb::testing
