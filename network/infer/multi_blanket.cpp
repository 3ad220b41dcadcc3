#include "infer/multi_blanket.hpp"

#include <algorithm>
#include <limits>

#include "infer/outward.hpp"
#include "infer/relevance.hpp"

namespace ipb::infer {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The digits of configuration x of v's parents (parent 0 the most significant) agree with the
// observed parents.
bool consistent(const net::network& net, const std::vector<int>& state, std::uint32_t v,
                std::uint64_t x) {
  const auto pa = net.parents(v);
  for (std::size_t i = pa.size(); i-- > 0;) {
    const auto k = static_cast<std::uint64_t>(net.state_count(pa[i]));
    const int digit = static_cast<int>(x % k);
    x /= k;
    if (state[pa[i]] >= 0 && state[pa[i]] != digit) return false;
  }
  return true;
}

}  // namespace

std::vector<std::array<double, 2>> multi_blanket_bounds(const net::network& net,
                                                        const std::vector<int>& state,
                                                        std::uint32_t query) {
  const int k = net.state_count(query);
  const auto ks = static_cast<std::size_t>(k);
  // ratio[t * k + s]: the product over the tables holding Q of their ranges of f_t / f_s.
  std::vector<double> r_max(ks * ks, 1.0), r_min(ks * ks, 1.0);
  std::vector<std::uint8_t> min_zero(ks * ks, 0);
  const auto fold = [&](const std::vector<outward::ratio_range>& range) {
    for (std::size_t i = 0; i < ks * ks; ++i) {
      if (i / ks == i % ks) continue;
      // 0 times inf (one table's f_t always 0, another's f_s possibly 0) counts as inf for the
      // largest ratio and as 0 for the least: both sound.
      r_max[i] = r_max[i] == inf || range[i].hi == inf ? inf : outward::mul_up(r_max[i], range[i].hi);
      if (range[i].lo == 0) min_zero[i] = 1;
      if (!min_zero[i]) {
        r_min[i] = r_min[i] == inf || range[i].lo == inf ? inf
                                                           : outward::mul_dn(r_min[i], range[i].lo);
      }
    }
  };
  // Q's own table: one row per configuration of its parents.
  {
    std::vector<outward::ratio_range> range(ks * ks);
    for (std::uint64_t x = 0; x < net.configurations(query); ++x) {
      if (!consistent(net, state, query, x)) continue;
      const auto row = net.row(query, x);
      for (int t = 0; t < k; ++t) {
        for (int s = 0; s < k; ++s) {
          if (t != s) {
            range[static_cast<std::size_t>(t * k + s)].take(row.lower(t), row.upper(t),
                                                             row.lower(s), row.upper(s));
          }
        }
      }
    }
    fold(range);
  }
  // Each relevant child's table: the row with Q = t against the row with Q = s, at the same
  // other parents, for each state of the child it may take.
  // The children that matter: the observed ones and the ancestors of the observed ones (the
  // others' tables sum to 1 over their states).
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (state[v] >= 0) seeds.push_back(v);
  }
  const auto in = ancestors(net, seeds);
  const auto children = net.children(query);
  const auto slots = net.child_slot(query);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto c = children[i];
    if (!in[c]) continue;
    const auto pa = net.parents(c);
    std::uint64_t radix = 1;  // the step of Q's digit in c's configurations
    for (std::size_t j = pa.size(); j-- > slots[i] + 1;) {
      radix *= static_cast<std::uint64_t>(net.state_count(pa[j]));
    }
    std::vector<outward::ratio_range> range(ks * ks);
    const int kc = net.state_count(c);
    for (std::uint64_t x = 0; x < net.configurations(c); ++x) {
      if ((x / radix) % ks != 0 || !consistent(net, state, c, x)) continue;  // Q's digit 0
      for (int t = 0; t < k; ++t) {
        const auto rt = net.row(c, x + static_cast<std::uint64_t>(t) * radix);
        for (int s = 0; s < k; ++s) {
          if (t == s) continue;
          const auto rs = net.row(c, x + static_cast<std::uint64_t>(s) * radix);
          for (int y = 0; y < kc; ++y) {
            if (state[c] >= 0 && state[c] != y) continue;
            range[static_cast<std::size_t>(t * k + s)].take(rt.lower(y), rt.upper(y),
                                                            rs.lower(y), rs.upper(y));
          }
        }
      }
    }
    fold(range);
  }
  std::vector<std::array<double, 2>> out(ks);
  for (int s = 0; s < k; ++s) {
    double hi_sum = 0, lo_sum = 0;  // bounds of Σ_{t≠s} f_t / f_s
    for (int t = 0; t < k; ++t) {
      if (t == s) continue;
      const auto i = static_cast<std::size_t>(t * k + s);
      hi_sum = r_max[i] == inf ? inf : outward::add_up(hi_sum, r_max[i]);
      const double lo = min_zero[i] ? 0.0 : r_min[i];
      lo_sum = lo == inf ? inf : outward::add_dn(lo_sum, lo);
      if (hi_sum == inf && lo_sum == inf) break;
    }
    const double lower = hi_sum == inf ? 0.0 : outward::below(1.0 / outward::add_up(1.0, hi_sum));
    const double upper = lo_sum == inf ? 0.0 : outward::above(1.0 / outward::add_dn(1.0, lo_sum));
    out[static_cast<std::size_t>(s)] = {std::clamp(lower, 0.0, 1.0), std::clamp(upper, 0.0, 1.0)};
  }
  return out;
}

}  // namespace ipb::infer
