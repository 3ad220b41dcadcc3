// Small networks whose entries and likelihoods come from the values where rounding decides:
// exactly 0 and 1, the subnormal-adjacent 1e-300, values at, inside and around the node
// routines' tolerance 1e-8, and their complements; degenerate intervals and intervals one unit
// in the last place wide.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "infer/infer.hpp"
#include "net/network.hpp"

namespace ipb::testing {

struct var_spec {
  std::vector<std::uint32_t> parents;
  std::vector<double> lo, up;
};

inline net::network make_net(const std::vector<var_spec>& vars) {
  net::network_builder b;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    std::string name = "v";  // appended, not "v" + ...: GCC 12 warns falsely on the sum
    name += std::to_string(i);
    b.add_variable(name, {}, vars[i].parents, vars[i].lo, vars[i].up);
  }
  auto r = b.build();
  if (!r.ok()) throw std::runtime_error(r.err.message);
  return std::move(r.value);
}

inline std::string describe(const std::vector<var_spec>& vars, const infer::evidence& ev) {
  std::ostringstream s;
  s.precision(17);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    s << "v" << i << " <-";
    for (const auto p : vars[i].parents) s << " v" << p;
    s << " :";
    for (std::size_t x = 0; x < vars[i].lo.size(); ++x) {
      s << " [" << vars[i].lo[x] << ", " << vars[i].up[x] << "]";
    }
    s << "\n";
  }
  for (const auto& o : ev.observed) s << "v" << o.var << " = " << o.state << "\n";
  for (const auto& l : ev.soft) s << "v" << l.var << " ~ [" << l.lo << ", " << l.hi << "]\n";
  return s.str();
}

// Entries and likelihood ends from the values where rounding used to decide.
inline const std::vector<double> special = {0,     1,     1e-300, 1e-16,      1e-10,     5e-9,
                                     1e-8,  2e-8,  0.5,    1 - 1e-9,   1 - 1e-16, 0.3,
                                     0.999, 1e-3,  1 - 2e-8, 1 - 5e-9};

inline std::pair<double, double> special_interval(std::mt19937_64& rng) {
  double a = special[rng() % special.size()];
  double b = special[rng() % special.size()];
  if (a > b) std::swap(a, b);
  switch (rng() % 4) {
    case 0:
      return {a, a};  // degenerate
    case 1:
      return {a, a < 1 ? std::nextafter(a, 1.0) : a};  // narrower than any tolerance
    default:
      return {a, b};
  }
}

struct random_case {
  std::vector<var_spec> vars;
  infer::evidence ev;
};

// Up to `V` variables, each with up to two parents (from different components for a polytree),
// entries from the special values, a few observations and likelihoods. `max_free` bounds the
// interval entries so that the brute force stays small.
inline random_case make_random(std::mt19937_64& rng, int V, bool polytree, int max_free) {
  random_case c;
  std::vector<int> comp(static_cast<std::size_t>(V));
  int free_left = max_free;
  for (int v = 0; v < V; ++v) {
    comp[static_cast<std::size_t>(v)] = v;
    var_spec s;
    const int want = v == 0 ? 0 : static_cast<int>(rng() % 3);
    for (int k = 0; k < want; ++k) {
      const auto u = static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(v));
      bool ok = true;
      for (const auto p : s.parents) ok = ok && p != u && (!polytree || comp[p] != comp[u]);
      if (ok) s.parents.push_back(u);
    }
    if (polytree) {
      for (const auto p : s.parents) {
        const int old = comp[p];
        for (auto& x : comp) {
          if (x == old) x = v;
        }
      }
    }
    for (std::size_t x = 0; x < (std::size_t{1} << s.parents.size()); ++x) {
      auto [a, b] = special_interval(rng);
      if (a < b && free_left <= 0) b = a;
      if (a < b) --free_left;
      s.lo.push_back(a);
      s.up.push_back(b);
    }
    c.vars.push_back(s);
  }
  for (int v = 0; v < V; ++v) {
    const auto u = static_cast<std::uint32_t>(v);
    switch (rng() % 6) {
      case 0:
      case 1:
        c.ev.observed.push_back({u, static_cast<int>(rng() % 2)});
        break;
      case 2: {
        auto [a, b] = special_interval(rng);
        if (a < b && free_left <= 0) b = a;
        if (a < b) --free_left;
        c.ev.soft.push_back({u, a, b});
        break;
      }
      default:
        break;
    }
  }
  return c;
}

}  // namespace ipb::testing
