/*
 * Evaluates and bounds sums of products of binary tables by eliminating one variable at a time.
 * make_plan fixes the order and gives each variable a bucket: the tables to multiply and the
 * message left after summing the variable out, which feeds a later bucket. Evaluation passes run
 * over the buckets forwards, gradient passes backwards, sharing one workspace sized by init.
 * point_gradient reads what point_eval left there; relax_chain and relax_gradient need relax_load
 * and then relax_plain first. Small messages are scaled by powers of two, tracked per table in exp
 * and per bucket in shift.
 */
#include "infer/elimination.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "infer/outward.hpp"

namespace ipb::infer::elim {
namespace {

using outward::add_dn;
using outward::add_up;
using outward::mul_dn;
using outward::mul_up;

// Messages whose largest entry falls below this are scaled back up by a power of two.
constexpr double tiny = 0x1p-400;

// A greedy elimination order over the interaction graph of the tables. Without a width cap:
// min-fill, ties to the variable whose elimination splits the fewest (1 - x, x) pairs of other
// variables' tables, then to the lower degree, then to the lower index. With a cap: among the
// variables whose bucket stays within the cap, the fewest split pairs first, then min-fill (a
// variable eliminated before its parents keeps its own table's pairs together, which tightens the
// relaxation); min-fill where no variable fits the cap.
// Empty when some bucket's message alone would need more than `max_entries` entries: the plan
// cannot fit, and on a wide part the rest of the order would cost far more than the answer.
// Empty as well once `cancel` is set.
std::vector<std::uint32_t> greedy_order(std::uint32_t n, const std::vector<table_info>& tables,
                                        const reduced_problem& pb, std::uint32_t cap,
                                        std::int64_t first, std::uint64_t max_entries,
                                        const std::atomic<bool>* cancel) {
  // Adjacency lists stay symmetric, sorted and free of duplicates throughout. The binary searches
  // and the unchecked erase of v further down depend on that.
  std::vector<std::vector<std::uint32_t>> nb(n);
  for (const auto& t : tables) {
    for (const auto a : t.scope) {
      for (const auto b : t.scope) {
        if (a != b) nb[a].push_back(b);
      }
    }
  }
  for (auto& l : nb) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  // Input tables still separate, per variable: those whose own variable is another one.
  std::vector<std::vector<std::uint32_t>> holds(n);
  for (std::uint32_t i = 0; i < tables.size(); ++i) {
    for (const auto v : tables[i].scope) holds[v].push_back(i);
  }
  std::vector<std::uint8_t> consumed(tables.size(), 0), gone(n, 0), mark(n, 0), stale(n, 0);
  // Counts the pairs of v's neighbours that are not yet joined, which is the number of edges
  // eliminating v would add. With neighbours a, b, c and only a-b joined, the result is 2. The
  // shared mark array has to be all zero again after each neighbour, or later counts come out too
  // low.
  auto fill_of = [&](std::uint32_t v) {
    std::uint64_t fill = 0;
    const auto& l = nb[v];
    for (std::size_t i = 0; i < l.size(); ++i) {
      for (const auto w : nb[l[i]]) mark[w] = 1;
      for (std::size_t j = i + 1; j < l.size(); ++j) fill += mark[l[j]] ? 0 : 1;
      for (const auto w : nb[l[i]]) mark[w] = 0;
    }
    return fill;
  };
  // Counts the unconsumed input tables containing v whose pair belongs to another variable.
  // Eliminating v first would absorb such a table as a plain one, so its two complementary entries
  // could no longer be varied together.
  auto split_of = [&](std::uint32_t v) {
    std::uint64_t s = 0;
    for (const auto i : holds[v]) {
      if (consumed[i] || tables[i].input < 0) continue;
      const auto c = pb.factors[static_cast<std::size_t>(tables[i].input)].coupled;
      if (c >= 0 && static_cast<std::uint32_t>(c) != v) ++s;
    }
    return s;
  };
  std::vector<std::uint64_t> fill(n);
  for (std::uint32_t v = 0; v < n; ++v) fill[v] = fill_of(v);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t step = 0; step < n; ++step) {
    if (cancel && (step & 31u) == 0 && cancel->load(std::memory_order_relaxed)) return {};
    std::uint32_t best = n;
    std::uint64_t bf = 0, bs = 0, bd = 0;
    bool fits_best = false;
    // A forced first variable skips the search below for step 0 only; it still has to pass the
    // size check.
    if (step == 0 && first >= 0) best = static_cast<std::uint32_t>(first);
    for (std::uint32_t v = 0; v < n && !(step == 0 && first >= 0); ++v) {
      if (gone[v]) continue;
      const std::uint64_t d = nb[v].size();
      const bool fits = cap > 0 && d + 1 <= cap;
      // Once a variable within the cap has been found, one outside it can no longer win, so the
      // cost of split_of is saved.
      if (best < n && fits_best && !fits) continue;
      const std::uint64_t s = split_of(v);
      bool better;
      // The first candidate is taken unconditionally, and the first one that fits the cap
      // displaces any that does not, whatever their scores. The strict comparisons below leave
      // full ties with the lower index.
      if (best == n || (fits && !fits_best)) {
        better = true;
      } else if (fits) {
        better = s < bs || (s == bs && (fill[v] < bf || (fill[v] == bf && d < bd)));
      } else {
        better = fill[v] < bf || (fill[v] == bf && (s < bs || (s == bs && d < bd)));
      }
      if (better) {
        best = v;
        bf = fill[v];
        bs = s;
        bd = d;
        fits_best = fits;
      }
    }
    const auto v = best;
    // The message over v's neighbours has 2^degree entries. The test against 63 comes first
    // because the shift would be undefined for larger degrees.
    if (nb[v].size() >= 63 || (std::uint64_t{1} << nb[v].size()) > max_entries) return {};
    order.push_back(v);
    gone[v] = 1;
    // These tables are now merged into v's message, which has no pairs of its own, so they stop
    // counting in split_of.
    for (const auto i : holds[v]) consumed[i] = 1;
    // This has to be a copy: nb[v] is cleared below while the neighbour list is still needed to
    // mark stale fill counts.
    const auto l = nb[v];
    for (const auto a : l) {
      auto& la = nb[a];
      la.erase(std::find(la.begin(), la.end(), v));
      for (const auto b : l) {
        if (b != a && !std::binary_search(la.begin(), la.end(), b)) {
          la.insert(std::upper_bound(la.begin(), la.end(), b), b);
        }
      }
    }
    nb[v].clear();
    // Fill counts change only within two steps of v.
    for (const auto a : l) {
      for (const auto b : nb[a]) stale[b] = 1;
      stale[a] = 1;
    }
    for (std::uint32_t w = 0; w < n; ++w) {
      if (stale[w]) {
        stale[w] = 0;
        fill[w] = fill_of(w);
      }
    }
  }
  return order;
}

// Multiplies m * 2^e by x, keeping m away from underflow.
template <class T>
void scaled_mul(T& m, int& e, T x) {
  m *= x;
  // The product m * 2^e is preserved: m = 2^-500 becomes 1 with e lowered by 500. Zero is left
  // alone because it has no usable exponent.
  if (m != 0 && std::fabs(m) < static_cast<T>(tiny)) {
    const int k = -std::ilogb(m);
    m = std::ldexp(m, k);
    e -= k;
  }
}

// Visits every configuration of a bucket's message in reflected Gray order, keeping each slot's
// table index (at y = 0) up to date; body(s) gets the message index.
template <class Body>
inline void walk(const bucket& b, std::uint32_t* __restrict idx, Body&& body) {
  const std::size_t ns = b.slots.size();
  for (std::size_t i = 0; i < ns; ++i) idx[i] = 0;
  const std::uint64_t n = std::uint64_t{1} << b.out_bits;
  body(std::uint64_t{0});
  // Successive Gray codes differ in one bit, so each step costs one addition or subtraction per
  // slot instead of rebuilding every index. For k = 1, 2, 3 the codes are 1, 3, 2: add the steps
  // of bit 0, add those of bit 1, subtract those of bit 0. A subtraction always undoes an earlier
  // addition, so the unsigned indices never wrap. Entries are therefore not visited in numeric
  // order.
  for (std::uint64_t k = 1; k < n; ++k) {
    const auto bit = static_cast<std::size_t>(std::countr_zero(k));
    const std::uint64_t g = k ^ (k >> 1);
    const std::uint32_t* st = b.steps.data() + bit * ns;
    if ((g >> bit) & 1u) {
      for (std::size_t i = 0; i < ns; ++i) idx[i] += st[i];
    } else {
      for (std::size_t i = 0; i < ns; ++i) idx[i] -= st[i];
    }
    body(g);
  }
}

// Scales a message (2 values per entry) back up when its largest entry is tiny; returns the
// power of two applied.
template <class T>
int rescale(T* v, std::uint64_t n) {
  T m = 0;
  // Only the first value of each pair decides the scale, while both are scaled. The second value
  // is zero in point messages without a chain and a slope in relax_chain, so it should not
  // influence the choice.
  for (std::uint64_t i = 0; i < 2 * n; i += 2) m = std::max(m, std::fabs(v[i]));
  if (m == 0 || m >= static_cast<T>(tiny)) return 0;
  const int k = -std::ilogb(m);
  for (std::uint64_t i = 0; i < 2 * n; ++i) v[i] = std::ldexp(v[i], k);
  return k;
}
// Same as rescale, but both values of a pair count towards the largest magnitude. Needed where the
// second value is a channel or an interval end of its own, since the first may be zero while the
// second is not. Scaling both by one power of two keeps their order and their ratio.
template <class T>
int rescale_both(T* v, std::uint64_t n) {
  T m = 0;
  for (std::uint64_t i = 0; i < 2 * n; ++i) m = std::max(m, std::fabs(v[i]));
  if (m == 0 || m >= static_cast<T>(tiny)) return 0;
  const int k = -std::ilogb(m);
  for (std::uint64_t i = 0; i < 2 * n; ++i) v[i] = std::ldexp(v[i], k);
  return k;
}

// Every product in a bucket takes one entry from each slot, so all of them carry the same
// exponent, the sum of the slots' exponents. That is why one integer per table is enough and the
// products can be added directly.
int slot_exp(const bucket& b, const workspace& ws) {
  int e = 0;
  for (const auto t : b.slots) e += ws.exp[t];
  return e;
}

// Interval product for any signs, outward rounded.
inline void imul(double al, double ah, double bl, double bh, double& l, double& h) {
  // The operands arrive by value, so callers may pass the same variables as input and output. When
  // both lower ends are non-negative two products suffice; otherwise any corner may be extreme, as
  // in [-1, 2] * [3, 4] = [-4, 8], before rounding.
  if (al >= 0 && bl >= 0) {
    l = mul_dn(al, bl);
    h = mul_up(ah, bh);
    return;
  }
  l = std::min(std::min(mul_dn(al, bl), mul_dn(al, bh)), std::min(mul_dn(ah, bl), mul_dn(ah, bh)));
  h = std::max(std::max(mul_up(al, bl), mul_up(al, bh)), std::max(mul_up(ah, bl), mul_up(ah, bh)));
}

// Points tab[i] at the values of the bucket's slot i and otab[i] at its options.
inline void slot_tables(const plan& pl, const bucket& b, double* val, const double* opt,
                        const double** tab, const double** otab) {
  // An option pointer is formed for every slot, but it is meaningful only for tables used as
  // coupled; option_products reads just the slots from np on.
  for (std::size_t i = 0; i < b.slots.size(); ++i) {
    const auto& t = pl.tables[b.slots[i]];
    tab[i] = val + 2 * t.offset;
    otab[i] = opt + t.option_offset;
  }
}

// The products over a bucket's option slots (np .. np + nc) in combination m, for both values y
// of the eliminated variable: cl[y] rounded down and ch[y] up. 1 when there are none.
inline void option_products(const double* const* otab, const std::uint32_t* idx, std::size_t np,
                            std::size_t nc, std::uint32_t m, double cl[2], double ch[2]) {
  cl[0] = cl[1] = ch[0] = ch[1] = 1;
  for (std::size_t k = 0; k < nc; ++k) {
    // Each table index owns 8 doubles: two options of 4, each holding lower and upper end for y =
    // 0 and then for y = 1. Index 2, option 1, y = 1, upper end is at 16 + 4 + 2 + 1 = 23. Bit k
    // of m selects the option of the k-th coupled slot, and idx must be the index at y = 0.
    const double* w = otab[np + k] + 8 * idx[np + k] + 4 * ((m >> k) & 1u);
    for (int y = 0; y < 2; ++y) {
      // The first factor is copied rather than multiplied by 1, so that no needless outward
      // rounding widens the result.
      cl[y] = k == 0 ? w[2 * y] : mul_dn(cl[y], w[2 * y]);
      ch[y] = k == 0 ? w[2 * y + 1] : mul_up(ch[y], w[2 * y + 1]);
    }
  }
}

}  // namespace

// Assigns every table to the bucket of whichever of its variables is eliminated first, then lays
// out storage for all tables. Factor scopes must be sorted, because bit p of a table index stands
// for scope[p] and the lookups are binary searches. A supplied order must name each variable
// exactly once. Returns nothing when no order was found, a message spans more than 30 variables,
// or storage exceeds max_entries.
std::optional<plan> make_plan(const reduced_problem& pb, bool with_query, std::uint64_t max_entries,
                              order_rule rule, const std::vector<std::uint32_t>* order) {
  plan pl;
  const auto n = static_cast<std::uint32_t>(pb.vars.size());
  pl.vars = n;
  for (std::size_t i = 0; i < pb.factors.size(); ++i) {
    table_info t;
    t.scope = pb.factors[i].scope;
    t.input = static_cast<std::int32_t>(i);
    pl.tables.push_back(std::move(t));
  }
  if (with_query) {
    table_info t;
    t.scope = {static_cast<std::uint32_t>(pb.query)};
    // A negative input makes the loading loops pass over this table; each pass fills it in itself.
    t.input = -2;
    t.chain = true;
    pl.indicator = static_cast<std::int32_t>(pl.tables.size());
    pl.tables.push_back(std::move(t));
  }
  const std::int64_t first = with_query && rule.query_first ? pb.query : -1;
  pl.order = order ? *order : greedy_order(n, pl.tables, pb, rule.width_cap, first, max_entries, rule.cancel);
  if (pl.order.size() != n) return std::nullopt;
  // A table is live until a bucket takes it, so each is multiplied in exactly once. With order 4,
  // 1 a table over {1, 4} goes to the bucket of 4 and reaches the bucket of 1 only through a
  // message.
  std::vector<std::uint8_t> live(pl.tables.size(), 1);
  for (const auto y : pl.order) {
    bucket b;
    b.var = y;
    std::vector<std::uint32_t> plain, coupled;
    for (std::uint32_t i = 0; i < pl.tables.size(); ++i) {
      if (!live[i]) continue;
      const auto& sc = pl.tables[i].scope;
      if (!std::binary_search(sc.begin(), sc.end(), y)) continue;
      live[i] = 0;
      const auto in = pl.tables[i].input;
      // A pair can be handled through its end options only when its own variable is the one being
      // summed out. In any other bucket the table is treated as plain, with independent intervals.
      if (in >= 0 &&
          pb.factors[static_cast<std::size_t>(in)].coupled == static_cast<std::int32_t>(y)) {
        coupled.push_back(i);
      } else {
        plain.push_back(i);
      }
    }
    std::vector<std::uint32_t> scope;
    bool chain = false;
    for (const auto i : plain) {
      for (const auto v : pl.tables[i].scope) {
        if (v != y) scope.push_back(v);
      }
      chain = chain || pl.tables[i].chain;
    }
    for (const auto i : coupled) {
      for (const auto v : pl.tables[i].scope) {
        if (v != y) scope.push_back(v);
      }
    }
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    // Checked before the shifts below, which build 32-bit masks and table indices.
    if (scope.size() > 30) return std::nullopt;
    b.out_bits = static_cast<std::uint32_t>(scope.size());
    b.plain = static_cast<std::uint32_t>(plain.size());
    // Plain slots come first and coupled ones after them; b.plain is the boundary, and the relaxed
    // passes depend on this order.
    b.slots = plain;
    b.slots.insert(b.slots.end(), coupled.begin(), coupled.end());
    // At most one slot can be a chain table: the indicator starts the chain, and the bucket that
    // takes it emits a single chain message in its place. It is found among the plain slots
    // because only input factors can be coupled.
    for (std::size_t k = 0; k < plain.size(); ++k) {
      if (pl.tables[plain[k]].chain) b.chain = static_cast<std::int32_t>(k);
    }
    for (const auto i : coupled) pl.tables[i].coupled_use = true;
    const std::size_t ns = b.slots.size();
    b.stride_y.resize(ns);
    b.steps.assign(static_cast<std::size_t>(b.out_bits) * ns, 0);
    // Translates message bits into slot index increments. For message scope {2, 5, 7}, y = 6 and a
    // slot over {5, 6}, variable 5 is bit 1 of the message and bit 0 of the slot, so steps[1 * ns
    // + k] = 1 and stride_y[k] = 2. Variables the slot lacks keep a step of 0, so walk leaves its
    // index unchanged.
    for (std::size_t k = 0; k < ns; ++k) {
      const auto& sc = pl.tables[b.slots[k]].scope;
      for (std::size_t p = 0; p < sc.size(); ++p) {
        const auto bit = std::uint32_t{1} << p;
        if (sc[p] == y) {
          b.stride_y[k] = bit;
        } else {
          const auto at = static_cast<std::size_t>(
              std::lower_bound(scope.begin(), scope.end(), sc[p]) - scope.begin());
          b.steps[at * ns + k] = bit;
        }
      }
    }
    table_info msg;
    msg.scope = std::move(scope);
    msg.chain = chain;
    b.out = static_cast<std::uint32_t>(pl.tables.size());
    pl.tables.push_back(std::move(msg));
    live.push_back(1);
    pl.width = std::max(pl.width, b.out_bits + 1);
    pl.max_slots = std::max(pl.max_slots, static_cast<std::uint32_t>(ns));
    pl.buckets.push_back(std::move(b));
  }
  // Tables no bucket took have an empty scope once every variable is eliminated, so each is a
  // single entry. The result is the product of these.
  for (std::uint32_t i = 0; i < pl.tables.size(); ++i) {
    if (!live[i]) continue;
    pl.finals.push_back(i);
    if (pl.tables[i].chain) pl.chain_final = static_cast<std::int32_t>(i);
  }
  std::uint64_t entries = 0, options = 0;
  for (auto& t : pl.tables) {
    const std::uint64_t size = std::uint64_t{1} << t.scope.size();
    t.offset = entries;
    entries += size;
    if (t.coupled_use) {
      t.option_offset = options;
      options += 8 * size;
    }
    // An entry is a pair of doubles while options are counted in single doubles, hence the
    // division by 2. A coupled table of 4 entries costs 4 + 32 / 2 = 20. Checking inside the loop
    // stops as soon as the limit is passed.
    if (entries + options / 2 > max_entries) return std::nullopt;
  }
  pl.entries = entries;
  pl.options = options;
  return pl;
}

// Sizes every buffer for this plan, so a workspace has to be initialised again before it is used
// with another one. pscratch holds two runs of max_slots + 2 values, the prefix and suffix
// products of point_gradient.
void workspace::init(const plan& pl) {
  val.assign(2 * pl.entries, 0.0);
  adj.clear();  // sized by the first gradient
  pval.assign(2 * pl.entries, 0.0L);
  padj.clear();
  pscratch.assign(2 * (pl.max_slots + 2), 0.0L);
  opt.assign(pl.options, 0.0);
  exp.assign(pl.tables.size(), 0);
  shift.assign(pl.buckets.size(), 0);
  idx.assign(pl.max_slots + 1, 0);
  scratch.assign(4 * (pl.max_slots + 2), 0.0);
}

// Computes the result at one parameter vector, split by the value of the query variable into two
// channels when the plan has a query. Only tables on the chain carry two channels; the others use
// just the first value of each pair. Both returned numbers share one unreported power-of-two
// scale, so their ratio is meaningful but their size is not.
std::array<double, 2> point_eval(const plan& pl, const reduced_problem& pb, const double* theta,
                                 workspace& ws) {
  long double* val = ws.pval.data();
  for (const auto& t : pl.tables) {
    if (t.input < 0) continue;
    const auto& f = pb.factors[static_cast<std::size_t>(t.input)];
    long double* out = val + 2 * t.offset;
    for (std::size_t e = 0; e < f.entries.size(); ++e) {
      const auto& fe = f.entries[e];
      const long double x = fe.param < 0 ? fe.value : theta[fe.param];
      out[2 * e] = fe.complement ? 1.0L - x : x;
    }
  }
  for (std::size_t i = 0; i < pl.tables.size(); ++i) ws.exp[i] = 0;
  // Entry q of the indicator is 1 in channel q and 0 in the other, which sends each
  // configuration's weight to the channel of its query value.
  if (pl.indicator >= 0) {
    long double* h = val + 2 * pl.tables[static_cast<std::size_t>(pl.indicator)].offset;
    h[0] = 1;
    h[1] = 0;
    h[2] = 0;
    h[3] = 1;
  }
  std::uint32_t* idx = ws.idx.data();
  std::vector<const long double*> tab(pl.max_slots);
  for (std::size_t bi = 0; bi < pl.buckets.size(); ++bi) {
    const auto& b = pl.buckets[bi];
    const std::size_t ns = b.slots.size();
    for (std::size_t i = 0; i < ns; ++i) tab[i] = val + 2 * pl.tables[b.slots[i]].offset;
    long double* out = val + 2 * pl.tables[b.out].offset;
    const auto* sy = b.stride_y.data();
    if (b.chain < 0) {
      walk(b, idx, [&](std::uint64_t s) {
        long double acc = 0;
        for (std::uint32_t y = 0; y < 2; ++y) {
          long double p = 1;
          for (std::size_t i = 0; i < ns; ++i) p *= tab[i][2 * (idx[i] + y * sy[i])];
          acc += p;
        }
        out[2 * s] = acc;
        out[2 * s + 1] = 0;
      });
      ws.shift[bi] = rescale(out, std::uint64_t{1} << b.out_bits);
    } else {
      const auto c = static_cast<std::size_t>(b.chain);
      // Both channels are multiplied by the same product of the remaining slots, so that product
      // is formed once.
      walk(b, idx, [&](std::uint64_t s) {
        long double a0 = 0, a1 = 0;
        for (std::uint32_t y = 0; y < 2; ++y) {
          long double p = 1;
          for (std::size_t i = 0; i < ns; ++i) {
            if (i != c) p *= tab[i][2 * (idx[i] + y * sy[i])];
          }
          const long double* cv = tab[c] + 2 * (idx[c] + y * sy[c]);
          a0 += cv[0] * p;
          a1 += cv[1] * p;
        }
        out[2 * s] = a0;
        out[2 * s + 1] = a1;
      });
      ws.shift[bi] = rescale_both(out, std::uint64_t{1} << b.out_bits);
    }
    // The stored message is the true one times 2^shift on top of its slots' scaling, so the
    // exponent goes down by the shift. A stored value times 2^exp gives back the true value.
    ws.exp[b.out] = slot_exp(b, ws) - ws.shift[bi];
  }
  long double m = 1;
  int e = 0;
  for (const auto f : pl.finals) {
    if (static_cast<std::int32_t>(f) != pl.chain_final)
      scaled_mul(m, e, val[2 * pl.tables[f].offset]);
  }
  // Without a chain both channels stay 1 and the two results are equal.
  long double c0 = 1, c1 = 1;
  if (pl.chain_final >= 0) {
    const long double* cv =
        val + 2 * pl.tables[static_cast<std::size_t>(pl.chain_final)].offset;
    c0 = cv[0];
    c1 = cv[1];
  }
  // The larger channel near 1, both by the same power of two, for the double result.
  const long double big = std::max(c0 * m, c1 * m);
  ws.final_shift = big != 0 ? -std::ilogb(big) : 0;
  const long double r0 = std::ldexp(c0 * m, ws.final_shift);
  const long double r1 = std::ldexp(c1 * m, ws.final_shift);
  return {static_cast<double>(r0), static_cast<double>(r1)};
}

// Reverse-mode derivatives of the two channels, taken from the tables, shifts and final_shift that
// point_eval left in ws, so it must follow that call on the same workspace. Plain tables collect
// one adjoint per channel; chain tables need only one, since channel k depends on channel k of the
// chain alone and with the same factor for both.
void point_gradient(const plan& pl, const reduced_problem& pb, workspace& ws, double* d0,
                    double* d1) {
  const long double* val = ws.pval.data();
  ws.padj.assign(2 * pl.entries, 0.0L);
  long double* adj = ws.padj.data();
  const long double fs = std::ldexp(1.0L, ws.final_shift);
  // Seeds: result channel k = chain_final[k] * prod(other finals) * 2^final_shift.
  {
    const std::size_t nf = pl.finals.size();
    for (std::size_t i = 0; i < nf; ++i) {
      const auto f = pl.finals[i];
      // Each final's adjoint is the product of the others. Multiplying them anew avoids dividing
      // by a final that may be zero.
      long double rest = fs;
      for (std::size_t j = 0; j < nf; ++j) {
        const auto g = pl.finals[j];
        if (j != i && static_cast<std::int32_t>(g) != pl.chain_final) {
          rest *= val[2 * pl.tables[g].offset];
        }
      }
      long double* a = adj + 2 * pl.tables[f].offset;
      if (static_cast<std::int32_t>(f) == pl.chain_final) {
        a[0] = rest;
      } else if (pl.chain_final >= 0) {
        const long double* cv =
            val + 2 * pl.tables[static_cast<std::size_t>(pl.chain_final)].offset;
        a[0] = rest * cv[0];
        a[1] = rest * cv[1];
      } else {
        a[0] = rest;
        a[1] = rest;
      }
    }
  }
  std::uint32_t* idx = ws.idx.data();
  std::vector<const long double*> tab(pl.max_slots);
  std::vector<long double*> tad(pl.max_slots);
  long double* pre = ws.pscratch.data();
  long double* suf = pre + (pl.max_slots + 2);
  // A message is consumed only by a later bucket or as a final, so going backwards guarantees its
  // adjoint is complete before it is passed on to the slots.
  for (std::size_t bi = pl.buckets.size(); bi-- > 0;) {
    const auto& b = pl.buckets[bi];
    const std::size_t ns = b.slots.size();
    for (std::size_t i = 0; i < ns; ++i) {
      tab[i] = val + 2 * pl.tables[b.slots[i]].offset;
      tad[i] = adj + 2 * pl.tables[b.slots[i]].offset;
    }
    const long double* A = adj + 2 * pl.tables[b.out].offset;
    // The forward pass multiplied the message by 2^shift, so the chain rule multiplies its adjoint
    // by the same factor.
    const long double sc = std::ldexp(1.0L, ws.shift[bi]);
    const auto* sy = b.stride_y.data();
    // The value ns means no chain slot: i == c is then never true and c < ns selects the chain
    // case.
    const auto c = b.chain < 0 ? ns : static_cast<std::size_t>(b.chain);
    walk(b, idx, [&](std::uint64_t s) {
      const long double a0 = A[2 * s] * sc;
      const long double a1 = c < ns ? 0.0L : A[2 * s + 1] * sc;
      if (a0 == 0 && a1 == 0) return;
      for (std::uint32_t y = 0; y < 2; ++y) {
        // pre[i] * suf[i + 1] is the product of all slots but i, found without division so zero
        // entries are harmless. With three slots and i = 1 it is slot 0 times slot 2. The chain
        // slot counts as 1, so pre[ns] is the product of all the others.
        pre[0] = 1;
        for (std::size_t i = 0; i < ns; ++i) {
          pre[i + 1] = pre[i] * (i == c ? 1.0L : tab[i][2 * (idx[i] + y * sy[i])]);
        }
        suf[ns] = 1;
        for (std::size_t i = ns; i-- > 0;) {
          suf[i] = suf[i + 1] * (i == c ? 1.0L : tab[i][2 * (idx[i] + y * sy[i])]);
        }
        if (c < ns) {
          const std::uint64_t ce = 2 * (idx[c] + y * sy[c]);
          const long double cv0 = tab[c][ce], cv1 = tab[c][ce + 1];
          tad[c][ce] += a0 * pre[ns];
          for (std::size_t i = 0; i < ns; ++i) {
            if (i == c) continue;
            // A plain slot in a chain bucket affects both channels, each through its own chain
            // value; this is where the single chain adjoint splits into two.
            const long double q = a0 * pre[i] * suf[i + 1];
            const std::uint64_t e = 2 * (idx[i] + y * sy[i]);
            tad[i][e] += q * cv0;
            tad[i][e + 1] += q * cv1;
          }
        } else {
          for (std::size_t i = 0; i < ns; ++i) {
            const long double q = pre[i] * suf[i + 1];
            const std::uint64_t e = 2 * (idx[i] + y * sy[i]);
            tad[i][e] += a0 * q;
            tad[i][e + 1] += a1 * q;
          }
        }
      }
    });
  }
  const std::size_t np = pb.params.size();
  for (std::size_t p = 0; p < np; ++p) {
    d0[p] = 0;
    d1[p] = 0;
  }
  for (const auto& t : pl.tables) {
    if (t.input < 0) continue;
    const auto& f = pb.factors[static_cast<std::size_t>(t.input)];
    const long double* a = adj + 2 * t.offset;
    for (std::size_t e = 0; e < f.entries.size(); ++e) {
      const auto& fe = f.entries[e];
      if (fe.param < 0) continue;
      // An entry storing 1 - x has derivative -1 in x. Several entries may share a parameter, so
      // contributions add up: adjoints 5 at x and 2 at 1 - x give 3.
      const double sgn = fe.complement ? -1.0 : 1.0;
      d0[fe.param] += sgn * static_cast<double>(a[2 * e]);
      d1[fe.param] += sgn * static_cast<double>(a[2 * e + 1]);
    }
  }
}

// Fills the input tables with intervals over the box [lo, hi] and resets all exponents, so it must
// come before the other relaxed passes and again whenever the box changes. With indicators set,
// each end becomes 1 if positive and 0 otherwise, so the passes work on which entries can or must
// be non-zero instead of on their size.
void relax_load(const plan& pl, const reduced_problem& pb, const double* lo, const double* hi,
                workspace& ws, bool indicators) {
  double* val = ws.val.data();
  double* opt = ws.opt.data();
  auto ends = [&](const factor_entry& fe, double& l, double& h) {
    if (fe.param < 0) {
      entry_ends(fe, 0, 0, l, h);
    } else {
      entry_ends(fe, lo[fe.param], hi[fe.param], l, h);
    }
    if (indicators) {
      l = l > 0 ? 1.0 : 0.0;
      h = h > 0 ? 1.0 : 0.0;
    }
  };
  for (std::size_t i = 0; i < pl.tables.size(); ++i) ws.exp[i] = 0;
  for (const auto& t : pl.tables) {
    if (t.input < 0) continue;
    const auto& f = pb.factors[static_cast<std::size_t>(t.input)];
    double* out = val + 2 * t.offset;
    for (std::size_t e = 0; e < f.entries.size(); ++e)
      ends(f.entries[e], out[2 * e], out[2 * e + 1]);
    if (!t.coupled_use) continue;
    // End options of the pairs (1 - x, x): x at its lower end (option 0) or its upper end.
    const auto y = static_cast<std::uint32_t>(f.coupled);
    const auto ybit = std::uint32_t{1}
                      << (std::lower_bound(f.scope.begin(), f.scope.end(), y) - f.scope.begin());
    double* o = opt + t.option_offset;
    for (std::uint32_t e = 0; e < f.entries.size(); ++e) {
      // Options are stored at the index with y's bit clear and cover both values of y, matching
      // the y = 0 indices that walk maintains.
      if (e & ybit) continue;
      const auto& one = f.entries[e | ybit];
      for (int k = 0; k < 2; ++k) {
        // Pinning the parameter to one end turns the entry into a constant, so x and 1 - x come
        // from the same value. For a box [0.2, 0.4], option 0 is about (0.8, 0.2) and option 1
        // about (0.6, 0.4). An entry that is already constant gives two equal options.
        factor_entry pin = one;
        if (pin.param >= 0) {
          pin.value = k == 0 ? lo[pin.param] : hi[pin.param];
          pin.param = -1;
        }
        double* w = o + 8 * e + 4 * k;
        factor_entry z = pin;
        z.complement = 1;
        pin.complement = 0;
        ends(z, w[0], w[1]);
        ends(pin, w[2], w[3]);
      }
    }
  }
}

// Bounds every message off the chain, from below and above, and leaves the product of the
// non-chain finals in final_lo, final_hi and final_exp. None of this depends on t or the target,
// so after one call relax_chain can run repeatedly with different ones. Entries are non-negative,
// which is why lower ends multiply lower ends and upper ends upper ends.
std::array<double, 2> relax_plain(const plan& pl, workspace& ws) {
  double* val = ws.val.data();
  const double* opt = ws.opt.data();
  std::uint32_t* idx = ws.idx.data();
  std::vector<const double*> tab(pl.max_slots);
  std::vector<const double*> otab(pl.max_slots);
  for (std::size_t bi = 0; bi < pl.buckets.size(); ++bi) {
    const auto& b = pl.buckets[bi];
    if (pl.tables[b.out].chain) continue;
    const std::size_t ns = b.slots.size();
    const std::size_t np = b.plain;
    slot_tables(pl, b, val, opt, tab.data(), otab.data());
    const auto nc = ns - np;
    const std::uint32_t combos = std::uint32_t{1} << nc;
    double* out = val + 2 * pl.tables[b.out].offset;
    const auto* sy = b.stride_y.data();
    walk(b, idx, [&](std::uint64_t s) {
      double gl[2], gh[2];
      for (std::uint32_t y = 0; y < 2; ++y) {
        double l = 1, h = 1;
        for (std::size_t i = 0; i < np; ++i) {
          const double* v = tab[i] + 2 * (idx[i] + y * sy[i]);
          if (i == 0) {
            l = v[0];
            h = v[1];
          } else {
            l = mul_dn(l, v[0]);
            h = mul_up(h, v[1]);
          }
        }
        gl[y] = l;
        gh[y] = h;
      }
      if (nc == 0) {
        out[2 * s] = add_dn(gl[0], gl[1]);
        out[2 * s + 1] = add_up(gh[0], gh[1]);
        return;
      }
      double lo = std::numeric_limits<double>::infinity(), hi = 0;
      // With the other factors fixed the sum is linear in each pair's x, so its extremes lie at
      // end points and trying all 2^nc combinations covers them. For plain products 0.5 and 0.25
      // and x in [0.2, 0.4], the options give 0.45 and 0.4, so the lower bound is 0.4; independent
      // intervals would give only 0.6 * 0.5 + 0.2 * 0.25 = 0.35.
      for (std::uint32_t m = 0; m < combos; ++m) {
        double cl[2], ch[2];
        option_products(otab.data(), idx, np, nc, m, cl, ch);
        lo = std::min(lo,
                      add_dn(np ? mul_dn(cl[0], gl[0]) : cl[0], np ? mul_dn(cl[1], gl[1]) : cl[1]));
        hi = std::max(hi,
                      add_up(np ? mul_up(ch[0], gh[0]) : ch[0], np ? mul_up(ch[1], gh[1]) : ch[1]));
      }
      out[2 * s] = std::max(lo, 0.0);
      out[2 * s + 1] = hi;
    });
    ws.shift[bi] = rescale_both(out, std::uint64_t{1} << b.out_bits);
    ws.exp[b.out] = slot_exp(b, ws) - ws.shift[bi];
  }
  double lo = 1, hi = 1;
  bool first = true;
  int fexp = 0;
  for (const auto f : pl.finals) {
    if (pl.tables[f].chain) continue;
    fexp += ws.exp[f];
    const double* v = val + 2 * pl.tables[f].offset;
    if (first) {
      lo = v[0];
      hi = v[1];
      first = false;
    } else {
      lo = mul_dn(lo, v[0]);
      hi = mul_up(hi, v[1]);
      // Rescale both ends together to stay clear of underflow.
      if (hi != 0 && hi < tiny) {
        // Scaling up by a power of two is exact, so the bounds stay valid without outward
        // rounding.
        const int k = -std::ilogb(hi);
        lo = std::ldexp(lo, k);
        hi = std::ldexp(hi, k);
        fexp -= k;
      }
    }
  }
  ws.final_lo = lo;
  ws.final_hi = hi;
  ws.final_exp = fexp;
  return {lo, hi};
}

// Returns a lower bound over the box of channel target minus t times the sum of both channels,
// with its slope in t. A positive bound means the target's share exceeds t everywhere in the box.
// The plan must include the query. The bound is rounded downwards, whereas slopes use ordinary
// rounding and are not bounds. Both numbers are scaled by 2^-chain_exp, which leaves the sign
// intact.
std::array<double, 2> relax_chain(const plan& pl, workspace& ws, double t, int target) {
  double* val = ws.val.data();
  const double* opt = ws.opt.data();
  std::uint32_t* idx = ws.idx.data();
  {
    double* h = val + 2 * pl.tables[static_cast<std::size_t>(pl.indicator)].offset;
    // The weight is 1 - t at the target and -t elsewhere, both with slope -1. For target 1 and t =
    // 0.3 the values are -0.3 at q = 0 and about 0.7 at q = 1.
    for (int q = 0; q < 2; ++q) {
      h[2 * q] = q == target ? outward::one_minus_dn(t) : -t;
      h[2 * q + 1] = -1.0;
    }
  }
  std::vector<const double*> tab(pl.max_slots);
  std::vector<const double*> otab(pl.max_slots);
  for (std::size_t bi = 0; bi < pl.buckets.size(); ++bi) {
    const auto& b = pl.buckets[bi];
    if (b.chain < 0) continue;
    const std::size_t ns = b.slots.size();
    const std::size_t np = b.plain;
    const auto c = static_cast<std::size_t>(b.chain);
    slot_tables(pl, b, val, opt, tab.data(), otab.data());
    const auto nc = ns - np;
    const std::uint32_t combos = std::uint32_t{1} << nc;
    double* out = val + 2 * pl.tables[b.out].offset;
    const auto* sy = b.stride_y.data();
    walk(b, idx, [&](std::uint64_t s) {
      double gv[2], gs[2];
      for (std::uint32_t y = 0; y < 2; ++y) {
        double l = 1, h = 1;
        // A flag is used instead of i == 0 because the chain may itself be slot 0.
        bool first = true;
        for (std::size_t i = 0; i < np; ++i) {
          if (i == c) continue;
          const double* v = tab[i] + 2 * (idx[i] + y * sy[i]);
          if (first) {
            l = v[0];
            h = v[1];
            first = false;
          } else {
            l = mul_dn(l, v[0]);
            h = mul_up(h, v[1]);
          }
        }
        const double* g = tab[c] + 2 * (idx[c] + y * sy[c]);
        if (first) {
          gv[y] = g[0];
          gs[y] = g[1];
        } else if (g[0] >= 0) {
          gv[y] = mul_dn(g[0], l);
          gs[y] = g[1] * l;
        } else {
          gv[y] = mul_dn(g[0], h);
          gs[y] = g[1] * h;
        }
      }
      if (nc == 0) {
        out[2 * s] = add_dn(gv[0], gv[1]);
        out[2 * s + 1] = gs[0] + gs[1];
        return;
      }
      double best = std::numeric_limits<double>::infinity(), slope = 0;
      for (std::uint32_t m = 0; m < combos; ++m) {
        double cl[2], ch[2];
        option_products(otab.data(), idx, np, nc, m, cl, ch);
        double tv[2], ts[2];
        for (int y = 0; y < 2; ++y) {
          const double f = gv[y] >= 0 ? cl[y] : ch[y];
          tv[y] = mul_dn(f, gv[y]);
          ts[y] = f * gs[y];
        }
        const double v = add_dn(tv[0], tv[1]);
        // The slope is kept from the combination that gives the minimum; on a tie the first one
        // stays.
        if (v < best) {
          best = v;
          slope = ts[0] + ts[1];
        }
      }
      out[2 * s] = best;
      out[2 * s + 1] = slope;
    });
    // Values and slopes take the same power of two.
    ws.shift[bi] = rescale(out, std::uint64_t{1} << b.out_bits);
    ws.exp[b.out] = slot_exp(b, ws) - ws.shift[bi];
  }
  const double* g = val + 2 * pl.tables[static_cast<std::size_t>(pl.chain_final)].offset;
  // The non-chain finals enter with the same sign rule, using the interval relax_plain stored.
  const double f = g[0] >= 0 ? ws.final_lo : ws.final_hi;
  ws.chain_exp = ws.exp[static_cast<std::size_t>(pl.chain_final)] + ws.final_exp;
  return {mul_dn(g[0], f), g[1] * f};
}

// Encloses the derivative, with respect to each parameter, of the function relax_chain bounds,
// over the whole box and all t in [t_lo, t_hi]. It reads the non-chain tables of relax_plain and
// overwrites the chain tables with intervals in place of value and slope, which is harmless since
// relax_chain rebuilds them. Results are scaled by 2^-grad_exp.
void relax_gradient(const plan& pl, const reduced_problem& pb, workspace& ws, double t_lo,
                    double t_hi, int target, double* dlo, double* dhi) {
  double* val = ws.val.data();
  const double* opt = ws.opt.data();
  std::uint32_t* idx = ws.idx.data();
  // The chain as intervals over the box and t in [t_lo, t_hi].
  {
    double* h = val + 2 * pl.tables[static_cast<std::size_t>(pl.indicator)].offset;
    for (int q = 0; q < 2; ++q) {
      // 1 - t falls as t grows, so the ends swap. For t in [0.2, 0.3] the target weight is about
      // [0.7, 0.8] and the other is [-0.3, -0.2].
      if (q == target) {
        h[2 * q] = outward::one_minus_dn(t_hi);
        h[2 * q + 1] = outward::one_minus_up(t_lo);
      } else {
        h[2 * q] = -t_hi;
        h[2 * q + 1] = -t_lo;
      }
    }
  }
  std::vector<const double*> tab(pl.max_slots);
  std::vector<const double*> otab(pl.max_slots);
  for (std::size_t bi = 0; bi < pl.buckets.size(); ++bi) {
    const auto& b = pl.buckets[bi];
    if (b.chain < 0) continue;
    const std::size_t ns = b.slots.size();
    const std::size_t np = b.plain;
    slot_tables(pl, b, val, opt, tab.data(), otab.data());
    const auto nc = ns - np;
    const std::uint32_t combos = std::uint32_t{1} << nc;
    double* out = val + 2 * pl.tables[b.out].offset;
    const auto* sy = b.stride_y.data();
    walk(b, idx, [&](std::uint64_t s) {
      double gl[2], gh[2];
      for (std::uint32_t y = 0; y < 2; ++y) {
        double l = 1, h = 1;
        for (std::size_t i = 0; i < np; ++i) {
          const double* v = tab[i] + 2 * (idx[i] + y * sy[i]);
          if (i == 0) {
            l = v[0];
            h = v[1];
          } else {
            // The chain slot is among these and may be negative or straddle zero, so the product
            // needs the general interval rule.
            imul(l, h, v[0], v[1], l, h);
          }
        }
        gl[y] = l;
        gh[y] = h;
      }
      if (nc == 0) {
        out[2 * s] = add_dn(gl[0], gl[1]);
        out[2 * s + 1] = add_up(gh[0], gh[1]);
        return;
      }
      // Both ends start at infinity because chain messages can be wholly negative; starting hi at
      // 0 would loosen the upper end.
      double lo = std::numeric_limits<double>::infinity();
      double hi = -std::numeric_limits<double>::infinity();
      for (std::uint32_t m = 0; m < combos; ++m) {
        double cl[2], ch[2];
        option_products(otab.data(), idx, np, nc, m, cl, ch);
        double tl[2], th[2];
        for (int y = 0; y < 2; ++y) imul(gl[y], gh[y], cl[y], ch[y], tl[y], th[y]);
        lo = std::min(lo, add_dn(tl[0], tl[1]));
        hi = std::max(hi, add_up(th[0], th[1]));
      }
      out[2 * s] = lo;
      out[2 * s + 1] = hi;
    });
    ws.shift[bi] = rescale_both(out, std::uint64_t{1} << b.out_bits);
    ws.exp[b.out] = slot_exp(b, ws) - ws.shift[bi];
  }
  ws.grad_exp = 0;
  // Summed from the tables directly, since the reverse pass multiplies the stored finals and not
  // the product relax_plain may have rescaled.
  for (const auto f : pl.finals) ws.grad_exp += ws.exp[f];
  // Reverse pass: enclosures of d f / d entry for every table entry.
  ws.adj.assign(2 * pl.entries, 0.0);
  double* adj = ws.adj.data();
  {
    const std::size_t nf = pl.finals.size();
    for (std::size_t i = 0; i < nf; ++i) {
      double l = 1, h = 1;
      bool first = true;
      for (std::size_t j = 0; j < nf; ++j) {
        if (j == i) continue;
        const double* v = val + 2 * pl.tables[pl.finals[j]].offset;
        if (first) {
          l = v[0];
          h = v[1];
          first = false;
        } else {
          imul(l, h, v[0], v[1], l, h);
        }
      }
      double* a = adj + 2 * pl.tables[pl.finals[i]].offset;
      a[0] = l;
      a[1] = h;
    }
  }
  std::vector<double*> tad(pl.max_slots);
  // All buckets take part here, not just those on the chain, because parameters anywhere influence
  // the result. Coupled slots enter through their plain intervals rather than their options, which
  // can widen the enclosure but keeps it valid.
  for (std::size_t bi = pl.buckets.size(); bi-- > 0;) {
    const auto& b = pl.buckets[bi];
    const std::size_t ns = b.slots.size();
    for (std::size_t i = 0; i < ns; ++i) {
      tab[i] = val + 2 * pl.tables[b.slots[i]].offset;
      tad[i] = adj + 2 * pl.tables[b.slots[i]].offset;
    }
    const double* A = adj + 2 * pl.tables[b.out].offset;
    const int sh = ws.shift[bi];
    const auto* sy = b.stride_y.data();
    walk(b, idx, [&](std::uint64_t s) {
      const double al = std::ldexp(A[2 * s], sh), ah = std::ldexp(A[2 * s + 1], sh);
      // Only an adjoint that is exactly zero at both ends can be skipped; an interval that merely
      // contains zero still contributes.
      if (al == 0 && ah == 0) return;
      for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::size_t i = 0; i < ns; ++i) {
          double l = al, h = ah;
          for (std::size_t j = 0; j < ns; ++j) {
            if (j == i) continue;
            const double* v = tab[j] + 2 * (idx[j] + y * sy[j]);
            imul(l, h, v[0], v[1], l, h);
          }
          double* a = tad[i] + 2 * (idx[i] + y * sy[i]);
          a[0] = add_dn(a[0], l);
          a[1] = add_up(a[1], h);
        }
      }
    });
  }
  const std::size_t P = pb.params.size();
  for (std::size_t p = 0; p < P; ++p) {
    dlo[p] = 0;
    dhi[p] = 0;
  }
  for (const auto& t : pl.tables) {
    if (t.input < 0) continue;
    const auto& f = pb.factors[static_cast<std::size_t>(t.input)];
    const double* a = adj + 2 * t.offset;
    for (std::size_t e = 0; e < f.entries.size(); ++e) {
      const auto& fe = f.entries[e];
      if (fe.param < 0) continue;
      const auto p = static_cast<std::size_t>(fe.param);
      // Negation swaps the ends: an adjoint in [1, 3] contributes [-3, -1] to the parameter.
      if (fe.complement) {
        dlo[p] = add_dn(dlo[p], -a[2 * e + 1]);
        dhi[p] = add_up(dhi[p], -a[2 * e]);
      } else {
        dlo[p] = add_dn(dlo[p], a[2 * e]);
        dhi[p] = add_up(dhi[p], a[2 * e + 1]);
      }
    }
  }
  // A message scaled far up (entries near the bottom of the double range) can carry an
  // adjoint that overflows, and infinity times a zero entry leaves no enclosure: say nothing.
  for (std::size_t p = 0; p < P; ++p) {
    // Written as a negated comparison so that NaN at either end also lands here; dlo > dhi would
    // let it through.
    if (!(dlo[p] <= dhi[p])) {
      dlo[p] = -std::numeric_limits<double>::infinity();
      dhi[p] = std::numeric_limits<double>::infinity();
    }
  }
}

}  // namespace ipb::infer::elim
