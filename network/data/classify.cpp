/*
 * Classifies table records by a network of interval probabilities and cross-validates such
 * classifiers. For each record it bounds the posterior of one binary class variable, keeps the
 * classes that no other dominates and, separately, picks one class by the centre network.
 * classifier::make recognises the naive shape and tabulates logarithms for it; run then only adds
 * them up per record, and for other shapes runs inference twice per record. score, given the same
 * rows as run, turns answers into counts, and figures_of turns counts into ratios. evaluate chains
 * learning, make, run and score over the folds, with one tally per value of s.
 */
#include "data/classify.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "data/learn.hpp"
#include "data/many.hpp"
#include "support/team.hpp"

namespace ipb::data {
namespace {

// The strides of credal and precise follow this constant, but the two-element arrays and the 1 - p
// complements below assume two states outright, so it cannot be raised alone.
constexpr int states = 2;  // binary networks
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// The classes that no other class dominates, from each class's bounds.
std::uint64_t undominated(const double* lo, const double* up, int n) {
  // A class is dropped only when its upper bound is strictly below the greatest lower bound, so
  // ties stay. With P(C = 1) in [0.4, 0.7], class 0 has [0.3, 0.6] and 0.6 >= 0.4 keeps both (set
  // 3); with [0.55, 0.7] class 0 tops out at 0.45 and only bit 1 remains (set 2). One bit per
  // class limits n to 64.
  double best_lower = lo[0];
  for (int c = 1; c < n; ++c) best_lower = std::max(best_lower, lo[c]);
  std::uint64_t set = 0;
  for (int c = 0; c < n; ++c) {
    if (!(up[c] < best_lower)) set |= std::uint64_t{1} << c;
  }
  return set;
}

// Whether `cls` is a root whose children are every other variable, each with no other parent
// and no child.
bool is_naive(const net::network& net, std::uint32_t cls) {
  // A network of cls alone passes as well: the loop rejects nothing, and the posterior bounds are
  // then the prior's own interval.
  if (net.in_degree(cls) != 0) return false;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (v == cls) continue;
    const auto ps = net.parents(v);
    if (ps.size() != 1 || ps[0] != cls || !net.children(v).empty()) return false;
  }
  return true;
}

// Zero becomes -inf, which then absorbs every finite term added to it, as a zero factor does in a
// product. Since logs of probabilities are never +inf, such sums cannot turn into NaN.
double safe_log(double x) { return x > 0 ? std::log(x) : minus_inf; }

// A / (A + B) from log A and log B (either may be -inf); `both_zero` when A = B = 0.
double share(double log_a, double log_b, double both_zero) {
  // The infinite cases go first because -inf minus -inf would be NaN.
  if (log_a == minus_inf && log_b == minus_inf) return both_zero;
  if (log_b == minus_inf) return 1.0;
  if (log_a == minus_inf) return 0.0;
  // Only the difference of the logs is exponentiated, so products too small for a double still
  // give the right ratio. For A = 0.2 and B = 0.6 this is 1 / (1 + 3) = 0.25.
  return 1.0 / (1.0 + std::exp(log_b - log_a));
}

// P(class = 1 | e) = A / (A + B), A = P(C = 1) prod P(x_i | C = 1), B likewise for C = 0; with
// every row separately specified the bounds take A at one end and B at the other.
//   lower = A_min / (A_min + B_max), upper = A_max / (A_max + B_min)
// under the regular extension (over the choices that give the evidence positive probability).
// False when every choice gives it probability 0.
bool posterior_bounds(double a_min, double a_max, double b_min, double b_max, double& lower,
                      double& upper) {
  // Testing the maxima is enough: if both are zero, no choice gives the evidence positive
  // probability.
  if (a_max == minus_inf && b_max == minus_inf) return false;
  // When A_min and B_max are both zero, B is zero under every choice, so wherever the posterior is
  // defined it is 1; for the upper bound A is the one that is zero throughout, hence 0. With A and
  // B both in [0.1, 0.3] the bounds are 0.1 / 0.4 = 0.25 and 0.3 / 0.4 = 0.75.
  lower = share(a_min, b_max, 1.0);
  upper = share(a_max, b_min, 0.0);
  return true;
}

// Runs f(begin, end, member) over blocks of [0, n) on a team.
template <class F>
void over_blocks(int threads, std::uint64_t n, std::uint64_t block, F&& f) {
  const std::uint64_t blocks = (n + block - 1) / block;
  // The serial case hands f the whole range at once as member 0, so f must not rely on ranges of
  // block size. With n = 0 it is not called at all.
  if (threads <= 1 || blocks <= 1) {
    if (n) f(std::uint64_t{0}, n, 0);
    return;
  }
  team_rec tm;
  team_open(tm, threads);
  std::atomic<std::uint64_t> next{0};
  const int parts = static_cast<int>(std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(tm.size)));
  team_for_members(tm, parts, [&](int, int m) {
    for (;;) {
      // The shared counter gives each block number to one member only, and a member that finishes
      // early simply takes more blocks.
      const std::uint64_t b = next.fetch_add(1);
      if (b >= blocks) return;
      // The last block is cut at n: 10000 records in blocks of 4096 make 3 blocks, the last being
      // [8192, 10000).
      f(b * block, std::min(n, (b + 1) * block), m);
    }
  });
  team_close(tm);
}

}  // namespace

struct classifier::impl {
  // Not owned: run builds its plans from this network on the general path, so it must outlive the
  // classifier.
  const net::network* net = nullptr;
  std::uint32_t cls = 0;
  infer::options opt;
  net::network centre;
  bool naive = false;
  // Naive: per variable v and state x, {log min, log max} of P(x | C = 1) then of P(x | C = 0),
  // and {log P(x | C = 1), log P(x | C = 0)} of the centre network.
  std::vector<double> credal;   // 4 per (v, x)
  std::vector<double> precise;  // 2 per (v, x)
  // The order min, max for state 1, then min, max for state 0 matches the four values in credal,
  // so run can add them term by term.
  double prior[4] = {};         // log min, log max of P(C = 1), then of P(C = 0)
  double prior_centre[2] = {};
};

// Defaulted below the definition of impl, so that destroying or moving p_ sees the complete type.
// naive() and run() dereference p_, so they need a classifier that make returned.
classifier::classifier() = default;
classifier::~classifier() = default;
classifier::classifier(classifier&&) noexcept = default;
classifier& classifier::operator=(classifier&&) noexcept = default;
bool classifier::naive() const { return p_->naive; }

net::result<classifier> classifier::make(const net::network& net, std::uint32_t cls,
                                         const infer::options& opt) {
  net::result<classifier> r;
  if (cls >= net.size()) {
    r.err = {net::error_code::bad_argument, "the class variable is out of range"};
    return r;
  }
  auto c = centre(net);
  if (!c.ok()) {
    r.err = c.err;
    return r;
  }
  auto p = std::make_unique<impl>();
  p->net = &net;
  p->cls = cls;
  p->opt = opt;
  // run already spreads records over a team, so each inference inside it stays on one thread; only
  // the class posterior is queried.
  p->opt.threads = 1;
  p->opt.query = {cls};
  p->opt.progress = nullptr;
  p->centre = std::move(c.value);
  p->naive = is_naive(net, cls);
  if (p->naive) {
    const double a = net.lower(cls)[0], b = net.upper(cls)[0];
    p->prior[0] = safe_log(a);
    p->prior[1] = safe_log(b);
    // The complement swaps the ends: P(C = 1) in [0.3, 0.6] gives P(C = 0) in [0.4, 0.7], so the
    // minimum comes from the upper end b.
    p->prior[2] = safe_log(1.0 - b);
    p->prior[3] = safe_log(1.0 - a);
    const double m = p->centre.lower(cls)[0];
    p->prior_centre[0] = safe_log(m);
    p->prior_centre[1] = safe_log(1.0 - m);
    // The class variable's own slots stay zero; run skips that column and never reads them.
    p->credal.assign(std::size_t{net.size()} * states * 4, 0.0);
    p->precise.assign(std::size_t{net.size()} * states * 2, 0.0);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (v == cls) continue;
      // Configuration 0 is C = state 0, configuration 1 is C = state 1.
      const auto lo = net.lower(v), up = net.upper(v), mid = p->centre.lower(v);
      for (int x = 0; x < states; ++x) {
        // P(X = x | C = c) in [lo, up] for x = 1, [1 - up, 1 - lo] for x = 0.
        auto at_least = [&](std::size_t cc) { return x ? lo[cc] : 1.0 - up[cc]; };
        auto at_most = [&](std::size_t cc) { return x ? up[cc] : 1.0 - lo[cc]; };
        // Four values per state of v: v = 3, x = 1 starts at (3 * 2 + 1) * 4 = 28. run must
        // compute the same index.
        double* f = p->credal.data() + (std::size_t{v} * states + static_cast<std::size_t>(x)) * 4;
        f[0] = safe_log(at_least(1));
        f[1] = safe_log(at_most(1));
        f[2] = safe_log(at_least(0));
        f[3] = safe_log(at_most(0));
        double* g = p->precise.data() + (std::size_t{v} * states + static_cast<std::size_t>(x)) * 2;
        g[0] = safe_log(x ? mid[1] : 1.0 - mid[1]);
        g[1] = safe_log(x ? mid[0] : 1.0 - mid[0]);
      }
    }
  }
  r.value.p_ = std::move(p);
  return r;
}

net::error classifier::run(const table& t, std::span<const std::uint64_t> rows, int threads,
                           class_answers& out) const {
  const impl& P = *p_;
  const std::uint64_t n = rows.empty() ? t.rows : rows.size();
  // These defaults are the answer for a record whose evidence is impossible: empty set, class -1
  // and NaN bounds. Answers are indexed by position in rows, not by record number.
  out.sets.assign(n, 0);
  out.precise.assign(n, -1);
  out.lower.assign(n, std::numeric_limits<double>::quiet_NaN());
  out.upper.assign(n, std::numeric_limits<double>::quiet_NaN());
  // An empty rows means every record of the table, not none.
  auto record_of = [&](std::uint64_t i) { return rows.empty() ? i : rows[i]; };
  const std::uint32_t width = t.width;
  const std::uint32_t cls = P.cls;

  if (P.naive) {
    over_blocks(threads, n, 4096, [&](std::uint64_t b, std::uint64_t e, int) {
      for (std::uint64_t i = b; i < e; ++i) {
        const std::int8_t* row = t.row(record_of(i));
        double s0 = P.prior[0], s1 = P.prior[1], s2 = P.prior[2], s3 = P.prior[3];
        double c0 = P.prior_centre[0], c1 = P.prior_centre[1];
        // Columns are taken as variable indices, so the table must follow the network's variable
        // order and be no wider than the network.
        for (std::uint32_t v = 0; v < width; ++v) {
          const std::int8_t x = row[v];
          // A missing leaf sums to 1 over its states for either class, so leaving its factor out
          // is exact. The class's own value is skipped so that the answer does not depend on it.
          if (x == missing || v == cls) continue;
          const std::size_t k = std::size_t{v} * states + static_cast<std::size_t>(x);
          const double* f = P.credal.data() + k * 4;
          s0 += f[0];
          s1 += f[1];
          s2 += f[2];
          s3 += f[3];
          const double* g = P.precise.data() + k * 2;
          c0 += g[0];
          c1 += g[1];
        }
        double lower = 0, upper = 0;
        if (posterior_bounds(s0, s1, s2, s3, lower, upper)) {
          const double lo[2] = {1.0 - upper, lower}, up[2] = {1.0 - lower, upper};
          out.sets[i] = undominated(lo, up, states);
          out.lower[i] = lower;
          out.upper[i] = upper;
        }
        // Decided apart from the interval bounds; a tie goes to class 0, as with l > 0.5 on the
        // general path.
        if (c0 != minus_inf || c1 != minus_inf) out.precise[i] = c0 > c1 ? 1 : 0;
      }
    });
    return {};
  }

  // The general path: inference per record on a plan per member, for both networks.
  const int members = std::max(1, threads);
  struct member {
    infer::plan credal, precise;
    infer::evidence ev;
    infer::posterior post;
    bool ready = false;
    net::error err;
  };
  // Plans, evidence and posterior buffers belong to one member each, so inference needs no lock;
  // only the failure record is shared.
  std::vector<member> ms(static_cast<std::size_t>(std::min<int>(members, TEAM_MAX)));
  std::mutex lock;
  std::uint64_t failed_at = std::numeric_limits<std::uint64_t>::max();
  net::error failure;
  over_blocks(members, n, 64, [&](std::uint64_t b, std::uint64_t e, int mi) {
    member& m = ms[static_cast<std::size_t>(mi)];
    // Built at the member's first block and kept for its later ones. After a failure here the
    // member tries again at its next block.
    if (!m.ready) {
      auto a = infer::plan::make(*P.net);
      auto c = infer::plan::make(P.centre);
      if (!a.ok() || !c.ok()) {
        std::lock_guard<std::mutex> g(lock);
        if (b < failed_at) failed_at = b, failure = a.ok() ? c.err : a.err;
        return;
      }
      m.credal = std::move(a.value);
      m.precise = std::move(c.value);
      m.ready = true;
    }
    for (std::uint64_t i = b; i < e; ++i) {
      const std::uint64_t rec = record_of(i);
      evidence_of(t, rec, m.ev);
      // The class's recorded value must not serve as evidence for itself; the naive path skips the
      // same column.
      std::erase_if(m.ev.observed, [&](const infer::observation& o) { return o.var == cls; });
      for (int which = 0; which < 2; ++which) {
        const net::error err = (which ? m.precise : m.credal).run(m.ev, P.opt, m.post);
        // Leaves this record's defaults for the network concerned and still lets the other network
        // answer.
        if (err.code == net::error_code::impossible_evidence) continue;
        if (err.code != net::error_code::none) {
          std::lock_guard<std::mutex> g(lock);
          // Returning ends only this block and the others still run, so keeping the least position
          // reports the same record however the blocks were shared out.
          if (i < failed_at) {
            failed_at = i;
            failure = {err.code, "record " + std::to_string(rec + 1) + " (line " +
                                     std::to_string(t.line[rec]) + "): " + err.message};
          }
          return;
        }
        const double l = m.post.lower[cls], u = m.post.upper[cls];
        if (which == 0) {
          const double lo[2] = {1.0 - u, l}, up[2] = {1.0 - l, u};
          out.sets[i] = undominated(lo, up, states);
          out.lower[i] = l;
          out.upper[i] = u;
        } else {
          out.precise[i] = l > 0.5 ? 1 : 0;
        }
      }
    }
  });
  return failure;
}

// Adds field by field, so a field added to tally must be added here too or merged tallies lose it.
void tally::add(const tally& o) {
  records += o.records;
  possible += o.possible;
  single += o.single;
  scored += o.scored;
  scored_single += o.scored_single;
  single_right += o.single_right;
  scored_set += o.scored_set;
  set_right += o.set_right;
  discounted += o.discounted;
  u65 += o.u65;
  u80 += o.u80;
  precise_scored += o.precise_scored;
  precise_right += o.precise_right;
  decided += o.decided;
  decided_right += o.decided_right;
  undecided += o.undecided;
  undecided_right += o.undecided_right;
}

void score(const table& t, std::uint32_t cls, std::span<const std::uint64_t> rows,
           const class_answers& a, tally& into) {
  // One more answer in a tally of answers and of right ones.
  auto count = [](std::uint64_t& answers, std::uint64_t& right, bool is_right) {
    ++answers;
    right += is_right;
  };
  const std::uint64_t n = a.sets.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t rec = rows.empty() ? i : rows[i];
    const std::int8_t truth = t.row(rec)[cls];
    const std::uint64_t set = a.sets[i];
    ++into.records;
    // Impossible records count in records only and enter no accuracy, not even that of the precise
    // class.
    if (set == 0) continue;
    ++into.possible;
    const int size = std::popcount(set);
    if (size == 1) ++into.single;
    if (truth == missing) continue;
    ++into.scored;
    const bool hit = (set >> truth) & 1;
    // A set holding the truth earns 1 / size. For a correct pair x = 0.5, so u65 gains 0.8 - 0.15
    // = 0.65 and u80 gains 1.1 - 0.3 = 0.8; a correct single class earns 1 in both and a miss
    // earns 0.
    const double x = hit ? 1.0 / size : 0.0;
    into.discounted += x;
    into.u65 += 1.6 * x - 0.6 * x * x;
    into.u80 += 2.2 * x - 1.2 * x * x;
    if (size == 1) {
      count(into.scored_single, into.single_right, hit);
    } else {
      count(into.scored_set, into.set_right, hit);
    }
    if (a.precise[i] >= 0) {
      const bool right = a.precise[i] == truth;
      count(into.precise_scored, into.precise_right, right);
      if (size == 1) {
        count(into.decided, into.decided_right, right);
      } else {
        count(into.undecided, into.undecided_right, right);
      }
    }
  }
}

figures figures_of(const tally& t) {
  // A ratio over no records is left empty, which keeps it apart from a true accuracy of 0.
  auto share = [](double num, std::uint64_t den) -> std::optional<double> {
    if (den == 0) return std::nullopt;
    return num / static_cast<double>(den);
  };
  figures f;
  f.records = t.records;
  f.determinacy = share(static_cast<double>(t.single), t.possible);
  f.single_accuracy = share(static_cast<double>(t.single_right), t.scored_single);
  f.set_accuracy = share(static_cast<double>(t.set_right), t.scored_set);
  f.discounted_accuracy = share(t.discounted, t.scored);
  f.u65 = share(t.u65, t.scored);
  f.u80 = share(t.u80, t.scored);
  f.precise_accuracy = share(static_cast<double>(t.precise_right), t.precise_scored);
  f.precise_accuracy_decided = share(static_cast<double>(t.decided_right), t.decided);
  f.precise_accuracy_undecided = share(static_cast<double>(t.undecided_right), t.undecided);
  return f;
}

namespace {

// splitmix64: a fixed sequence for a seed on every platform (unlike the standard
// distributions), so that folds are the same everywhere.
std::uint64_t next_random(std::uint64_t& state) {
  // The caller's state only steps forward by a constant, wrapping modulo 2^64; the mixing below
  // works on the copy z.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

net::result<std::vector<figures>> evaluate(const net::network& structure, const table& t,
                                           std::uint32_t cls, const evaluate_options& opt,
                                           std::vector<std::uint32_t>* fold_of,
                                           std::vector<class_answers>* answers) {
  net::result<std::vector<figures>> r;
  using net::error_code;
  if (cls >= structure.size()) {
    r.err = {error_code::bad_argument, "the class variable is out of range"};
    return r;
  }
  // At most one fold per record also guarantees that no fold is empty, which matters because run,
  // score and the like read an empty row list as the whole table. The test for less than 2 comes
  // first, so a negative count never reaches the cast.
  if (opt.folds < 2 || static_cast<std::uint64_t>(opt.folds) > t.rows) {
    r.err = {error_code::bad_argument,
             "folds = " + std::to_string(opt.folds) + ": need at least 2 and at most the " +
                 std::to_string(t.rows) + " records"};
    return r;
  }
  if (opt.s.empty()) {
    r.err = {error_code::bad_argument, "no value of s"};
    return r;
  }
  // A permutation from the seed (Fisher-Yates); position i goes to fold i mod folds.
  std::vector<std::uint64_t> perm(t.rows);
  for (std::uint64_t i = 0; i < t.rows; ++i) perm[i] = i;
  std::uint64_t state = opt.seed;
  for (std::uint64_t i = t.rows; i > 1; --i) {
    const std::uint64_t j = next_random(state) % i;
    std::swap(perm[i - 1], perm[j]);
  }
  const auto k = static_cast<std::size_t>(opt.folds);
  std::vector<std::vector<std::uint64_t>> rows(k);
  std::vector<std::uint32_t> fold(t.rows);
  // Dealing in turn keeps fold sizes within one of each other: 10 records in 3 folds give 4, 3 and
  // 3.
  for (std::uint64_t i = 0; i < t.rows; ++i) fold[perm[i]] = static_cast<std::uint32_t>(i % k);
  for (std::uint64_t rec = 0; rec < t.rows; ++rec) rows[fold[rec]].push_back(rec);

  // All records are counted once and each fold's own counts are then taken away, so the training
  // counts need no pass over the training records for each fold.
  const counts all = count_all(structure, t);
  // One tally per s runs across all folds, so the final figures are pooled over records rather
  // than averaged over folds.
  std::vector<tally> sums(opt.s.size());
  if (answers) {
    answers->assign(opt.s.size(), {});
    // Only sets and precise are sized and filled here, indexed by record number; the bounds are
    // not passed on.
    for (auto& a : *answers) {
      a.sets.assign(t.rows, 0);
      a.precise.assign(t.rows, -1);
    }
  }
  class_answers got;
  for (std::size_t f = 0; f < k; ++f) {
    const counts train = subtract(all, count_rows(structure, t, rows[f]));
    for (std::size_t si = 0; si < opt.s.size(); ++si) {
      auto learnt = learn_from_counts(structure, train, opt.s[si]);
      if (!learnt.ok()) {
        r.err = learnt.err;
        return r;
      }
      auto c = classifier::make(learnt.value, cls);
      if (!c.ok()) {
        r.err = c.err;
        return r;
      }
      if (const auto e = c.value.run(t, rows[f], opt.threads, got); e.code != error_code::none) {
        r.err = e;
        return r;
      }
      score(t, cls, rows[f], got, sums[si]);
      if (answers) {
        // got is ordered by position within the fold, so rows[f][i] leads back to the record.
        for (std::size_t i = 0; i < rows[f].size(); ++i) {
          (*answers)[si].sets[rows[f][i]] = got.sets[i];
          (*answers)[si].precise[rows[f][i]] = got.precise[i];
        }
      }
    }
  }
  for (const auto& s : sums) r.value.push_back(figures_of(s));
  // Set only on success, whereas answers may be partly filled when an error returns early.
  if (fold_of) *fold_of = std::move(fold);
  return r;
}

}  // namespace ipb::data
