// Figures of the exact and certified search, and of loopy propagation measured against it.
//
//   ipbounds_search_report asia DATA_DIR
//       asia's interval pair: every variable under a few evidence sets, the total time, and loopy
//       against the exact bounds.
//   ipbounds_search_report random COUNT BUDGET [THREADS]
//       random networks of 40 variables with loops (about 20% more edges than a tree, in-degree
//       up to 3, widths up to 0.1), one query and 3 observations each: the distribution of the
//       time to the exact answer, and loopy against exact.
//   ipbounds_search_report sample FILE EPSILON CASES [THREADS]
//       an epsilon-contaminated sample network, CASES random queries with 3 observations each:
//       the bracket widths after 10 s and 60 s, and where loopy's bounds fall.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/search_cases.hpp"
#include "formats/bif.hpp"
#include "infer/infer.hpp"
#include "infer/search.hpp"
#include "tests/net_random.hpp"

namespace {

using namespace ipb;
using bench_cases::make_random;
using bench_cases::random_case;

// Runs the exact search on three kinds of input and prints how long it takes, how much it settles,
// and how loopy propagation's bounds compare. main picks one of run_asia, run_random and
// run_sample from the first argument. Each of them builds or loads a network, runs the search on
// it and gets the loopy bounds for the same evidence from loopy_of. The asia and random runs feed
// both intervals to a comparison, which prints the summary at the end, while the sample run
// reports where the loopy bounds fall relative to the search's bracket.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Loopy against exact, bound by bound and interval by interval.
struct comparison {
  std::vector<double> err_lo, err_up;  // |loopy - exact|
  // Each interval adds to exactly one of these, so their sum is the number of intervals compared.
  int wide = 0, narrow = 0, crossing = 0, equal = 0;
  void add(double l, double u, double el, double eu) {
    constexpr double tol = 1e-9;
    err_lo.push_back(std::fabs(l - el));
    err_up.push_back(std::fabs(u - eu));
    // Differences up to tol count as none, so at most one of the two flags of an end is set.
    // Against an exact [0.3, 0.5], loopy's [0.2, 0.5] sets only lo_out and is too wide, [0.35,
    // 0.5] sets only lo_in and is too narrow, and [0.2, 0.4] sets lo_out and up_in and is
    // crossing.
    const bool lo_out = l<el - tol, lo_in = l> el + tol;  // loopy's lower wider / narrower
    const bool up_out = u > eu + tol, up_in = u < eu - tol;
    if (!lo_out && !lo_in && !up_out && !up_in) {
      ++equal;
    } else if (!lo_in && !up_in) {
      ++wide;
    } else if (!lo_out && !up_out) {
      ++narrow;
    } else {
      // One end lies outside the exact interval and the other inside, so neither interval contains
      // the other.
      ++crossing;
    }
  }
  static double mean(const std::vector<double>& v) {
    double s = 0;
    for (const double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  }
  static double max(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  }
  void print(const char* what) const {
    const int n = equal + wide + narrow + crossing;
    std::printf(
        "%s: %d intervals; lower bound error mean %.3g, largest %.3g; upper bound error mean %.3g, "
        "largest %.3g; loopy's interval equal (1e-9) %.1f%%, too wide %.1f%%, too narrow %.1f%%, "
        "crossing %.1f%%\n",
        what, n, mean(err_lo), max(err_lo), mean(err_up), max(err_up), 100.0 * equal / n,
        100.0 * wide / n, 100.0 * narrow / n, 100.0 * crossing / n);
  }
};

// Ends the whole program when loopy propagation fails, so callers use the result without a check.
// The bounds are indexed by variable number, not by position in the query.
infer::posterior loopy_of(const net::network& net, const infer::evidence& ev,
                          const std::vector<std::uint32_t>& query) {
  infer::options lo;
  lo.how = infer::method::loopy;
  lo.query = query;
  auto r = infer::infer(net, ev, lo);
  if (!r.ok()) {
    std::fprintf(stderr, "loopy: %s\n", r.err.message.c_str());
    std::exit(1);
  }
  return std::move(r.value);
}

int run_asia(const std::string& dir) {
  const auto r =
      formats::read_bif_pair(dir + "/asia_eps05_lower.bif", dir + "/asia_eps05_upper.bif");
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.err.message.c_str());
    return 1;
  }
  const auto& net = r.value;
  const std::vector<std::vector<std::pair<std::string, std::string>>> sets = {
      {},
      {{"xray", "yes"}},
      {{"dysp", "yes"}},
      {{"dysp", "yes"}, {"xray", "no"}},
      {{"dysp", "yes"}, {"smoke", "no"}, {"asia", "yes"}},
      {{"either", "yes"}, {"bronc", "no"}},
  };
  comparison cmp;
  double total = 0;
  int exact = 0, computed = 0;
  for (const auto& s : sets) {
    const auto ev = infer::evidence_from_names(net, s);
    if (!ev.ok()) {
      std::fprintf(stderr, "%s\n", ev.err.message.c_str());
      return 1;
    }
    infer::search_options so;
    so.budget = 0;
    // The clock starts after the names are resolved and stops before loopy runs, so the total
    // covers the search calls alone.
    const double t0 = now();
    const auto e = infer::search_posterior(net, ev.value, {}, so);
    const double t = now() - t0;
    total += t;
    if (!e.ok()) {
      std::fprintf(stderr, "%s\n", e.err.message.c_str());
      return 1;
    }
    // The query list is empty here as in the search above, and the loop below reads bounds for
    // each unobserved variable from both results.
    const auto l = loopy_of(net, ev.value, {});
    std::string what;
    for (const auto& [k, v] : s) what += (what.empty() ? "" : ", ") + k + "=" + v;
    std::printf("asia evidence {%s}: %.4f s\n", what.c_str(), t);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      // An observed variable has no interval to find, so it counts neither as computed nor in the
      // comparison.
      if (e.value.observed[v]) continue;
      ++computed;
      exact += e.value.exact[v];
      std::printf("  %-7s exact [%.6f, %.6f]  loopy [%.6f, %.6f]\n", net.var_name(v).c_str(),
                  e.value.lower[v], e.value.upper[v], l.lower[v], l.upper[v]);
      cmp.add(l.lower[v], l.upper[v], e.value.lower[v], e.value.upper[v]);
    }
  }
  std::printf("asia: %d of %d variables exact, %zu evidence sets, %.4f s in total\n", exact,
              computed, sets.size(), total);
  cmp.print("asia, loopy against exact");
  return 0;
}

// Takes a copy, so sorting leaves the caller's order alone. The rank is rounded to the nearest:
// for five values, 0.5 gives 2.5 and picks index 2, 0.9 gives 4.1 and picks index 4, and 1.0 picks
// the largest. The list must not be empty, since the size minus one is unsigned.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int run_random(int count, double budget, int threads) {
  // The seed is fixed and only make_random draws from the generator, so runs with different
  // budgets or thread counts meet the same sequence of cases.
  std::mt19937_64 rng(1);
  std::vector<double> times, free_params, vars;
  comparison cmp;
  int exact = 0, unfinished = 0;
  double widest = 0;
  for (int i = 0; i < count; ++i) {
    const auto c = make_random(rng);
    infer::search_options so;
    so.budget = budget;
    so.threads = threads;
    const auto r = infer::search_bounds(c.net, c.ev, c.query, so);
    if (!r.ok()) {
      std::fprintf(stderr, "network %d: %s\n", i, r.err.message.c_str());
      // A query that fails enters none of the lists or counters below, but it stays part of the
      // count that the percentage refers to.
      continue;
    }
    const auto& b = r.value;
    free_params.push_back(b.free_parameters);
    vars.push_back(b.variables);
    if (b.exact) {
      ++exact;
      // This is the time that the search itself reports, not one taken around the call.
      times.push_back(b.seconds);
      // Loopy is compared only where the search finished, because a bracket gives no exact bound
      // to measure the error from.
      const auto l = loopy_of(c.net, c.ev, {c.query});
      cmp.add(l.lower[c.query], l.upper[c.query], b.lower, b.upper);
    } else {
      ++unfinished;
      times.push_back(1e30);  // counts as slower than every finished one
      // Entries 0 and 1 enclose the lower bound, 2 and 3 the upper; the wider gap of the two
      // counts.
      widest = std::max({widest, b.bracket[1] - b.bracket[0], b.bracket[3] - b.bracket[2]});
      std::printf(
          "network %d: not exact within %.0f s (%u variables, %u free entries, width %u): "
          "bracket widths %.2e and %.2e\n",
          i, budget, b.variables, b.free_parameters, b.width, b.bracket[1] - b.bracket[0],
          b.bracket[3] - b.bracket[2]);
    }
  }
  std::printf("random 40-variable networks: %d, exact within %.0f s: %d (%.1f%%)\n", count, budget,
              exact, 100.0 * exact / count);
  std::printf(
      "relevant part: variables median %.0f, largest %.0f; free entries median %.0f, "
      "largest %.0f\n",
      quantile(vars, 0.5), quantile(vars, 1.0), quantile(free_params, 0.5),
      quantile(free_params, 1.0));
  // Anything above 1e29 can only be the 1e30 entered for an unfinished query, so a quantile that
  // lands on one prints as a word. With 10 queries of which 2 are unfinished, the median is a time
  // but the 90% value is "unfinished".
  auto show = [](double t) {
    char buf[32];
    if (t > 1e29) return std::string("unfinished");
    std::snprintf(buf, sizeof buf, "%.4f s", t);
    return std::string(buf);
  };
  // The strings returned by show are temporaries that live until the printf call is complete, so
  // their c_str() pointers stay valid for it.
  std::printf("time to exact: median %s, 75%% %s, 90%% %s, 95%% %s, 99%% %s, largest %s\n",
              show(quantile(times, 0.5)).c_str(), show(quantile(times, 0.75)).c_str(),
              show(quantile(times, 0.9)).c_str(), show(quantile(times, 0.95)).c_str(),
              show(quantile(times, 0.99)).c_str(), show(quantile(times, 1.0)).c_str());
  if (unfinished) std::printf("unfinished: %d, widest bracket %.2e\n", unfinished, widest);
  cmp.print("random networks, loopy against exact (finished queries)");
  return 0;
}

int run_sample(const std::string& file, double eps, int cases, int threads) {
  const auto r = formats::read_bif(file, eps);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.err.message.c_str());
    return 1;
  }
  const auto& net = r.value;
  std::mt19937_64 rng(11);
  int done = 0;
  while (done < cases) {
    infer::evidence ev;
    // Marks the query and the variables already observed, so the three observations are distinct
    // and never fall on the query. The network needs at least four variables for the draw to end.
    std::vector<std::uint8_t> used(net.size(), 0);
    const auto q = static_cast<std::uint32_t>(rng() % net.size());
    used[q] = 1;
    while (ev.observed.size() < 3) {
      const auto v = static_cast<std::uint32_t>(rng() % net.size());
      if (used[v]) continue;
      used[v] = 1;
      // The lowest random bit picks state 0 or 1, so a variable with more states would only be
      // observed in its first two.
      ev.observed.push_back({v, static_cast<int>(rng() & 1u)});
    }
    const auto st = infer::analyse_evidence(net, ev);
    // Impossible evidence is drawn again without counting, so the loop ends with the full number
    // of usable cases. The test has to come before loopy_of, which would end the program on an
    // error.
    if (!st.ok() || !st.value.possible) continue;
    ++done;
    const auto l = loopy_of(net, ev, {q});
    std::string what;
    for (const auto& o : ev.observed) {
      what +=
          (what.empty() ? "" : ", ") + net.var_name(o.var) + "=" + net.state_name(o.var, o.state);
    }
    std::printf("%s eps %g, query %s given {%s}: loopy [%.6f, %.6f]\n", file.c_str(), eps,
                net.var_name(q).c_str(), what.c_str(), l.lower[q], l.upper[q]);
    // The second budget is a separate call on the same query with the same loopy bounds, so the
    // two lines show what the longer time gains.
    for (const double budget : {10.0, 60.0}) {
      infer::search_options so;
      so.budget = budget;
      so.threads = threads;
      const auto s = infer::search_bounds(net, ev, q, so);
      if (!s.ok()) {
        std::printf("  %s\n", s.err.message.c_str());
        // An error drops the remaining budget of this query only; the next query is still drawn.
        break;
      }
      const auto& b = s.value;
      // Places a loopy bound against a bracket, with 1e-9 of slack. For a bracket of [0.20, 0.25],
      // 0.18 is "below". For the lower bound that means loopy is too wide at this end, for the
      // upper bound that it is too narrow.
      auto where = [](double x, double a, double bb) {
        return x < a - 1e-9 ? "below" : (x > bb + 1e-9 ? "above" : "inside");
      };
      std::printf(
          "  budget %2.0f s: %u variables, %u free entries, width %u, %s, %.1f s, "
          "lower in [%.6f, %.6f] (%.2e), upper in [%.6f, %.6f] (%.2e); loopy's lower %s, "
          "upper %s\n",
          budget, b.variables, b.free_parameters, b.width, b.exact ? "exact" : "bracket", b.seconds,
          b.bracket[0], b.bracket[1], b.bracket[1] - b.bracket[0], b.bracket[2], b.bracket[3],
          b.bracket[3] - b.bracket[2], where(l.lower[q], b.bracket[0], b.bracket[1]),
          where(l.upper[q], b.bracket[2], b.bracket[3]));
      // An exact answer can't be improved by more time, so the 60 s run is skipped.
      if (b.exact) break;
    }
  }
  return 0;
}

}  // namespace

// The number of arguments must fit the mode exactly, apart from the optional thread count, which
// defaults to 1. Anything else prints the usage and returns 2, which sets it apart from the 1 of a
// failed run.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "asia" && argc == 3) return run_asia(argv[2]);
  if (what == "random" && (argc == 4 || argc == 5)) {
    return run_random(std::atoi(argv[2]), std::atof(argv[3]), argc == 5 ? std::atoi(argv[4]) : 1);
  }
  if (what == "sample" && (argc == 5 || argc == 6)) {
    return run_sample(argv[2], std::atof(argv[3]), std::atoi(argv[4]),
                      argc == 6 ? std::atoi(argv[5]) : 1);
  }
  std::fprintf(stderr,
               "usage: ipbounds_search_report asia DATA_DIR\n"
               "       ipbounds_search_report random COUNT BUDGET [THREADS]\n"
               "       ipbounds_search_report sample FILE EPSILON CASES [THREADS]\n");
  return 2;
}
