/*
 * Bounds a binary query's posterior directly from the factors that contain it, and builds smaller
 * problems whose bounds carry over to the full one. Factor tables are indexed by bits throughout:
 * bit i of an entry's index is the state of the variable at position i of the scope. The three
 * public functions share no state and leave the problem they are given unchanged. The
 * breadth-first order supplies the sequence in which a region can grow, a membership mask marks
 * the variables taken, and the region builder turns that mask into a renumbered problem.
 */
#include "infer/blanket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "infer/outward.hpp"

namespace ipb::infer {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The ends of an entry over the box.
void entry_ends(const reduced_problem& pb, const factor_entry& fe, double& lo, double& hi) {
  // A negative param marks an entry fixed by its own value; otherwise param indexes pb.params.
  if (fe.param < 0) {
    entry_ends(fe, 0, 0, lo, hi);
  } else {
    const auto& p = pb.params[static_cast<std::size_t>(fe.param)];
    entry_ends(fe, p.lo, p.hi, lo, hi);
  }
}

}  // namespace

// Multiplies per-factor ratio bounds into r_max and r_min, then maps them through 1 / (1 + R),
// which decreases, so the largest ratio gives the lower end. With one factor of ratio range [0.25,
// 4], the result is about [0.2, 0.8], widened by rounding.
std::array<double, 2> blanket_bounds(const reduced_problem& pb) {
  if (pb.query < 0) return {0.0, 1.0};
  const auto q = static_cast<std::uint32_t>(pb.query);
  double r_max = 1, r_min = 1;
  bool max_inf = false, min_zero = false;
  for (const auto& f : pb.factors) {
    const auto at = std::find(f.scope.begin(), f.scope.end(), q);
    if (at == f.scope.end()) continue;
    // With the query at scope position 2, qbit is 4 and entry 1 pairs with entry 5.
    const auto qbit = std::uint64_t{1} << (at - f.scope.begin());
    outward::ratio_range ratio;  // entry at Q = 0 over entry at Q = 1
    for (std::uint64_t e = 0; e < f.entries.size(); ++e) {
      if (e & qbit) continue;
      double l0, h0, l1, h1;
      entry_ends(pb, f.entries[e], l0, h0);
      entry_ends(pb, f.entries[e | qbit], l1, h1);
      ratio.take(l0, h0, l1, h1);
    }
    const double hi_ratio = ratio.hi, lo_ratio = ratio.lo;
    // Infinite and zero ratios are kept as flags, so inf * 0 is never formed; once a flag is set,
    // its end stays at the trivial 0 or 1.
    if (hi_ratio == inf) max_inf = true;
    if (lo_ratio == 0) min_zero = true;
    if (!max_inf) r_max = outward::mul_up(r_max, hi_ratio);
    if (!min_zero && lo_ratio != inf) r_min = outward::mul_dn(r_min, lo_ratio);
    if (lo_ratio == inf) r_min = inf;
  }
  double lower = 0, upper = 1;
  if (!max_inf && std::isfinite(r_max)) {
    // The denominator is rounded up and the quotient down, so rounding can only lower this end;
    // the upper end mirrors it.
    lower = std::max(0.0, outward::below(1.0 / outward::add_up(1.0, r_max)));
  }
  if (!min_zero) {
    upper = r_min == inf ? 0.0 : std::min(1.0, outward::above(1.0 / outward::add_dn(1.0, r_min)));
  }
  return {lower, std::max(lower, upper)};
}

}  // namespace ipb::infer

namespace ipb::infer {

reduced_problem region_problem(const reduced_problem& pb,
                               const std::vector<std::uint8_t>& in_region) {
  reduced_problem out;
  out.observed = pb.observed;
  const auto n = pb.vars.size();
  std::vector<std::int32_t> local(n, -1);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (!in_region[v]) continue;
    local[v] = static_cast<std::int32_t>(out.vars.size());
    out.vars.push_back(pb.vars[v]);
  }
  // Needs pb.query to be nonnegative and inside the region: a variable outside it still maps to -1
  // here.
  out.query = local[static_cast<std::size_t>(pb.query)];
  std::vector<std::int32_t> kept(pb.params.size(), -1);  // old parameter -> new, when kept as is
  // Entries that shared a parameter in pb share one in the result too, so they still vary
  // together.
  const auto keep = [&](factor_entry fe) {
    if (fe.param >= 0) {
      auto& k = kept[static_cast<std::size_t>(fe.param)];
      if (k < 0) {
        k = static_cast<std::int32_t>(out.params.size());
        out.params.push_back(pb.params[static_cast<std::size_t>(fe.param)]);
      }
      fe.param = k;
    }
    return fe;
  };
  // An entry over [lo, hi]: a constant where the ends meet, else a new parameter.
  const auto ranged = [&](double lo, double hi, std::uint64_t source) {
    factor_entry fe;
    if (lo >= hi) {
      fe.value = lo;
    } else {
      fe.param = static_cast<std::int32_t>(out.params.size());
      out.params.push_back({lo, hi, source, false});
    }
    return fe;
  };
  for (const auto& f : pb.factors) {
    std::vector<std::uint32_t> inside;  // positions in f.scope of the variables in R
    for (std::uint32_t i = 0; i < f.scope.size(); ++i) {
      if (in_region[f.scope[i]]) inside.push_back(i);
    }
    if (inside.empty()) continue;
    factor g;
    g.family = f.family;
    g.soft = f.soft;
    for (const auto i : inside) g.scope.push_back(static_cast<std::uint32_t>(local[f.scope[i]]));
    // A factor wholly inside is copied without widening; its scope order is unchanged, so entry
    // indices keep their meaning.
    if (inside.size() == f.scope.size()) {
      if (f.coupled >= 0) g.coupled = local[static_cast<std::size_t>(f.coupled)];
      for (const auto& fe : f.entries) g.entries.push_back(keep(fe));
      out.factors.push_back(std::move(g));
      continue;
    }
    // The ends of each entry of g over every state of the boundary and the box.
    const std::size_t m = std::size_t{1} << inside.size();
    // The inverted start lets the first entry folded into each slot set both ends.
    std::vector<double> lo(m, inf), hi(m, -inf);
    std::vector<std::uint64_t> source(m, 0);
    for (std::uint64_t e = 0; e < f.entries.size(); ++e) {
      std::uint64_t r = 0;
      // Packs the inside bits of e into r. With inside = {0, 2}, entries 4 and 6 both give r = 2,
      // since they differ only in the boundary variable at position 1.
      for (std::size_t j = 0; j < inside.size(); ++j) r |= ((e >> inside[j]) & 1U) << j;
      double l, h;
      entry_ends(pb, f.entries[e], l, h);
      lo[r] = std::min(lo[r], l);
      hi[r] = std::max(hi[r], h);
      // When several parameterised entries fold into one slot, the last one's source is kept; it
      // stays 0 if all are constants.
      if (f.entries[e].param >= 0) {
        source[r] = pb.params[static_cast<std::size_t>(f.entries[e].param)].source;
      }
    }
    g.entries.resize(m);
    std::int32_t y = -1;  // g's bit of the table's own variable, when it lies in R
    for (std::size_t j = 0; j < inside.size(); ++j) {
      if (static_cast<std::int32_t>(f.scope[inside[j]]) == f.coupled) y = static_cast<std::int32_t>(j);
    }
    if (y < 0) {
      for (std::size_t r = 0; r < m; ++r) g.entries[r] = ranged(lo[r], hi[r], source[r]);
    } else {
      // At every b the pair is 1 - x, x of one x, so one parameter over x's ends serves both.
      g.coupled = g.scope[static_cast<std::size_t>(y)];
      const std::uint64_t ybit = std::uint64_t{1} << y;
      for (std::uint64_t r = 0; r < m; ++r) {
        if (r & ybit) continue;
        // Both entries are constants here, so no parameter is created and each keeps its own
        // value.
        if (lo[r] >= hi[r] && lo[r | ybit] >= hi[r | ybit]) {
          g.entries[r] = ranged(lo[r], hi[r], 0);
          g.entries[r | ybit] = ranged(lo[r | ybit], hi[r | ybit], 0);
          continue;
        }
        // If x spans [0.2, 0.6], the entry at r | ybit takes x and the one at r takes 1 - x, in
        // [0.4, 0.8]. Two separate parameters would lose that tie.
        factor_entry x = ranged(lo[r | ybit], hi[r | ybit], source[r | ybit]);
        if (x.param < 0) {  // x fixed, its complement not: take both as the ends they have
          g.entries[r] = ranged(lo[r], hi[r], source[r]);
          g.entries[r | ybit] = x;
          // One such pair clears the mark for the whole factor, though other pairs keep their
          // shared parameter.
          g.coupled = -1;
          continue;
        }
        g.entries[r | ybit] = x;
        x.complement = 1;
        g.entries[r] = x;
      }
    }
    out.factors.push_back(std::move(g));
  }
  return out;
}

std::vector<std::uint32_t> region_order(const reduced_problem& pb) {
  const auto n = static_cast<std::uint32_t>(pb.vars.size());
  std::vector<std::vector<std::uint32_t>> next(n);
  for (const auto& f : pb.factors) {
    for (const auto a : f.scope) {
      for (const auto b : f.scope) {
        // Variables that share several factors are listed repeatedly; the seen check drops the
        // repeats.
        if (a != b) next[a].push_back(b);
      }
    }
  }
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  const auto from = [&](std::uint32_t s) {
    seen[s] = 1;
    order.push_back(s);
    // The output doubles as the queue. Starting at the element just pushed keeps a later start
    // from rescanning earlier components.
    for (std::size_t head = order.size() - 1; head < order.size(); ++head) {
      auto& nb = next[order[head]];
      std::sort(nb.begin(), nb.end());
      for (const auto v : nb) {
        if (!seen[v]) {
          seen[v] = 1;
          order.push_back(v);
        }
      }
    }
  };
  if (pb.query >= 0) from(static_cast<std::uint32_t>(pb.query));
  // Restarts from the lowest unseen index, so every variable appears exactly once, even when there
  // is no query.
  for (std::uint32_t v = 0; v < n; ++v) {
    if (!seen[v]) from(v);
  }
  return order;
}

}  // namespace ipb::infer
