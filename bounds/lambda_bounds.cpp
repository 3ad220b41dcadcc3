/*
 * Fills the bounds and corner lists one parent at a time: fresh table copies, a full evaluation at
 * the first corner, then a single-parent update at each later one. The walk's callbacks share z
 * and sum, so the sums of a corner build on those of the corner before it. At each corner
 * pick_message offers one candidate for the minimum and one for the maximum, and record_extreme
 * takes it into the bound, count and list.
 */
#include "bounds/lambda_bounds.hpp"

#include <limits>

#include "bounds/extremes.hpp"
#include "bounds/message.hpp"
#include "bounds/walk.hpp"
#include "kernel/eval.hpp"

namespace ipb {

void lambda_bounds(int n, int ntab, const cpd_rec* cpt, const double* ppa, double* bounds,
                   const double* q, unsigned* nties, std::uint32_t* vlists, double* scratch,
                   const unsigned* active) {
  if (n == 0) return;
  const std::uint32_t N = 1u << n;
  const bool two = (ntab == 2);
  const int tables = two ? 2 : 1;
  const std::uint32_t free = free_mask(n, ppa);

  for (int s = 0; s < n; ++s) {
    if (active[s] == 0) continue;
    // The kernel scales the copies in place, so every parent starts from fresh ones.
    cpd_rec t[2];
    t[0] = working_copy(cpt[0], scratch);
    if (two) t[1] = working_copy(cpt[1], scratch + cpt[0].count);

    double* bound = bounds + 2 * s;
    unsigned* count = nties + 2 * s;
    // The offset is formed in size_t because s * N no longer fits 32 bits for large n.
    std::uint32_t* row = vlists + static_cast<std::size_t>(s) * N;
    bound[0] = 2.0;
    bound[1] = -1.0;
    count[0] = count[1] = 0;
    for (std::uint32_t e = 0; e < N; ++e) row[e] = 0;

    std::uint32_t z[2][2];
    double sum[2][2];
    walk_corners(
        n, ppa, free & ~parent_bit(n, s),
        [&](double* pm) {
          // Each split sum is then half an expected entry, which the factor 4 in message_value
          // relies on; eval_step must be given the same 0.5.
          pm[s] = 0.5;
          for (int u = 0; u < tables; ++u) eval_full(n, s, z[u], sum[u], &t[u], pm);
        },
        [&](int k, double p_old, double p_new, std::uint32_t) {
          for (int u = 0; u < tables; ++u) {
            eval_step(n, s, z[u], sum[u], &t[u], k, p_old, p_new, 0.5);
          }
        },
        [&](std::uint32_t v) {
          for (int p = 0; p < 2; ++p) {
            const message_pick y = pick_message(p, two, q, sum);
            if (!y.defined) continue;
            const std::uint32_t entry = (std::uint32_t{y.tag} << 30) | v;
            // Parent s is never walked, so at most N/2 corners occur and the two lists cannot
            // meet: with n = 3 the row has 8 words and the lists start at 0 and 4, with up to 4
            // corners each.
            std::uint32_t* list = row + (p == 0 ? 0 : N / 2);
            if (p == 0) {
              record_extreme<false>(bound[0], count[0], list, y.value, entry);
            } else {
              record_extreme<true>(bound[1], count[1], list, y.value, entry);
            }
          }
        });
    // Defined messages lie in [0, 1] and so always replace the starting values; a parent
    // without any says so instead of reporting them.
    for (int p = 0; p < 2; ++p) {
      if (count[p] == 0) bound[p] = std::numeric_limits<double>::quiet_NaN();
    }
  }
}

}  // namespace ipb
