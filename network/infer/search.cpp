#include "infer/search.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <string>

#include "infer/blanket.hpp"
#include "infer/elimination.hpp"
#include "infer/outward.hpp"
#include "infer/relevance.hpp"
#include "support/team.hpp"

namespace ipb::infer {
namespace {

using steady = std::chrono::steady_clock;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Parents popped per round of the branch-and-bound: fixed, so that the sequence of rounds is the
// same for every thread count.
constexpr std::size_t batch_parents = 16;
// Free entries beyond which the local search makes one start only.
constexpr std::size_t large_part = 64;
// Bytes the open nodes of one bound may take (each: its queue entry and 2 bits per entry).
constexpr std::size_t max_open_bytes = std::size_t{1} << 28;
// The most of a query's time that the candidate elimination orders may take (on andes' parts,
// hundreds of free entries, they cost about 40 ms of one thread: a whole network's share of a
// short budget would go before the first node, and every query reached at all beats tighter
// plans for some).
constexpr double candidates_share = 0.5;

// A time limit and the caller's cancel flag: passed() once either is reached.
struct deadline {
  bool none = true;
  steady::time_point at{};
  const std::atomic<bool>* cancel = nullptr;
  [[nodiscard]] bool cancelled() const {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool passed() const { return cancelled() || (!none && steady::now() >= at); }
  static deadline never(const std::atomic<bool>* cancel) {
    deadline d;
    d.cancel = cancel;
    return d;
  }
  // Budgets beyond about 30 years (and +inf) are no limit: the clock's arithmetic stays in range.
  static constexpr double NO_LIMIT_BEYOND = 1e9;
  static deadline after(double seconds, const std::atomic<bool>* cancel = nullptr) {
    deadline d;
    d.cancel = cancel;
    if (seconds > 0 && seconds < NO_LIMIT_BEYOND) {
      d.none = false;
      d.at = steady::now() +
             std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    }
    return d;
  }
  // The point halfway from now to this deadline (the same cancel flag).
  [[nodiscard]] deadline halfway() const {
    if (none) return *this;
    deadline d = *this;
    const auto now = steady::now();
    if (at > now) d.at = now + (at - now) / 2;
    return d;
  }
};

double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}

struct compiled {
  reduced_problem pb;
  std::array<elim::plan, 2> pl;  // with the query indicator, the tighter order for each target
  elim::plan pe;                 // P(e) alone, for the zero tests
};

// x * 2^k rounded up: ldexp is exact unless the result leaves the normal range.
double scale_up(double x, int k) {
  const double r = std::ldexp(x, k);
  if (x != 0 && std::fabs(r) < std::numeric_limits<double>::min()) return outward::above(r);
  if (r == -inf) return -std::numeric_limits<double>::max();
  return r;
}

double posterior_of(const std::array<double, 2>& n, int s) {
  const double tot = n[0] + n[1];
  return tot > 0 ? n[static_cast<std::size_t>(s)] / tot : nan;
}

// One thread's scratch: a workspace per plan and the parameter arrays.
struct worker {
  elim::workspace ws, wpe;
  const elim::plan* ws_for = nullptr;  // the plan `ws` is sized for
  void use(const elim::plan& pl) {
    if (ws_for != &pl) {
      ws.init(pl);
      ws_for = &pl;
    }
  }
  std::vector<double> lo, hi, th, d0, d1;
  void init(const compiled& c) {
    wpe.init(c.pe);
    const auto n = c.pb.params.size();
    lo.assign(n, 0);
    hi.assign(n, 0);
    th.assign(n, 0);
    d0.assign(n, 0);
    d1.assign(n, 0);
  }
};

void vertex_theta(const reduced_problem& pb, const std::vector<std::uint8_t>& ends,
                  std::vector<double>& th) {
  for (std::size_t p = 0; p < pb.params.size(); ++p) {
    th[p] = ends[p] ? pb.params[p].hi : pb.params[p].lo;
  }
}

// Largest t found with L(t) >= 0 for the loaded box, knowing L(floor) >= 0; `pruned` when
// L(t_star) >= 0 already.
struct certified {
  bool pruned;
  double key;
};
certified certify(const elim::plan& pl, elim::workspace& ws, int target, double t_star,
                  double floor) {
  auto [v, s] = elim::relax_chain(pl, ws, t_star, target);
  if (v >= 0) return {true, t_star};
  double th = t_star;
  for (int it = 0; it < 12; ++it) {
    if (!(s < 0)) break;
    const double tn = th - v / s;  // the tangent's root: at or above the relaxation's root
    const double tc = tn - (2e-13 + 1e-12 * std::fabs(tn));
    if (!(tc > floor) || !(tc < th)) break;
    const auto r = elim::relax_chain(pl, ws, tc, target);
    if (r[0] >= 0) return {false, tc};
    th = tc;
    v = r[0];
    s = r[1];
  }
  return {false, floor};
}

// Moves parameters to their better ends until no single move improves P(Q = s | e) (to be
// minimised). `ends` holds the start and receives the local optimum; returns its (N0, N1), or
// zeros when the start gives the evidence probability 0.
std::array<double, 2> local_search(const compiled& c, const elim::plan& pl, int s,
                                   std::vector<std::uint8_t>& ends, worker& w, const deadline& dl) {
  const auto& pb = c.pb;
  const std::size_t P = pb.params.size();
  vertex_theta(pb, ends, w.th);
  auto n = elim::point_eval(pl, pb, w.th.data(), w.ws);
  double r = posterior_of(n, s);
  if (std::isnan(r)) return {0, 0};
  std::vector<std::pair<double, std::uint32_t>> gains;
  const std::size_t max_moves = 4 * P + 16;
  for (std::size_t move = 0; move < max_moves && r > 0; ++move) {
    if (dl.passed()) break;
    elim::point_gradient(pl, pb, w.ws, w.d0.data(), w.d1.data());
    const double* ds = s == 0 ? w.d0.data() : w.d1.data();
    const double tot = n[0] + n[1];
    gains.clear();
    for (std::size_t p = 0; p < P; ++p) {
      const double delta =
          ends[p] ? pb.params[p].lo - pb.params[p].hi : pb.params[p].hi - pb.params[p].lo;
      const double t2 = tot + (w.d0[p] + w.d1[p]) * delta;
      if (!(t2 > 0)) continue;
      const double r2 = (n[static_cast<std::size_t>(s)] + ds[p] * delta) / t2;
      const double gain = r - r2;
      if (gain > 1e-13 * r) gains.emplace_back(gain, static_cast<std::uint32_t>(p));
    }
    if (gains.empty()) break;
    std::sort(gains.begin(), gains.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    bool moved = false;
    if (gains.size() > 1) {
      for (const auto& g : gains) ends[g.second] ^= 1u;
      vertex_theta(pb, ends, w.th);
      const auto n2 = elim::point_eval(pl, pb, w.th.data(), w.ws);
      const double r2 = posterior_of(n2, s);
      if (r2 < r - gains[0].first) {
        n = n2;
        r = r2;
        moved = true;
      } else {
        for (const auto& g : gains) ends[g.second] ^= 1u;
      }
    }
    if (!moved) {
      ends[gains[0].second] ^= 1u;
      vertex_theta(pb, ends, w.th);
      const auto n2 = elim::point_eval(pl, pb, w.th.data(), w.ws);
      const double r2 = posterior_of(n2, s);
      if (!(r2 < r)) {
        ends[gains[0].second] ^= 1u;
        vertex_theta(pb, ends, w.th);
        n = elim::point_eval(pl, pb, w.th.data(), w.ws);
        break;
      }
      n = n2;
      r = r2;
    }
  }
  return n;
}

// A vertex that gives the evidence positive probability (the problem's evidence must be
// possible): the entries that can be 0 are fixed one by one, each at an end that keeps the
// evidence possible; the test is exact.
std::vector<std::uint8_t> feasible_vertex(const compiled& c, worker& w) {
  const auto& pb = c.pb;
  const std::size_t P = pb.params.size();
  std::vector<std::uint8_t> ends(P, 0);
  for (std::size_t p = 0; p < P; ++p) {
    w.lo[p] = pb.params[p].lo;
    w.hi[p] = pb.params[p].hi;
  }
  auto possible = [&] {
    elim::relax_load(c.pe, pb, w.lo.data(), w.hi.data(), w.wpe, true);
    return elim::relax_plain(c.pe, w.wpe)[1] > 0;
  };
  for (std::size_t p = 0; p < P; ++p) {
    const auto& q = pb.params[p];
    if (q.lo > 0 && q.hi < 1) {
      w.hi[p] = q.lo;
      continue;
    }
    w.hi[p] = q.lo;
    if (possible()) continue;
    w.lo[p] = w.hi[p] = q.hi;
    ends[p] = 1;
  }
  return ends;
}

// The branch-and-bound for min P(Q = target | e) over the vertices of one problem.
//
// A node is a sub-box: each parameter free, or fixed at its lower or upper end (2 bits each).
// Evaluating a node certifies a lower bound of its minimum (its key) or prunes it against the
// incumbent; then the certified derivative enclosures over the node fix every parameter whose
// derivative keeps one sign (its minimiser is at one end throughout), and pick the branching
// parameter, the one whose derivative times width is largest.
class bound_search {
 public:
  bound_search(const compiled& c, int target, const search_options& opt, std::uint32_t seed,
               std::vector<worker>& workers)
      : c_(c),
        pl_(c.pl[static_cast<std::size_t>(target)]),
        target_(target),
        opt_(opt),
        seed_(seed),
        workers_(&workers),
        P_(c.pb.params.size()),
        W_((P_ + 31) / 32 + 1),
        max_open_(max_open_bytes / (8 * W_ + sizeof(qnode) + 8)) {}

  // Local search from several starts; sets the incumbent and evaluates the root.
  void start(const deadline& dl) {
    const auto& pb = c_.pb;
    auto& w = (*workers_)[0];
    w.use(pl_);
    // The centre of the box: every entry strictly inside (0, 1) where it can be.
    for (std::size_t p = 0; p < P_; ++p) w.th[p] = 0.5 * (pb.params[p].lo + pb.params[p].hi);
    std::vector<std::vector<std::uint8_t>> starts;
    const auto nc = elim::point_eval(pl_, pb, w.th.data(), w.ws);
    if (nc[0] + nc[1] > 0) {
      elim::point_gradient(pl_, pb, w.ws, w.d0.data(), w.d1.data());
      std::vector<double> g(P_, 0.0);
      gradient(nc, w, g);
      std::vector<std::uint8_t> e(P_);
      for (std::size_t p = 0; p < P_; ++p) e[p] = g[p] < 0 ? 1 : 0;
      starts.push_back(std::move(e));
    }
    starts.emplace_back(P_, 0);
    starts.emplace_back(P_, 1);
    std::mt19937_64 rng(0x9e3779b97f4a7c15ULL ^
                        (std::uint64_t{seed_} << 1 | static_cast<std::uint64_t>(target_)));
    for (int k = 2; k < opt_.starts; ++k) {
      std::vector<std::uint8_t> e(P_);
      for (auto& x : e) x = static_cast<std::uint8_t>(rng() & 1u);
      starts.push_back(std::move(e));
    }
    bool any = false;
    for (auto& e : starts) {
      if (any && dl.passed()) break;
      const auto n = local_search(c_, pl_, target_, e, w, dl);
      any = offer(e, n) || any;
      // On a large part each start costs many full evaluations, and the starts meet at the
      // same vertex (measured on andes): after the first that gives the evidence positive
      // probability, the branch-and-bound's completions do better with the time.
      if (P_ > large_part && any) break;
    }
    if (!any) {
      auto e = feasible_vertex(c_, w);
      const auto n = local_search(c_, pl_, target_, e, w, dl);
      offer(e, n);
    }
    if (std::isinf(inc_val_)) {  // no vertex gives the evidence positive probability
      done_ = true;
      return;
    }
    std::vector<child> root(1);
    root[0].state.assign(W_, 0);
    root[0].floor = 0.0;
    evaluate(root, team_solo());
  }

  // Runs rounds until done, the deadline or the node cap. Returns whether the search finished;
  // when not, stopped() says why. `tick`, when given, is called about every 0.1 s with the gap
  // between the incumbent and the certified bound.
  bool run(const deadline& dl, team_rec& team, const std::function<void(double)>* tick = nullptr) {
    for (auto& wk : *workers_) wk.use(pl_);
    auto last = steady::now();
    while (!done_) {
      if (queue_.empty()) {
        done_ = true;
        break;
      }
      if (dl.passed()) {
        stop_ = dl.cancelled() ? open_reason::cancelled : open_reason::budget;
        return false;
      }
      if (opt_.max_nodes && nodes_ >= opt_.max_nodes) {
        stop_ = open_reason::nodes;
        return false;
      }
      if (queue_.size() >= max_open_) {
        stop_ = open_reason::memory;
        return false;
      }
      round(team);
      if (tick && *tick && steady::now() - last > std::chrono::milliseconds(100)) {
        last = steady::now();
        (*tick)(std::isinf(inc_val_) ? 1.0 : inc_val_ - outer());
      }
    }
    return true;
  }
  [[nodiscard]] open_reason stopped() const {
    return done_ ? open_reason::none : stop_ == open_reason::none ? open_reason::budget : stop_;
  }

  // The scratch to use from now on (one worker per member of the team that runs the rounds).
  void rebind(std::vector<worker>& workers) { workers_ = &workers; }

  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] std::uint64_t nodes() const { return nodes_; }
  [[nodiscard]] double value() const { return inc_val_; }
  [[nodiscard]] const std::array<double, 2>& incumbent_n() const { return inc_n_; }

  // Certified lower bound of min P(Q = target | e).
  [[nodiscard]] double outer() const {
    if (std::isinf(inc_val_)) return 0.0;
    double a = inc_val_ - tol(inc_val_);
    if (!done_ && !queue_.empty()) a = std::min(a, queue_.top().key);
    return std::max(0.0, a);
  }
  // Certified upper bound of the incumbent's value.
  double inner() {
    if (std::isinf(inc_val_)) return 1.0;
    auto& w = (*workers_)[0];
    w.use(pl_);
    const auto& pb = c_.pb;
    for (std::size_t p = 0; p < P_; ++p) {
      w.lo[p] = w.hi[p] = inc_[p] ? pb.params[p].hi : pb.params[p].lo;
    }
    elim::relax_load(pl_, pb, w.lo.data(), w.hi.data(), w.ws, false);
    elim::relax_plain(pl_, w.ws);
    const double other = 1.0 - inc_val_;
    const auto r = certify(pl_, w.ws, 1 - target_, std::min(1.0, other + 1e-9), 0.0);
    return std::min(1.0, outward::one_minus_up(r.key));
  }

 private:
  struct qnode {
    double key;
    std::uint64_t seq;
    std::uint32_t slot;
    std::uint32_t branch;
  };
  struct qcmp {
    bool operator()(const qnode& a, const qnode& b) const {
      return a.key > b.key || (a.key == b.key && a.seq > b.seq);
    }
  };
  struct child {
    std::vector<std::uint64_t> state;  // 2 bits per parameter: 0 free, 1 lower end, 2 upper end
    double floor = 0;
    bool leaf = false, pruned = false;
    double key = 0;
    std::uint32_t branch = 0;
    std::array<double, 2> n{0, 0};     // the leaf's vertex
    std::array<double, 2> comp{0, 0};  // the node's completion by the incumbent
  };

  static team_rec& team_solo() {
    static thread_local team_rec solo;
    return solo;
  }
  static unsigned get(const std::vector<std::uint64_t>& st, std::size_t p) {
    return static_cast<unsigned>((st[p / 32] >> (2 * (p % 32))) & 3u);
  }
  static void set(std::vector<std::uint64_t>& st, std::size_t p, unsigned v) {
    auto& w = st[p / 32];
    w = (w & ~(std::uint64_t{3} << (2 * (p % 32)))) | (std::uint64_t{v} << (2 * (p % 32)));
  }

  [[nodiscard]] double tol(double x) const { return opt_.tolerance * std::max(x, 1e-3); }

  void gradient(const std::array<double, 2>& n, const worker& w, std::vector<double>& g) const {
    const double tot = n[0] + n[1];
    const double ns = n[static_cast<std::size_t>(target_)];
    const double* ds = target_ == 0 ? w.d0.data() : w.d1.data();
    for (std::size_t p = 0; p < P_; ++p) {
      g[p] = (ds[p] * tot - ns * (w.d0[p] + w.d1[p])) / (tot * tot);
    }
  }

  // Takes a vertex as the incumbent when it is better; returns whether it is feasible.
  bool offer(const std::vector<std::uint8_t>& e, const std::array<double, 2>& n) {
    const double r = posterior_of(n, target_);
    if (std::isnan(r)) return false;
    if (r < inc_val_) {
      inc_val_ = r;
      inc_n_ = n;
      inc_ = e;
    }
    return true;
  }

  void push(const child& ch) {
    std::uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(pool_.size() / W_);
      pool_.resize(pool_.size() + W_);
    }
    std::copy(ch.state.begin(), ch.state.end(),
              pool_.begin() + static_cast<std::ptrdiff_t>(slot * W_));
    queue_.push({ch.key, seq_++, slot, ch.branch});
  }

  void load_box(const child& ch, worker& w) const {
    const auto& pb = c_.pb;
    for (std::size_t p = 0; p < P_; ++p) {
      const unsigned s = get(ch.state, p);
      w.lo[p] = s == 2 ? pb.params[p].hi : pb.params[p].lo;
      w.hi[p] = s == 1 ? pb.params[p].lo : pb.params[p].hi;
    }
  }

  // The mean-value bound at a corner of the node's box. With w.d0, w.d1 enclosing
  // df_t/dtheta_p over the box (or a larger one) for t in [t_lo, t_hi], for every theta of the
  // box f_t(theta) >= f_t(v) - S, S = sum over the free p of width_p times the part of the
  // enclosure that can make moving away from v_p lower f_t. The corner v takes, per free entry,
  // the end with the smaller such part; f_t(v) = N_s(v) - t N(v) is certified on the one-point
  // box. Returns the largest t with f_t >= 0 on the box so found (within [t_lo, t_hi] it holds;
  // at or above t_hi it proves t_hi), or -inf. Overwrites w.lo, w.hi and the workspace.
  double corner_bound(const child& ch, worker& w, double t_lo) const {
    const auto& pb = c_.pb;
    double S = 0;
    for (std::size_t p = 0; p < P_; ++p) {
      const unsigned st = get(ch.state, p);
      if (st != 0) {
        w.lo[p] = w.hi[p] = st == 2 ? pb.params[p].hi : pb.params[p].lo;
        continue;
      }
      const double width = outward::add_up(pb.params[p].hi, -pb.params[p].lo);
      const double at_lo = std::max(0.0, -w.d0[p]), at_hi = std::max(0.0, w.d1[p]);
      const bool low = at_lo <= at_hi;
      w.lo[p] = w.hi[p] = low ? pb.params[p].lo : pb.params[p].hi;
      S = outward::add_up(S, outward::mul_up(width, low ? at_lo : at_hi));
    }
    if (!std::isfinite(S)) return -inf;
    const int gexp = w.ws.grad_exp;
    elim::relax_load(pl_, pb, w.lo.data(), w.hi.data(), w.ws, false);
    elim::relax_plain(pl_, w.ws);
    const double ns = elim::relax_chain(pl_, w.ws, 0.0, target_)[0];
    const int e = w.ws.chain_exp;
    const double numer = outward::add_dn(ns, -scale_up(S, gexp - e));
    if (!(numer > 0)) return -inf;  // S alone exceeds N_s(v): nothing to gain
    const double m_other = elim::relax_chain(pl_, w.ws, 1.0, target_)[0];  // <= -N_other
    const int e_other = w.ws.chain_exp;
    const double m_self = elim::relax_chain(pl_, w.ws, 1.0, 1 - target_)[0];  // <= -N_s
    const int e_self = w.ws.chain_exp;
    const double tot =
        outward::add_up(scale_up(-m_other, e_other - e), scale_up(-m_self, e_self - e));
    if (!(tot > 0) || !std::isfinite(tot)) return -inf;
    const double t = outward::below(numer / tot);
    return t >= t_lo ? t : -inf;
  }

  void eval_child(child& ch, double t_star, const std::vector<std::uint8_t>& inc, worker& w) const {
    const auto& pb = c_.pb;
    for (int pass = 0;; ++pass) {
      load_box(ch, w);
      std::size_t nfree = 0;
      for (std::size_t p = 0; p < P_; ++p) nfree += get(ch.state, p) == 0 ? 1 : 0;
      if (nfree == 0) {
        ch.leaf = true;
        ch.n = elim::point_eval(pl_, pb, w.lo.data(), w.ws);
        return;
      }
      elim::relax_load(pl_, pb, w.lo.data(), w.hi.data(), w.ws, false);
      elim::relax_plain(pl_, w.ws);
      const auto r = certify(pl_, w.ws, target_, t_star, ch.floor);
      ch.pruned = r.pruned;
      ch.key = std::max(r.key, ch.floor);
      if (ch.pruned) return;
      ch.floor = ch.key;
      // Derivative enclosures over the node for every t its better vertices can have.
      elim::relax_gradient(pl_, pb, w.ws, ch.key, t_star, target_, w.d0.data(), w.d1.data());
      std::size_t fixed = 0;
      double best = -1;
      for (std::size_t p = 0; p < P_; ++p) {
        if (get(ch.state, p) != 0) continue;
        if (w.d0[p] > 0 || (w.d0[p] == 0 && w.d1[p] == 0)) {
          // Increasing x only raises f_t (or never changes it): the lower end serves.
          set(ch.state, p, 1);
          ++fixed;
        } else if (w.d1[p] < 0) {
          set(ch.state, p, 2);
          ++fixed;
        } else {
          const double smear = (pb.params[p].hi - pb.params[p].lo) *
                               std::max(std::fabs(w.d0[p]), std::fabs(w.d1[p]));
          if (smear > best) {
            best = smear;
            ch.branch = static_cast<std::uint32_t>(p);
          }
        }
      }
      if (opt_.corner_bound) {
        const double mv = corner_bound(ch, w, ch.key);
        if (mv >= t_star) {
          ch.pruned = true;
          ch.key = t_star;
          return;
        }
        if (mv > ch.key) ch.key = ch.floor = mv;
      }
      // Fixing shrinks the box: evaluate it again (a tighter key, perhaps a prune), a few times.
      if (fixed == 0 || pass == 2) break;
    }
    load_box(ch, w);
    if (get(ch.state, ch.branch) != 0) {
      // Every free parameter was fixed in the last pass: the node is one vertex.
      ch.leaf = true;
      ch.n = elim::point_eval(pl_, pb, w.lo.data(), w.ws);
      return;
    }
    // The vertex that agrees with the node and takes the incumbent's ends elsewhere.
    for (std::size_t p = 0; p < P_; ++p) {
      w.th[p] = w.lo[p] == w.hi[p] ? w.lo[p] : (inc[p] ? pb.params[p].hi : pb.params[p].lo);
    }
    ch.comp = elim::point_eval(pl_, pb, w.th.data(), w.ws);
  }

  // Evaluates `kids` (in parallel) and merges them in their order.
  void evaluate(std::vector<child>& kids, team_rec& team) {
    const double t_star = std::max(0.0, inc_val_ - tol(inc_val_));
    const auto inc = inc_;
    std::atomic<std::size_t> next{0};
    team_for(team, [&](int t) {
      auto& w = (*workers_)[static_cast<std::size_t>(t)];
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= kids.size()) break;
        eval_child(kids[i], t_star, inc, w);
      }
    });
    nodes_ += kids.size();
    double best_comp = inc_val_;
    std::vector<std::uint8_t> best_ends;
    for (auto& ch : kids) {
      if (ch.leaf) {
        const double r = posterior_of(ch.n, target_);
        if (!std::isnan(r) && r < inc_val_) {
          inc_val_ = r;
          inc_n_ = ch.n;
          inc_ = ends_of(ch, inc);
        }
        continue;
      }
      if (ch.pruned) continue;
      const double r = posterior_of(ch.comp, target_);
      if (!std::isnan(r) && r < best_comp) {
        best_comp = r;
        best_ends = ends_of(ch, inc);
      }
      push(ch);
    }
    if (!best_ends.empty() && best_comp < inc_val_) {
      const auto n =
          local_search(c_, pl_, target_, best_ends, (*workers_)[0], deadline::never(opt_.cancel));
      offer(best_ends, n);
    }
  }

  void round(team_rec& team) {
    const double t_star = std::max(0.0, inc_val_ - tol(inc_val_));
    std::vector<child> kids;
    while (!queue_.empty() && kids.size() < 2 * batch_parents) {
      const qnode q = queue_.top();
      queue_.pop();
      const auto* st = pool_.data() + static_cast<std::size_t>(q.slot) * W_;
      std::vector<std::uint64_t> state(st, st + W_);
      free_.push_back(q.slot);
      if (q.key >= t_star) continue;  // the incumbent has caught up with this node
      // The child that agrees with the incumbent first.
      const unsigned first = inc_[q.branch] ? 2u : 1u;
      for (unsigned e = 0; e < 2; ++e) {
        child ch;
        ch.state = state;
        set(ch.state, q.branch, e == 0 ? first : 3u - first);
        ch.floor = q.key;
        kids.push_back(std::move(ch));
      }
    }
    if (!kids.empty()) evaluate(kids, team);
  }

  // The vertex of a node's fixed parameters, with `rest` elsewhere.
  std::vector<std::uint8_t> ends_of(const child& ch, const std::vector<std::uint8_t>& rest) const {
    std::vector<std::uint8_t> e = rest;
    for (std::size_t p = 0; p < P_; ++p) {
      const unsigned s = get(ch.state, p);
      if (s != 0) e[p] = s == 2 ? 1 : 0;
    }
    return e;
  }

  const compiled& c_;
  const elim::plan& pl_;
  int target_;
  const search_options& opt_;
  std::uint32_t seed_;
  std::vector<worker>* workers_;
  std::size_t P_, W_, max_open_;
  std::vector<std::uint8_t> inc_;
  double inc_val_ = inf;
  std::array<double, 2> inc_n_{0, 0};
  std::priority_queue<qnode, std::vector<qnode>, qcmp> queue_;
  std::vector<std::uint64_t> pool_;
  std::vector<std::uint32_t> free_;
  std::uint64_t seq_ = 0, nodes_ = 0;
  bool done_ = false;
  open_reason stop_ = open_reason::none;
};

std::string observation_text(const net::network& net, const evidence& ev, std::uint32_t v) {
  for (const auto& o : ev.observed) {
    if (o.var == v) return net.var_name(v) + " = " + net.state_name(v, o.state);
  }
  return net.var_name(v);
}

// Whether some vertex of the box gives P(e) = 0: a depth-first search over the entries that can
// be 0 or 1, pruned where every vertex of a sub-box surely gives P(e) > 0 (exact once all those
// entries are fixed).
enum class zero_answer { no, yes, undecided };
zero_answer zero_search(const reduced_problem& pb, const elim::plan& pl, elim::workspace& ws,
                        const deadline& dl, std::uint64_t max_nodes) {
  const std::size_t P = pb.params.size();
  std::vector<double> lo(P), hi(P);
  std::vector<std::uint32_t> z;
  for (std::size_t p = 0; p < P; ++p) {
    lo[p] = pb.params[p].lo;
    hi[p] = pb.params[p].hi;
    if (lo[p] == 0 || hi[p] == 1) z.push_back(static_cast<std::uint32_t>(p));
  }
  std::uint64_t nodes = 0;
  auto surely_positive = [&] {
    elim::relax_load(pl, pb, lo.data(), hi.data(), ws, true);
    return elim::relax_plain(pl, ws)[0] > 0;
  };
  auto rec = [&](auto&& self, std::size_t depth) -> zero_answer {
    if (++nodes > max_nodes || ((nodes & 63u) == 0 && dl.passed())) return zero_answer::undecided;
    if (surely_positive()) return zero_answer::no;
    if (depth == z.size()) return zero_answer::yes;
    const auto p = z[depth];
    const double l = lo[p], h = hi[p];
    for (int e = 0; e < 2; ++e) {
      lo[p] = hi[p] = e ? h : l;
      const auto r = self(self, depth + 1);
      if (r != zero_answer::no) {
        lo[p] = l;
        hi[p] = h;
        return r;
      }
    }
    lo[p] = l;
    hi[p] = h;
    return zero_answer::no;
  };
  return rec(rec, 0);
}

net::error check_options(const search_options& opt) {
  if (auto e = validate_limits(opt.budget, opt.threads); e.code != net::error_code::none) return e;
  if (!(opt.tolerance > 0) || !std::isfinite(opt.tolerance)) {
    return {net::error_code::bad_argument, "tolerance must be a finite number > 0"};
  }
  if (opt.starts < 0) return {net::error_code::bad_argument, "starts must be >= 0"};
  return {};
}

// The certified lower bound of min P(Q = target | e) over the whole box that a plan gives.
double root_bound(const reduced_problem& pb, const elim::plan& pl, int target) {
  elim::workspace ws;
  ws.init(pl);
  std::vector<double> lo(pb.params.size()), hi(pb.params.size());
  for (std::size_t p = 0; p < pb.params.size(); ++p) {
    lo[p] = pb.params[p].lo;
    hi[p] = pb.params[p].hi;
  }
  elim::relax_load(pl, pb, lo.data(), hi.data(), ws, false);
  elim::relax_plain(pl, ws);
  const auto r = certify(pl, ws, target, 1.0, 0.0);
  return r.pruned ? 1.0 : r.key;
}

// The search's plans for problem `pb` (of the query named `name`), to be searched within
// `share` seconds (inf: no limit). Other candidate orders are tried only when their estimated
// cost, from the min-fill plan's, leaves most of the share to the search.
net::result<compiled> compile(reduced_problem pb, const std::string& name,
                              const search_options& opt, team_rec& team, double share = inf) {
  net::result<compiled> out;
  auto& c = out.value;
  c.pb = std::move(pb);
  const elim::order_rule stoppable{0, false, opt.cancel};
  const auto t0 = steady::now();
  auto base = elim::make_plan(c.pb, true, opt.max_entries, stoppable);
  auto pe = base ? elim::make_plan(c.pb, false, opt.max_entries, stoppable) : std::nullopt;
  if (!base || !pe) {
    out.err = {net::error_code::too_large, "the part of the network relevant to " + name + " (" +
                                               std::to_string(c.pb.vars.size()) +
                                               " variables) is too wide to eliminate within " +
                                               std::to_string(opt.max_entries) + " table entries"};
    return out;
  }
  c.pe = std::move(*pe);
  // Orders that eliminate more variables before their parents give tighter relaxations at some
  // cost in width: for each target keep the plan with the best bound over the whole box, among
  // those at most 8 times the min-fill plan's size.
  // The candidates are made and bounded on the team (each on its own, so the choice is the same
  // for every thread count).
  std::vector<elim::plan> plans;
  const auto w0 = base->width;
  const auto limit = std::min(opt.max_entries, 8 * base->entries + 4096);
  plans.push_back(std::move(*base));
  std::array<double, 2> base_bounds{};
  for (int t = 0; t < 2; ++t) base_bounds[static_cast<std::size_t>(t)] = root_bound(c.pb, plans[0], t);
  std::vector<elim::order_rule> rules;
  for (const bool first : {false, true}) {
    for (std::uint32_t cap = first ? 0 : w0; cap <= w0 + 4; cap += cap == 0 ? w0 : 1) {
      rules.push_back({cap, first, opt.cancel});
    }
  }
  // Each candidate costs about what the min-fill plan and its two root bounds took.
  const double each = seconds_since(t0);
  const bool candidates = each * static_cast<double>(rules.size()) <=
                          share * candidates_share * static_cast<double>(team.size);
  if (candidates && !c.pb.params.empty()) {
    std::vector<std::optional<elim::plan>> made(rules.size());
    team_for(team, static_cast<int>(rules.size()), [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      if (opt.cancel && opt.cancel->load(std::memory_order_relaxed)) return;
      made[k] = elim::make_plan(c.pb, true, limit, rules[k]);
    });
    for (auto& p : made) {
      if (p) plans.push_back(std::move(*p));
    }
  }
  std::vector<double> bounds(2 * plans.size(), 0.0);
  bounds[0] = base_bounds[0];
  bounds[1] = base_bounds[1];
  if (plans.size() > 1) {
    team_for(team, static_cast<int>(bounds.size()) - 2, [&](int i) {
      const auto k = static_cast<std::size_t>(i) + 2;
      bounds[k] = root_bound(c.pb, plans[k / 2], static_cast<int>(k % 2));
    });
  }
  for (int target = 0; target < 2; ++target) {
    std::size_t best = 0;
    double best_bound = -1;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const double b = bounds[2 * i + static_cast<std::size_t>(target)];
      if (b > best_bound) {
        best_bound = b;
        best = i;
      }
    }
    c.pl[static_cast<std::size_t>(target)] = plans[best];
  }
  return out;
}

// What the two bounds' searches over one compiled problem reached.
struct both_bounds {
  bool exact = false;
  double a = 0, b = 1;          // certified lower bound of the least posterior; the incumbent's
  double c = 0, d = 1;          // certified ends of the greatest posterior's incumbent; its bound
  double lower = 0, upper = 1;  // with `exact`: the two vertices' values
  open_reason why = open_reason::none;
  std::uint64_t nodes = 0;
};

// Both bounds of compiled problem `c` within `dl`; `seed` varies the local search's starts.
both_bounds search_both(const compiled& c, const search_options& opt, std::uint32_t seed,
                        const deadline& dl, team_rec& team,
                        const std::function<void(double)>* tick) {
  std::vector<worker> workers(static_cast<std::size_t>(team.size));
  for (auto& w : workers) w.init(c);
  // With two threads or more and plans of modest size, the two bounds' starts (local search and
  // root) run side by side, the upper one on scratch of its own; each start depends on nothing
  // the other does.
  const bool side = team.size >= 2 &&
                    std::max(c.pl[0].entries, c.pl[1].entries) <= (std::uint64_t{1} << 20);
  std::vector<worker> own;
  if (side) {
    own.resize(1);
    own[0].init(c);
  }
  bound_search lo(c, 1, opt, seed, workers);
  bound_search up(c, 0, opt, seed, side ? own : workers);
  const deadline half = dl.halfway();
  if (side) {
    team_for(team, 2, [&](int i) {
      if (i == 0) {
        lo.start(half);
      } else {
        up.start(half);
      }
    });
    up.rebind(workers);
  } else {
    lo.start(half);
  }
  lo.run(half, team, tick);
  if (!side) up.start(dl);
  up.run(dl, team, tick);
  if (!lo.done()) lo.run(dl, team, tick);  // what the upper bound left

  both_bounds out;
  out.nodes = lo.nodes() + up.nodes();
  out.exact = lo.done() && up.done();
  if (out.exact) {
    // Both values come from vertices, each rounded on its own: where the true ends meet, the
    // two may cross by a few units in the last place.
    out.lower = std::min(posterior_of(lo.incumbent_n(), 1), posterior_of(up.incumbent_n(), 1));
    out.upper = posterior_of(up.incumbent_n(), 1);
  }
  // Certified ends, also for a bound that finished: its best vertex's value is rounded to
  // nearest, and may lie on either side of the truth.
  out.d = std::min(1.0, outward::one_minus_up(up.outer()));
  out.a = std::min(lo.outer(), out.d);
  if (!out.exact) {
    out.c = std::min(out.d, std::max(0.0, outward::one_minus_dn(up.inner())));
    out.b = std::max(out.a, lo.inner());
    const open_reason a1 = lo.stopped(), a2 = up.stopped();
    // The reason that most explains the bracket: a cancel, then time, then the caps.
    for (const open_reason r : {open_reason::cancelled, open_reason::budget, open_reason::nodes,
                                open_reason::memory}) {
      if (a1 == r || a2 == r) {
        out.why = r;
        break;
      }
    }
    if (out.why == open_reason::none) out.why = open_reason::budget;
  }
  return out;
}

// Certified bounds of a query whose relevant part `pb` is too wide to eliminate, from regions
// of growing size around the query (see region_problem): each region's outer ends hold, so the
// bracket is their intersection, starting from the blanket's. Each region takes half the time
// left (and the node cap, when set); the growth stops at the deadline, at the first region the
// node cap cuts short, or at the first region too wide itself.
std::array<double, 2> region_bounds(const reduced_problem& pb, const std::string& name,
                                    const search_options& opt, std::uint32_t seed,
                                    const deadline& dl, team_rec& team) {
  auto best = blanket_bounds(pb);
  const auto order = region_order(pb);
  std::vector<std::uint8_t> in(pb.vars.size(), 0);
  std::size_t size = 0;
  // Regions grow by half again each step: a region's search costs far more than the last's.
  for (std::size_t next = 2; next < order.size() && best[0] < best[1]; next += (next + 1) / 2) {
    if (dl.passed()) break;
    for (; size < next; ++size) in[order[size]] = 1;
    auto comp = compile(region_problem(pb, in), name, opt, team);
    if (!comp.ok()) break;
    const auto r = search_both(comp.value, opt, seed, dl.halfway(), team, nullptr);
    best[0] = std::max(best[0], r.a);
    best[1] = std::min(best[1], r.d);
    // Under a node cap the work stays bounded without a clock: a larger region would be cut
    // short as well, at a higher cost per node.
    if (r.why == open_reason::nodes) break;
  }
  best[0] = std::min(best[0], best[1]);
  return best;
}

// Both bounds of one query, within `dl`. A relevant part too wide to eliminate is no error: the
// query gets the bracket of the regions around it that fit.
net::result<query_bounds> run_query(const net::network& net, const evidence& ev, std::uint32_t q,
                                    const search_options& opt, const deadline& dl, team_rec& team,
                                    const std::function<void(double)>* tick = nullptr) {
  const auto t0 = steady::now();
  net::result<query_bounds> res;
  auto& out = res.value;
  for (const auto& o : ev.observed) {
    if (o.var == q) {
      out.observed = true;
      out.exact = true;
      out.lower = out.upper = o.state;
      const double s = o.state;
      out.bracket = {s, s, s, s};
      return res;
    }
  }
  const double share = dl.none ? inf : std::chrono::duration<double>(dl.at - steady::now()).count();
  auto comp = compile(reduce_for_query(net, ev, q, opt.prune), net.var_name(q), opt, team, share);
  const reduced_problem& pb = comp.value.pb;
  out.variables = static_cast<std::uint32_t>(pb.vars.size());
  out.free_parameters = static_cast<std::uint32_t>(pb.params.size());
  if (!comp.ok()) {
    if (comp.err.code != net::error_code::too_large) {
      res.err = comp.err;
      return res;
    }
    // A plan given up for the cancel flag is no proof of width.
    out.why = dl.cancelled() ? open_reason::cancelled : open_reason::too_wide;
    // No vertex of the whole part is solved, so the inner ends are the outer ones.
    const auto rb = region_bounds(pb, net.var_name(q), opt, q, dl, team);
    out.lower = rb[0];
    out.upper = rb[1];
    out.bracket = {rb[0], rb[1], rb[0], rb[1]};
    out.seconds = seconds_since(t0);
    return res;
  }
  const compiled& c = comp.value;
  out.factors = static_cast<std::uint32_t>(c.pb.factors.size());
  out.width = std::max(c.pl[0].width, c.pl[1].width);
  const auto r = search_both(c, opt, q, dl, team, tick);
  out.nodes = r.nodes;
  out.exact = r.exact;
  out.why = r.why;
  if (r.exact) {
    out.lower = r.lower;
    out.upper = r.upper;
    out.bracket = {out.lower, out.lower, out.upper, out.upper};
  } else {
    out.lower = r.a;
    out.upper = r.d;
    out.bracket = {r.a, r.b, r.c, r.d};
  }
  out.seconds = seconds_since(t0);
  return res;
}

// analyse_evidence, stopping the zero search at the cancel flag as well.
net::result<evidence_status> analyse_within(const net::network& net, const evidence& ev,
                                            double seconds, const std::atomic<bool>* cancel) {
  net::result<evidence_status> res;
  res.err = validate_evidence(net, ev);
  if (!res.ok()) return res;
  auto& st = res.value;
  const deadline dl = deadline::after(seconds, cancel);
  const search_options defaults;
  for (const auto& comp : evidence_components(net, ev)) {
    auto pl = elim::make_plan(comp, false, defaults.max_entries, {0, false, cancel});
    if (!pl) {
      res.err = {net::error_code::too_large,
                 "the ancestors of the evidence are too wide to eliminate (" +
                     std::to_string(comp.vars.size()) + " variables in one part)"};
      return res;
    }
    elim::workspace ws;
    ws.init(*pl);
    std::vector<double> lo(comp.params.size()), hi(comp.params.size());
    for (std::size_t p = 0; p < comp.params.size(); ++p) {
      lo[p] = comp.params[p].lo;
      hi[p] = comp.params[p].hi;
    }
    elim::relax_load(*pl, comp, lo.data(), hi.data(), ws, true);
    const auto pe = elim::relax_plain(*pl, ws);
    if (pe[1] <= 0) {
      st.possible = false;
      std::string names;
      for (const auto v : comp.observed) {
        if (!names.empty()) names += ", ";
        names += observation_text(net, ev, v);
      }
      for (const auto& f : comp.factors) {
        if (!f.soft) continue;
        if (!names.empty()) names += ", ";
        names += "the likelihood on " + net.var_name(f.family);
      }
      st.involved = names;
      return res;
    }
    if (pe[0] > 0 || st.zero_probability_possible) continue;
    const auto z = zero_search(comp, *pl, ws, dl, seconds > 0 ? ~std::uint64_t{0} : 1u << 20);
    if (z == zero_answer::yes) st.zero_probability_possible = true;
    if (z == zero_answer::undecided) st.zero_undecided = true;
  }
  if (st.zero_probability_possible) st.zero_undecided = false;
  return res;
}

}  // namespace

net::result<evidence_status> analyse_evidence(const net::network& net, const evidence& ev,
                                              double seconds) {
  return analyse_within(net, ev, seconds, nullptr);
}

namespace {

net::error impossible(const evidence_status& st) {
  return {net::error_code::impossible_evidence,
          "the evidence has probability 0 under every distribution of the network (observations "
          "involved: " +
              st.involved + ")"};
}

net::error out_of_range(std::uint32_t q, std::uint32_t size) {
  return {net::error_code::unknown_variable, "query index " + std::to_string(q) +
                                                 " is out of range (the network has " +
                                                 std::to_string(size) + " variables)"};
}

// What the evidence allows, with a share of the budget for deciding whether it can have
// probability 0; an error when it is impossible under every distribution. Ancestors too wide to
// eliminate leave the question open: the evidence is taken as possible, and the queries whose
// relevant part is as wide get the bracket of the regions around them.
net::result<evidence_status> possible_evidence(const net::network& net, const evidence& ev,
                                               const search_options& opt) {
  auto st = analyse_within(net, ev, opt.budget > 0 ? std::min(1.0, 0.1 * opt.budget) : 0.0,
                           opt.cancel);
  if (!st.ok() && st.err.code == net::error_code::too_large) {
    st.err = {};
    st.value = {};
    st.value.zero_undecided = true;
  }
  if (st.ok() && !st.value.possible) st.err = impossible(st.value);
  return st;
}

}  // namespace

net::result<query_bounds> search_bounds(const net::network& net, const evidence& ev,
                                        std::uint32_t query, const search_options& opt) {
  net::result<query_bounds> res;
  res.err = check_options(opt);
  if (!res.ok()) return res;
  if (query >= net.size()) {
    res.err = out_of_range(query, net.size());
    return res;
  }
  const auto t0 = steady::now();
  const deadline dl = deadline::after(opt.budget, opt.cancel);
  const auto st = possible_evidence(net, ev, opt);
  if (!st.ok()) {
    res.err = st.err;
    return res;
  }
  team_rec team;
  team_start(team, opt.threads);
  res = run_query(net, ev, query, opt, dl, team);
  team_stop(team);
  res.value.zero_probability_possible = st.value.zero_probability_possible;
  res.value.seconds = seconds_since(t0);
  return res;
}

net::result<posterior> search_posterior(const net::network& net, const evidence& ev,
                                        const std::vector<std::uint32_t>& query,
                                        const search_options& opt) {
  net::result<posterior> res;
  res.err = check_options(opt);
  if (!res.ok()) return res;
  for (const auto q : query) {
    if (q >= net.size()) {
      res.err = out_of_range(q, net.size());
      return res;
    }
  }
  const auto t0 = steady::now();
  const auto st = possible_evidence(net, ev, opt);
  if (!st.ok()) {
    res.err = st.err;
    return res;
  }
  const std::uint32_t V = net.size();
  auto& out = res.value;
  out.lower.assign(V, nan);
  out.upper.assign(V, nan);
  out.observed.assign(V, 0);
  out.how.assign(V, used::none);
  out.exact.assign(V, 0);
  out.bracket.assign(V, {nan, nan, nan, nan});
  out.kind.assign(V, result_kind::none);
  out.why.assign(V, open_reason::none);
  out.estimate.assign(V, {nan, nan});
  out.zero_probability_possible = st.value.zero_probability_possible;
  for (const auto& o : ev.observed) {
    const double s = o.state;
    out.lower[o.var] = out.upper[o.var] = s;
    out.observed[o.var] = 1;
    out.how[o.var] = used::observed;
    out.exact[o.var] = 1;
    out.kind[o.var] = result_kind::exact;
    out.bracket[o.var] = {s, s, s, s};
  }
  std::vector<std::uint32_t> todo;
  std::vector<std::uint8_t> want(V, query.empty() ? 1 : 0);
  for (const auto q : query) want[q] = 1;
  for (std::uint32_t v = 0; v < V; ++v) {
    if (want[v] && !out.observed[v]) todo.push_back(v);
  }
  // Every queried variable starts with the trivial bracket, sound whatever happens next.
  for (const auto q : todo) {
    out.lower[q] = 0.0;
    out.upper[q] = 1.0;
    out.how[q] = used::search;
    out.kind[q] = result_kind::bracket;
    out.why[q] = opt.cancel && opt.cancel->load() ? open_reason::cancelled : open_reason::budget;
    out.bracket[q] = {0.0, 1.0, 0.0, 1.0};
  }
  search_progress prog;
  prog.total = static_cast<std::uint32_t>(todo.size());
  std::mutex lock;  // prog, the next query and the first error, when queries run side by side
  // What prog says with the current query's gap; the caller holds the lock.
  const auto snapshot = [&](double current) {
    search_progress p = prog;
    p.widest = std::max(p.widest, current);
    p.seconds = seconds_since(t0);
    return p;
  };
  const std::function<void(double)> tick = [&](double current) {
    if (!opt.progress) return;
    search_progress p;
    {
      std::lock_guard<std::mutex> g(lock);
      p = snapshot(current);
    }
    opt.progress(p);
  };
  team_rec team;
  team_start(team, opt.threads);
  const double total = opt.budget > 0 ? std::max(0.0, opt.budget - seconds_since(t0)) : 0.0;
  const auto start = steady::now();
  // Queries run one per member when there are enough of them for the whole team: the
  // branch-and-bound of one query gains far less than the team's size from its threads. Each
  // query is then searched alone, as on one thread, so its result does not depend on the count.
  const auto members = static_cast<std::size_t>(team.size);
  const bool concurrent = members > 1 && todo.size() >= members;
  std::size_t next = 0;
  net::error first_error;
  std::exception_ptr thrown;  // by the progress callback (or an allocation)
  // Runs queries until none is left, the budget is spent, a cancel or an error; member 0 is the
  // calling thread, the only one that reports progress. What the callback throws stops the
  // queries not started and reaches the caller once the team is back.
  const auto run_all = [&](int m) {
    team_rec solo;
    team_rec& own = concurrent ? solo : team;
    for (;;) {
      std::size_t i;
      deadline dl = deadline::never(opt.cancel);
      {
        std::lock_guard<std::mutex> g(lock);
        if (next >= todo.size() || first_error.code != net::error_code::none || thrown) return;
        if (opt.cancel && opt.cancel->load()) {
          out.cancelled = true;
          for (std::size_t j = next; j < todo.size(); ++j) out.why[todo[j]] = open_reason::cancelled;
          next = todo.size();
          return;
        }
        if (opt.budget > 0) {
          const double left = total - seconds_since(start);
          if (left <= 0) {  // the rest keep the trivial bracket, why = budget
            next = todo.size();
            return;
          }
          // The queries not started go in waves of one per member.
          const auto waves = concurrent ? (todo.size() - next + members - 1) / members
                                        : todo.size() - next;
          dl = deadline::after(left / static_cast<double>(waves), opt.cancel);
        }
        i = next++;
      }
      const auto q = todo[i];
      auto r = run_query(net, ev, q, opt, dl, own, m == 0 ? &tick : nullptr);
      std::unique_lock<std::mutex> g(lock);
      if (!r.ok()) {
        if (first_error.code == net::error_code::none) first_error = r.err;
        return;
      }
      out.lower[q] = r.value.lower;
      out.upper[q] = r.value.upper;
      out.exact[q] = r.value.exact ? 1 : 0;
      out.kind[q] = r.value.exact ? result_kind::exact : result_kind::bracket;
      out.why[q] = r.value.why;
      out.bracket[q] = r.value.bracket;
      if (r.value.why == open_reason::cancelled) out.cancelled = true;
      ++prog.done;
      if (!r.value.exact) {
        const auto& br = r.value.bracket;
        prog.widest = std::max({prog.widest, br[1] - br[0], br[3] - br[2]});
      }
      if (m == 0 && opt.progress) {
        const auto p = snapshot(0.0);
        g.unlock();
        opt.progress(p);
      }
    }
  };
  const auto serve = [&](int m) {
    try {
      run_all(m);
    } catch (...) {
      std::lock_guard<std::mutex> g(lock);
      if (!thrown) thrown = std::current_exception();
    }
  };
  if (concurrent) {
    team_for(team, [&](int m) { serve(m); });
  } else {
    serve(0);
  }
  team_stop(team);
  if (thrown) std::rethrow_exception(thrown);
  if (first_error.code != net::error_code::none) {
    res.err = first_error;
    return res;
  }
  // Once more now that the team is back: side by side, the calling thread may have finished
  // none of the last queries (or none at all) and so not have reported them.
  if (concurrent && opt.progress) opt.progress(snapshot(0.0));
  // Variables the budget did not reach: their Markov blanket's bracket, linear in the blanket,
  // in place of [0, 1].
  if (opt.blanket_waiting) {
    for (const auto q : todo) {
      if (opt.cancel && opt.cancel->load()) break;
      const std::array<double, 4> untouched{0.0, 1.0, 0.0, 1.0};
      if (out.why[q] != open_reason::budget || out.bracket[q] != untouched) continue;
      const auto mb = blanket_bounds(reduce_for_query(net, ev, q, opt.prune));
      out.lower[q] = mb[0];
      out.upper[q] = mb[1];
      out.bracket[q] = {mb[0], mb[1], mb[0], mb[1]};
    }
  }
  out.overall = used::search;
  out.mixed = false;
  out.converged = true;
  out.iterations = 0;
  out.max_change = 0.0;
  return res;
}

}  // namespace ipb::infer
