// Every documented size of the node routines against calls that get exactly that much: each
// array (work, scratch, lists, outputs and the inputs too) is a heap allocation of its own of
// exactly the documented length, so that AddressSanitizer stops at the first element past it.
// Nodes of every kind: up to 16 parents, dense and sparse tables, one or two of them, parents
// wide, degenerate, narrower than EPS, exactly EPS wide and within EPS of 0 or 1, ends of q at
// and near 0 and 1, 1 to 8 threads and every list layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "bounds/lambda_bounds.hpp"
#include "bounds/message.hpp"
#include "bounds/pi_bounds.hpp"
#include "bounds/walk.hpp"
#include "kernel/tolerance.hpp"
#include "tests/draws.hpp"
#include "tests/exact_room.hpp"
#include "tests/oracle.hpp"
#include "transform/setup.hpp"
#include "support/team.hpp"
#include "transform/transform.hpp"

namespace ipb {
namespace {

using exact_room::exactly;
using exact_room::Q_ENDS;
using exact_room::table_store;

// A node whose every input array is exactly as long as its contract says.
struct node {
  int n = 0;
  int ntab = 2;
  table_store t[2];
  table_pair cpt{};
  std::unique_ptr<double[]> ppa;
  std::unique_ptr<double[]> q;
  std::unique_ptr<unsigned[]> active;
  tf_options opt = TF_DEFAULTS;
  [[nodiscard]] std::size_t N() const { return std::size_t{1} << n; }
  [[nodiscard]] std::size_t selected() const {
    return static_cast<std::size_t>(
        std::count_if(active.get(), active.get() + n, [](unsigned a) { return a != 0; }));
  }
  [[nodiscard]] std::string describe() const {
    std::string s = "n " + std::to_string(n) + " ntab " + std::to_string(ntab) + " kinds " +
                    std::to_string(cpt[0].kind) + "/" + std::to_string(cpt[1].kind) + " counts " +
                    std::to_string(cpt[0].count) + "/" + std::to_string(cpt[1].count) + " free " +
                    std::to_string(std::popcount(free_mask(n, ppa.get()))) + " selected " +
                    std::to_string(selected()) + " q " + std::to_string(q[0]) + "," +
                    std::to_string(q[1]) + " threads " + std::to_string(opt.threads) + " cap " +
                    std::to_string(opt.list_cap) + " shared " + std::to_string(opt.shared) +
                    " compact " + std::to_string(opt.compact);
    return s;
  }
};

// A table entry: often 0, 1, below TINY_ENTRY or within EPS of an end.
double entry(oracle::lcg& g) {
  return draws::end_or(g.below(10), draws::ENTRY_ENDS, [&] { return g.uniform(); });
}

// Table t of the node in the given kind; a sparse one lists none, a few, half or all of the
// configurations.
void make_table(node& nd, int t, std::int32_t kind, oracle::lcg& g) {
  const std::uint32_t density = kind == CPD_DENSE ? 0 : g.below(4);  // of 4: none, a few, half, all
  const auto listed = [&](std::uint32_t) {
    return density == 3 || (density == 2 && g.below(2) == 0) || (density == 1 && g.below(16) == 0);
  };
  nd.cpt[t] = nd.t[t].make(kind, nd.N(), listed, [&] { return entry(g); });
}

// A parent interval: wide, degenerate, narrower than EPS, EPS wide, or touching the ends.
void make_parent(double* end, oracle::lcg& g) {
  const double v = 0.05 + 0.9 * g.uniform();
  double lo = 0.0, hi = 0.0;
  switch (g.below(9)) {
    case 0:
      lo = hi = v;
      break;
    case 1:
      lo = v;
      hi = v + 5e-9;
      break;
    case 2:
      lo = v;
      hi = v + EPS;
      break;
    case 3:
      lo = 0.0;
      hi = 5e-9;
      break;
    case 4:
      lo = 1.0 - 5e-9;
      hi = 1.0;
      break;
    case 5:
      lo = 0.0;
      hi = 1.0;
      break;
    default:
      lo = g.uniform();
      hi = g.uniform();
      if (lo > hi) std::swap(lo, hi);
      break;
  }
  end[0] = lo;
  end[1] = hi;
}

constexpr std::int32_t KINDS[] = {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1};

std::uint32_t pick_cap(std::size_t N, oracle::lcg& g) {
  switch (g.below(6)) {
    case 0:
      return TF_ROWS;
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return static_cast<std::uint32_t>(N / 2);
    default:
      return static_cast<std::uint32_t>(N);
  }
}

void make_node(node& nd, int n, int max_threads, oracle::lcg& g) {
  nd.n = n;
  nd.ntab = g.below(3) == 0 ? 1 : 2;
  make_table(nd, 0, KINDS[g.below(3)], g);
  if (nd.ntab == 2) {
    make_table(nd, 1, KINDS[g.below(3)], g);
  } else {
    // Never read in single-table mode: a read of it faults.
    nd.cpt[1] = table_rec{CPD_DENSE, 0, nullptr, nullptr};
  }
  const auto un = static_cast<std::size_t>(n);
  nd.ppa = exactly<double>(2 * un, 0.0);
  for (int i = 0; i < n; ++i) make_parent(nd.ppa.get() + 2 * i, g);
  nd.q = exactly<double>(2, 0.0);
  nd.q[0] = Q_ENDS[g.below(std::size(Q_ENDS))];
  nd.q[1] = Q_ENDS[g.below(std::size(Q_ENDS))];
  nd.active = exactly<unsigned>(un, 0u);
  const std::uint32_t share = g.below(4);  // of 4: one, a quarter, half, all
  for (int s = 0; s < n; ++s) {
    nd.active[s] = share == 3 || (share == 2 && g.below(2) == 0) || (share == 1 && g.below(4) == 0);
  }
  if (n > 0 && g.below(8) != 0 && nd.selected() == 0) {
    nd.active[g.below(static_cast<std::uint32_t>(n))] = 1;
  }
  nd.opt.threads = 1 + static_cast<int>(g.below(static_cast<std::uint32_t>(max_threads)));
  nd.opt.list_cap = pick_cap(nd.N(), g);
  nd.opt.shared = static_cast<int>(g.below(2));
  nd.opt.compact = static_cast<int>(g.below(2));
}

// The walk's cost in entry updates, to keep the walks of the campaign short.
double walk_cost(const node& nd, bool lambda) {
  const std::uint32_t free = free_mask(nd.n, nd.ppa.get());
  if (!lambda) {
    const double stored = double(nd.cpt[0].count) + (nd.ntab == 2 ? double(nd.cpt[1].count) : 0.0);
    return std::ldexp(1.0, std::popcount(free)) * (stored + 1.0);
  }
  const double copies = double(lambda_scratch(nd.n, nd.ntab, nd.cpt, nd.q.get())) + 1.0;
  double cost = 0.0;
  for (int s = 0; s < nd.n; ++s) {
    if (nd.active[s] != 0) cost += std::ldexp(1.0, std::popcount(free & ~parent_bit(nd.n, s)));
  }
  return cost * copies;
}
constexpr double WALK_BUDGET = 1 << 21;

// The list arrays of a call, exactly as its layout says: rows (the walk's, TF_ROWS) or packed,
// none (null) with a cap of 0.
std::unique_ptr<std::uint32_t[]> pi_lists(const node& nd, std::uint32_t cap) {
  if (cap == 0) return nullptr;
  return exactly<std::uint32_t>(cap == TF_ROWS ? 2 * nd.N() : 2 * std::size_t{cap}, 7u);
}
std::unique_ptr<std::uint32_t[]> lambda_lists(const node& nd, std::uint32_t cap, int compact) {
  if (cap == 0) return nullptr;
  const auto un = static_cast<std::size_t>(nd.n);
  if (cap == TF_ROWS) return exactly<std::uint32_t>(un * nd.N(), 7u);
  return exactly<std::uint32_t>(2 * std::size_t{cap} * (compact ? nd.selected() : un), 7u);
}

// Runs every routine of the node with exactly the documented room for each array.
void call_all(const node& nd) {
  SCOPED_TRACE(nd.describe());
  const int n = nd.n;
  const auto un = static_cast<std::size_t>(n);
  const double* ppa = nd.ppa.get();
  const double* q = nd.q.get();
  const unsigned* active = nd.active.get();
  const tf_options* o = &nd.opt;
  const bool walk_pi = walk_cost(nd, false) <= WALK_BUDGET;
  const bool walk_lambda = walk_cost(nd, true) <= WALK_BUDGET;

  // Predictive bounds: outputs of 2, lists of 2N or 2 cap.
  const auto pi_call = [&](auto&& call, std::size_t work_size, std::uint32_t cap) {
    auto bounds = exactly<double>(2, -7.0);
    auto nties = exactly<int>(2, -7);
    auto vlist = pi_lists(nd, cap);
    auto work = exactly<double>(work_size, 0.0);
    call(bounds.get(), nties.get(), vlist.get(), work.get());
  };
  if (walk_pi) {
    pi_call([&](double* b, int* t, std::uint32_t* v,
                double* w) { pi_bounds(n, nd.ntab, nd.cpt, ppa, b, t, v, w); },
            pi_walk_work(nd.ntab, nd.cpt), TF_ROWS);
    pi_call([&](double* b, int* t, std::uint32_t* v,
                double* w) { pi_bounds_walk(n, nd.ntab, nd.cpt, ppa, b, t, v, w, o); },
            pi_walk_work(nd.ntab, nd.cpt), o->list_cap);
  }
  pi_call([&](double* b, int* t, std::uint32_t* v,
              double* w) { pi_transform(n, nd.ntab, nd.cpt, ppa, b, t, v, w, o); },
          pi_transform_work(n, nd.ntab), o->list_cap);
  pi_call([&](double* b, int* t, std::uint32_t* v,
              double* w) { pi_bounds_auto(n, nd.ntab, nd.cpt, ppa, b, t, v, w, o); },
          pi_auto_work(n, nd.ntab, nd.cpt, ppa), o->list_cap);

  // Diagnostic bounds: outputs of 2n, lists as the layout says.
  const auto lambda_call = [&](auto&& call, std::size_t work_size, std::uint32_t cap) {
    auto bounds = exactly<double>(2 * un, -7.0);
    auto nties = exactly<unsigned>(2 * un, 99u);
    auto vlists = lambda_lists(nd, cap, cap == TF_ROWS ? 0 : o->compact);
    auto work = exactly<double>(work_size, 0.0);
    call(bounds.get(), nties.get(), vlists.get(), work.get());
  };
  const std::size_t scratch = lambda_scratch(n, nd.ntab, nd.cpt, q);
  if (walk_lambda) {
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
          EXPECT_TRUE(lambda_bounds(n, nd.ntab, nd.cpt, ppa, b, q, t, v, w, scratch, active));
        },
        scratch, TF_ROWS);
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
          lambda_bounds_walk(n, nd.ntab, nd.cpt, ppa, b, q, t, v, w, active, o);
        },
        scratch, o->list_cap);
  }
  const auto transform = [&](std::size_t work_size) {
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
          lambda_transform(n, nd.ntab, nd.cpt, ppa, b, q, t, v, w, active, o);
        },
        work_size, o->list_cap);
  };
  const std::size_t for_node = lambda_transform_work_for(n, nd.ntab, nd.cpt, ppa, q, active, o);
  const std::size_t for_q = lambda_transform_work(n, nd.ntab, q, o);
  const std::size_t for_any = lambda_transform_work(n, nd.ntab, o);
  // "Any node with n parents" covers this one, and "any q" this q.
  EXPECT_LE(for_node, for_q);
  EXPECT_LE(for_q, for_any);
  transform(for_node);
  transform(for_q);
  transform(for_any);
  lambda_call(
      [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
        lambda_bounds_auto(n, nd.ntab, nd.cpt, ppa, b, q, t, v, w, active, o);
      },
      lambda_auto_work(n, nd.ntab, nd.cpt, ppa, q, active, o), o->list_cap);
}

// The parents' count of a campaign case: every count from 0, the largest ones (where the units
// and the team come in) more often.
int pick_n(oracle::lcg& g, int most) {
  return g.below(3) == 0 ? most - static_cast<int>(g.below(2))
                         : static_cast<int>(g.below(static_cast<std::uint32_t>(most) + 1));
}

class WorkSizesThreads : public ::testing::Test {
 protected:
  // Teams as large as the options allow, whatever else runs on the machine.
  void SetUp() override { tf_test::follow_system_load(false); }
  void TearDown() override {
    tf_test::follow_system_load(true);
    tf_test::set_plan(0, 0);
    tf_test::force_team(0);
  }
};

TEST_F(WorkSizesThreads, RandomNodesOfEveryKind) {
  oracle::lcg g{20261225};
  for (int c = 0; c < 400; ++c) {
    node nd;
    make_node(nd, pick_n(g, 16), 8, g);
    call_all(nd);
  }
}

// Small nodes cut into small units with forced teams take the paths of large ones: several
// tiles and super-groups, gathering by several members (the hooks are set before sizing).
TEST_F(WorkSizesThreads, SmallUnitsAndForcedTeams) {
  oracle::lcg g{77};
  for (int c = 0; c < 300; ++c) {
    const int tile_bits = 2 + static_cast<int>(g.below(3));
    tf_test::set_plan(tile_bits, tile_bits + 1 + static_cast<int>(g.below(3)));
    tf_test::force_team(1 + static_cast<int>(g.below(4)));
    node nd;
    make_node(nd, pick_n(g, 11), 4, g);
    call_all(nd);
  }
}

// The review's node: 16 parents of which 12 are walked, a dense lower and a CPD_SPARSE1 upper
// table, q = [0.108, 0.715]. Its call keeps 12 parents, which one unit holds, and once needed
// more than the work documented for any node of 16 parents.
TEST(WorkSizes, SixteenParentsTwelveWalked) {
  oracle::lcg g{5};
  node nd;
  nd.n = 16;
  nd.ntab = 2;
  make_table(nd, 0, CPD_DENSE, g);
  const std::size_t N = nd.N();
  nd.t[1].idx = exactly<std::uint32_t>(N / 4, 0u);
  nd.t[1].data = exactly<double>(N / 4, 0.0);
  for (std::size_t e = 0; e < N / 4; ++e) {
    nd.t[1].idx[e] = static_cast<std::uint32_t>(4 * e + 1);
    nd.t[1].data[e] = 0.5 + 0.5 * g.uniform();
  }
  nd.cpt[1] = table_rec{CPD_SPARSE1, static_cast<std::int32_t>(N / 4), nd.t[1].idx.get(),
                        nd.t[1].data.get()};
  nd.ppa = exactly<double>(32, 0.0);
  for (int i = 0; i < 16; ++i) {
    nd.ppa[2 * i] = 0.1 + 0.05 * i;
    nd.ppa[2 * i + 1] = i < 12 ? nd.ppa[2 * i] + 0.1 : nd.ppa[2 * i] + 5e-9;
  }
  nd.q = exactly<double>(2, 0.0);
  nd.q[0] = 0.108;
  nd.q[1] = 0.715;
  nd.active = exactly<unsigned>(16, 0u);
  for (int s : {0, 3, 6, 9, 11}) nd.active[s] = 1;
  for (std::uint32_t cap : {TF_ROWS, 4u}) {
    nd.opt = TF_DEFAULTS;
    nd.opt.list_cap = cap;
    call_all(nd);
  }
}

// The walk's scratch once needed the tables' counts alone: a caller sized that way is refused
// (nothing written) where the exact sums need a second copy, and served with lambda_scratch.
TEST(WorkSizes, WalkRefusesScratchTooSmall) {
  oracle::lcg g{9};
  for (std::int32_t kind : KINDS) {
    node nd;
    nd.n = 3;
    make_table(nd, 0, kind, g);
    make_table(nd, 1, CPD_DENSE, g);
    nd.ppa = exactly<double>(6, 0.0);
    for (int i = 0; i < 3; ++i) {
      nd.ppa[2 * i] = 0.2;
      nd.ppa[2 * i + 1] = 0.6;
    }
    nd.q = exactly<double>(2, 0.0);
    nd.q[0] = 0.01;
    nd.q[1] = 0.99;
    nd.active = exactly<unsigned>(3, 1u);
    const std::size_t counts =
        static_cast<std::size_t>(nd.cpt[0].count) + static_cast<std::size_t>(nd.cpt[1].count);
    const std::size_t need = lambda_scratch(3, 2, nd.cpt, nd.q.get());
    ASSERT_GT(need, counts) << "kind " << kind;
    auto bounds = exactly<double>(6, -7.0);
    auto nties = exactly<unsigned>(6, 99u);
    auto vlists = exactly<std::uint32_t>(24, 7u);
    auto small = exactly<double>(need - 1, 0.0);
    EXPECT_FALSE(lambda_bounds(3, 2, nd.cpt, nd.ppa.get(), bounds.get(), nd.q.get(), nties.get(),
                               vlists.get(), small.get(), need - 1, nd.active.get()));
    EXPECT_TRUE(std::all_of(bounds.get(), bounds.get() + 6, [](double b) { return b == -7.0; }));
    EXPECT_TRUE(std::all_of(nties.get(), nties.get() + 6, [](unsigned t) { return t == 99u; }));
    EXPECT_TRUE(
        std::all_of(vlists.get(), vlists.get() + 24, [](std::uint32_t v) { return v == 7u; }));
    auto room = exactly<double>(need, 0.0);
    EXPECT_TRUE(lambda_bounds(3, 2, nd.cpt, nd.ppa.get(), bounds.get(), nd.q.get(), nties.get(),
                              vlists.get(), room.get(), need, nd.active.get()));
    EXPECT_GT(nties[0], 0u);
  }
}

}  // namespace
}  // namespace ipb
