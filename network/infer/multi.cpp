// The multi-state search: interval variable elimination as the certified relaxation, a
// branch-and-bound over the rows' credal sets, and distributions met on the way as inner bounds.
#include "infer/multi.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

#include "infer/multi_blanket.hpp"
#include "infer/multi_relax.hpp"
#include "support/names.hpp"

namespace ipb::infer {

const char* multi_kind_name(multi_kind k) {
  static constexpr const char* names[] = {"exact", "bracket", "observed", "none", "estimate"};
  return name_in(names, k, "none");
}

namespace {

using clock_type = std::chrono::steady_clock;
using multi::rowset;

// What every end shares, across threads: the deadline, the node count and the stop.
struct limits {
  clock_type::time_point deadline;
  bool timed = false;
  std::uint64_t max_nodes = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::uint64_t> nodes{0};
  std::atomic<bool> stopped{false};  // the whole call is out of budget or cancelled
  std::atomic<bool> capped{false};   // some end reached max_nodes
  std::atomic<std::int64_t> ends_left{0};
  // Whether the search must stop, or this end has used its share (`slice`) or its nodes
  // (`mine` made so far; the cap is per end, so that a capped run does not depend on which
  // thread took which end, or when). A node costs at least one elimination, far more than
  // reading the clock, so the clock is read every node.
  bool out(clock_type::time_point slice, std::uint64_t mine) {
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (max_nodes && mine >= max_nodes) {
      capped.store(true, std::memory_order_relaxed);
      return true;
    }
    const auto now = timed ? clock_type::now() : clock_type::time_point{};
    if ((cancel && cancel->load(std::memory_order_relaxed)) || (timed && now >= deadline)) {
      stopped.store(true, std::memory_order_relaxed);
      return true;
    }
    return timed && now >= slice;
  }
  [[nodiscard]] bool out_of_time() {
    if (!stopped && timed && clock_type::now() >= deadline) stopped = true;
    return stopped;
  }
  // The deadline passed or the cancel flag is set (not the node limit: work bounded by counts
  // goes on after it, so that results under max_nodes do not depend on the clock).
  [[nodiscard]] bool must_end() {
    if ((cancel && cancel->load(std::memory_order_relaxed)) ||
        (timed && clock_type::now() >= deadline)) {
      stopped.store(true, std::memory_order_relaxed);
      return true;
    }
    return false;
  }
  // The next end's share: an even split of what is left among the ends left (one end per
  // thread runs at a time, so the split is by ends per thread). What an end leaves over goes
  // to the ends after it; a larger share would leave the last ends nothing.
  clock_type::time_point share(std::int64_t ends, int threads) {
    const auto now = clock_type::now();
    if (!timed) return now;
    const auto left = deadline > now ? deadline - now : clock_type::duration::zero();
    const std::int64_t per =
        std::max<std::int64_t>(1, (ends + threads - 1) / std::max(threads, 1));
    return now + left / static_cast<long>(per);
  }
};

// One node of the branch-and-bound: the rows whose sets it narrows.
struct node {
  std::vector<std::pair<std::uint64_t, rowset>> narrowed;
  double bound = 0;         // certified: no distribution of the node is past it
  std::uint64_t order = 0;  // creation order, which breaks ties
  bool sharp = false;       // bound found by bisection
};

// The search for one end (min or max) of P(X = s | e).
class end_search {
 public:
  // `sch` orders children first (every row optimised exactly, used for the inner bounds);
  // `other`, when given, is a second order for the outer bounds, used when its relaxation is
  // tighter at the start.
  end_search(multi::problem& p, const multi::schedule& sch, const multi::schedule* other,
             std::uint32_t x, int s, bool maximise, double tolerance, limits& lim,
             clock_type::time_point slice, const std::function<void()>* tick,
             bool root_only = false, double part_evidence_lo = std::nan(""))
      : p_(p), sch_(sch), bound_(&sch), other_(other), x_(x), s_(s), max_(maximise),
        tol_(tolerance), lim_(lim), slice_(slice), dlo_(part_evidence_lo), tick_(tick),
        root_only_(root_only) {}

  bool cut() const { return cut_; }
  // Whether the end used all its max_nodes (a retry would exceed them).
  bool capped() const { return lim_.max_nodes && local_nodes_ >= lim_.max_nodes; }

  // Runs; returns {certified outer end, inner end}.
  std::pair<double, double> run() {
    start_ = clock_type::now();
    // Past the deadline (or cancelled) before it began: no distribution met, nothing certified.
    if (lim_.must_end()) return {max_ ? 1.0 : 0.0, max_ ? 0.0 : 1.0};
    // Inner start: Dinkelbach-like steps from the rows' first extreme points.
    best_ = max_ ? 0.0 : 1.0;
    bool have = false;
    {
      std::vector<const rowset*> rows = p_.base_rows();
      double t = 0.5;
      // The first step however little share is left: an end that meets no distribution has no
      // threshold for its root bound.
      for (int it = 0; it < 12 && (it == 0 || !late(slice_)); ++it) {
        multi::relaxed(p_, sch_, rows, x_, s_, t, max_, true);
        const double v = p_.evaluate_tracked(sch_, x_, s_);
        if (std::isnan(v)) break;
        const bool better = !have || (max_ ? v > best_ : v < best_);
        if (better) {
          best_ = v;
          have = true;
        }
        if (!better || std::fabs(v - t) <= 1e-15) break;
        t = v;
      }
    }
    if (!have) best_ = max_ ? 0.0 : 1.0;
    {
      const std::vector<const rowset*> sets = p_.base_rows();
      // Every D in the search is at least this: a relaxation's value at t gives a bound at once.
      if (std::isnan(dlo_)) dlo_ = p_.part_evidence(sch_, sets).lo;
      // Half the share at most, so that the branch-and-bound has its root.
      const double v = improve(sets, lim_.stopped.load() ? 200 : 4000, part_of_share(0.5));
      if (!std::isnan(v) && (max_ ? v > best_ : v < best_)) best_ = v;
      if (other_) {
        const double t = max_ ? best_ + 0.5 * tol_ : best_ - 0.5 * tol_;
        const double a = multi::relaxed(p_, sch_, sets, x_, s_, t, max_, false).lo;
        const double b = multi::relaxed(p_, *other_, sets, x_, s_, t, max_, false).lo;
        if (b > a) bound_ = other_;
      }
    }
    // Branch-and-bound, best first (the node of the weakest certified bound), diving into one
    // child of each split so that distributions deep in the tree are met early. Each node keeps
    // the bound its parent certified, which holds for it (a subset).
    std::vector<node> heap;
    std::uint64_t made = 0;
    auto worse = [this](const node& a, const node& b) {  // a after b
      if (a.bound != b.bound) return max_ ? a.bound < b.bound : a.bound > b.bound;
      return a.order > b.order;
    };
    node cur;
    cur.bound = max_ ? 1.0 : 0.0;
    bool have_cur = true, first_node = true, root_node = true;
    int dive = 0;
    constexpr int dive_depth = 6, sharpen_steps = 1;
    constexpr std::size_t heap_cap = std::size_t{1} << 18;
    for (;;) {
      if (!have_cur) {
        if (heap.empty()) break;
        std::pop_heap(heap.begin(), heap.end(), worse);
        cur = std::move(heap.back());
        heap.pop_back();
        have_cur = true;
        dive = 0;
      }
      // The root is always bounded (unless the call must end), however little share is left.
      if (root_node ? lim_.must_end()
                    : lim_.out(slice_, local_nodes_) || heap.size() >= heap_cap || root_only_) {
        break;
      }
      ++local_nodes_;
      lim_.nodes.fetch_add(1, std::memory_order_relaxed);
      if (tick_ && (local_nodes_ & 15) == 0) (*tick_)();
      std::vector<const rowset*>& rows = node_rows_;
      p_.fill_base(rows);
      for (const auto& [id, r] : cur.narrowed) rows[id] = &r;
      const double t = max_ ? best_ + 0.5 * tol_ : best_ - 0.5 * tol_;
      // Already certified by its parent to within the tolerance of what is reached.
      if (max_ ? cur.bound <= t : cur.bound >= t) {
        have_cur = false;
        continue;
      }
      if (first_node && late(slice_)) first_node = false;
      if (first_node) {
        // Rows certified best at one point over the whole problem are fixed once for all.
        first_node = false;
        (void)multi::relaxed(p_, sch_, rows, x_, s_, t, max_, true);
        bool any = false;
        const auto until = part_of_share(0.5);
        for (const std::uint32_t v : sch_.tables) {
          for (std::uint64_t c = 0; c < p_.net_.configurations(v) && !late(until); ++c) {
            const std::uint64_t id = p_.row_base(v) + c;
            if (multi::width(*rows[id]) > 1e-12 && fix(rows, id, t, cur)) any = true;
          }
        }
        if (any) continue;
      }
      const multi::interval root = multi::relaxed(p_, *bound_, rows, x_, s_, t, max_, true);
      if (root.lo >= 0.0) {  // this node cannot beat best_ by more than the tolerance
        have_cur = false;
        continue;
      }
      cur.bound = tighter(cur.bound, bound_at(t, root.lo));
      // The root's bound by bisection, which every node inherits; elsewhere a few steps, so
      // that the order and the end the open nodes give are near their own best.
      cur.bound = tighter(cur.bound, root_node ? bisect(rows, cur.bound, t, 40, slice_)
                                               : bisect(rows, cur.bound, t, sharpen_steps));
      cur.sharp = root_node;
      const bool at_root = root_node;
      root_node = false;
      const std::int64_t row = p_.branch_row(*bound_, rows);
      if (bound_ != &sch_) (void)multi::relaxed(p_, sch_, rows, x_, s_, t, max_, true);
      // The relaxation's choices as a distribution, at the root, at every leaf (where it is
      // the node's one distribution) and every fourth node between: consecutive nodes mostly
      // repeat them, and this costs two eliminations.
      double v = at_root || row < 0 || (local_nodes_ & 3) == 0
                     ? p_.evaluate_tracked(sch_, x_, s_)
                     : std::nan("");
      if (!std::isnan(v) && (max_ ? v > best_ : v < best_)) {
        best_ = v;
        v = improve(rows, 400, slice_);
        if (!std::isnan(v) && (max_ ? v > best_ : v < best_)) best_ = v;
      }
      if (row < 0) {
        // Nothing left to split: closed if the distribution just met settles it, else bounded
        // as it is.
        const double t2 = max_ ? best_ + 0.5 * tol_ : best_ - 0.5 * tol_;
        if (t2 != t && multi::relaxed(p_, *bound_, rows, x_, s_, t2, max_, false).lo >= 0.0) {
          have_cur = false;
          continue;
        }
        open_.push_back(std::move(cur));
        have_cur = false;
        continue;
      }
      if (fix(rows, static_cast<std::uint64_t>(row), t, cur)) continue;  // again, one row fixed
      auto [a, b] = multi::split(*rows[static_cast<std::uint64_t>(row)]);
      node other = cur;
      auto put = [&](node& into, rowset r) {
        into.order = made++;
        for (auto& [id, rs] : into.narrowed) {
          if (id == static_cast<std::uint64_t>(row)) {
            rs = std::move(r);
            return;
          }
        }
        into.narrowed.emplace_back(static_cast<std::uint64_t>(row), std::move(r));
      };
      put(cur, std::move(a));
      put(other, std::move(b));
      if (++dive <= dive_depth) {
        heap.push_back(std::move(other));
      } else {
        heap.push_back(std::move(cur));
        heap.push_back(std::move(other));
        std::push_heap(heap.begin(), heap.end() - 1, worse);
        have_cur = false;
      }
      std::push_heap(heap.begin(), heap.end(), worse);
    }
    if (have_cur) open_.push_back(std::move(cur));
    for (node& n : heap) open_.push_back(std::move(n));
    // The certified end: best_ within the tolerance where every node was closed, else the
    // weakest bound among the nodes left open, the weakest few sharpened by bisection.
    double outer = max_ ? best_ + 0.5 * tol_ : best_ - 0.5 * tol_;
    if (!open_.empty()) cut_ = true;
    auto weaker = [this](const node& a, const node& b) {  // a's bound is weaker than b's
      return max_ ? a.bound > b.bound : a.bound < b.bound;
    };
    // Within the share, or a tenth of it past its end (nodes bounded in full bisect in a few
    // milliseconds); under max_nodes alone, every open node.
    const auto refine_until = slice_ + (slice_ - start_) / 10;
    for (std::size_t refine = 0; refine < open_.size() && !late(refine_until); ++refine) {
      auto w = std::min_element(open_.begin(), open_.end(), weaker);
      if (w->sharp) break;
      std::vector<const rowset*> rows = p_.base_rows();
      for (const auto& [id, r] : w->narrowed) rows[id] = &r;
      w->bound = tighter(w->bound, bisect(rows, w->bound, best_));
      w->sharp = true;
    }
    for (const node& n : open_) outer = max_ ? std::max(outer, n.bound) : std::min(outer, n.bound);
    outer = std::clamp(outer, 0.0, 1.0);
    if (max_ ? outer < best_ : outer > best_) outer = best_;
    return {outer, best_};
  }

 private:
  // Fixes row `row` of node `n` at one of its extreme points when that point is certified best
  // for every distribution of the node and every threshold from t to the far end (0 for the
  // least, 1 for the greatest; the objective is linear in t, so both ends suffice): the
  // objective, linear in the row, then never gains from any other point. Returns whether fixed.
  bool fix(std::vector<const rowset*>& rows, std::uint64_t row, double t, node& n) {
    const rowset& set = *rows[row];
    if (!set.vertices && set.k > 5) return false;
    const rowset pts = set.vertices ? set : multi::points_of(set);
    const std::uint32_t m = pts.count();
    if (m < 2) return false;
    const auto k = static_cast<std::size_t>(set.k);
    // The candidate: the point nearest the relaxation's first choice for this row.
    std::uint32_t j = 0;
    {
      const std::vector<double> q = p_.first_choice(row);
      double bestd = HUGE_VAL;
      for (std::uint32_t i = 0; i < m; ++i) {
        double dist = 0;
        for (std::size_t s = 0; s < k; ++s) dist += std::fabs(pts.pts[i * k + s] - q[s]);
        if (dist < bestd) {
          bestd = dist;
          j = i;
        }
      }
    }
    rowset diff;
    diff.k = set.k;
    diff.lo.resize(k);
    // The objective is linear in the row but also holds the terms of the variable's other rows;
    // with those rows at zero, the row at q_j - q_i gives exactly the change from q_i to q_j.
    const std::uint32_t var = p_.row_var(row);
    const std::uint64_t first = p_.row_base(var), count = p_.net_.configurations(var);
    rowset zero;
    zero.k = set.k;
    zero.lo.assign(k, 0.0);
    zero.up = zero.lo;
    std::vector<const rowset*> saved(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                     rows.begin() + static_cast<std::ptrdiff_t>(first + count));
    for (std::uint64_t c = first; c < first + count; ++c) rows[c] = &zero;
    bool ok = true;
    for (std::uint32_t i = 0; i < m && ok; ++i) {
      if (i == j) continue;
      for (std::size_t s = 0; s < k; ++s) diff.lo[s] = pts.pts[j * k + s] - pts.pts[i * k + s];
      diff.up = diff.lo;
      rows[row] = &diff;
      for (const double tt : {t, max_ ? 1.0 : 0.0}) {
        if (!(multi::relaxed(p_, *bound_, rows, x_, s_, tt, max_, false).hi <= 0.0)) {
          ok = false;
          break;
        }
      }
    }
    std::copy(saved.begin(), saved.end(), rows.begin() + static_cast<std::ptrdiff_t>(first));
    if (!ok) return false;
    rowset one;
    one.vertices = true;
    one.k = set.k;
    one.pts.assign(pts.pts.begin() + static_cast<std::ptrdiff_t>(j * k),
                   pts.pts.begin() + static_cast<std::ptrdiff_t>((j + 1) * k));
    for (auto& [id, rs] : n.narrowed) {
      if (id == row) {
        rs = std::move(one);
        return true;
      }
    }
    n.narrowed.emplace_back(row, std::move(one));
    return true;
  }

  // One row at a time moved to its best extreme point within `sets` (the others fixed: the
  // posterior is linear-fractional in it), from the tracked point, while passes last. Returns
  // the value reached (NaN if none).
  double improve(const std::vector<const rowset*>& sets, int passes, clock_type::time_point until) {
    if (late(until)) return std::nan("");
    std::vector<rowset> pts;
    p_.tracked_points(sch_, pts);
    std::vector<const rowset*> rows = p_.base_rows();
    std::vector<std::uint64_t> ids;
    std::vector<std::uint8_t> used;  // per entry of ids: the row's table takes part
    {
      std::size_t i = 0;
      for (const std::uint32_t v : sch_.vars) {
        const bool u = std::binary_search(sch_.tables.begin(), sch_.tables.end(), v);
        for (std::uint64_t x = 0; x < p_.net_.configurations(v); ++x) {
          ids.push_back(p_.row_base(v) + x);
          used.push_back(u ? 1 : 0);
          rows[ids.back()] = &pts[i++];
        }
      }
    }
    // N and D are kept from row to row: a row's change remakes only the messages it reaches.
    double cur = p_.evaluate_points(sch_, rows, x_, s_);
    if (std::isnan(cur)) return cur;
    std::vector<double> n, d, c, q(256);
    bool moved = true;
    while (moved && passes > 0) {
      moved = false;
      for (std::size_t i = 0; i < ids.size() && passes > 0; ++i) {
        if (late(until)) return cur;
        const rowset& set = *sets[ids[i]];
        if (!used[i] || multi::width(set) <= 1e-12) continue;
        rowset& pt = pts[i];
        const int k = pt.k;
        const auto uk = static_cast<std::size_t>(k);
        const std::vector<double> keep = pt.lo;
        const std::uint32_t var = p_.row_var(ids[i]);
        // N and D at each unit point of this row: the posterior's coefficients in it.
        n.assign(uk, 0);
        d.assign(uk, 0);
        for (int st = 0; st < k; ++st) {
          std::fill(pt.lo.begin(), pt.lo.end(), 0.0);
          pt.lo[static_cast<std::size_t>(st)] = 1.0;
          pt.up = pt.lo;
          const auto nd = p_.points_update(sch_, rows, x_, var);
          n[static_cast<std::size_t>(st)] = nd.first;
          d[static_cast<std::size_t>(st)] = nd.second;
          --passes;
        }
        // Dinkelbach over the row's set.
        double t = cur;
        std::vector<double> best_q = keep;
        double best_v = cur;
        for (int it = 0; it < 20; ++it) {
          c.resize(uk);
          for (std::size_t st = 0; st < uk; ++st) c[st] = n[st] - t * d[st];
          (void)multi::optimise_row(set, c.data(), max_, q.data());
          double nn = 0, dd = 0;
          for (std::size_t st = 0; st < uk; ++st) {
            nn += q[st] * n[st];
            dd += q[st] * d[st];
          }
          if (!(dd > 0)) break;
          const double v = nn / dd;
          if (max_ ? v > best_v + 1e-15 : v < best_v - 1e-15) {
            best_v = v;
            best_q.assign(q.begin(), q.begin() + k);
            t = v;
          } else {
            break;
          }
        }
        pt.lo = best_q;
        pt.up = best_q;
        (void)p_.points_update(sch_, rows, x_, var);
        if (best_v != cur) {
          cur = best_v;
          moved = true;
        }
      }
    }
    return cur;
  }

  // The certified end for one node: the largest t (min side) with a relaxation >= 0 at t, or
  // the smallest (max side), searched between `known` (already certified) and best_. With
  // `until`, the steps after the first few stop once it has passed: the first steps gain the
  // most, and an end whose share is spent leaves the rest to the ends after it.
  double bisect(const std::vector<const rowset*>& rows, double known, double beyond,
                int steps = 40,
                std::optional<clock_type::time_point> until = std::nullopt) {
    constexpr int least_steps = 2;
    double good = known, bad = beyond;
    if (max_ ? good <= bad : good >= bad) return bad;
    for (int it = 0; it < steps && std::fabs(good - bad) > 0.25 * tol_ && !lim_.must_end() &&
                     !(until && it >= least_steps && late(*until));
         ++it) {
      const double mid = 0.5 * (good + bad);
      if (multi::relaxed(p_, *bound_, rows, x_, s_, mid, max_, false).lo >= 0.0) {
        good = mid;
      } else {
        bad = mid;
      }
    }
    return good;
  }

  // The bound a relaxation's value at t certifies: min side N - tD >= L with D >= dlo_ gives
  // N / D >= t + L / dlo_ (L < 0); max side tD - N >= L gives N / D <= t - L / dlo_. The
  // absolute slack covers the rounding of the division and the sum (|L / dlo_| <= 1 matters).
  [[nodiscard]] double bound_at(double t, double L) const {
    if (!(dlo_ > 0.0) || !(L > -dlo_)) return max_ ? 1.0 : 0.0;
    const double b = max_ ? t - L / dlo_ + 1e-15 : t + L / dlo_ - 1e-15;
    return std::clamp(b, 0.0, 1.0);
  }
  [[nodiscard]] double tighter(double a, double b) const {
    return max_ ? std::min(a, b) : std::max(a, b);
  }
  // `until` (within this end's share) has passed, or the search must stop.
  [[nodiscard]] bool late(clock_type::time_point until) {
    return lim_.must_end() || (lim_.timed && clock_type::now() >= until);
  }
  [[nodiscard]] clock_type::time_point part_of_share(double f) const {
    const auto now = clock_type::now();
    if (slice_ <= now) return now;
    return now + std::chrono::duration_cast<clock_type::duration>((slice_ - now) * f);
  }

  multi::problem& p_;
  std::vector<const rowset*> node_rows_;
  const multi::schedule& sch_;
  const multi::schedule* bound_;
  const multi::schedule* other_;
  std::uint32_t x_;
  int s_;
  bool max_;
  double tol_;
  limits& lim_;
  clock_type::time_point slice_;
  std::uint64_t local_nodes_ = 0;
  bool cut_ = false;
  double best_ = 0;
  double dlo_ = 0;
  std::vector<node> open_;
  clock_type::time_point start_{};
  const std::function<void()>* tick_;
  bool root_only_;
};

// State 0 of a variable of two states from state 1's search: P(X = 0 | e) = 1 - P(X = 1 | e).
// The outer ends move out by the rounding of 1 - x (half an ulp of a number at most 1).
void complement_binary(multi_result& r, std::uint32_t v) {
  const auto& q = r.states[r.begin[v] + 1].bracket;
  constexpr double m = 2.3e-16;
  r.states[r.begin[v]].bracket = {std::max(0.0, 1.0 - q[3] - m), 1.0 - q[2], 1.0 - q[1],
                                  std::min(1.0, 1.0 - q[0] + m)};
}

// The states' probabilities sum to 1, so each certified end also follows from the others':
// lower_s >= 1 - sum of the others' upper ends, upper_s <= 1 - sum of their lower ends. The
// margin covers the rounding of the sums (k terms of at most 1) and of the difference.
void complement_states(multi_result& r, std::uint32_t v, int k) {
  auto* b = &r.states[r.begin[v]];
  double lo_sum = 0, hi_sum = 0;
  for (int s = 0; s < k; ++s) {
    lo_sum += b[s].bracket[0];
    hi_sum += b[s].bracket[3];
  }
  const double m = (static_cast<double>(k) * static_cast<double>(k) + 2.0) * 2.3e-16;
  for (int s = 0; s < k; ++s) {
    auto& q = b[s].bracket;
    const double a = 1.0 - (hi_sum - q[3]) - m, d = 1.0 - (lo_sum - q[0]) + m;
    q[0] = std::clamp(std::max(q[0], a), 0.0, q[1]);
    q[3] = std::clamp(std::min(q[3], d), q[2], 1.0);
  }
}

}  // namespace

net::result<multi_result> infer_states(const net::network& net,
                                       const std::vector<observation>& observed,
                                       const multi_options& options) {
  net::result<multi_result> out;
  auto fail = [&](net::error_code c, std::string m) {
    out.value = multi_result();
    out.err = {c, std::move(m)};
    return std::move(out);
  };
  if (auto e = validate_limits(options.budget, options.threads); e.code != net::error_code::none) {
    return fail(e.code, std::move(e.message));
  }
  if (!(options.tolerance > 0.0 && options.tolerance < 0.5)) {
    return fail(net::error_code::bad_argument, "the tolerance must be in (0, 0.5)");
  }
  const std::uint32_t V = net.size();
  std::vector<int> ev(V, -1);
  for (const observation& o : observed) {
    if (o.var >= V) {
      return fail(net::error_code::unknown_variable,
                  "observation of variable " + std::to_string(o.var) + ": there are " +
                      std::to_string(V) + " variables");
    }
    if (o.state < 0 || o.state >= net.state_count(o.var)) {
      return fail(net::error_code::unknown_state,
                  "variable '" + net.var_name(o.var) + "' has no state " +
                      std::to_string(o.state) + " (it has " +
                      std::to_string(net.state_count(o.var)) + ")");
    }
    if (ev[o.var] >= 0 && ev[o.var] != o.state) {
      return fail(net::error_code::bad_argument,
                  "variable '" + net.var_name(o.var) + "' is observed in two states");
    }
    ev[o.var] = o.state;
  }
  for (const std::uint32_t q : options.query) {
    if (q >= V) {
      return fail(net::error_code::unknown_variable,
                  "query of variable " + std::to_string(q) + ": there are " + std::to_string(V) +
                      " variables");
    }
  }
  try {
    multi_result& r = out.value;
    r.begin.assign(V + 1, 0);
    for (std::uint32_t v = 0; v < V; ++v) {
      r.begin[v + 1] = r.begin[v] + static_cast<std::uint64_t>(net.state_count(v));
    }
    r.states.assign(r.begin[V], state_bounds{});
    multi::problem p(net, ev);
    limits lim;
    lim.max_nodes = options.max_nodes;
    lim.cancel = options.cancel;
    // Budgets beyond about 30 years (and +inf) are no limit: the clock's arithmetic stays in range.
    if (options.budget > 0 && options.budget < 1e9) {
      lim.timed = true;
      lim.deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                             std::chrono::duration<double>(options.budget));
    }
    // The evidence alone: impossible when no distribution gives it positive probability.
    {
      multi::schedule sch;
      const auto e = p.make_schedule(std::nullopt, sch);
      if (e.code != net::error_code::none && e.code != net::error_code::too_large) {
        return fail(e.code, e.message);
      }
      // Ancestors too wide to eliminate leave the question open: the evidence is taken as
      // possible, and the queries as wide get their Markov blanket's bracket.
      constexpr double open = std::numeric_limits<double>::quiet_NaN();
      const multi::interval d =
          e.code == net::error_code::none ? p.evidence_bounds(sch) : multi::interval{open, open};
      r.evidence_lower = std::isnan(d.lo) ? open : std::max(0.0, d.lo);
      r.evidence_upper = std::isnan(d.hi) ? open : std::min(1.0, d.hi);
      if (d.hi <= 0.0) {
        std::string names;
        for (const observation& o : observed) {
          if (!names.empty()) names += ", ";
          names += net.var_name(o.var) + " = " + net.state_name(o.var, o.state);
        }
        return fail(net::error_code::impossible_evidence,
                    "the evidence (" + names +
                        ") has probability 0 under every distribution of the network");
      }
    }
    std::vector<std::uint8_t> wanted(V, options.query.empty() ? 1 : 0);
    for (const std::uint32_t q : options.query) wanted[q] = 1;
    std::vector<std::uint32_t> work;  // the variables to search, in index order
    for (std::uint32_t v = 0; v < V; ++v) {
      if (!wanted[v]) continue;
      const int k = net.state_count(v);
      if (ev[v] >= 0) {
        for (int s = 0; s < k; ++s) {
          const double b = s == ev[v] ? 1.0 : 0.0;
          r.states[r.begin[v] + static_cast<std::uint64_t>(s)] = {
              b, b, multi_kind::observed, {b, b, b, b}};
        }
        continue;
      }
      work.push_back(v);
      lim.ends_left += k == 2 ? 2 : 2 * k;  // state 0 of two is 1 - state 1
    }
    struct end_ref {
      std::uint32_t v;
      int s;
      bool maximise;
    };
    // Every end to search, in order: by variable, state, the least then the greatest.
    std::vector<end_ref> ends;
    std::vector<std::atomic<int>> ends_open(V);  // per variable: its ends not yet finished
    for (const std::uint32_t v : work) {
      const int k = net.state_count(v);
      for (int s = k == 2 ? 1 : 0; s < k; ++s) {
        ends.push_back({v, s, false});
        ends.push_back({v, s, true});
        ends_open[v] += 2;
      }
    }
    const int threads = std::max(1, std::min<int>(options.threads,
                                                 static_cast<int>(std::max<std::size_t>(ends.size(), 1))));
    std::vector<std::vector<end_ref>> again(static_cast<std::size_t>(threads));
    std::atomic<std::size_t> next{0};
    std::mutex fault_lock;
    net::error fault{};
    // Progress goes to the caller on the calling thread (the worker of id 0, and the retries):
    // variables done, the widest open gap, the time. An exception the callback throws stops the
    // search and reaches the caller once the threads are joined.
    const auto started = clock_type::now();
    std::atomic<std::uint32_t> done{0};
    double widest = 0;
    std::mutex widest_lock;
    std::exception_ptr thrown;
    auto gap_of = [&](std::uint32_t v) {
      double g = 0;
      for (int s = 0; s < net.state_count(v); ++s) {
        const auto& q = r.states[r.begin[v] + static_cast<std::uint64_t>(s)].bracket;
        g = std::max({g, q[1] - q[0], q[3] - q[2]});
      }
      return g > options.tolerance ? g : 0.0;
    };
    auto report = [&]() {
      if (!options.on_progress || thrown) return;
      search_progress sp;
      sp.done = done.load();
      sp.total = static_cast<std::uint32_t>(work.size());
      {
        const std::lock_guard<std::mutex> hold(widest_lock);
        sp.widest = widest;
      }
      sp.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
      try {
        options.on_progress(sp);
      } catch (...) {
        thrown = std::current_exception();
        lim.stopped = true;
      }
    };
    auto last_tick = started;
    std::function<void()> tick = [&]() {
      const auto now = clock_type::now();
      if (now - last_tick < std::chrono::milliseconds(100)) return;
      last_tick = now;
      report();
    };
    auto finished = [&](std::uint32_t v) {
      if (net.state_count(v) == 2) complement_binary(r, v);
      {
        const std::lock_guard<std::mutex> hold(widest_lock);
        widest = std::max(widest, gap_of(v));
      }
      ++done;
    };
    // Runs fn(id, problem) on every thread of the call, each with its own problem (the scratch
    // and the recorded choices are per thread), and joins them.
    std::vector<multi::problem> problems;
    auto on_team = [&](auto&& fn) {
      if (threads == 1) {
        fn(0, p);
        return;
      }
      if (problems.empty()) {
        problems.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) problems.emplace_back(net, ev);
      }
      std::vector<std::thread> team;
      for (int t = 1; t < threads; ++t) {
        team.emplace_back([&fn, &problems, t] { fn(t, problems[static_cast<std::size_t>(t)]); });
      }
      fn(0, problems[0]);
      for (auto& th : team) th.join();
    };
    // First every variable's schedule and quick bracket, so that none is left with [0, 1]
    // when the ends before it take the time; the searches then tighten it. Each thread writes
    // only its variables' entries.
    std::vector<std::array<double, 2>> quick(r.states.size(), {0.0, 1.0});
    // Per variable: the least P(e) of its part, which every end of it needs (NaN: not made).
    std::vector<double> evidence_lo(V, std::nan(""));
    // Per variable: 0 not reached (out of time), 1 to search, 2 too wide to eliminate.
    std::vector<std::uint8_t> status(V, 0);
    std::atomic<std::size_t> next_quick{0};
    on_team([&](int, multi::problem& mine) {
      for (std::size_t i = next_quick.fetch_add(1); i < work.size() && !lim.must_end();
           i = next_quick.fetch_add(1)) {
        const std::uint32_t v = work[i];
        multi::schedule sch;
        if (auto e = mine.make_schedule(v, sch); e.code == net::error_code::too_large) {
          // Too wide to eliminate: what the Markov blanket alone certifies, no vertex solved.
          const auto mb = multi_blanket_bounds(net, ev, v);
          for (int s = 0; s < net.state_count(v); ++s) {
            const auto [lo, hi] = mb[static_cast<std::size_t>(s)];
            r.states[r.begin[v] + static_cast<std::uint64_t>(s)] = {
                lo, hi, multi_kind::bracket, {lo, hi, lo, hi}};
          }
          lim.ends_left.fetch_sub(net.state_count(v) == 2 ? 2 : 2 * net.state_count(v));
          {
            const std::lock_guard<std::mutex> hold(widest_lock);
            widest = std::max(widest, gap_of(v));
            ++r.too_wide;
          }
          ++done;
          status[v] = 2;
          continue;
        } else if (e.code != net::error_code::none) {
          const std::lock_guard<std::mutex> hold(fault_lock);
          if (fault.code == net::error_code::none) {
            fault = {e.code, "variable '" + net.var_name(v) + "': " + e.message};
          }
          lim.stopped = true;
          return;
        }
        status[v] = 1;
        multi::interval d{};
        const auto qb = multi::quick_brackets(mine, sch, v, &d);
        evidence_lo[v] = d.lo;
        std::copy(qb.begin(), qb.end(), quick.begin() + static_cast<std::ptrdiff_t>(r.begin[v]));
      }
    });
    if (fault.code != net::error_code::none) return fail(fault.code, fault.message);
    // Each thread takes the next end, so that the ends of one variable are searched side by
    // side; each writes only its end's two entries, and the thread that finishes a variable's
    // last end completes it.
    auto worker = [&](int id, multi::problem& mine) {
      std::uint32_t have = UINT32_MAX;  // the variable sch and first were made for
      multi::schedule sch, first;
      bool has_first = false;
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= ends.size()) return;
        const auto [v, s, maximise] = ends[i];
        if (status[v] == 2) continue;
        auto& q = r.states[r.begin[v] + static_cast<std::uint64_t>(s)].bracket;
        const std::size_t outer_at = maximise ? 3 : 0, inner_at = maximise ? 2 : 1;
        // Once cancelled or out of time, the ends not yet begun keep the trivial bracket
        // (narrowed below by the quick one), which is sound, rather than each still making its
        // schedules and its first relaxations past the budget.
        if (status[v] == 0 || lim.must_end()) {
          lim.stopped = true;
          q[outer_at] = maximise ? 1.0 : 0.0;
          q[inner_at] = maximise ? 0.0 : 1.0;
        } else {
          if (v != have) {
            (void)mine.make_schedule(v, sch);  // made once already, in the quick pass
            has_first = mine.make_schedule(v, first, true).code == net::error_code::none;
            have = v;
          }
          const auto slice = lim.share(lim.ends_left.fetch_sub(1), threads);
          end_search e(mine, sch, has_first ? &first : nullptr, v, s, maximise,
                       options.tolerance, lim, slice, id == 0 ? &tick : nullptr,
                       options.root_only, evidence_lo[v]);
          const auto [outer, inner] = e.run();
          q[outer_at] = outer;
          q[inner_at] = inner;
          if (std::fabs(outer - inner) > options.tolerance && !e.capped()) {
            again[static_cast<std::size_t>(id)].push_back({v, s, maximise});
          }
        }
        if (ends_open[v].fetch_sub(1) == 1) {
          finished(v);
          if (id == 0) report();
        }
      }
    };
    on_team(worker);
    if (thrown) std::rethrow_exception(thrown);
    if (fault.code != net::error_code::none) return fail(fault.code, fault.message);
    // Once more after the join: with threads, the calling thread may have searched no variable
    // and so not have reported yet.
    report();
    if (thrown) std::rethrow_exception(thrown);
    // The time the finished ends left goes to the ends cut short by their share, again.
    std::vector<end_ref> retry;
    for (const auto& a : again) retry.insert(retry.end(), a.begin(), a.end());
    std::sort(retry.begin(), retry.end(), [](const end_ref& x, const end_ref& y) {
      return x.v != y.v ? x.v < y.v : x.s != y.s ? x.s < y.s : x.maximise < y.maximise;
    });
    for (std::size_t i = 0;
         i < retry.size() && lim.timed && !options.root_only && !lim.out_of_time(); ++i) {
      const auto [v, s, maximise] = retry[i];
      multi::schedule sch, first;
      if (p.make_schedule(v, sch).code != net::error_code::none) continue;
      const bool has_first = p.make_schedule(v, first, true).code == net::error_code::none;
      const auto slice = lim.share(static_cast<std::int64_t>(retry.size() - i), 1);
      const auto [outer, inner] = end_search(p, sch, has_first ? &first : nullptr, v, s,
                                             maximise, options.tolerance, lim, slice, &tick,
                                             false, evidence_lo[v])
                                      .run();
      auto& q = r.states[r.begin[v] + static_cast<std::uint64_t>(s)].bracket;
      if (maximise) {
        q[2] = std::max(q[2], inner);
        q[3] = std::min(q[3], outer);
      } else {
        q[0] = std::max(q[0], outer);
        q[1] = std::min(q[1], inner);
      }
      if (net.state_count(v) == 2) complement_binary(r, v);
      if (thrown) std::rethrow_exception(thrown);
    }
    // Where the search left a state open (its share too small to reach far, or none left),
    // the quick bracket, and the Markov blanket's, which costs one pass over the tables that
    // hold the variable, may still certify more.
    for (const std::uint32_t v : work) {
      if (gap_of(v) == 0.0) continue;
      const auto mb = multi_blanket_bounds(net, ev, v);
      for (int s = 0; s < net.state_count(v); ++s) {
        const std::uint64_t i = r.begin[v] + static_cast<std::uint64_t>(s);
        auto& q = r.states[i].bracket;
        const auto [lo, hi] = mb[static_cast<std::size_t>(s)];
        q[0] = std::min(std::max({q[0], lo, quick[i][0]}), q[1]);
        q[3] = std::max(std::min({q[3], hi, quick[i][1]}), q[2]);
      }
    }
    bool open = false;
    for (std::uint32_t v = 0; v < V; ++v) {
      if (wanted[v] && ev[v] < 0 && net.state_count(v) > 2) complement_states(r, v, net.state_count(v));
    }
    for (std::uint32_t v = 0; v < V; ++v) {
      if (!wanted[v] || ev[v] >= 0) continue;
      for (int s = 0; s < net.state_count(v); ++s) {
        state_bounds& sb = r.states[r.begin[v] + static_cast<std::uint64_t>(s)];
        const auto [a, b, c, d] = sb.bracket;
        if (b - a <= options.tolerance && d - c <= options.tolerance) {
          sb = {b, c, multi_kind::exact, {b, b, c, c}};
        } else if (options.estimate && b <= c) {
          // b > c: an end met no distribution (cancelled before it began, or every one it
          // met gave P(e) = 0), so there is no estimate to give and the state stays a bracket.
          sb.kind = multi_kind::estimate;
          sb.lower = b;
          sb.upper = c;
        } else {
          sb.kind = multi_kind::bracket;
          sb.lower = a;
          sb.upper = d;
          // An end that met no distribution has its inner end at the far side (1 for the
          // least, 0 for the greatest); the least is still at most the greatest's outer end,
          // and the greatest at least the least's.
          sb.bracket[1] = std::min(b, d);
          sb.bracket[2] = std::max(c, a);
          open = true;
        }
      }
    }
    r.nodes = lim.nodes.load();
    r.capped = lim.capped.load();
    r.stopped = lim.stopped.load() || r.capped || open;
  } catch (const std::bad_alloc&) {
    return fail(net::error_code::out_of_memory, "out of memory in the multi-state search");
  }
  return out;
}

}  // namespace ipb::infer
