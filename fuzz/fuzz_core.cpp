// libFuzzer target: the core node routines with exactly the room their contracts document.
// The bytes describe a node (up to 16 parents, each table dense or sparse, one or two tables,
// parents wide, degenerate, narrower than EPS or at the ends), q, the options (threads, list
// layout, shared map) and the transform's unit plan and team; the tables' entries come from a
// generator seeded by the bytes. Every array a routine takes (work, scratch, lists, outputs,
// inputs) is a heap allocation of exactly its documented length, so that AddressSanitizer
// reports the first element written or read past it. Any report is a finding, as is a size that
// breaks its own promise (the work for a node above that for any node with n parents).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "bounds/lambda_bounds.hpp"
#include "bounds/message.hpp"
#include "bounds/pi_bounds.hpp"
#include "bounds/walk.hpp"
#include "kernel/cpd.hpp"
#include "kernel/tolerance.hpp"
#include "tests/draws.hpp"
#include "tests/exact_room.hpp"
#include "transform/setup.hpp"
#include "transform/transform.hpp"

namespace {

using namespace ipb;

using exact_room::exactly;
using exact_room::table_store;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// The entries' generator, seeded from the input.
struct mix {
  std::uint64_t s;
  std::uint32_t next() { return static_cast<std::uint32_t>(draws::step(s) >> 33); }
  double value() {
    const std::uint32_t r = next();
    return draws::end_or(r % 10, draws::ENTRY_ENDS,
                         [r] { return static_cast<double>(r >> 8) / 16777216.0; });
  }
};

table_rec make_table(int n, std::uint8_t shape, mix& g, table_store& s) {
  // One in 2^(shape / 3 % 6) configurations listed in a sparse table, from every one to almost
  // none.
  const std::uint32_t thin = (shape / 3) % 6;
  const auto listed = [&](std::uint32_t) { return (g.next() & ((1u << thin) - 1)) == 0; };
  return s.make(shape % 3, std::size_t{1} << n, listed, [&] { return g.value(); });
}

void make_parent(std::uint8_t b, double* end) {
  const double v = 0.05 + 0.9 * static_cast<double>(b >> 3) / 31.0;
  switch (b % 8) {
    case 0:
      end[0] = end[1] = v;
      break;
    case 1:
      end[0] = v;
      end[1] = v + 5e-9;
      break;
    case 2:
      end[0] = v;
      end[1] = v + EPS;
      break;
    case 3:
      end[0] = 0.0;
      end[1] = (b & 8) ? 5e-9 : v;
      break;
    case 4:
      end[0] = (b & 8) ? 1.0 - 5e-9 : v;
      end[1] = 1.0;
      break;
    case 5:
      end[0] = 0.0;
      end[1] = 1.0;
      break;
    default:
      end[0] = v / 2;
      end[1] = v;
      break;
  }
}

double q_end(std::uint8_t b) {
  constexpr auto count = static_cast<unsigned>(std::size(exact_room::Q_ENDS));
  return b < 2 * count ? exact_room::Q_ENDS[b % count] : static_cast<double>(b) / 255.0;
}

// Resets the unit plan and the forced team however the input ends.
struct hooks {
  ~hooks() {
    tf_test::set_plan(0, 0);
    tf_test::force_team(0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int n = in.ConsumeIntegralInRange<int>(0, 16);
  const int ntab = in.ConsumeBool() ? 2 : 1;
  const auto un = static_cast<std::size_t>(n);
  const std::size_t N = std::size_t{1} << n;
  mix g{in.ConsumeIntegral<std::uint64_t>()};
  table_store store[2];
  table_pair cpt;
  cpt[0] = make_table(n, in.ConsumeIntegral<std::uint8_t>(), g, store[0]);
  // Never read in single-table mode: a read of it faults.
  cpt[1] = ntab == 2 ? make_table(n, in.ConsumeIntegral<std::uint8_t>(), g, store[1])
                     : table_rec{CPD_DENSE, 0, nullptr, nullptr};
  auto ppa = exactly<double>(2 * un, 0.0);
  for (std::size_t i = 0; i < un; ++i) make_parent(in.ConsumeIntegral<std::uint8_t>(), &ppa[2 * i]);
  auto q = exactly<double>(2, 0.0);
  q[0] = q_end(in.ConsumeIntegral<std::uint8_t>());
  q[1] = q_end(in.ConsumeIntegral<std::uint8_t>());
  auto active = exactly<unsigned>(un, 0u);
  std::size_t selected = 0;
  for (std::size_t s = 0; s < un; ++s) {
    active[s] = in.ConsumeBool() ? 1u : 0u;
    selected += active[s];
  }
  tf_options o = TF_DEFAULTS;
  o.threads = in.ConsumeIntegralInRange<int>(1, 8);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      o.list_cap = TF_ROWS;
      break;
    case 1:
      o.list_cap = 0;
      break;
    case 2:
      o.list_cap = static_cast<std::uint32_t>(N);
      break;
    default:
      o.list_cap = in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
      break;
  }
  o.shared = in.ConsumeBool() ? 1 : 0;
  o.compact = in.ConsumeBool() ? 1 : 0;
  // Small units and forced teams, so that small nodes take the paths of large ones; set before
  // any size is asked for.
  hooks reset;
  if (in.ConsumeBool()) {
    const int tile_bits = in.ConsumeIntegralInRange<int>(2, 5);
    tf_test::set_plan(tile_bits, tile_bits + in.ConsumeIntegralInRange<int>(1, 4));
    tf_test::force_team(in.ConsumeIntegralInRange<int>(1, 4));
  }

  // The list arrays of each layout.
  const auto pi_lists = [&](std::uint32_t cap) -> std::unique_ptr<std::uint32_t[]> {
    if (cap == 0) return nullptr;
    return exactly<std::uint32_t>(cap == TF_ROWS ? 2 * N : 2 * std::size_t{cap}, 0u);
  };
  const auto lambda_lists = [&](std::uint32_t cap) -> std::unique_ptr<std::uint32_t[]> {
    if (cap == 0) return nullptr;
    if (cap == TF_ROWS) return exactly<std::uint32_t>(un * N, 0u);
    return exactly<std::uint32_t>(2 * std::size_t{cap} * (o.compact ? selected : un), 0u);
  };

  // The walks only where they are short: their room does not depend on the walked parents.
  const std::uint32_t free = free_mask(n, ppa.get());
  const double stored = double(cpt[0].count) + (ntab == 2 ? double(cpt[1].count) : 0.0) + 1.0;
  const bool walk_pi = std::ldexp(stored, std::popcount(free)) <= double(1 << 20);
  const std::size_t scratch = lambda_scratch(n, ntab, cpt, q.get());
  double lambda_cost = 0.0;
  for (int s = 0; s < n; ++s) {
    if (active[static_cast<std::size_t>(s)])
      lambda_cost += std::ldexp(1.0, std::popcount(free & ~parent_bit(n, s)));
  }
  const bool walk_lambda = lambda_cost * double(scratch + 1) <= double(1 << 20);

  const auto pi_call = [&](auto&& call, std::size_t work_size, std::uint32_t cap) {
    auto bounds = exactly<double>(2, 0.0);
    auto nties = exactly<int>(2, 0);
    auto vlist = pi_lists(cap);
    auto work = exactly<double>(work_size, 0.0);
    call(bounds.get(), nties.get(), vlist.get(), work.get());
  };
  if (walk_pi) {
    pi_call([&](double* b, int* t, std::uint32_t* v,
                double* w) { pi_bounds(n, ntab, cpt, ppa.get(), b, t, v, w); },
            pi_walk_work(ntab, cpt), TF_ROWS);
    pi_call([&](double* b, int* t, std::uint32_t* v,
                double* w) { pi_bounds_walk(n, ntab, cpt, ppa.get(), b, t, v, w, &o); },
            pi_walk_work(ntab, cpt), o.list_cap);
  }
  pi_call([&](double* b, int* t, std::uint32_t* v,
              double* w) { pi_transform(n, ntab, cpt, ppa.get(), b, t, v, w, &o); },
          pi_transform_work(n, ntab), o.list_cap);
  pi_call([&](double* b, int* t, std::uint32_t* v,
              double* w) { pi_bounds_auto(n, ntab, cpt, ppa.get(), b, t, v, w, &o); },
          pi_auto_work(n, ntab, cpt, ppa.get()), o.list_cap);

  const auto lambda_call = [&](auto&& call, std::size_t work_size, std::uint32_t cap) {
    auto bounds = exactly<double>(2 * un, 0.0);
    auto nties = exactly<unsigned>(2 * un, 0u);
    auto vlists = lambda_lists(cap);
    auto work = exactly<double>(work_size, 0.0);
    call(bounds.get(), nties.get(), vlists.get(), work.get());
  };
  if (walk_lambda) {
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
          if (!lambda_bounds(n, ntab, cpt, ppa.get(), b, q.get(), t, v, w, scratch, active.get()))
            broken("lambda_bounds refused lambda_scratch");
        },
        scratch, TF_ROWS);
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
          lambda_bounds_walk(n, ntab, cpt, ppa.get(), b, q.get(), t, v, w, active.get(), &o);
        },
        scratch, o.list_cap);
  }
  const std::size_t for_node =
      lambda_transform_work_for(n, ntab, cpt, ppa.get(), q.get(), active.get(), &o);
  const std::size_t for_q = lambda_transform_work(n, ntab, q.get(), &o);
  const std::size_t for_any = lambda_transform_work(n, ntab, &o);
  if (for_node > for_q) broken("the work for a node above that for any node with n parents");
  if (for_q > for_any) broken("the work for this q above that for any q");
  for (std::size_t w : {for_node, for_q, for_any}) {
    lambda_call(
        [&](double* b, unsigned* t, std::uint32_t* v, double* wk) {
          lambda_transform(n, ntab, cpt, ppa.get(), b, q.get(), t, v, wk, active.get(), &o);
        },
        w, o.list_cap);
  }
  lambda_call(
      [&](double* b, unsigned* t, std::uint32_t* v, double* w) {
        lambda_bounds_auto(n, ntab, cpt, ppa.get(), b, q.get(), t, v, w, active.get(), &o);
      },
      lambda_auto_work(n, ntab, cpt, ppa.get(), q.get(), active.get(), &o), o.list_cap);
  return 0;
}
