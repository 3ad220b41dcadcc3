/*
 * Turns records into interval tables and back into networks. Counting walks the structure once per
 * record and fills one flat array, which the learning step then reads with the same offsets, so a
 * set of counts must go with the structure it was made on. Counts can be subtracted, which gives
 * those of a remainder without reading its records again. Learning and centring both rebuild a
 * network variable by variable in the source's order, so variable indices carry over.
 */
#include "data/learn.hpp"

#include <cmath>
#include <string>

namespace ipb::data {
namespace {

constexpr int states = 2;  // binary networks

// `each_row` is handed a function and calls it with every record index to count, so the list and
// the whole-table versions share one loop. A repeated index is counted again.
template <class Each>
counts count_over(const net::network& net, const table& t, Each&& each_row) {
  counts c;
  c.offset.resize(net.size() + 1, 0);
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    c.offset[v + 1] = c.offset[v] + (std::uint64_t{1} << net.in_degree(v)) * states;
  }
  c.n.assign(c.offset.back(), 0);
  each_row([&](std::uint64_t r) {
    const std::int8_t* row = t.row(r);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (row[v] == missing) continue;
      std::uint64_t config = 0;
      bool whole = true;
      for (const std::uint32_t u : net.parents(v)) {
        if (row[u] == missing) {
          whole = false;
          break;
        }
        // Reads the parents' states as a binary number, the first parent in front: states 1, 0, 1
        // give configuration 5.
        config = config * states + static_cast<std::uint64_t>(row[u]);
      }
      if (whole) ++c.n[c.offset[v] + config * states + static_cast<std::uint64_t>(row[v])];
    }
  });
  return c;
}

}  // namespace

counts count_rows(const net::network& net, const table& t, std::span<const std::uint64_t> rows) {
  return count_over(net, t, [&](auto&& f) {
    for (const auto r : rows) f(r);
  });
}

counts count_all(const net::network& net, const table& t) {
  return count_over(net, t, [&](auto&& f) {
    for (std::uint64_t r = 0; r < t.rows; ++r) f(r);
  });
}

counts subtract(const counts& a, const counts& b) {
  counts d = a;
  // The entries are unsigned, so `b` must not exceed `a` anywhere, or the difference wraps around.
  for (std::size_t i = 0; i < d.n.size(); ++i) d.n[i] -= b.n[i];
  return d;
}

net::result<net::network> learn_from_counts(const net::network& structure, const counts& c,
                                            double s) {
  net::result<net::network> r;
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(s >= 0) || !std::isfinite(s)) {
    r.err = {net::error_code::bad_argument,
             "s = " + net::shortest(s) + ": the prior strength must be a number at or above 0"};
    return r;
  }
  net::network_builder b;
  b.set_name(structure.name());
  std::vector<double> lo, up;
  for (std::uint32_t v = 0; v < structure.size(); ++v) {
    const std::uint64_t configs = std::uint64_t{1} << structure.in_degree(v);
    lo.resize(configs);
    up.resize(configs);
    for (std::uint64_t k = 0; k < configs; ++k) {
      const std::uint64_t* n = c.n.data() + c.offset[v] + k * states;
      std::uint64_t total = 0;
      for (int x = 0; x < states; ++x) total += n[x];
      // With no records the interval is the whole of [0, 1], whatever s is; this also keeps s = 0
      // from dividing by zero.
      if (total == 0) {
        lo[k] = 0.0;
        up[k] = 1.0;
        continue;
      }
      // State 1's interval; state 0's, [n0, n0 + s] / (N + s), is its complement.
      const double d = static_cast<double>(total) + s;
      // With n = {3, 1} and s = 2, d is 6 and state 1 gets [1/6, 3/6].
      lo[k] = static_cast<double>(n[1]) / d;
      up[k] = std::min(1.0, (static_cast<double>(n[1]) + s) / d);
    }
    const std::string st[2] = {structure.state_name(v, 0), structure.state_name(v, 1)};
    b.add_variable(structure.var_name(v), st, structure.parents(v), lo, up);
  }
  return b.build();
}

net::result<net::network> learn(const net::network& structure, const table& t, double s) {
  return learn_from_counts(structure, count_all(structure, t), s);
}

net::result<net::network> centre(const net::network& net) {
  net::network_builder b;
  b.set_name(net.name());
  std::vector<double> mid;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    const auto lo = net.lower(v);
    const auto up = net.upper(v);
    mid.resize(lo.size());
    for (std::size_t k = 0; k < lo.size(); ++k) mid[k] = 0.5 * (lo[k] + up[k]);
    const std::string st[2] = {net.state_name(v, 0), net.state_name(v, 1)};
    // The same values as lower and upper bound give intervals of width zero.
    b.add_variable(net.var_name(v), st, net.parents(v), mid, mid);
  }
  return b.build();
}

}  // namespace ipb::data
