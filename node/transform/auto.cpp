// The automatic choice between the corner walk and the transform, and the walk with the list
// layouts of the transform's options.
#include <bit>
#include <cmath>
#include <limits>

#include "bounds/extremes.hpp"
#include "bounds/lambda_bounds.hpp"
#include "bounds/message.hpp"
#include "bounds/pi_bounds.hpp"
#include "transform/corners.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

// Each cost estimate is made in double and compares the corners visited times the entries updated
// with the cost of mapping whole planes. The choice functions turn that comparison into an engine,
// and both the work-size queries and the auto entry points go through them. A caller must
// therefore size work with the same arguments it later passes to the bounds call, or the buffer
// may be sized for the other engine. The walk routines then record the extremes corner by corner
// in the layout the options ask for.
double stored_entries(int ntab, const table_rec* cpt) {
  return static_cast<double>(cpt[0].count) + (ntab == 2 ? static_cast<double>(cpt[1].count) : 0.0);
}

// The work of mapping 2^n entries along n parents, per plane, with the walk's unit (one entry
// update) as the unit.
double map_cost(int n, int planes) {
  // For n = 3 and two planes this gives 2 * 4 * 8 = 64. ldexp keeps the power in double, so a
  // large n cannot overflow an integer.
  return planes * static_cast<double>(n + 1) * std::ldexp(1.0, n);
}

// The planes that lambda_transform maps for this q (see lambda_transform_work).
int lambda_planes(int ntab, const double* q) {
  const sum_needs need = needed_sums(q);
  const int tables = ntab == 2 ? 2 : 1;
  // Needing both sums doubles the planes of each table, so two tables with d and k both needed
  // give 4.
  return tables * ((need.d && need.k) ? 2 : 1);
}

}  // namespace

// Each free parent doubles the corners. With n = 3 and one table of 8 entries, three free parents
// cost 8 * 8 = 64 against 4 * 8 = 32 and pick the transform; one free parent costs 16 and picks
// the walk. A tie goes to the transform.
tf_engine pi_choice(int n, int ntab, const table_rec* cpt, const double* ppa) {
  if (n == 0) return tf_engine::walk;
  const int m = std::popcount(free_mask(n, ppa));
  const double walk = std::ldexp(1.0, m) * stored_entries(ntab, cpt);
  return walk < map_cost(n, ntab == 2 ? 2 : 1) ? tf_engine::walk : tf_engine::transform;
}

tf_engine lambda_choice(int n, int ntab, const table_rec* cpt, const double* ppa, const double* q,
                        const unsigned* active, const tf_options* opt) {
  if (n == 0) return tf_engine::walk;
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  const std::uint32_t free = free_mask(n, ppa);
  double walk = 0.0;
  int selected = 0;
  for (int s = 0; s < n; ++s) {
    if (active[s] == 0) continue;
    ++selected;
    // The parent's own bit is cleared because its walk runs over the corners of the others only;
    // clearing it changes nothing when the parent is not free.
    walk += std::ldexp(1.0, std::popcount(free & ~parent_bit(n, s)));
  }
  // Every corner updates every working copy, whose entries lambda_scratch counts.
  walk *= static_cast<double>(lambda_scratch(n, ntab, cpt, q));
  // Each selected parent costs the map once per parent with the per-parent map, and about
  // log2 of their number with the shared one.
  const double rounds =
      o.shared ? 1.0 + std::ceil(std::log2(selected > 1 ? selected : 1)) : selected;
  return walk < rounds * map_cost(n, lambda_planes(ntab, q)) ? tf_engine::walk
                                                             : tf_engine::transform;
}

std::size_t pi_walk_work(int ntab, const table_rec* cpt) {
  return static_cast<std::size_t>(cpt[0].count) +
         (ntab == 2 ? static_cast<std::size_t>(cpt[1].count) : 0u);
}

std::size_t pi_auto_work(int n, int ntab, const table_rec* cpt, const double* ppa) {
  return pi_choice(n, ntab, cpt, ppa) == tf_engine::walk ? pi_walk_work(ntab, cpt)
                                                         : pi_transform_work(n, ntab);
}

// The options matter here because shared changes the estimated rounds, and with them possibly the
// engine and the size.
std::size_t lambda_auto_work(int n, int ntab, const table_rec* cpt, const double* ppa,
                             const double* q, const unsigned* active, const tf_options* opt) {
  return lambda_choice(n, ntab, cpt, ppa, q, active, opt) == tf_engine::walk
             ? lambda_scratch(n, ntab, cpt, q)
             : lambda_transform_work_for(n, ntab, cpt, ppa, q, active, opt);
}

void pi_bounds_walk(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                    int* nties, std::uint32_t* vlist, double* work, const tf_options* opt) {
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  if (n == 0 || o.list_cap == TF_ROWS) {
    pi_bounds(n, ntab, cpt, ppa, bounds, nties, vlist, work);
    return;
  }
  extreme_out out;
  out.cap = o.list_cap;
  // With a cap of 0 no list pointers are set. Otherwise vlist needs room for two lists of cap
  // entries, the lower one first.
  if (o.list_cap > 0) {
    out.list[0] = vlist;
    out.list[1] = vlist + o.list_cap;
  }
  pi_walk(n, ntab, cpt, ppa, work, [&](std::uint32_t v, double lower, double upper) {
    record_capped<false>(out.bound[0], out.count[0], out.list[0], out.cap, lower, v);
    record_capped<true>(out.bound[1], out.count[1], out.list[1], out.cap, upper, v);
  });
  order_bounds(out.bound[0], out.bound[1]);
  bounds[0] = out.bound[0];
  bounds[1] = out.bound[1];
  nties[0] = static_cast<int>(out.count[0]);
  nties[1] = static_cast<int>(out.count[1]);
}

void lambda_bounds_walk(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                        const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                        const unsigned* active, const tf_options* opt) {
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  if (n == 0) return;
  if (o.list_cap == TF_ROWS) {
    // work holds lambda_scratch doubles by this routine's contract, so the call never refuses.
    static_cast<void>(lambda_bounds(n, ntab, cpt, ppa, bounds, q, nties, vlists, work,
                                    lambda_scratch(n, ntab, cpt, q), active));
    return;
  }
  // The walk of bounds/lambda_bounds.cpp, whose recording keeps the first cap entries of each
  // list.
  const std::uint32_t cap = o.list_cap;
  const bool two = (ntab == 2);
  const std::uint32_t free = free_mask(n, ppa);
  const sum_needs need = needed_sums(q);
  end_form f[2];
  make_end_forms(q, f);
  std::uint64_t slot = 0;
  for (int s = 0; s < n; ++s) {
    if (active[s] == 0) continue;
    extreme_out out;
    out.cap = cap;
    if (cap > 0) {
      // With cap 4 and only parents 1 and 2 of three active, parent 2's lists start at entry 8
      // when compact and at 16 when not. The product is taken in 64 bits so that it cannot wrap.
      const std::uint64_t at = o.compact ? slot : static_cast<std::uint64_t>(s);
      out.list[0] = vlists + 2 * std::uint64_t{cap} * at;
      out.list[1] = out.list[0] + cap;
    }
    ++slot;
    lambda_walk(n, ntab, cpt, ppa, s, free, need, work,
                [&](std::uint32_t v, const node_sums& sums) {
                  const message_pick lo = pick_message(0, two, f, sums);
                  const message_pick hi = pick_message(1, two, f, sums);
                  if (lo.defined) {
                    // The tag sits in the top two bits above the corner, so v must stay below
                    // 2^30. Tag 1 with corner 5 is stored as 0x40000005.
                    record_capped<false>(out.bound[0], out.count[0], out.list[0], out.cap, lo.value,
                                         (std::uint32_t{lo.tag} << 30) | v);
                  }
                  if (hi.defined) {
                    record_capped<true>(out.bound[1], out.count[1], out.list[1], out.cap, hi.value,
                                        (std::uint32_t{hi.tag} << 30) | v);
                  }
                });
    // A side for which no corner gave a defined message has a zero count and reports NaN instead
    // of an unrecorded bound.
    double lo = out.count[0] ? out.bound[0] : std::numeric_limits<double>::quiet_NaN();
    double hi = out.count[1] ? out.bound[1] : std::numeric_limits<double>::quiet_NaN();
    order_bounds(lo, hi);
    // Bounds and counts are indexed by the parent itself even when the lists are compact; the
    // slots of inactive parents are left unwritten.
    bounds[2 * s] = lo;
    bounds[2 * s + 1] = hi;
    nties[2 * s] = out.count[0];
    nties[2 * s + 1] = out.count[1];
  }
}

void pi_bounds_auto(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                    int* nties, std::uint32_t* vlist, double* work, const tf_options* opt) {
  if (pi_choice(n, ntab, cpt, ppa) == tf_engine::transform) {
    pi_transform(n, ntab, cpt, ppa, bounds, nties, vlist, work, opt);
    return;
  }
  pi_bounds_walk(n, ntab, cpt, ppa, bounds, nties, vlist, work, opt);
}

void lambda_bounds_auto(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                        const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                        const unsigned* active, const tf_options* opt) {
  if (lambda_choice(n, ntab, cpt, ppa, q, active, opt) == tf_engine::transform) {
    lambda_transform(n, ntab, cpt, ppa, bounds, q, nties, vlists, work, active, opt);
    return;
  }
  lambda_bounds_walk(n, ntab, cpt, ppa, bounds, q, nties, vlists, work, active, opt);
}

}  // namespace ipb
