/*
 * Bounds a sum, over the assignments of a network's variables, of the product of its table rows
 * when each row may be any point of its own set. A schedule fixes the elimination order, index
 * strides and message flow, and the elimination runs it step by step, turning earlier messages
 * into the next with intervals rounded outward. With weights on the target's states the same pass
 * bounds N - t D, and with plain ones N or D alone. A tracked pass then walks the kept messages
 * backwards, recording where one row was taken at different points and what that gained the bound;
 * the choice of the row to branch on reads those marks. Fixed points go through the same steps to
 * give the value of one actual distribution, and a change to one variable's rows remakes just the
 * messages downstream. The working storage belongs to the problem object, so a tracked pass must
 * come before the calls that read its points or marks.
 */
#include "infer/multi_relax.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>

namespace ipb::infer::multi {
namespace {

// Outward steps: a product or sum of doubles is within half an ulp of the true value, so two
// ulps of relative slack hold it.
constexpr double slack = 4.5e-16;
// Zero stays exactly zero under both steps, so a state ruled out by the evidence adds nothing to a
// sum and no width to an interval.
inline double down(double x) { return x - std::fabs(x) * slack; }
inline double up(double x) { return x + std::fabs(x) * slack; }

// Two nonnegative intervals need just matching ends. Otherwise the extremes lie among the four
// corner products: [-0.5, 0.2] times [0.1, 0.4] gives -0.05, -0.2, 0.02 and 0.08, hence [-0.2,
// 0.08] before rounding. Negative ends come from the target's weights, such as -t.
inline interval mul(interval a, interval b) {
  if (a.lo >= 0 && b.lo >= 0) return {down(a.lo * b.lo), up(a.hi * b.hi)};
  const double p1 = a.lo * b.lo, p2 = a.lo * b.hi, p3 = a.hi * b.lo, p4 = a.hi * b.hi;
  return {down(std::min({p1, p2, p3, p4})), up(std::max({p1, p2, p3, p4}))};
}

// The most entries one message may hold. make_schedule compares it with a size computed in double,
// so a huge product is refused before the integer size is formed and could wrap.
constexpr std::uint64_t max_entries = std::uint64_t{1} << 24;

// min (or max) of sum q_v c_v over the row's set; `q` gets the point (k entries).
double optimise(const rowset& r, const double* c, bool maximise, double* q) {
  // Reads at most 256 states, the length of the order array below. The returned value is rounded
  // to nearest, not outward; make_message ignores it and builds its own certified sum from the
  // point left in q.
  const int k = r.k;
  if (r.vertices) {
    const std::uint32_t m = r.count();
    // Starting at the infinite end lets the first point win, and the strict comparison keeps the
    // earliest point among equals, so the same costs give the same point on each call.
    double best = maximise ? -HUGE_VAL : HUGE_VAL;
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < m; ++i) {
      const double* p = r.pts.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(k);
      double v = 0;
      for (int s = 0; s < k; ++s) v += p[s] * c[s];
      if (maximise ? v > best : v < best) {
        best = v;
        at = i;
      }
    }
    const double* p = r.pts.data() + static_cast<std::size_t>(at) * static_cast<std::size_t>(k);
    std::copy(p, p + k, q);
    return best;
  }
  // Greedy fill: every state at its lower end, the rest to the best states first.
  std::array<int, 256> order;
  // Example for a minimum: lower ends {0.1, 0.2, 0.3}, upper ends {0.5, 0.6, 0.7}, costs {3, 1,
  // 2}. The lower ends leave 0.4 to place, state 1 is cheapest and has room for all of it, so q =
  // {0.1, 0.6, 0.3} and the value is 1.5.
  double rest = 1.0;
  for (int s = 0; s < k; ++s) {
    order[static_cast<std::size_t>(s)] = s;
    q[s] = r.lo[static_cast<std::size_t>(s)];
    rest -= q[s];
  }
  // Insertion sort: rows have few states.
  for (int i = 1; i < k; ++i) {
    // The strict comparison leaves states of equal cost in index order. With all costs zero the
    // row is therefore filled from state 0 upwards, which gives the default point of rows that no
    // tracked pass has met.
    const int s = order[static_cast<std::size_t>(i)];
    int j = i - 1;
    while (j >= 0 && (maximise ? c[order[static_cast<std::size_t>(j)]] < c[s]
                               : c[order[static_cast<std::size_t>(j)]] > c[s])) {
      order[static_cast<std::size_t>(j) + 1] = order[static_cast<std::size_t>(j)];
      --j;
    }
    order[static_cast<std::size_t>(j + 1)] = s;
  }
  for (int i = 0; i < k && rest > 0; ++i) {
    const int s = order[static_cast<std::size_t>(i)];
    // The inner minimum respects both the mass left and the state's upper end. The outer maximum
    // stops a slightly negative room from taking mass away, and a fixed state gets nothing, so its
    // value stays exactly its lower end.
    const double add = std::max(0.0, std::min(rest, r.up[static_cast<std::size_t>(s)] - q[s]));
    q[s] += add;
    rest -= add;
  }
  double v = 0;
  for (int s = 0; s < k; ++s) v += q[s] * c[s];
  return v;
}

// One state's least and greatest probability over a row's set.
interval box_of(const rowset& r, int s) {
  // An interval row's stored ends are returned as they are, so they should be ends the row can
  // attain; split tightens them after a cut for this reason. A vertex row is scanned instead, as
  // the extreme of one coordinate over a hull lies at one of its points.
  const auto us = static_cast<std::size_t>(s);
  if (!r.vertices) return {r.lo[us], r.up[us]};
  const auto k = static_cast<std::size_t>(r.k);
  double lo = 1, hi = 0;
  for (std::uint32_t i = 0; i < r.count(); ++i) {
    lo = std::min(lo, r.pts[i * k + us]);
    hi = std::max(hi, r.pts[i * k + us]);
  }
  return {lo, hi};
}

// Which ends of `a` and `b` make end `e` (0 lo, 1 hi) of mul(a, b).
inline std::pair<int, int> ends_of(interval a, interval b, int e) {
  // The products are listed in the same order as in mul, so the index carries both ends: its high
  // bit is the end of a, its low bit the end of b. Index 2, for instance, means the upper end of a
  // times the lower end of b.
  if (a.lo >= 0 && b.lo >= 0) return {e, e};
  const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  int at = 0;
  for (int i = 1; i < 4; ++i) {
    if (e == 0 ? p[i] < p[at] : p[i] > p[at]) at = i;
  }
  return {at >> 1, at & 1};
}

// After a tracked elimination: from the lower end of the result back through the steps, which
// end of every message entry it was made of, and so which point each row took in each context
// that counts. A row whose points differ there is where the relaxation is loose (differ_); a
// row used in one context, or always at the same point, is optimised exactly. Rows taken as
// boxes stay marked.
void mark_differ(problem& p, const schedule& sch, const std::vector<const rowset*>& rows,
                 std::int64_t target, const std::vector<interval>& w) {
  // For each message entry, bit 0 of used says its lower end feeds the result and bit 1 its upper
  // end. weight holds two numbers per entry, at 2 * entry + end: the summed size of the factors
  // that multiply that end on its way to the result.
  std::vector<std::vector<std::uint8_t>>& used = p.used_;
  std::vector<std::vector<double>>& weight = p.uweight_;
  used.resize(sch.steps.size());
  weight.resize(sch.steps.size());
  for (std::size_t i = 0; i < sch.steps.size(); ++i) {
    used[i].assign(sch.steps[i].size, 0);
    weight[i].assign(2 * sch.steps[i].size, 0.0);
  }
  // Clears the marks that belong to this walk alone. seen_ and differ_ are left as they are, since
  // reset_tracking prepared them before the elimination and the box rows' marks in differ_ must
  // survive.
  auto clear_rows = [&p](std::uint32_t v) {
    const std::uint64_t b = p.row_base_[v], n = p.net_.configurations(v);
    std::fill(p.useen_.begin() + static_cast<std::ptrdiff_t>(b),
              p.useen_.begin() + static_cast<std::ptrdiff_t>(b + n), 0);
    std::fill(p.score_.begin() + static_cast<std::ptrdiff_t>(b),
              p.score_.begin() + static_cast<std::ptrdiff_t>(b + n), 0.0);
  };
  for (const std::uint32_t v : sch.vars) clear_rows(v);
  for (const auto& st : sch.steps) {
    for (const auto& bx : st.boxes) clear_rows(bx.var);
  }
  auto end_of = [](interval x, int e) { return std::fabs(e ? x.hi : x.lo); };
  {
    // The roots' product, traced from its lower end.
    std::vector<interval> part{{1.0, 1.0}};
    // part[j] is the product of the first j roots. Keeping these prefixes lets the walk split each
    // product into its left part and its last factor, and ends_of tells which end of both was
    // used.
    for (const std::uint32_t m : sch.roots) part.push_back(mul(part.back(), p.msgs_[m][0]));
    int e = 0;
    double g = 1.0;
    for (std::size_t j = sch.roots.size(); j-- > 0;) {
      const interval f = p.msgs_[sch.roots[j]][0];
      const auto [e1, e2] = ends_of(part[j], f, e);
      used[sch.roots[j]][0] |= static_cast<std::uint8_t>(1 << e2);
      // A factor's weight is what everything else multiplies it by: g covers the factors to its
      // right, already walked, and the prefix covers those to its left. g takes in this factor
      // afterwards, ready for the next one.
      weight[sch.roots[j]][static_cast<std::size_t>(e2)] += g * end_of(part[j], e1);
      g *= end_of(f, e2);
      e = e1;
    }
  }
  auto& [a, clo, chi, qlo, qhi] = p.trace_step_;
  // Messages are taken by later steps, so going backwards means that all uses of message i have
  // been marked before step i is expanded. It reads the messages left in msgs_ by the elimination
  // just run.
  for (std::size_t i = sch.steps.size(); i-- > 0;) {
    const schedule::step& st = sch.steps[i];
    const std::uint32_t V = st.var;
    const int k = p.net_.state_count(V);
    const auto uk = static_cast<std::size_t>(k);
    const int obs = p.ev_[V];
    const std::uint64_t rb = p.row_base_[V];
    p.trace_step_.begin(st.scope.size(), uk);
    std::vector<std::vector<interval>>& parts = p.trace_parts_;
    std::vector<std::vector<problem::trace_factor>>& srcs = p.trace_factors_;
    if (parts.size() < uk) parts.resize(uk);
    if (srcs.size() < uk) srcs.resize(uk);
    // The odometer turns before the test for unused entries, so the digits stay in step with o
    // even when an entry is skipped.
    for (std::uint64_t o = 0; o < st.size; ++o) {
      if (o > 0) {
        for (std::size_t j = st.scope.size(); j-- > 0;) {
          if (++a[j] < static_cast<std::uint32_t>(p.net_.state_count(st.scope[j]))) break;
          a[j] = 0;
        }
      }
      const std::uint8_t u = used[i][o];
      if (!u) continue;
      for (int v = 0; v < k; ++v) {
        auto& pt = parts[static_cast<std::size_t>(v)];
        auto& sr = srcs[static_cast<std::size_t>(v)];
        pt.assign(1, {1.0, 1.0});
        sr.clear();
        // No factors are listed for a state the evidence rules out, so tracing it later does
        // nothing.
        if (obs >= 0 && v != obs) {
          pt[0] = {0.0, 0.0};
        } else {
          // The eliminated variable's digit sits in the slot after the scope's, where the index
          // maps expect it.
          a[st.scope.size()] = static_cast<std::uint32_t>(v);
          for (std::size_t m = 0; m < st.inputs.size(); ++m) {
            std::uint64_t idx = 0;
            for (const auto& [pos, stride] : st.maps[m]) idx += a[pos] * stride;
            const interval f = p.msgs_[st.inputs[m]][idx];
            pt.push_back(mul(pt.back(), f));
            sr.push_back({st.inputs[m], idx, f});
          }
          if (static_cast<std::int64_t>(V) == target) {
            // Weight and boxes are multiplied in the same order as in make_message, so the
            // intermediate products, and with them the ends chosen, are the ones the elimination
            // had. The two largest 32-bit values stand in for a message index: one marks the
            // weight, which needs no record, the other a box, whose entry field holds the row's
            // id.
            pt.push_back(mul(pt.back(), w[static_cast<std::size_t>(v)]));
            sr.push_back({UINT32_MAX, 0, w[static_cast<std::size_t>(v)]});
          }
          for (const auto& bx : st.boxes) {
            std::uint64_t xc = 0;
            for (const auto& [pos, stride] : bx.row_map) xc += a[pos] * stride;
            const rowset& rc = *rows[p.row_base_[bx.var] + xc];
            const interval f = box_of(rc, static_cast<int>(a[bx.pos]));
            pt.push_back(mul(pt.back(), f));
            sr.push_back({UINT32_MAX - 1, p.row_base_[bx.var] + xc, f});
          }
        }
        clo[static_cast<std::size_t>(v)] = pt.back().lo;
        chi[static_cast<std::size_t>(v)] = pt.back().hi;
      }
      // Back through one state's product from its end e, of weight g: the end of each message
      // entry used, and its weight; a box gains the relaxation its width times its weight.
      auto trace = [&](std::size_t v, int e, double g) {
        const auto& pt = parts[v];
        const auto& sr = srcs[v];
        for (std::size_t j = sr.size(); j-- > 0;) {
          const auto [e1, e2] = ends_of(pt[j], sr[j].value, e);
          const double gj = g * end_of(pt[j], e1);
          if (sr[j].msg < UINT32_MAX - 1) {
            used[sr[j].msg][sr[j].entry] |= static_cast<std::uint8_t>(1 << e2);
            weight[sr[j].msg][2 * sr[j].entry + static_cast<std::uint64_t>(e2)] += gj;
          } else if (sr[j].msg == UINT32_MAX - 1) {
            // A box is relaxed by its whole width, as its states are bounded one by one. A width
            // of 0.2 under a weight of 0.5 adds 0.1 to the row's score.
            p.score_[sr[j].entry] += gj * (sr[j].value.hi - sr[j].value.lo);
          }
          g *= end_of(sr[j].value, e2);
          e = e1;
        }
      };
      const double w0 = weight[i][2 * o], w1 = weight[i][2 * o + 1];
      if (!st.own) {
        // Without its own row the step is a plain sum over the states, so each end of the entry
        // draws on the same end of each state's product.
        for (std::size_t v = 0; v < uk; ++v) {
          if (u & 1) trace(v, 0, w0);
          if (u & 2) trace(v, 1, w1);
        }
        continue;
      }
      std::uint64_t x = 0;
      for (const auto& [pos, stride] : st.row_map) x += a[pos] * stride;
      const rowset& r = *rows[rb + x];
      const std::uint64_t id = rb + x;
      double* f = p.ufirst_.data() + p.value_base_[V] + x * uk;
      // The first point a row takes becomes its reference; a later one that is more than 1e-12
      // away in some state marks the row as taken differently. The tolerance keeps mere rounding
      // in the greedy fill from counting as a difference.
      auto take = [&](const std::vector<double>& q) {
        if (!p.useen_[id]) {
          p.useen_[id] = 1;
          std::copy(q.begin(), q.begin() + k, f);
        } else if (!p.differ_[id]) {
          for (std::size_t v = 0; v < uk; ++v) {
            if (std::fabs(f[v] - q[v]) > 1e-12) p.differ_[id] = 1;
          }
        }
      };
      // What this context's point gains over the row's first one, at this entry's weight.
      auto gain = [&](const std::vector<double>& q, const std::vector<double>& c, double g) {
        double d = 0;
        for (std::size_t v = 0; v < uk; ++v) d += (f[v] - q[v]) * c[v];
        p.score_[id] += g * std::fabs(d);
      };
      // The lower end (e = 0) takes the row's minimising point, the upper end its maximising
      // one; a state of positive coefficient is traced from the same end, a negative from the
      // other.
      for (int e = 0; e < 2; ++e) {
        if (!(u & (1 << e))) continue;
        const std::vector<double>& c = e ? chi : clo;
        std::vector<double>& q = e ? qhi : qlo;
        const double g = e ? w1 : w0;
        (void)optimise(r, c.data(), e == 1, q.data());
        take(q);
        gain(q, c, g);
        for (std::size_t v = 0; v < uk; ++v) {
          // States given no mass add nothing to this end, so what lies behind them is not marked;
          // this is what keeps the trace to the contexts that count.
          if (q[v] != 0) trace(v, q[v] >= 0 ? e : 1 - e, g * std::fabs(q[v]));
        }
      }
    }
  }
}

// Fills st.strides from its maps.
void lay_out(schedule::step& st) {
  // One line of strides per index to keep: the inputs, then the own row, then the boxes, each with
  // a column per scope variable and a last one for the eliminated variable. The own row's line is
  // present, all zero, even when the step has no own row, so that boxes start at inputs + 1 in
  // every step.
  const std::size_t w1 = st.scope.size() + 1;
  const std::size_t rows = st.inputs.size() + 1 + st.boxes.size();
  st.strides.assign(rows * w1, 0);
  auto put = [&](std::size_t row, const std::vector<std::pair<std::uint32_t, std::uint64_t>>& map) {
    for (const auto& [pos, stride] : map) st.strides[row * w1 + pos] += stride;
  };
  for (std::size_t m = 0; m < st.inputs.size(); ++m) put(m, st.maps[m]);
  if (st.own) put(st.inputs.size(), st.row_map);
  for (std::size_t b = 0; b < st.boxes.size(); ++b) {
    put(st.inputs.size() + 1 + b, st.boxes[b].row_map);
  }
}

// Makes message i of `sch` into msgs[i] from the messages it takes (msgs[input]).
void make_message(problem& p, const schedule& sch, std::size_t i,
                  const std::vector<const rowset*>& rows, std::int64_t target,
                  const std::vector<interval>& w, std::vector<std::vector<interval>>& msgs,
                  bool track) {
  // The inputs must already be in msgs, which holds when steps run in schedule order. The scratch
  // storage is shared, so two messages of one problem object cannot be made at the same time.
  auto& [a, clo, chi, qlo, qhi] = p.scratch_step_;
  const schedule::step& st = sch.steps[i];
  const std::uint32_t V = st.var;
  const int k = p.net_.state_count(V);
  const auto uk = static_cast<std::size_t>(k);
  std::vector<interval>& out = msgs[i];
  out.resize(st.size);
  p.scratch_step_.begin(st.scope.size(), uk);
  const int obs = p.ev_[V];
  const std::uint64_t rb = p.row_base_[V];
  const std::size_t ns = st.scope.size(), w1 = ns + 1, nin = st.inputs.size();
  std::vector<std::uint32_t>& radix = p.scratch_k_;
  radix.resize(ns);
  for (std::size_t j = 0; j < ns; ++j) {
    radix[j] = static_cast<std::uint32_t>(p.net_.state_count(st.scope[j]));
  }
  // Each input's, the own row's and each box's index at var = 0, kept by the odometer.
  const std::uint64_t* S = st.strides.data();
  const std::size_t nidx = st.strides.size() / w1;
  std::vector<std::uint64_t>& base = p.scratch_index_;
  base.assign(nidx, 0);
  for (std::uint64_t o = 0; o < st.size; ++o) {
    if (o > 0) {
      // The next assignment of the scope, the last variable fastest.
      for (std::size_t j = ns; j-- > 0;) {
        if (++a[j] < radix[j]) {
          // Indices are moved by differences instead of being summed afresh for each entry. With
          // state counts {2, 3}, going from digits (0, 2) to (1, 0) takes 2 strides of the last
          // variable off each index and adds one stride of the first.
          for (std::size_t r = 0; r < nidx; ++r) base[r] += S[r * w1 + j];
          break;
        }
        for (std::size_t r = 0; r < nidx; ++r) base[r] -= (radix[j] - 1) * S[r * w1 + j];
        a[j] = 0;
      }
    }
    for (int v = 0; v < k; ++v) {
      interval prod{1.0, 1.0};
      if (obs >= 0 && v != obs) {
        prod = {0.0, 0.0};
      } else {
        a[ns] = static_cast<std::uint32_t>(v);
        const auto uv = static_cast<std::uint64_t>(v);
        for (std::size_t m = 0; m < nin; ++m) {
          // base is the index at state 0 of the eliminated variable; its own stride, in the last
          // column, moves to state v.
          prod = mul(prod, msgs[st.inputs[m]][base[m] + uv * S[m * w1 + ns]]);
        }
        if (static_cast<std::int64_t>(V) == target) prod = mul(prod, w[static_cast<std::size_t>(v)]);
        for (std::size_t b = 0; b < st.boxes.size(); ++b) {
          const auto& bx = st.boxes[b];
          const std::size_t r = nin + 1 + b;
          const rowset& rc = *rows[p.row_base_[bx.var] + base[r] + uv * S[r * w1 + ns]];
          // A box belongs to a child not yet eliminated, so the child's state is one of the
          // scope's digits. The row is chosen by the parents' digits and gives the range of that
          // one entry.
          prod = mul(prod, box_of(rc, static_cast<int>(a[bx.pos])));
        }
      }
      clo[static_cast<std::size_t>(v)] = prod.lo;
      chi[static_cast<std::size_t>(v)] = prod.hi;
    }
    double sl = 0, sh = 0;
    for (std::size_t v = 0; v < uk; ++v) {
      sl += std::fabs(clo[v]);
      sh += std::fabs(chi[v]);
    }
    // A relative allowance for adding k terms, applied to the sum of their sizes so that
    // cancelling terms are covered too. For three states it is 10 * 1.2e-16 = 1.2e-15.
    const double err = (2.0 * static_cast<double>(k) + 4.0) * 1.2e-16;
    if (!st.own) {
      // The variable's table was dropped or already taken as a box, so its states are simply added
      // up, with no row to optimise.
      double lo = 0, hi = 0;
      for (std::size_t v = 0; v < uk; ++v) {
        lo += clo[v];
        hi += chi[v];
      }
      out[o] = {lo - err * sl, hi + err * sh};
      continue;
    }
    // The row index has no part for the eliminated variable, which is not its own parent, so one
    // row serves all its states and can be optimised over them together.
    const std::uint64_t x = base[nin];
    const rowset& r = *rows[rb + x];
    // The slack: rounding of the sum, and of the point where an interval row's state is free
    // (a fixed state, and every point of a vertex row, is exact).
    (void)optimise(r, clo.data(), false, qlo.data());
    (void)optimise(r, chi.data(), true, qhi.data());
    // Each weight with the end of its coefficient that bounds the sum: a row's point may have
    // negative entries (the difference of two points, when a row is tested for fixing).
    double vlo = 0, vhi = 0;
    for (std::size_t v = 0; v < uk; ++v) {
      vlo += qlo[v] * (qlo[v] >= 0 ? clo[v] : chi[v]);
      vhi += qhi[v] * (qhi[v] >= 0 ? chi[v] : clo[v]);
    }
    // Mass placed by the greedy fill carries rounding of its own, so its allowance is taken on the
    // bare coefficients and not on the products, which could be tiny where the point is. It counts
    // only for interval rows with a state free to move.
    const double dev = (static_cast<double>(k) + 2.0) * 2.3e-16;  // a free state's point
    double ml = 0, mh = 0, fl = 0, fh = 0;
    for (std::size_t v = 0; v < uk; ++v) {
      ml += std::fabs(qlo[v] * clo[v]);
      mh += std::fabs(qhi[v] * chi[v]);
      if (!r.vertices && r.up[v] > r.lo[v]) {
        fl += std::fabs(clo[v]);
        fh += std::fabs(chi[v]);
      }
    }
    out[o] = {vlo - err * ml - dev * fl, vhi + err * mh + dev * fh};
    if (track) {
      const std::uint64_t id = rb + x;
      double* f = p.first_.data() + p.value_base_[V] + x * uk;
      // Only the point of the first context met is kept, and only the one for the lower end.
      // Together these give one point per row, an actual distribution, which tracked_points and
      // evaluate_tracked turn into a candidate for the inner bound.
      if (!p.seen_[id]) {
        p.seen_[id] = 1;
        std::copy(qlo.begin(), qlo.begin() + k, f);
      }
    }
  }
}

// The product of the roots' messages: the whole sum.
interval roots_product(const schedule& sch, const std::vector<std::vector<interval>>& msgs) {
  // With no roots the product is the empty one, [1, 1], which is the right sum for a part without
  // variables.
  interval total{1.0, 1.0};
  for (const std::uint32_t m : sch.roots) total = mul(total, msgs[m][0]);
  return total;
}

// Messages are made in step order because each one reads earlier ones. With track set, the caller
// must have run reset_tracking first; the backward walk comes last because it needs the finished
// messages.
interval eliminate(problem& p, const schedule& sch, const std::vector<const rowset*>& rows,
                   std::int64_t target, const std::vector<interval>& w, bool track) {
  p.msgs_.resize(sch.steps.size());
  for (std::size_t i = 0; i < sch.steps.size(); ++i) {
    make_message(p, sch, i, rows, target, w, p.msgs_, track);
  }
  const interval total = roots_product(sch, p.msgs_);
  if (track) mark_differ(p, sch, rows, target, w);
  return total;
}

// Clearing comes before the box rows are marked, because those variables are in sch.vars as well
// and the reverse order would wipe their marks.
void reset_tracking(problem& p, const schedule& sch) {
  for (const std::uint32_t v : sch.vars) {
    const std::uint64_t b = p.row_base_[v], n = p.net_.configurations(v);
    std::fill(p.seen_.begin() + static_cast<std::ptrdiff_t>(b),
              p.seen_.begin() + static_cast<std::ptrdiff_t>(b + n), 0);
    std::fill(p.differ_.begin() + static_cast<std::ptrdiff_t>(b),
              p.differ_.begin() + static_cast<std::ptrdiff_t>(b + n), 0);
  }
  // Rows taken as boxes are relaxed wherever they are used.
  for (const auto& st : sch.steps) {
    for (const auto& bx : st.boxes) {
      const std::uint64_t b = p.row_base_[bx.var], n = p.net_.configurations(bx.var);
      std::fill(p.differ_.begin() + static_cast<std::ptrdiff_t>(b),
                p.differ_.begin() + static_cast<std::ptrdiff_t>(b + n), 1);
    }
  }
}

// How far state s's probability ranges over the row's set.
double spread(const rowset& r, std::size_t s) {
  const interval b = box_of(r, static_cast<int>(s));
  return b.hi - b.lo;
}

}  // namespace

// Zero for a row that is a single point, which is how branch_row tells that nothing is left to
// split.
double width(const rowset& r) {
  double w = 0;
  for (std::size_t s = 0; s < static_cast<std::size_t>(r.k); ++s) w = std::max(w, spread(r, s));
  return w;
}

// The extreme points of an interval row: the greedy fill in every order of the states,
// deduplicated.
rowset points_of(const rowset& r) {
  // Tries all k! orders, so it suits small rows only; split calls it for up to 5 states, at most
  // 120 orders. For two states with ranges [0.2, 0.5] and [0.5, 0.8], filling state 0 first gives
  // {0.5, 0.5} and state 1 first {0.2, 0.8}.
  const auto k = static_cast<std::size_t>(r.k);
  rowset out;
  out.vertices = true;
  out.k = r.k;
  std::vector<int> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> q(k);
  do {
    double rest = 1.0;
    for (std::size_t s = 0; s < k; ++s) {
      q[s] = r.lo[s];
      rest -= q[s];
    }
    for (const int s : order) {
      const auto us = static_cast<std::size_t>(s);
      const double add = std::max(0.0, std::min(rest, r.up[us] - q[us]));
      q[us] += add;
      rest -= add;
    }
    bool seen = false;
    for (std::size_t i = 0; i + k <= out.pts.size() && !seen; i += k) {
      bool same = true;
      // Different orders often reach the same point with slightly different rounding, so points
      // are compared with a tolerance. Without it near copies would pile up and splits would
      // separate equal points.
      for (std::size_t s = 0; s < k && same; ++s) same = std::fabs(out.pts[i + s] - q[s]) <= 1e-15;
      seen = same;
    }
    if (!seen) out.pts.insert(out.pts.end(), q.begin(), q.end());
  } while (std::next_permutation(order.begin(), order.end()));
  return out;
}

std::pair<rowset, rowset> split(const rowset& given) {
  // A row of few states is split by its extreme points, so that it becomes one point after a
  // few splits; a row of many states by cutting its widest interval.
  const rowset r = !given.vertices && given.k <= 5 ? points_of(given) : given;
  // A single point cannot be divided, so both halves are the row itself. A caller that wants
  // progress has to pick a row of some width, as branch_row does.
  if (r.vertices && r.count() < 2) return {r, r};
  const auto k = static_cast<std::size_t>(r.k);
  std::size_t widest = 0;
  for (std::size_t s = 1; s < k; ++s) {
    if (spread(r, s) > spread(r, widest)) widest = s;
  }
  if (!r.vertices) {
    rowset a = r, b = r;
    // Both halves keep the middle value, so together they cover the whole set and no distribution
    // is lost.
    const double mid = 0.5 * (r.lo[widest] + r.up[widest]);
    a.up[widest] = mid;
    b.lo[widest] = mid;
    for (rowset* x : {&a, &b}) {
      std::vector<double> ends(x->lo);
      ends.insert(ends.end(), x->up.begin(), x->up.end());
      // Cutting one state's range can put other states' ends out of reach, since the row must sum
      // to 1. The ends go in as one array, the k lower ones and then the k upper ones, and come
      // back in the same layout.
      net::reachable_row(ends);
      std::copy(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(k), x->lo.begin());
      std::copy(ends.begin() + static_cast<std::ptrdiff_t>(k), ends.end(), x->up.begin());
    }
    return {std::move(a), std::move(b)};
  }
  const std::uint32_t m = r.count();
  std::vector<std::uint32_t> order(m);
  for (std::uint32_t i = 0; i < m; ++i) order[i] = i;
  // Sorting by the state with the widest range puts points that are low in it in one half and high
  // ones in the other, which narrows both. The stable sort keeps equal points in their old order,
  // so splits are repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return r.pts[x * k + widest] < r.pts[y * k + widest];
  });
  rowset a, b;
  a.vertices = b.vertices = true;
  a.k = b.k = r.k;
  for (std::uint32_t i = 0; i < m; ++i) {
    // Five points go two and three, and neither half is empty since there are at least two. The
    // halves' hulls need not cover the whole hull between them; that is enough because the extreme
    // posterior is reached with each row at one of its extreme points.
    rowset& into = i < m / 2 ? a : b;
    const double* pt = r.pts.data() + order[i] * k;
    into.pts.insert(into.pts.end(), pt, pt + k);
  }
  return {std::move(a), std::move(b)};
}

// Numbers all rows and all row entries of the network in one run each. row_base_[v] + x is the id
// of row x of variable v, and its entries start at value_base_[v] + x * k. With 1, 2 and 4
// configurations row_base_ is {0, 1, 3, 7}. These ids index the rows passed to an elimination as
// well as the marks and scores.
problem::problem(const net::network& net, const std::vector<int>& evidence)
    : net_(net), ev_(evidence) {
  const std::uint32_t V = net.size();
  row_base_.assign(V + 1, 0);
  value_base_.assign(V + 1, 0);
  for (std::uint32_t v = 0; v < V; ++v) {
    row_base_[v + 1] = row_base_[v] + net.configurations(v);
    value_base_[v + 1] =
        value_base_[v] + net.configurations(v) * static_cast<std::uint64_t>(net.state_count(v));
  }
  base_.resize(row_base_[V]);
  for (std::uint32_t v = 0; v < V; ++v) {
    const int k = net.state_count(v);
    const auto uk = static_cast<std::size_t>(k);
    for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
      const net::row_view rv = net.row(v, x);
      rowset& r = base_[row_base_[v] + x];
      r.k = k;
      if (rv.kind == net::row_kind::vertices) {
        r.vertices = true;
        r.pts.resize(rv.vertex_count() * uk);
        for (std::uint32_t i = 0; i < rv.vertex_count(); ++i) {
          for (int s = 0; s < k; ++s) r.pts[i * uk + static_cast<std::size_t>(s)] = rv.vertex(i, s);
        }
      } else {
        r.lo.resize(uk);
        r.up.resize(uk);
        for (int s = 0; s < k; ++s) {
          r.lo[static_cast<std::size_t>(s)] = rv.lower(s);
          r.up[static_cast<std::size_t>(s)] = rv.upper(s);
        }
      }
    }
  }
  first_.assign(value_base_[V], 0.0);
  ufirst_.assign(value_base_[V], 0.0);
  seen_.assign(row_base_[V], 0);
  useen_.assign(row_base_[V], 0);
  score_.assign(row_base_[V], 0.0);
  differ_.assign(row_base_[V], 0);
}

// The pointers refer to the problem's own rows and hold only as long as it does. A caller narrows
// a row by replacing its pointer in this list, which leaves the base rows untouched.
std::vector<const rowset*> problem::base_rows() const {
  std::vector<const rowset*> out(base_.size());
  for (std::size_t i = 0; i < base_.size(); ++i) out[i] = &base_[i];
  return out;
}

// Plans one elimination: which variables and tables take part, in what order, and how each step
// finds its entries. Without a target the plan covers the evidence and its ancestors. On
// too_large, out is left half built and must not be run.
net::error problem::make_schedule(std::optional<std::uint32_t> target, schedule& out,
                                  bool query_first) const {
  const std::uint32_t V = net_.size();
  // The ancestors of the target and of the observed variables: the rest sums to 1.
  // Marks every ancestor of the variables on `todo`; whether any was new.
  auto mark_ancestors = [this](std::vector<std::uint8_t>& mark, std::vector<std::uint32_t> todo) {
    // The starting variables are not marked by this itself, so callers mark them first. The return
    // value lets the loop over observed variables below tell when nothing new came in.
    bool grew = false;
    while (!todo.empty()) {
      const std::uint32_t x = todo.back();
      todo.pop_back();
      for (const std::uint32_t u : net_.parents(x)) {
        if (!mark[u]) {
          mark[u] = 1;
          todo.push_back(u);
          grew = true;
        }
      }
    }
    return grew;
  };
  std::vector<std::uint8_t> in(V, 0);
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t v = 0; v < V; ++v) {
    if (ev_[v] >= 0 || (target && *target == v)) {
      in[v] = 1;
      seeds.push_back(v);
    }
  }
  mark_ancestors(in, std::move(seeds));
  // With a target, only the part connected to it takes part: the moral graph of the ancestors,
  // walked from the target without passing through observed variables. The rest multiplies
  // P(X = s, e) and P(e) alike. An observed variable reached only from its children keeps its
  // state but not its table (that table is such a factor too).
  std::vector<std::uint8_t> dropped(V, 0);
  if (target) {
    std::vector<std::uint8_t> reach(V, 0);
    std::vector<std::uint32_t> queue{*target};
    reach[*target] = 1;
    auto visit = [&](std::uint32_t u) {
      if (in[u] && !reach[u]) {
        reach[u] = 1;
        queue.push_back(u);
      }
    };
    for (std::size_t h = 0; h < queue.size(); ++h) {
      const std::uint32_t v = queue[h];
      if (ev_[v] >= 0 && v != *target) continue;  // reached, not passed through
      for (const std::uint32_t u : net_.parents(v)) visit(u);
      for (const std::uint32_t c : net_.children(v)) {
        // A child that is neither an ancestor of the target or evidence nor one of them sums to 1
        // and links nothing. One that is in joins its parents to each other, which is why they are
        // visited too.
        if (!in[c]) continue;
        visit(c);
        for (const std::uint32_t u : net_.parents(c)) visit(u);
      }
    }
    // An observed variable with some parents in the part and some not brings the others and
    // their ancestors in (they are d-separated, but its table needs them).
    for (bool grew = true; grew;) {
      // Repeats until nothing changes, as the ancestors just added may themselves include an
      // observed variable with only some parents in. The marking stands before the "or", so it
      // runs even when grew is already true.
      grew = false;
      for (std::uint32_t v = 0; v < V; ++v) {
        if (!reach[v] || ev_[v] < 0) continue;
        bool some = false, all = true;
        for (const std::uint32_t u : net_.parents(v)) {
          some |= reach[u] != 0;
          all &= reach[u] != 0;
        }
        if (!some || all) continue;
        grew = mark_ancestors(reach, {v}) || grew;
      }
    }
    for (std::uint32_t v = 0; v < V; ++v) in[v] = reach[v];
    for (std::uint32_t v = 0; v < V; ++v) {
      // After the loop above an observed variable has either all its parents in the part or none,
      // so the first one answers for all. One without parents keeps its table.
      if (!in[v] || ev_[v] < 0 || net_.parents(v).empty()) continue;
      dropped[v] = in[net_.parents(v)[0]] ? 0 : 1;
    }
  }
  out = schedule();
  for (std::uint32_t v = 0; v < V; ++v) {
    // A variable whose table is dropped is still eliminated, since other tables depend on its
    // observed state; only its own rows stay out of the tables.
    if (in[v]) out.vars.push_back(v);
    if (in[v] && !dropped[v]) out.tables.push_back(v);
  }
  std::vector<std::uint32_t> pending(V, 0);  // children in the part not yet eliminated
  for (const std::uint32_t v : out.vars) {
    for (const std::uint32_t c : net_.children(v)) pending[v] += in[c];
  }
  // Dropped tables count as absorbed from the start, so no step picks them up and no scope is
  // widened by them.
  std::vector<std::uint8_t> done(V, 0), absorbed(dropped);
  std::vector<std::vector<std::uint32_t>> scopes;  // per message
  std::vector<std::uint8_t> taken;
  std::vector<std::uint32_t> scope;
  auto add = [&](std::uint32_t u, std::uint32_t v) {
    if (u != v && std::find(scope.begin(), scope.end(), u) == scope.end()) scope.push_back(u);
  };
  // The message eliminating v would make.
  auto bucket_scope = [&](std::uint32_t v) {
    // The scope is shared scratch: each call overwrites it with the variables of the tables and
    // open messages that hold v, without v itself. The size is kept in double so that a very wide
    // scope gives a large number and not a wrapped one.
    scope.clear();
    if (!absorbed[v]) {
      for (const std::uint32_t u : net_.parents(v)) add(u, v);
    }
    for (const std::uint32_t c : net_.children(v)) {
      if (!in[c] || absorbed[c]) continue;
      add(c, v);
      for (const std::uint32_t u : net_.parents(c)) add(u, v);
    }
    for (std::size_t m = 0; m < scopes.size(); ++m) {
      if (taken[m]) continue;
      if (std::find(scopes[m].begin(), scopes[m].end(), v) == scopes[m].end()) continue;
      for (const std::uint32_t u : scopes[m]) add(u, v);
    }
    double size = 1;
    for (const std::uint32_t u : scope) size *= net_.state_count(u);
    return size;
  };
  for (std::size_t n = 0; n < out.vars.size(); ++n) {
    std::int64_t pick = -1;
    double pick_size = HUGE_VAL;
    // The target goes first even though its children are still waiting, and their tables are then
    // taken as boxes.
    if (n == 0 && query_first && target) {
      pick = *target;
      pick_size = bucket_scope(*target);
    } else {
      for (const std::uint32_t v : out.vars) {
        // A variable is ready once all its children in the part are gone, so its own row can be
        // optimised where it is eliminated. Among the ready ones the smallest table wins, and the
        // strict comparison gives ties to the lower index, so the order is repeatable.
        if (done[v] || pending[v] != 0) continue;
        const double size = bucket_scope(v);
        if (size < pick_size) {
          pick_size = size;
          pick = v;
        }
      }
    }
    // The scan leaves the shared scope at whichever candidate it tried last, so it is rebuilt for
    // the chosen one before the step copies it.
    const auto v = static_cast<std::uint32_t>(pick);
    (void)bucket_scope(v);
    if (pick_size > static_cast<double>(max_entries)) {
      return {net::error_code::too_large,
              "eliminating '" + net_.var_name(v) + "' needs a table of " +
                  std::to_string(static_cast<std::uint64_t>(pick_size)) +
                  " entries, more than 2^24"};
    }
    schedule::step st;
    st.var = v;
    st.scope = scope;
    st.radix.assign(st.scope.size(), 1);
    // The last scope variable varies fastest. With state counts {2, 3} the radix becomes {3, 1}
    // and the size 6, so digits (1, 2) are entry 5; the odometers in make_message and mark_differ
    // count in this same order.
    for (std::size_t j = st.scope.size(); j-- > 0;) {
      st.radix[j] = st.size;
      st.size *= static_cast<std::uint64_t>(net_.state_count(st.scope[j]));
    }
    auto position = [&](std::uint32_t u) -> std::uint32_t {
      if (u == v) return static_cast<std::uint32_t>(st.scope.size());
      return static_cast<std::uint32_t>(std::find(st.scope.begin(), st.scope.end(), u) -
                                        st.scope.begin());
    };
    // Strides follow the network's numbering of configurations, with the last parent fastest. A
    // parent that is the eliminated variable maps to the slot after the scope.
    auto row_map_of = [&](std::uint32_t c) {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> map;
      const auto pa = net_.parents(c);
      std::uint64_t stride = 1;
      for (std::size_t j = pa.size(); j-- > 0;) {
        map.emplace_back(position(pa[j]), stride);
        stride *= static_cast<std::uint64_t>(net_.state_count(pa[j]));
      }
      return map;
    };
    // Each message is taken by one step only, the first to eliminate a variable in its scope.
    // Using it again would multiply the same factor in twice.
    for (std::size_t m = 0; m < scopes.size(); ++m) {
      if (taken[m]) continue;
      if (std::find(scopes[m].begin(), scopes[m].end(), v) == scopes[m].end()) continue;
      taken[m] = 1;
      st.inputs.push_back(static_cast<std::uint32_t>(m));
      std::vector<std::pair<std::uint32_t, std::uint64_t>> map;
      std::uint64_t stride = 1;
      for (std::size_t j = scopes[m].size(); j-- > 0;) {
        map.emplace_back(position(scopes[m][j]), stride);
        stride *= static_cast<std::uint64_t>(net_.state_count(scopes[m][j]));
      }
      st.maps.push_back(std::move(map));
    }
    st.own = !absorbed[v];
    if (st.own) {
      st.row_map = row_map_of(v);
      absorbed[v] = 1;
    }
    // Children before parents leaves no open child table here, as each child took its own when it
    // was eliminated. Boxes therefore arise just in the step that puts the target first, and those
    // children later run without an own row.
    for (const std::uint32_t c : net_.children(v)) {
      if (!in[c] || absorbed[c]) continue;
      st.boxes.push_back({c, position(c), row_map_of(c)});
      absorbed[c] = 1;
    }
    lay_out(st);
    scopes.push_back(st.scope);
    taken.push_back(0);
    out.steps.push_back(std::move(st));
    done[v] = 1;
    for (const std::uint32_t u : net_.parents(v)) --pending[u];
  }
  // A message still open at the end has an empty scope, because any variable in it would have
  // taken it when eliminated. It is one number, which is why the roots are read at entry 0.
  for (std::size_t m = 0; m < scopes.size(); ++m) {
    if (!taken[m]) out.roots.push_back(static_cast<std::uint32_t>(m));
  }
  // taker leads from each message to the step that uses it, and on to a root, marked by
  // UINT32_MAX. row_step gives the step that uses a variable's table, sorted so that it can be
  // searched; a table is used once, so a variable has at most one entry.
  out.taker.assign(out.steps.size(), UINT32_MAX);
  for (std::size_t i = 0; i < out.steps.size(); ++i) {
    const auto& st = out.steps[i];
    for (const std::uint32_t m : st.inputs) out.taker[m] = static_cast<std::uint32_t>(i);
    if (st.own) out.row_step.emplace_back(st.var, static_cast<std::uint32_t>(i));
    for (const auto& bx : st.boxes) out.row_step.emplace_back(bx.var, static_cast<std::uint32_t>(i));
  }
  std::sort(out.row_step.begin(), out.row_step.end());
  return {};
}

// Target -1 matches no variable, so the empty weight list is never read and the sum is P(e) itself
// over the unsplit rows.
interval problem::evidence_bounds(const schedule& sch) {
  return eliminate(*this, sch, base_rows(), -1, {}, false);
}

interval problem::part_evidence(const schedule& sch, const std::vector<const rowset*>& rows) {
  return eliminate(*this, sch, rows, -1, {}, false);
}

// Bounds all the target's states at once from one elimination per state and one more for P(e),
// without any search. The optional output hands back the bounds of the part's P(e).
std::vector<std::array<double, 2>> quick_brackets(problem& p, const schedule& sch,
                                                  std::uint32_t target, interval* evidence) {
  // N_t: the part's P(target = t, e), and last D, its P(e), each from one elimination.
  const auto k = static_cast<std::size_t>(p.net_.state_count(target));
  std::vector<interval> n(k + 1), w(k, {0.0, 0.0});
  const std::vector<const rowset*> rows = p.base_rows();
  for (std::size_t s = 0; s < k; ++s) {
    // One state at a time has weight 1, which turns the sum into P(target = s, e); the weight is
    // put back to 0 for the next state.
    w[s] = {1.0, 1.0};
    n[s] = eliminate(p, sch, rows, target, w, false);
    w[s] = {0.0, 0.0};
  }
  const interval d = p.part_evidence(sch, rows);
  if (evidence) *evidence = d;
  // The margins cover the rounding of the sums (k terms) and of the division.
  const double m = 4.0 * static_cast<double>(k + 2) * 1.2e-16;
  std::vector<std::array<double, 2>> out(k, {0.0, 1.0});
  for (std::size_t s = 0; s < k; ++s) {
    // P(s | e) = n_s / (n_s + rest) rises with n_s and falls with the rest, so each end pairs
    // opposite ends. With n_0 in [0.1, 0.2] and n_1 in [0.3, 0.4], state 0 lies between 0.1 / 0.5
    // = 0.2 and 0.2 / 0.5 = 0.4. Dividing by P(e)'s own bounds is a second way, and the tighter
    // result is kept.
    double lo_rest = 0, hi_rest = 0;
    for (std::size_t t = 0; t < k; ++t) {
      if (t == s) continue;
      lo_rest += std::max(0.0, n[t].lo);
      hi_rest += n[t].hi;
    }
    const double nlo = std::max(0.0, n[s].lo), nhi = n[s].hi;
    double lo = 0, hi = 1;
    if (nlo > 0) lo = std::max(nlo / ((nlo + hi_rest) * (1 + m)) * (1 - m), 0.0);
    if (nlo > 0 && d.hi > 0) lo = std::max(lo, nlo / d.hi * (1 - m));
    if (nhi + lo_rest > 0) hi = nhi / ((nhi + lo_rest) * (1 - m)) * (1 + m);
    if (d.lo > 0) hi = std::min(hi, nhi / d.lo * (1 + m));
    // A state whose quotients are not finite or cross keeps [0, 1], which holds in any case.
    if (std::isfinite(lo) && std::isfinite(hi) && lo <= hi) {
      out[s] = {std::clamp(lo, 0.0, 1.0), std::clamp(hi, 0.0, 1.0)};
    }
  }
  return out;
}

// Puts weight 1 - t on state s and -t on the others, so that the sum is N - t D; maximise flips
// the signs to bound t D - N. At t = 0.3 the weights are 0.7 and -0.3. In both cases it is the
// result's lower end that certifies t, when it is at least 0.
interval relaxed(problem& p, const schedule& sch, const std::vector<const rowset*>& rows,
                 std::uint32_t target, int s, double t, bool maximise, bool track) {
  const int k = p.net_.state_count(target);
  std::vector<interval>& w = p.scratch_w_;
  w.resize(static_cast<std::size_t>(k));
  for (int v = 0; v < k; ++v) {
    const double one = v == s ? 1.0 : 0.0;
    const double x = maximise ? t - one : one - t;
    // The subtraction may round, so each weight is widened to an interval that holds the exact
    // value.
    w[static_cast<std::size_t>(v)] = {down(x), up(x)};
  }
  // Marks add up over a pass, so they are cleared just before it; leftovers from another node's
  // rows would blame or record the wrong points.
  if (track) reset_tracking(p, sch);
  return eliminate(p, sch, rows, target, w, track);
}

// The points come out in the order of sch.vars and, within a variable, of its configurations, not
// by row id, so a reader has to walk the same order.
void problem::tracked_points(const schedule& sch, std::vector<rowset>& points) const {
  // Every row of the part at its recorded point (its own first extreme point if never met).
  std::size_t count = 0;
  for (const std::uint32_t v : sch.vars) count += net_.configurations(v);
  points.clear();
  points.reserve(count);
  std::vector<double> q(256), zero(256, 0.0);
  for (const std::uint32_t v : sch.vars) {
    const int k = net_.state_count(v);
    const auto uk = static_cast<std::size_t>(k);
    for (std::uint64_t x = 0; x < net_.configurations(v); ++x) {
      const std::uint64_t id = row_base_[v] + x;
      rowset r;
      r.k = k;
      if (seen_[id]) {
        const double* f = first_.data() + value_base_[v] + x * uk;
        r.lo.assign(f, f + k);
      } else {
        (void)optimise(base_[id], zero.data(), false, q.data());
        r.lo.assign(q.begin(), q.begin() + k);
      }
      // A point is stored as an interval row with equal ends. The elimination then runs on it
      // unchanged, and optimise can return nothing else.
      r.up = r.lo;
      points.push_back(std::move(r));
    }
  }
}

void problem::point_message(const schedule& sch, std::size_t i,
                            const std::vector<const rowset*>& rows, std::uint32_t target) {
  make_message(*this, sch, i, rows, target, point_wn_, point_n_, false);
  // Where the target's weights have had no effect yet, N and D share the message, so a copy saves
  // the second pass.
  if (point_weighed_[i]) {
    make_message(*this, sch, i, rows, target, point_wd_, point_d_, false);
  } else {
    point_d_[i] = point_n_[i];
  }
}

std::pair<double, double> problem::point_values(const schedule& sch) const {
  const interval n = roots_product(sch, point_n_), d = roots_product(sch, point_d_);
  // With each row at a point the intervals are only as wide as the rounding, so the middle serves
  // as the value. It is a plain estimate, not a certified end.
  return {0.5 * (n.lo + n.hi), 0.5 * (d.lo + d.hi)};
}

// Evaluates one distribution from scratch, returning N = P(target = s, e) and D = P(e) for the
// part, and leaves all messages in place. points_update builds on them, so it has to follow a call
// with the same schedule and target.
std::pair<double, double> problem::points_begin(const schedule& sch,
                                                const std::vector<const rowset*>& rows,
                                                std::uint32_t target, int s) {
  const auto k = static_cast<std::size_t>(net_.state_count(target));
  point_wn_.assign(k, {0.0, 0.0});
  point_wd_.assign(k, {1.0, 1.0});
  point_wn_[static_cast<std::size_t>(s)] = {1.0, 1.0};
  point_n_.resize(sch.steps.size());
  point_d_.resize(sch.steps.size());
  // The two weights differ only at the target's step: the messages off its path to the root
  // are the same for both, made once.
  point_weighed_.assign(sch.steps.size(), 0);
  for (std::size_t i = 0; i < sch.steps.size(); ++i) {
    if (sch.steps[i].var != target) continue;
    // Each message has one taker, so the messages the weights can reach form a single path from
    // the target's step to a root.
    for (auto j = static_cast<std::uint32_t>(i); j != UINT32_MAX; j = sch.taker[j]) {
      point_weighed_[j] = 1;
    }
  }
  for (std::size_t i = 0; i < sch.steps.size(); ++i) point_message(sch, i, rows, target);
  return point_values(sch);
}

// Remakes the messages from the step that uses var's table to the root, leaving the rest as they
// were. It is right only if no other variable's rows changed since the last call, because their
// messages would be stale. The path climbs in step order, so each message reads inputs already
// renewed. A variable with no table in the plan changes nothing.
std::pair<double, double> problem::points_update(const schedule& sch,
                                                 const std::vector<const rowset*>& rows,
                                                 std::uint32_t target, std::uint32_t var) {
  const auto at = std::lower_bound(sch.row_step.begin(), sch.row_step.end(),
                                   std::pair<std::uint32_t, std::uint32_t>{var, 0});
  if (at != sch.row_step.end() && at->first == var) {
    for (std::uint32_t i = at->second; i != UINT32_MAX; i = sch.taker[i]) {
      point_message(sch, i, rows, target);
    }
  }
  return point_values(sch);
}

// Gives callers outside this unit the same row optimiser the elimination uses, so that both settle
// ties alike.
double optimise_row(const rowset& r, const double* c, bool maximise, double* q) {
  return optimise(r, c, maximise, q);
}

double problem::evaluate_points(const schedule& sch, const std::vector<const rowset*>& rows,
                                std::uint32_t target, int s) {
  const auto [nn, dd] = points_begin(sch, rows, target, s);
  // When this distribution gives the evidence probability 0 it has no posterior and is left out,
  // which NaN signals; callers must test for it. The negated comparison catches a NaN divisor too.
  if (!(dd > 0)) return std::nan("");
  return std::clamp(nn / dd, 0.0, 1.0);
}

// Value of the distribution recorded by the last tracked pass: an inner bound got from the
// relaxation at the cost of one evaluation. The rows come from the base sets where none was
// recorded.
double problem::evaluate_tracked(const schedule& sch, std::uint32_t target, int s) {
  // Every row of the part at its recorded point, in storage kept from call to call.
  if (points_.size() != base_.size()) {
    points_.resize(base_.size());
    for (std::size_t i = 0; i < base_.size(); ++i) {
      points_[i].k = base_[i].k;
      points_[i].lo.resize(static_cast<std::size_t>(base_[i].k));
      points_[i].up.resize(static_cast<std::size_t>(base_[i].k));
    }
  }
  std::vector<const rowset*>& rows = scratch_rows_;
  rows.resize(base_.size());
  // Every id needs a valid pointer, so rows outside the part keep their base sets; the loop below
  // puts points in place of those inside it.
  for (std::size_t i = 0; i < base_.size(); ++i) rows[i] = &base_[i];
  std::vector<double>& zero = scratch_zero_;
  zero.assign(256, 0.0);
  for (const std::uint32_t v : sch.vars) {
    const int k = net_.state_count(v);
    const auto uk = static_cast<std::size_t>(k);
    for (std::uint64_t x = 0; x < net_.configurations(v); ++x) {
      const std::uint64_t id = row_base_[v] + x;
      rowset& r = points_[id];
      if (seen_[id]) {
        const double* f = first_.data() + value_base_[v] + x * uk;
        std::copy(f, f + k, r.lo.begin());
      } else {
        (void)optimise(base_[id], zero.data(), false, r.lo.data());
      }
      std::copy(r.lo.begin(), r.lo.end(), r.up.begin());
      rows[id] = &r;
    }
  }
  std::vector<const rowset*> held;
  held.swap(rows);  // evaluate_points may use the scratch itself
  const double out = evaluate_points(sch, held, target, s);
  held.swap(rows);
  return out;
}

std::vector<double> problem::first_choice(std::uint64_t id) const {
  // Finds the variable that owns the row id: the last one whose base is not above it. With bases
  // {0, 1, 3} and id 2 the search stops at index 2, so it is variable 1 and its configuration 1.
  const auto v = static_cast<std::uint32_t>(
      std::upper_bound(row_base_.begin(), row_base_.end(), id) - row_base_.begin() - 1);
  const int k = net_.state_count(v);
  const auto uk = static_cast<std::size_t>(k);
  std::vector<double> q(uk);
  if (seen_[id]) {
    const double* f = first_.data() + value_base_[v] + (id - row_base_[v]) * uk;
    q.assign(f, f + k);
  } else {
    std::vector<double> zero(uk, 0.0);
    (void)optimise(base_[id], zero.data(), false, q.data());
  }
  return q;
}

// Picks the row to split from the marks and scores of the last tracked pass, so rows must be the
// list that pass ran on. Only rows whose tables take part are considered, as splitting another
// could not move the bound.
std::int64_t problem::branch_row(const schedule& sch,
                                 const std::vector<const rowset*>& rows) const {
  std::int64_t best = -1, any = -1;
  // Widths up to 1e-12 count as settled, and the starting score of -1 lets a marked row with score
  // 0 still qualify.
  double best_w = 1e-12, any_w = 1e-12, best_s = -1;
  for (const std::uint32_t v : sch.tables) {
    for (std::uint64_t x = 0; x < net_.configurations(v); ++x) {
      const std::uint64_t id = row_base_[v] + x;
      const double w = width(*rows[id]);
      // The most the row's different points gained the bound, the wider row among equals.
      if (differ_[id] && w > 1e-12 &&
          (score_[id] > best_s || (score_[id] == best_s && w > best_w))) {
        best_w = w;
        best_s = score_[id];
        best = static_cast<std::int64_t>(id);
      }
      if (w > any_w) {
        any_w = w;
        any = static_cast<std::int64_t>(id);
      }
    }
  }
  // With no marked row left wide enough, the widest row of the part is split instead. A result of
  // -1 means that all rows are points within the tolerance and there is nothing left to branch on.
  return best >= 0 ? best : any;
}

}  // namespace ipb::infer::multi
