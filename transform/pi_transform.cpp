/*
 * Finds the smallest and largest value of one or two tables over the corners of their parents'
 * ranges, with the corners that attain them. Each table is first made dense over the kept parents,
 * then mapped along every free parent in the same buffer, so that one entry holds the value at one
 * corner. A single walk over the corners then takes the minimum from the first table and the
 * maximum from the last.
 */
#include "bounds/pi_bounds.hpp"
#include "transform/butterfly.hpp"
#include "transform/corners.hpp"
#include "transform/setup.hpp"
#include "transform/transform.hpp"

namespace ipb {

std::size_t pi_transform_work(int n, int ntab) {
  if (n == 0) return 0;
  return (ntab == 2 ? 2u : 1u) * (std::size_t{1} << n);
}

void pi_transform(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* bounds,
                  int* nties, std::uint32_t* vlist, double* work, const tf_options* opt) {
  if (n == 0) {
    // No corner to map: the walk reads the tables at configuration 0 and touches nothing else.
    pi_bounds(0, ntab, cpt, ppa, bounds, nties, vlist, work);
    return;
  }
  const tf_options o = opt ? *opt : TF_DEFAULTS;
  const int tables = (ntab == 2) ? 2 : 1;
  const std::uint64_t N = std::uint64_t{1} << n;
  const parent_setup ps = make_setup(n, ppa, 0);

  team_rec tm;
  team_open(tm, team_size_for(ps.k, o.threads));

  extreme_out out;
  // Each extreme gets a full row of N entries, zeroed first because the walk need not fill it:
  // with n = 3 the rows start at vlist[0] and vlist[8], 16 entries in all.
  if (o.list_cap == TF_ROWS) {
    team_range(tm, 2 * N, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t e = lo; e < hi; ++e) vlist[e] = 0;
    });
    out.list[0] = vlist;
    out.list[1] = vlist + N;
    out.cap = N;
  } else {
    out.cap = o.list_cap;
    out.list[0] = vlist;
    out.list[1] = o.list_cap ? vlist + o.list_cap : vlist;
  }

  axis_map axes[32];
  int na = 0;
  for (int i = 0; i < n; ++i) {
    if (ps.free & parent_bit(n, i)) axes[na++] = make_axis(1u << ps.cpos[i], ps.lo[i], ps.hi[i]);
  }
  const double* value[2] = {nullptr, nullptr};
  for (int t = 0; t < tables; ++t) {
    // The stride is N even when fewer than n parents are kept, since kept_table asks for 2^n
    // doubles.
    double* buf = work + static_cast<std::uint64_t>(t) * N;
    const double* root = kept_table(ps, cpt[t], buf, tm);
    apply_axes(ps.k, axes, na, root, buf, tm);
    value[t] = buf;
  }
  const double* lower = value[0];
  // With one table this is value[0] again, so both extremes come from the same entries.
  const double* upper = value[tables - 1];

  const corner_order order = make_order(n, ps.free, ps.cpos);
  record_corners(
      order, tm,
      [&](std::uint32_t c, const double*, corner_pick& pk) {
        pk.y[0] = lower[c];
        pk.y[1] = upper[c];
        pk.tag[0] = pk.tag[1] = 0;
        pk.ok[0] = pk.ok[1] = true;
      },
      [](const std::uint32_t*, unsigned count, const double*, unsigned* open) {
        for (unsigned i = 0; i < count; ++i) open[i] = 1;
        return true;
      },
      out);
  team_close(tm);

  bounds[0] = out.bound[0];
  bounds[1] = out.bound[1];
  nties[0] = static_cast<int>(out.count[0]);
  nties[1] = static_cast<int>(out.count[1]);
}

}  // namespace ipb
