// The transform engine against the corner walk: bounds, counts and corner lists on random models
// of the benchmark's generator and on hand-made ones, every storage pairing and both modes.
// Lists are compared entry by entry; on random models a difference is accepted only for corners
// whose value, computed directly, lies within 1e-12 of a tie boundary (the bound itself, where
// rounding decides which of two equal corners restarts the list, or the bound plus or minus EPS).
#include "transform/transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bounds/lambda_bounds.hpp"
#include "bounds/message.hpp"
#include "bounds/pi_bounds.hpp"
#include "bounds/walk.hpp"
#include "driver/run_bench.hpp"
#include "tests/oracle.hpp"
#include "transform/setup.hpp"

namespace ipb {
namespace {

constexpr double AGREE = 1e-12;

// One model: dense lower and upper tables, stored in any kind, parent intervals and q.
struct model {
  int n = 0;
  std::vector<double> table[2];  // dense meaning, 2^n each
  std::int32_t kind[2] = {CPD_DENSE, CPD_DENSE};
  std::vector<double> ppa;
  double q[2] = {0.3, 0.9};
  std::vector<unsigned> active;  // empty: all
  bool extra_listed = true;      // sparse tables also list some configurations at their default
};

struct stored_pair {
  oracle::stored s[2];
  table_pair cpt;
};

// Lists a configuration in a sparse table when it differs from the kind's unlisted value, and
// a few equal ones too, so that both shapes occur.
void store_pair(const model& m, stored_pair& sp) {
  for (int t = 0; t < 2; ++t) {
    std::vector<std::uint32_t> listed;
    const double unlisted = m.kind[t] == CPD_SPARSE1 ? 1.0 : 0.0;
    for (std::uint32_t x = 0; x < m.table[t].size(); ++x) {
      if (m.table[t][x] != unlisted || (m.extra_listed && x % 7 == 3)) listed.push_back(x);
    }
    sp.s[t] = oracle::store(m.table[t], m.kind[t], listed);
    sp.cpt[t] = oracle::record(sp.s[t], m.kind[t]);
  }
}

struct result {
  std::vector<double> bounds;
  std::vector<unsigned> nties;
  std::vector<std::vector<std::uint32_t>> lists;  // the meaningful entries of every list
  std::vector<std::uint32_t> raw;                 // the whole list array
};

std::vector<unsigned> actives(const model& m) {
  return m.active.empty() ? std::vector<unsigned>(static_cast<std::size_t>(m.n), 1u) : m.active;
}

// engine 0: the walk; 1: the transform; 2: the automatic choice.
result run_pi(const model& m, int engine, tf_options o = TF_DEFAULTS, int ntab = 2) {
  stored_pair sp;
  store_pair(m, sp);
  const std::size_t N = std::size_t{1} << m.n;
  const std::size_t cap = o.list_cap == TF_ROWS ? N : o.list_cap;
  result r;
  r.bounds.assign(2, -7.0);
  std::vector<int> nt(2, -7);
  r.raw.assign(2 * (o.list_cap == TF_ROWS ? N : cap) + 1, 0xdeadbeefu);
  if (engine == 0) {
    std::vector<double> scratch(2 * N + 1);
    pi_bounds(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), nt.data(), r.raw.data(),
              scratch.data());
  } else if (engine == 1) {
    std::vector<double> work(pi_transform_work(m.n, ntab) + 1);
    pi_transform(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), nt.data(), r.raw.data(),
                 work.data(), &o);
  } else {
    std::vector<double> work(pi_auto_work(m.n, ntab, sp.cpt, m.ppa.data()) + 1);
    pi_bounds_auto(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), nt.data(), r.raw.data(),
                   work.data(), &o);
  }
  for (int t = 0; t < 2; ++t) {
    r.nties.push_back(static_cast<unsigned>(nt[static_cast<std::size_t>(t)]));
    const std::size_t keep = std::min<std::size_t>(r.nties.back(), cap);
    const std::uint32_t* row = r.raw.data() + static_cast<std::size_t>(t) * cap;
    r.lists.emplace_back(row, row + (m.n == 0 ? 0 : keep));
  }
  return r;
}

result run_lambda(const model& m, int engine, tf_options o = TF_DEFAULTS, int ntab = 2) {
  stored_pair sp;
  store_pair(m, sp);
  const std::size_t n = static_cast<std::size_t>(m.n);
  const std::size_t N = std::size_t{1} << m.n;
  const bool rows = o.list_cap == TF_ROWS;
  const std::size_t cap = rows ? N / 2 : o.list_cap;
  const std::vector<unsigned> act = actives(m);
  result r;
  r.bounds.assign(2 * n, -7.0);
  r.nties.assign(2 * n, 77u);
  r.raw.assign((rows ? n * N : 2 * n * cap) + 1, 0xdeadbeefu);
  if (engine == 0) {
    std::vector<double> scratch(lambda_scratch(m.n, ntab, sp.cpt, m.q) + 1);
    EXPECT_TRUE(lambda_bounds(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), m.q, r.nties.data(),
                              r.raw.data(), scratch.data(), scratch.size(), act.data()));
  } else if (engine == 1) {
    std::vector<double> work(lambda_transform_work(m.n, ntab, m.q, &o) + 1);
    lambda_transform(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), m.q, r.nties.data(),
                     r.raw.data(), work.data(), act.data(), &o);
  } else {
    std::vector<double> work(
        lambda_auto_work(m.n, ntab, sp.cpt, m.ppa.data(), m.q, act.data(), &o) + 1);
    lambda_bounds_auto(m.n, ntab, sp.cpt, m.ppa.data(), r.bounds.data(), m.q, r.nties.data(),
                       r.raw.data(), work.data(), act.data(), &o);
  }
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t p = 0; p < 2; ++p) {
      const std::size_t start = rows ? s * N + p * (N / 2) : (2 * s + p) * cap;
      const std::size_t keep = act[s] ? std::min<std::size_t>(r.nties[2 * s + p], cap) : 0;
      r.lists.emplace_back(r.raw.begin() + static_cast<std::ptrdiff_t>(start),
                           r.raw.begin() + static_cast<std::ptrdiff_t>(start + keep));
    }
  }
  return r;
}

// Parent values at corner v, clamped as the system means them; parent `half` held at 0.5.
std::vector<double> corner_values(const model& m, std::uint32_t v, int half) {
  std::vector<double> pm(static_cast<std::size_t>(m.n));
  for (int i = 0; i < m.n; ++i) {
    pm[static_cast<std::size_t>(i)] =
        m.ppa[2 * static_cast<std::size_t>(i) + ((v & parent_bit(m.n, i)) ? 1 : 0)];
  }
  std::vector<double> c = oracle::clamped(pm.data(), m.n);
  if (half >= 0) c[static_cast<std::size_t>(half)] = 0.5;
  return c;
}

// The walk position of corner v over the parents of `walked`.
std::uint64_t walk_position(int n, std::uint32_t walked, std::uint32_t v) {
  std::uint64_t g = 0;
  for (int i = 0; i < n; ++i) {
    if (walked & parent_bit(n, i)) g = (g << 1) | ((v & parent_bit(n, i)) ? 1u : 0u);
  }
  std::uint64_t l = 0;
  for (; g; g >>= 1) l ^= g;
  return l;
}

// Whether two lists of one bound may differ: every corner that only one of them holds, and both
// first corners when they differ, lie within `band` of a tie boundary, or (for the corners of
// the lists) come before the later of the two restarts.
template <class Value>
bool lists_explained(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                     double bound, double band, int n, std::uint32_t walked, Value&& value) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  const std::uint32_t mask = 0x3fffffffu;
  auto boundary = [&](std::uint32_t e) {
    const double d = std::fabs(value(e & mask) - bound);
    return d < band || std::fabs(d - EPS) < band;
  };
  if ((a[0] & mask) != (b[0] & mask) && !(boundary(a[0]) && boundary(b[0]))) return false;
  const std::uint64_t restart =
      std::max(walk_position(n, walked, a[0] & mask), walk_position(n, walked, b[0] & mask));
  auto covered = [&](const std::vector<std::uint32_t>& x, const std::vector<std::uint32_t>& y) {
    for (std::uint32_t e : x) {
      bool found = false;
      for (std::uint32_t f : y) found = found || f == e;
      if (found) continue;
      if (walk_position(n, walked, e & mask) < restart) continue;
      if (!boundary(e)) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

void expect_pi_agree(const model& m, const result& w, const result& t, double tol, int ntab,
                     const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(w.bounds.size(), t.bounds.size());
  const std::uint32_t walked = m.n ? free_mask(m.n, m.ppa.data()) : 0;
  for (int p = 0; p < 2; ++p) {
    const auto ps = static_cast<std::size_t>(p);
    EXPECT_NEAR(w.bounds[ps], t.bounds[ps], tol) << "bound " << p;
    if (m.n == 0) {
      EXPECT_EQ(t.nties[ps], 0u);
      continue;
    }
    const int table = (ntab == 2) ? p : 0;
    auto value = [&](std::uint32_t v) {
      const std::vector<double> c = corner_values(m, v, -1);
      return oracle::probability(m.n, m.table[table].data(), c.data());
    };
    if (tol <= AGREE && w.lists[ps] != t.lists[ps]) {
      EXPECT_TRUE(
          lists_explained(w.lists[ps], t.lists[ps], w.bounds[ps], AGREE, m.n, walked, value))
          << "list " << p;
    } else if (tol <= AGREE) {
      EXPECT_EQ(w.nties[ps], t.nties[ps]);
    }
  }
}

void expect_lambda_agree(const model& m, const result& w, const result& t, double tol, int ntab,
                         const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<unsigned> act = actives(m);
  const std::uint32_t free = m.n ? free_mask(m.n, m.ppa.data()) : 0;
  for (int s = 0; s < m.n; ++s) {
    for (int p = 0; p < 2; ++p) {
      const auto j = static_cast<std::size_t>(2 * s + p);
      if (std::isnan(w.bounds[j])) {
        EXPECT_TRUE(std::isnan(t.bounds[j])) << "parent " << s << " pass " << p;
      } else {
        EXPECT_NEAR(w.bounds[j], t.bounds[j], tol) << "parent " << s << " pass " << p;
      }
      if (!act[static_cast<std::size_t>(s)]) {
        EXPECT_EQ(t.nties[j], 77u);
        EXPECT_EQ(t.bounds[j], -7.0);
        continue;
      }
      if (tol > AGREE) continue;
      auto value = [&](std::uint32_t v) {
        const std::vector<double> c = corner_values(m, v, s);
        node_sums sum;
        for (int u = 0; u < 2; ++u) {
          const std::vector<double>& tab = m.table[ntab == 2 ? u : 0];
          std::vector<double> comp(tab.size());
          for (std::size_t x = 0; x < tab.size(); ++x) comp[x] = 1.0 - tab[x];
          for (int b = 0; b < 2; ++b) {
            sum.d[u][b] = oracle::split_sum(m.n, s, b, tab.data(), c.data());
            sum.k[u][b] = oracle::split_sum(m.n, s, b, comp.data(), c.data());
          }
        }
        end_form f[2];
        make_end_forms(m.q, f);
        return pick_message(p, ntab == 2, f, sum).value;
      };
      if (w.lists[j] != t.lists[j]) {
        EXPECT_TRUE(lists_explained(w.lists[j], t.lists[j], w.bounds[j], AGREE, m.n,
                                    free & ~parent_bit(m.n, s), value))
            << "parent " << s << " pass " << p;
      } else {
        EXPECT_EQ(w.nties[j], t.nties[j]);
      }
    }
  }
}

// A model of the benchmark's generator in the kinds of one pairing.
model bench_like(int n, double density, rand_gen& g, std::int32_t lower, std::int32_t upper) {
  bench_model bm;
  build_model(n, density, g, bm);
  model m;
  m.n = n;
  const std::size_t N = bm.N;
  m.table[0].assign(bm.dense.begin(), bm.dense.begin() + static_cast<std::ptrdiff_t>(N));
  m.table[1].assign(bm.dense.begin() + static_cast<std::ptrdiff_t>(N), bm.dense.end());
  m.kind[0] = lower;
  m.kind[1] = upper;
  m.ppa = bm.ppa;
  m.q[0] = bm.q[0];
  m.q[1] = bm.q[1];
  return m;
}

struct pairing {
  std::int32_t lower, upper;
};
constexpr pairing PAIRINGS[] = {{CPD_DENSE, CPD_DENSE},
                                {CPD_SPARSE0, CPD_SPARSE1},
                                {CPD_DENSE, CPD_SPARSE1},
                                {CPD_SPARSE0, CPD_DENSE}};

// Random models of the benchmark's generator: n from 0 to 12, every pairing, both modes, the
// shared and the per-parent map.
TEST(TransformAgreement, BenchmarkModels) {
  rand_gen g;
  for (int n = 0; n <= 12; ++n) {
    const double densities[] = {0.2, 0.6, 1.0};
    for (double density : densities) {
      for (const pairing& pr : PAIRINGS) {
        const bool big = n >= 11;
        if (big && (density != 1.0 || pr.lower == CPD_SPARSE0)) continue;
        const model m = bench_like(n, density, g, pr.lower, pr.upper);
        for (int ntab : {2, 1}) {
          tf_options o = TF_DEFAULTS;
          o.shared = (n + ntab) % 2;
          const std::string what = "n=" + std::to_string(n) +
                                   " density=" + std::to_string(density) +
                                   " kinds=" + std::to_string(pr.lower) + std::to_string(pr.upper) +
                                   " ntab=" + std::to_string(ntab);
          expect_pi_agree(m, run_pi(m, 0, o, ntab), run_pi(m, 1, o, ntab), AGREE, ntab, what);
          if (n > 10 && ntab == 1) continue;
          expect_lambda_agree(m, run_lambda(m, 0, o, ntab), run_lambda(m, 1, o, ntab), AGREE, ntab,
                              what);
        }
      }
    }
  }
}

// Tables and intervals whose every product and sum is exact in both engines (entries in 64ths,
// ends at 0, 1/2 and 1, degenerate parents at quarters), children that ignore some parents: the
// ties are exact, and the lists must be equal entry by entry, tags included.
struct exact_case {
  const char* name;
  int n;
  unsigned ignored;  // parents the child does not depend on (bit i: parent i)
  double q0, q1;
  int ntab;
};

constexpr exact_case EXACT[] = {
    {"ignores two", 5, 0b00101u, 0.3, 0.9, 2},   {"ignores all", 4, 0b1111u, 0.2, 0.6, 2},
    {"q reversed", 6, 0b010010u, 0.9, 0.3, 2},   {"q at one half", 5, 0b00001u, 0.5, 0.5, 2},
    {"q equal", 5, 0b00100u, 0.7, 0.7, 2},       {"single table", 6, 0b000110u, 0.25, 0.8, 1},
    {"q at the ends", 5, 0b10000u, 0.0, 1.0, 2}, {"wide", 8, 0b00010001u, 0.1, 0.95, 2},
};

model exact_model(const exact_case& c, std::uint64_t seed) {
  oracle::lcg r{seed};
  model m;
  m.n = c.n;
  const std::size_t N = std::size_t{1} << c.n;
  const double ends[][2] = {{0.0, 0.5}, {0.5, 1.0},   {0.0, 1.0},
                            {0.5, 0.5}, {0.25, 0.25}, {1.0, 0.5}};
  for (int i = 0; i < c.n; ++i) {
    const auto& e = ends[r.below(6)];
    m.ppa.push_back(e[0]);
    m.ppa.push_back(e[1]);
  }
  for (int t = 0; t < 2; ++t) m.table[t].assign(N, 0.0);
  for (std::uint32_t x = 0; x < N; ++x) {
    std::uint32_t key = x;
    for (int i = 0; i < c.n; ++i) {
      if (c.ignored & (1u << i)) key &= ~parent_bit(c.n, i);
    }
    if (key != x) continue;
    const double lo = r.below(49) / 64.0;
    const double hi = lo + r.below(16) / 64.0;
    m.table[0][x] = r.below(5) == 0 ? 0.0 : lo;
    m.table[1][x] = r.below(5) == 0 ? 1.0 : hi;
  }
  for (std::uint32_t x = 0; x < N; ++x) {
    std::uint32_t key = x;
    for (int i = 0; i < c.n; ++i) {
      if (c.ignored & (1u << i)) key &= ~parent_bit(c.n, i);
    }
    for (int t = 0; t < 2; ++t) m.table[t][x] = m.table[t][key];
  }
  m.q[0] = c.q0;
  m.q[1] = c.q1;
  return m;
}

TEST(TransformAgreement, ExactTiesListEntryByEntry) {
  std::uint64_t seed = 11;
  for (const exact_case& c : EXACT) {
    for (const pairing& pr : PAIRINGS) {
      for (int shared = 0; shared < 2; ++shared) {
        model m = exact_model(c, seed++);
        m.kind[0] = pr.lower;
        m.kind[1] = pr.upper;
        SCOPED_TRACE(std::string(c.name) + " kinds " + std::to_string(pr.lower) +
                     std::to_string(pr.upper));
        tf_options o = TF_DEFAULTS;
        o.shared = shared;
        const result wp = run_pi(m, 0, o, c.ntab), tp = run_pi(m, 1, o, c.ntab);
        EXPECT_EQ(wp.bounds, tp.bounds);
        EXPECT_EQ(wp.nties, tp.nties);
        EXPECT_EQ(wp.raw, tp.raw);  // the whole rows, stale entries included
        const result wl = run_lambda(m, 0, o, c.ntab), tl = run_lambda(m, 1, o, c.ntab);
        for (std::size_t j = 0; j < wl.bounds.size(); ++j) {
          if (std::isnan(wl.bounds[j])) {
            EXPECT_TRUE(std::isnan(tl.bounds[j])) << j;
          } else {
            EXPECT_EQ(wl.bounds[j], tl.bounds[j]) << j;
          }
        }
        EXPECT_EQ(wl.nties, tl.nties);
        EXPECT_EQ(wl.raw, tl.raw);
      }
    }
  }
}

// Parents at 0 and 1, within 1e-9 of them, and narrower than EPS, with random tables.
TEST(TransformAgreement, ClampedAndDegenerateParents) {
  oracle::lcg r{5};
  for (int trial = 0; trial < 24; ++trial) {
    model m;
    m.n = 2 + trial % 7;
    const std::size_t N = std::size_t{1} << m.n;
    for (int i = 0; i < m.n; ++i) {
      double a = r.value_with_ends(), b = r.value_with_ends();
      if (r.below(5) == 0) b = a + 1e-9 * r.uniform();  // narrower than EPS
      if (b > 1.0) b = 1.0;
      if (r.below(2)) std::swap(a, b);  // the ends in either order
      m.ppa.push_back(a);
      m.ppa.push_back(b);
    }
    for (int t = 0; t < 2; ++t) {
      m.table[t].resize(N);
      for (double& e : m.table[t]) e = r.value_with_ends();
    }
    const pairing& pr = PAIRINGS[trial % 4];
    m.kind[0] = pr.lower;
    m.kind[1] = pr.upper;
    m.q[0] = r.uniform();
    m.q[1] = r.below(3) == 0 ? 0.5 : r.uniform();
    if (trial % 3 == 0) {
      m.active.assign(N ? static_cast<std::size_t>(m.n) : 0, 0u);
      for (auto& a : m.active) a = r.below(2);
    }
    // A CPD_SPARSE1 table whose parent 0 sits within EPS of 0 or 1 without being there gives the
    // same sums as its dense meaning: its complements are turned back with the clamped weights.
    for (int ntab : {2, 1}) {
      const std::string what = "trial " + std::to_string(trial) + " ntab " + std::to_string(ntab);
      expect_pi_agree(m, run_pi(m, 0, TF_DEFAULTS, ntab), run_pi(m, 1, TF_DEFAULTS, ntab), AGREE,
                      ntab, what);
      expect_lambda_agree(m, run_lambda(m, 0, TF_DEFAULTS, ntab),
                          run_lambda(m, 1, TF_DEFAULTS, ntab), AGREE, ntab, what);
    }
  }
}

// n = 0, no walked parent, and no defined message anywhere.
TEST(TransformEdges, NoParentsNoWalkNoMessage) {
  for (const pairing& pr : PAIRINGS) {
    model m;
    m.n = 0;
    m.table[0] = {0.25};
    m.table[1] = {pr.upper == CPD_SPARSE1 ? 1.0 : 0.75};
    m.kind[0] = pr.lower;
    m.kind[1] = pr.upper;
    for (int ntab : {2, 1}) {
      const result w = run_pi(m, 0, TF_DEFAULTS, ntab), t = run_pi(m, 1, TF_DEFAULTS, ntab);
      EXPECT_EQ(w.bounds, t.bounds);
      EXPECT_EQ(w.nties, t.nties);
      EXPECT_EQ(t.raw, w.raw);  // untouched
      const result l = run_lambda(m, 1, TF_DEFAULTS, ntab);
      EXPECT_TRUE(l.bounds.empty());
      EXPECT_EQ(l.raw, std::vector<std::uint32_t>(1, 0xdeadbeefu));
    }
  }
  // Only parent 2 is walked; for it nothing is.
  model m;
  m.n = 3;
  m.ppa = {0.3, 0.3, 0.2, 0.2 + 5e-9, 0.1, 0.7};
  m.table[0] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  m.table[1] = {0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  expect_pi_agree(m, run_pi(m, 0), run_pi(m, 1), AGREE, 2, "one walked");
  expect_lambda_agree(m, run_lambda(m, 0), run_lambda(m, 1), AGREE, 2, "one walked");
  // q = {1, 1} with an all-zero table: A + B = 0 at every corner, the bounds are NaN.
  m.table[0].assign(8, 0.0);
  m.table[1].assign(8, 0.0);
  m.q[0] = m.q[1] = 1.0;
  const result w = run_lambda(m, 0), t = run_lambda(m, 1);
  for (double b : t.bounds) EXPECT_TRUE(std::isnan(b));
  EXPECT_EQ(w.nties, t.nties);
  EXPECT_EQ(t.nties, std::vector<unsigned>(6, 0u));
}

// Lists of bounded capacity hold the first entries of the full lists; the counts are unchanged.
TEST(TransformLists, BoundedCapacity) {
  const model m = exact_model(EXACT[1], 3);  // every corner ties
  const result full_pi = run_pi(m, 1), full_l = run_lambda(m, 1);
  for (std::uint32_t cap : {0u, 1u, 3u, 1000u}) {
    for (int engine : {1, 2}) {
      tf_options o = TF_DEFAULTS;
      o.list_cap = cap;
      const result p = run_pi(m, engine, o), l = run_lambda(m, engine, o);
      EXPECT_EQ(p.bounds, full_pi.bounds);
      EXPECT_EQ(p.nties, full_pi.nties);
      EXPECT_EQ(l.nties, full_l.nties);
      for (std::size_t j = 0; j < 2; ++j) {
        const auto& f = full_pi.lists[j];
        EXPECT_EQ(p.lists[j], std::vector<std::uint32_t>(
                                  f.begin(), f.begin() + std::min<std::size_t>(cap, f.size())));
      }
      for (std::size_t j = 0; j < full_l.lists.size(); ++j) {
        const auto& f = full_l.lists[j];
        EXPECT_EQ(l.lists[j], std::vector<std::uint32_t>(
                                  f.begin(), f.begin() + std::min<std::size_t>(cap, f.size())));
      }
      EXPECT_EQ(p.raw.back(), 0xdeadbeefu);  // nothing written past the lists
      EXPECT_EQ(l.raw.back(), 0xdeadbeefu);
    }
  }
}

// The automatic choice takes the walk for a nearly empty table, the transform for a dense one,
// and gives the walk's results either way.
TEST(TransformAuto, ChoosesAndAgrees) {
  rand_gen g;
  model sparse = bench_like(10, 0.002, g, CPD_SPARSE0, CPD_SPARSE1);
  model dense = bench_like(10, 1.0, g, CPD_DENSE, CPD_DENSE);
  sparse.extra_listed = false;
  stored_pair sp, dp;
  store_pair(sparse, sp);
  store_pair(dense, dp);
  EXPECT_EQ(pi_choice(10, 2, sp.cpt, sparse.ppa.data()), tf_engine::walk);
  EXPECT_EQ(pi_choice(10, 2, dp.cpt, dense.ppa.data()), tf_engine::transform);
  for (const model* m : {&sparse, &dense}) {
    for (std::uint32_t cap : {TF_ROWS, 2u}) {
      tf_options o = TF_DEFAULTS;
      o.list_cap = cap;
      expect_pi_agree(*m, run_pi(*m, 0), run_pi(*m, 2, o), AGREE, 2, "auto pi");
      const result w = run_lambda(*m, 0), a = run_lambda(*m, 2, o);
      for (std::size_t j = 0; j < w.bounds.size(); ++j)
        EXPECT_NEAR(w.bounds[j], a.bounds[j], AGREE);
      if (cap == TF_ROWS) expect_lambda_agree(*m, w, a, AGREE, 2, "auto lambda");
    }
  }
}

// Small nodes cut into small units, so that they take the paths of large ones: several tiles,
// super-groups, gathering by several members, lists too long for a member to hold. The bounds,
// counts and lists agree with the walk's (entries past the counts are left as the walk's only
// when one unit holds every corner).
struct small_plan {
  int tile_bits, group_bits, members;
};
constexpr small_plan SMALL_PLANS[] = {{3, 5, 1}, {2, 4, 3}, {3, 4, 4}, {4, 6, 2}};

class TransformUnits : public ::testing::TestWithParam<small_plan> {
 protected:
  void SetUp() override {
    tf_test::set_plan(GetParam().tile_bits, GetParam().group_bits);
    tf_test::force_team(GetParam().members);
  }
  void TearDown() override {
    tf_test::set_plan(0, 0);
    tf_test::force_team(0);
  }
  tf_options options(int shared) const {
    tf_options o = TF_DEFAULTS;
    o.threads = GetParam().members;
    o.shared = shared;
    return o;
  }
};

TEST_P(TransformUnits, RandomModelsAgreeWithTheWalk) {
  rand_gen g;
  for (int n = 5; n <= 10; ++n) {
    for (const pairing& pr : PAIRINGS) {
      const model m = bench_like(n, n % 2 ? 0.6 : 1.0, g, pr.lower, pr.upper);
      for (int ntab : {2, 1}) {
        const tf_options o = options((n + ntab) % 2);
        const std::string what = "n=" + std::to_string(n) + " kinds=" + std::to_string(pr.lower) +
                                 std::to_string(pr.upper) + " ntab=" + std::to_string(ntab);
        expect_pi_agree(m, run_pi(m, 0, o, ntab), run_pi(m, 1, o, ntab), AGREE, ntab, what);
        expect_lambda_agree(m, run_lambda(m, 0, o, ntab), run_lambda(m, 1, o, ntab), AGREE, ntab,
                            what);
      }
    }
  }
}

// With more tied corners than a member holds.
constexpr exact_case EXACT_WIDE[] = {
    {"ignores all, wide", 8, 0xffu, 0.2, 0.6, 2},
    {"ignores most", 9, 0b110111011u, 0.35, 0.9, 2},
    {"ignores most, single table", 9, 0b011111110u, 0.7, 0.1, 1},
};

TEST_P(TransformUnits, ExactTiesListEntryByEntry) {
  std::uint64_t seed = 101;
  std::vector<exact_case> cases(std::begin(EXACT), std::end(EXACT));
  cases.insert(cases.end(), std::begin(EXACT_WIDE), std::end(EXACT_WIDE));
  for (const exact_case& c : cases) {
    for (const pairing& pr : PAIRINGS) {
      model m = exact_model(c, seed++);
      m.kind[0] = pr.lower;
      m.kind[1] = pr.upper;
      if (seed % 3 == 0) {
        m.active.assign(static_cast<std::size_t>(m.n), 1u);
        m.active[seed % static_cast<std::uint64_t>(m.n)] = 0;
      }
      SCOPED_TRACE(std::string(c.name) + " kinds " + std::to_string(pr.lower) +
                   std::to_string(pr.upper));
      for (std::uint32_t cap : {TF_ROWS, 0u, 2u}) {
        tf_options o = options(static_cast<int>(seed % 2));
        o.list_cap = cap;
        // The first cap entries of a full list of the walk.
        auto head = [&](const std::vector<std::uint32_t>& full) {
          const std::size_t keep =
              cap == TF_ROWS ? full.size() : std::min<std::size_t>(full.size(), cap);
          return std::vector<std::uint32_t>(full.begin(),
                                            full.begin() + static_cast<std::ptrdiff_t>(keep));
        };
        const result wp = run_pi(m, 0, TF_DEFAULTS, c.ntab), tp = run_pi(m, 1, o, c.ntab);
        EXPECT_EQ(wp.bounds, tp.bounds);
        EXPECT_EQ(wp.nties, tp.nties);
        for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(head(wp.lists[j]), tp.lists[j]) << j;
        const result wl = run_lambda(m, 0, TF_DEFAULTS, c.ntab), tl = run_lambda(m, 1, o, c.ntab);
        for (std::size_t j = 0; j < wl.bounds.size(); ++j) {
          if (std::isnan(wl.bounds[j])) {
            EXPECT_TRUE(std::isnan(tl.bounds[j])) << j;
          } else if (!m.active.empty() && m.active[j / 2] == 0) {
            EXPECT_EQ(tl.bounds[j], -7.0) << j;
          } else {
            EXPECT_EQ(wl.bounds[j], tl.bounds[j]) << j;
          }
        }
        for (std::size_t j = 0; j < wl.nties.size(); ++j) {
          if (!m.active.empty() && m.active[j / 2] == 0) continue;
          EXPECT_EQ(wl.nties[j], tl.nties[j]) << j;
          EXPECT_EQ(head(wl.lists[j]), tl.lists[j]) << j;
        }
      }
    }
  }
}

// Tied corners pulled apart by far less than EPS: the lists start at the exact extreme, which
// may come after corners within EPS of it, and hold every later corner within EPS.
TEST_P(TransformUnits, NearTiesAgreeWithTheWalk) {
  std::uint64_t seed = 7;
  for (const exact_case& c : EXACT_WIDE) {
    for (const pairing& pr : PAIRINGS) {
      model m = exact_model(c, seed++);
      m.kind[0] = pr.lower;
      m.kind[1] = pr.upper;
      oracle::lcg r{seed};
      for (int t = 0; t < 2; ++t) {
        for (double& e : m.table[t]) {
          if (e > 0.0 && e < 1.0) e += 1e-10 * static_cast<double>(r.below(1000)) / 1000.0;
        }
      }
      const tf_options o = options(static_cast<int>(seed % 2));
      const std::string what =
          std::string(c.name) + " kinds " + std::to_string(pr.lower) + std::to_string(pr.upper);
      expect_pi_agree(m, run_pi(m, 0, TF_DEFAULTS, c.ntab), run_pi(m, 1, o, c.ntab), AGREE, c.ntab,
                      what);
      expect_lambda_agree(m, run_lambda(m, 0, TF_DEFAULTS, c.ntab), run_lambda(m, 1, o, c.ntab),
                          AGREE, c.ntab, what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SmallPlans, TransformUnits, ::testing::ValuesIn(SMALL_PLANS),
                         [](const ::testing::TestParamInfo<small_plan>& i) {
                           return "tiles" + std::to_string(i.param.tile_bits) + "_groups" +
                                  std::to_string(i.param.group_bits) + "_members" +
                                  std::to_string(i.param.members);
                         });

// Thread counts 1, 2 and 15 give the same bits, on random nodes around the size from which the
// engine lets helpers work (2^15 entries) and on long exact tie lists that span every part of
// the walk.
TEST(TransformThreads, IdenticalForEveryCount) {
  rand_gen g;
  std::vector<model> models;
  models.push_back(exact_model({"big", 16, 0b0001000001000100u, 0.4, 0.8, 2}, 21));
  models.push_back(bench_like(14, 1.0, g, CPD_DENSE, CPD_DENSE));
  models.push_back(bench_like(15, 0.5, g, CPD_DENSE, CPD_SPARSE1));
  models.push_back(bench_like(16, 1.0, g, CPD_DENSE, CPD_DENSE));
  for (const model& x : models) {
    for (std::uint32_t cap : {TF_ROWS, 5u}) {
      SCOPED_TRACE("n " + std::to_string(x.n) + " cap " + std::to_string(cap));
      tf_options one = TF_DEFAULTS;
      one.list_cap = cap;
      const result p1 = run_pi(x, 1, one), l1 = run_lambda(x, 1, one);
      for (int threads : {2, 15}) {
        tf_options o = one;
        o.threads = threads;
        const result p = run_pi(x, 1, o);
        EXPECT_EQ(p1.bounds, p.bounds);
        EXPECT_EQ(p1.nties, p.nties);
        EXPECT_EQ(p1.lists, p.lists);
        const result l = run_lambda(x, 1, o);
        EXPECT_EQ(l1.bounds, l.bounds);
        EXPECT_EQ(l1.nties, l.nties);
        EXPECT_EQ(l1.lists, l.lists);
      }
    }
  }
}

// Callers on several threads at once share the pool: each call gets the helpers that are free
// and the bits of a call on one thread.
TEST(TransformThreads, ConcurrentCallers) {
  rand_gen g;
  const model m = bench_like(18, 1.0, g, CPD_DENSE, CPD_DENSE);
  tf_options one = TF_DEFAULTS;
  one.list_cap = 5;
  const result p1 = run_pi(m, 1, one), l1 = run_lambda(m, 1, one);
  constexpr int CALLERS = 4;
  result p[CALLERS], l[CALLERS];
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      tf_options o = one;
      o.threads = 8;
      p[c] = run_pi(m, 1, o);
      l[c] = run_lambda(m, 1, o);
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < CALLERS; ++c) {
    EXPECT_EQ(p1.bounds, p[c].bounds);
    EXPECT_EQ(p1.lists, p[c].lists);
    EXPECT_EQ(l1.bounds, l[c].bounds);
    EXPECT_EQ(l1.nties, l[c].nties);
    EXPECT_EQ(l1.lists, l[c].lists);
  }
}

}  // namespace
}  // namespace ipb
