/*
 * Finds the extreme messages to each active parent by walking the corners of the other parents'
 * intervals. The tables and q fix the scratch size, the free parents and the end forms once; each
 * parent then gets its own walk, whose sums become one candidate per pass and feed a running
 * minimum and maximum. The walks reuse the same scratch, so they must run one after another.
 */
#include "bounds/lambda_bounds.hpp"

#include <limits>

#include "bounds/extremes.hpp"
#include "bounds/message.hpp"

namespace ipb {

// Must add up the same forms that lambda_walk copies, since the walk does no size test. With q =
// {0.01, 0.99} both forms are needed, so two dense tables at n = 3 take 4 * 8 = 32 doubles.
std::size_t lambda_scratch(int n, int ntab, const table_rec* cpt, const double* q) {
  if (n == 0) return 0;
  const sum_needs need = needed_sums(q);
  std::size_t size = 0;
  for (int u = 0; u < (ntab == 2 ? 2 : 1); ++u) {
    bool forms[2];
    const int c = copy_forms(cpt[u], need.d, need.k, forms);
    for (int j = 0; j < c; ++j) size += copy_size(n, cpt[u], forms[j]);
  }
  return size;
}

bool lambda_bounds(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                   const double* q, unsigned* nties, std::uint32_t* vlists, double* scratch,
                   std::size_t size, const unsigned* active) {
  if (n == 0) return true;
  if (size < lambda_scratch(n, ntab, cpt, q)) return false;
  const std::uint32_t N = 1u << n;
  const bool two = (ntab == 2);
  const std::uint32_t free = free_mask(n, ppa);
  const sum_needs need = needed_sums(q);
  end_form f[2];
  make_end_forms(q, f);

  for (int s = 0; s < n; ++s) {
    if (active[s] == 0) continue;
    double* bound = bounds + 2 * s;
    unsigned* count = nties + 2 * s;
    // Widened before multiplying: at n = 30, s = 4 the offset is 2^32, which wraps to 0 in 32
    // bits.
    std::uint32_t* row = vlists + static_cast<std::size_t>(s) * N;
    bound[0] = 2.0;
    bound[1] = -1.0;
    count[0] = count[1] = 0;
    for (std::uint32_t e = 0; e < N; ++e) row[e] = 0;

    lambda_walk(n, ntab, cpt, ppa, s, free, need, scratch,
                [&](std::uint32_t v, const node_sums& sums) {
                  const message_pick lo = pick_message(0, two, f, sums);
                  if (lo.defined) {
                    record_extreme<false>(bound[0], count[0], row, lo.value,
                                          (std::uint32_t{lo.tag} << 30) | v);
                  }
                  const message_pick hi = pick_message(1, two, f, sums);
                  // Half a row is enough for each list because s is not walked, leaving at most
                  // N/2 corners.
                  if (hi.defined) {
                    record_extreme<true>(bound[1], count[1], row + N / 2, hi.value,
                                         (std::uint32_t{hi.tag} << 30) | v);
                  }
                });
    // Defined messages lie in [0, 1] and so always replace the starting values; a parent
    // without any says so instead of reporting them.
    for (int p = 0; p < 2; ++p) {
      if (count[p] == 0) bound[p] = std::numeric_limits<double>::quiet_NaN();
    }
    // NaN compares false, so an undefined pair passes through unchanged.
    order_bounds(bound[0], bound[1]);
  }
  return true;
}

}  // namespace ipb
