/*
 * Builds random models and runs both bound routines on the same model stored four ways, so that
 * the printed total shows how far the forms disagree. build_model fills the arrays, dense_pair and
 * sparse_pair only point records into them, and run_bench puts the mixed pairs together from those
 * records, so the model has to outlive the calls. The sweep's cases share one generator, so a
 * case's model depends on the cases run before it.
 */
#include "driver/run_bench.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "driver/clock.hpp"

namespace ipb {

void build_model(int n, double density, rand_gen& g, bench_model& m) {
  m.n = n;
  m.N = 1u << n;
  const std::uint32_t N = m.N;
  for (int t = 0; t < 2; ++t) {
    // Sized for the largest outcome, every configuration listed; l[t] tells how much of the two
    // arrays is in use.
    m.idx[t].assign(N, 0);
    m.data[t].assign(N, 0.0);
  }
  m.dense.assign(2 * std::size_t{N}, 0.0);
  m.l[0] = m.l[1] = 0;

  const double unlisted[2] = {0.0, 1.0};
  for (std::uint32_t x = 0; x < N; ++x) {
    for (int t = 0; t < 2; ++t) {
      double& entry = m.dense[t * N + x];
      // The value is drawn only for a listed entry, so the outcome of one test shifts all later
      // draws. Swapping the two loops or drawing unconditionally would change the models.
      if (draw(g) < density) {
        const double v = draw(g);
        // x only grows, so each list comes out in increasing order and without duplicates.
        m.idx[t][static_cast<std::size_t>(m.l[t])] = x;
        m.data[t][static_cast<std::size_t>(m.l[t])] = v;
        entry = v;
        ++m.l[t];
      } else {
        // The dense table stores what the sparse kind implies for an unlisted entry; this is what
        // makes both forms describe one model.
        entry = unlisted[t];
      }
    }
  }

  m.ppa.assign(2 * static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    double& lo = m.ppa[2 * static_cast<std::size_t>(i)];
    double& hi = m.ppa[2 * static_cast<std::size_t>(i) + 1];
    lo = draw(g);
    hi = draw(g);
    if (lo > hi) std::swap(lo, hi);
  }
  m.q[0] = draw(g);
  m.q[1] = draw(g);
  if (m.q[0] > m.q[1]) std::swap(m.q[0], m.q[1]);
}

void dense_pair(bench_model& m, table_pair out) {
  const auto N = static_cast<std::int32_t>(m.N);
  out[0] = {CPD_DENSE, N, nullptr, m.dense.data()};
  out[1] = {CPD_DENSE, N, nullptr, m.dense.data() + N};
}

void sparse_pair(bench_model& m, table_pair out) {
  out[0] = {CPD_SPARSE0, m.l[0], m.idx[0].data(), m.data[0].data()};
  out[1] = {CPD_SPARSE1, m.l[1], m.idx[1].data(), m.data[1].data()};
}

double run_bench(int n, int ntab, double density) {
  bench_model m;
  build_model(n, density, program_rand(), m);
  const std::uint32_t N = m.N;
  const auto n2 = 2 * static_cast<std::size_t>(n);
  std::vector<double> msg_d(n2), msg_s(n2), msg_m0(n2), msg_m1(n2);
  std::vector<int> pi_nties(2);
  std::vector<std::uint32_t> pi_vlist(2 * std::size_t{N});
  std::vector<unsigned> msg_nties(n2);
  std::vector<std::uint32_t> msg_vlists(static_cast<std::size_t>(n) * N);
  std::vector<unsigned> active(static_cast<std::size_t>(n), 1u);

  double p_d[2], p_s[2], p_m0[2], p_m1[2];
  table_pair cpt_dense, cpt_sparse, cpt_mix0, cpt_mix1;
  dense_pair(m, cpt_dense);
  sparse_pair(m, cpt_sparse);
  // Records are copied, not tables: a mixed pair shares its arrays with the two pure pairs.
  cpt_mix0[0] = cpt_dense[0];
  cpt_mix0[1] = cpt_sparse[1];
  cpt_mix1[0] = cpt_sparse[0];
  cpt_mix1[1] = cpt_dense[1];
  // Room for the working copies of both routines and every pair: both tables' entries, and for
  // the diagnostic bounds a second copy where an end of q calls for it.
  std::size_t room = 2 * std::size_t{N};
  for (const table_rec* cpt : {&cpt_dense[0], &cpt_sparse[0], &cpt_mix0[0], &cpt_mix1[0]}) {
    room = std::max(room, lambda_scratch(n, ntab, cpt, m.q));
  }
  std::vector<double> scratch(room);

  // Only the two bound calls of a pair fall inside its timed interval.
  auto time_pair = [&](const table_rec* cpt, double* p, double* msg) {
    const std::int32_t t0 = elapsed_ms();
    pi_bounds(n, ntab, cpt, m.ppa.data(), p, pi_nties.data(), pi_vlist.data(), scratch.data());
    // room covers every pair, so the call never refuses it.
    static_cast<void>(lambda_bounds(n, ntab, cpt, m.ppa.data(), msg, m.q, msg_nties.data(),
                                    msg_vlists.data(), scratch.data(), scratch.size(),
                                    active.data()));
    const std::int32_t t1 = elapsed_ms();
    return seconds_between(t0, t1);
  };

  // Each pair writes to bounds of its own, since all four sets are needed for the comparison after
  // the last timing.
  std::printf("%2d\t%.4f", n, time_pair(cpt_dense, p_d, msg_d.data()));
  std::fflush(stdout);
  std::printf("\t%.4f", time_pair(cpt_sparse, p_s, msg_s.data()));
  std::fflush(stdout);
  std::printf("\t%.4f", time_pair(cpt_mix0, p_m0, msg_m0.data()));
  std::fflush(stdout);
  std::printf("\t%.4f", time_pair(cpt_mix1, p_m1, msg_m1.data()));
  std::fflush(stdout);

  // The dense pair is the reference for the other three. With n = 0 there are no messages, and
  // only the six predictive terms below count.
  double total = 0.0;
  for (std::size_t i = 0; i < n2; ++i) {
    total += std::fabs(msg_d[i] - msg_s[i]);
    total += std::fabs(msg_m0[i] - msg_d[i]);
    total += std::fabs(msg_m1[i] - msg_d[i]);
  }
  total += std::fabs(p_d[0] - p_s[0]);
  total += std::fabs(p_d[1] - p_s[1]);
  total += std::fabs(p_m0[0] - p_d[0]);
  total += std::fabs(p_m0[1] - p_d[1]);
  total += std::fabs(p_m1[0] - p_d[0]);
  total += std::fabs(p_m1[1] - p_d[1]);
  std::printf("\t%lf\n", total);
  std::fflush(stdout);
  return 0.0;
}

void run_sweep() {
  for (int n = 0; n <= 14; ++n) {
    for (int j = 2; j <= 10; j += 2) {
      (void)run_bench(n, 2, j * 0.1);
    }
  }
}

}  // namespace ipb
