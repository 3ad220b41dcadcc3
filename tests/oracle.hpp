// Independent definitions that the tests compare the engines against: probabilities as direct
// sums of products over all configurations, and the dense meaning of a sparse table.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/cpd.hpp"
#include "kernel/tolerance.hpp"
#include "tests/draws.hpp"

namespace ipb::oracle {

// A small generator of the tests' own, unrelated to the benchmark's.
struct lcg {
  std::uint64_t s;
  std::uint32_t next() { return static_cast<std::uint32_t>(draws::step(s) >> 33); }
  double uniform() { return next() / 2147483648.0; }
  std::uint32_t below(std::uint32_t k) { return next() % k; }
  // A value in [0, 1] that hits the ends and their EPS neighbourhoods often.
  double value_with_ends() {
    return draws::end_or(below(8), draws::NEAR_ENDS, [this] { return uniform(); });
  }
};

// Parent values as the system means them: within EPS of 0 or 1 is exactly 0 or 1.
inline std::vector<double> clamped(const double* pm, int n) {
  std::vector<double> c(pm, pm + n);
  for (double& v : c) {
    if (near_zero(v)) v = 0.0;
    if (near_one(v)) v = 1.0;
  }
  return c;
}

// sum over configurations x with parent `target` equal to b of p(x) * prod_i (v_i or 1 - v_i).
inline double split_sum(int n, int target, int b, const double* p, const double* v) {
  double total = 0.0;
  for (std::uint32_t x = 0; x < (1u << n); ++x) {
    if (static_cast<int>((x >> (n - 1 - target)) & 1u) != b) continue;
    double w = p[x];
    for (int i = 0; i < n; ++i) w *= ((x >> (n - 1 - i)) & 1u) ? v[i] : 1.0 - v[i];
    total += w;
  }
  return total;
}

// P(child = 1) with the parents at values v.
inline double probability(int n, const double* p, const double* v) {
  if (n == 0) return p[0];
  return split_sum(n, 0, 0, p, v) + split_sum(n, 0, 1, p, v);
}

// A table stored in one kind: `data` as a caller stores it, `working` as the bound routines copy
// it (complemented for CPD_SPARSE1). Sparse kinds store the configurations in `listed`.
struct stored {
  std::vector<std::uint32_t> idx;
  std::vector<double> data;
  std::vector<double> working;
};

inline stored store(const std::vector<double>& table, std::int32_t kind,
                    const std::vector<std::uint32_t>& listed) {
  stored s;
  if (kind == CPD_DENSE) {
    s.data = table;
  } else {
    s.idx = listed;
    for (std::uint32_t x : listed) s.data.push_back(table[x]);
  }
  s.working = s.data;
  if (kind == CPD_SPARSE1) {
    for (double& w : s.working) w = 1.0 - w;
  }
  return s;
}

// The dense table that a stored table means: unlisted configurations are 0 (CPD_SPARSE0) or 1
// (CPD_SPARSE1).
inline std::vector<double> dense_meaning(const stored& s, std::int32_t kind, int n) {
  if (kind == CPD_DENSE) return s.data;
  std::vector<double> d(std::size_t{1} << n, kind == CPD_SPARSE1 ? 1.0 : 0.0);
  for (std::size_t e = 0; e < s.idx.size(); ++e) d[s.idx[e]] = s.data[e];
  return d;
}

// A record of a stored table, pointing into it.
inline table_rec record(stored& s, std::int32_t kind) {
  return table_rec{kind, static_cast<std::int32_t>(s.data.size()), s.idx.data(), s.data.data()};
}

// A lower and an upper table in one pair of storages, with the records that point into them.
struct stored_pair {
  std::int32_t klo, khi;
  stored lo, hi;
  table_pair cpt;
};

// Calls f(pair) for every pair of storages of a lower and an upper table: dense or CPD_SPARSE0
// for the lower, dense or CPD_SPARSE1 for the upper; each sparse one lists its `listed`
// configurations.
template <class F>
void for_each_storage(const std::vector<double>& lo, const std::vector<std::uint32_t>& listed_lo,
                      const std::vector<double>& hi, const std::vector<std::uint32_t>& listed_hi,
                      F f) {
  for (std::int32_t klo : {CPD_DENSE, CPD_SPARSE0}) {
    for (std::int32_t khi : {CPD_DENSE, CPD_SPARSE1}) {
      stored_pair t{klo, khi, store(lo, klo, listed_lo), store(hi, khi, listed_hi), {}};
      t.cpt[0] = record(t.lo, klo);
      t.cpt[1] = record(t.hi, khi);
      f(t);
    }
  }
}

}  // namespace ipb::oracle
