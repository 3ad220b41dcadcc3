// The multi-state search's figures (docs/multistate.md): alarm.bif and survey.bif at epsilon
// 0.05 with a few evidence sets (every variable and state exact or not, and the time), and random
// multi-state networks of 30 variables with loops (the distribution of the time to exact).
//
//   ipbounds_multi_report [DATA_DIR] [BUDGET_SECONDS] [RANDOM_CASES] [THREADS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formats/bif.hpp"
#include "infer/multi.hpp"
#include "tests/multi_brute.hpp"
#include "tests/multi_random.hpp"

namespace {

using namespace ipb;

// Measures infer_states on two sample networks and on random ones, and prints table rows and
// summary lines. main sets the shared thread count from the command line before the first search,
// and both sample and the later parts of main read it. Each successful search result goes through
// tally, which splits the states into exact and bracketed ones. The fast estimate is then compared
// state by state with a reference, first with the search's exact states and then with brute-force
// bounds, and an agreement record collects the distances.
int threads = 1;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct counts {
  int exact = 0, bracket = 0;
  double gap_sum = 0, gap_max = 0;  // per bracket: the wider of its two gaps (outer to inner)
};

// How closely the estimate's states match the true ones: how many compared, how many equal
// within 1e-9, and the largest distance of an end.
struct agreement {
  long states = 0, equal = 0;
  double worst = 0;
  // The error of a state is the worse of its two ends, so a state counts as equal only when both
  // ends lie within 1e-9.
  void add(double lower, double upper, double true_lower, double true_upper) {
    const double err = std::max(std::fabs(lower - true_lower), std::fabs(upper - true_upper));
    ++states;
    equal += err <= 1e-9 ? 1 : 0;
    worst = std::max(worst, err);
  }
};

// Goes over every state of every variable, the observed ones included, so the two counts speak of
// states and not of variables.
counts tally(const net::network& net, const infer::multi_result& r) {
  counts c;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    for (int s = 0; s < net.state_count(v); ++s) {
      const auto& b = r.at(v, s);
      c.exact += b.kind == infer::multi_kind::exact;
      if (b.kind != infer::multi_kind::bracket) continue;
      ++c.bracket;
      // Entries 0 and 1 enclose the lower bound, 2 and 3 the upper one. A bracket of 0.10, 0.12,
      // 0.30, 0.35 has gaps of 0.02 and 0.05 and contributes 0.05.
      const double g = std::max(b.bracket[1] - b.bracket[0], b.bracket[3] - b.bracket[2]);
      c.gap_sum += g;
      c.gap_max = std::max(c.gap_max, g);
    }
  }
  return c;
}

// Prints one table row per evidence set; an empty set is the run without observations and shows as
// "none". A file that can't be read costs only its own rows, since main goes on with the next one.
void sample(const std::string& path, const std::vector<std::vector<std::pair<std::string, std::string>>>& sets,
            double budget) {
  const auto loaded = formats::read_bif(path, 0.05);
  if (!loaded.ok()) {
    std::printf("%s: %s\n", path.c_str(), loaded.err.message.c_str());
    return;
  }
  const net::network& net = loaded.value;
  for (const auto& set : sets) {
    std::vector<infer::observation> obs;
    std::string what;
    for (const auto& [name, state] : set) {
      // The sets must name variables and states that the file holds: the search for the state
      // index stops only at a matching name.
      const auto v = static_cast<std::uint32_t>(net.find(name));
      int s = 0;
      while (net.state_name(v, s) != state) ++s;
      obs.push_back({v, s});
      what += (what.empty() ? "" : ", ") + name + "=" + state;
    }
    infer::multi_options opt;
    opt.budget = budget;
    opt.threads = threads;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = infer::infer_states(net, obs, opt);
    const double t = seconds_since(t0);
    if (!r.ok()) {
      // A failing set still gets a row with its message, and the remaining sets are run as usual.
      std::printf("| %s | %s | error: %s |\n", path.substr(path.rfind('/') + 1).c_str(),
                  what.empty() ? "none" : what.c_str(), r.err.message.c_str());
      continue;
    }
    const counts c = tally(net, r.value);
    // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is
    // printed. The mean gap is given as 0 when nothing is bracketed, which avoids dividing by
    // zero.
    std::printf("| %s | %s | %d | %d | %.4f | %.4f | %llu | %.2f |\n",
                path.substr(path.rfind('/') + 1).c_str(), what.empty() ? "none" : what.c_str(),
                c.exact, c.bracket, c.bracket ? c.gap_sum / c.bracket : 0.0, c.gap_max,
                static_cast<unsigned long long>(r.value.nodes), t);
    // A search may take the whole budget, so each row is pushed out before the next one starts.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : "tests/data";
  const double budget = argc > 2 ? std::atof(argv[2]) : 60.0;
  const int cases = argc > 3 ? std::atoi(argv[3]) : 20;
  // atoi gives 0 for text that isn't a number, which the lower limit turns into one thread.
  threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  std::printf("threads: %d\n\n", threads);
  std::printf("| network | evidence | states exact | states bracketed | mean gap | widest gap | "
              "nodes | seconds |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  sample(data + "/survey.bif", {{}, {{"T", "train"}}, {{"A", "old"}, {"T", "car"}}}, budget);
  sample(data + "/alarm.bif", {{}, {{"HRBP", "HIGH"}}, {{"BP", "LOW"}, {"CVP", "HIGH"}}}, budget);

  // How closely the budget is kept: the whole call's time against short budgets.
  {
    const auto loaded = formats::read_bif(data + "/alarm.bif", 0.05);
    // A failed load needs no message here, as sample has just tried the same file and printed the
    // error.
    if (loaded.ok()) {
      const net::network& net = loaded.value;
      const auto v = static_cast<std::uint32_t>(net.find("HRBP"));
      int s = 0;
      while (net.state_name(v, s) != "HIGH") ++s;
      std::printf("\nbudget kept (alarm.bif, HRBP=HIGH):");
      for (const double b : {0.5, 1.0, 2.0, 4.0}) {
        infer::multi_options opt;
        opt.budget = b;
        opt.threads = threads;
        // The clock spans the whole call, so work outside the search itself also shows up as time
        // over the budget.
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = infer::infer_states(net, {{v, s}}, opt);
        std::printf(" budget %.1f s took %.3f s;", b, seconds_since(t0));
      }
      std::printf("\n");
    }
  }

  std::printf("\nrandom networks: 30 variables, 2 to 4 states, 5 extra edges (loops), one "
              "observation, budget %.0f s\n",
              budget);
  // The seed is fixed, and only the network and the observed variable are drawn from this
  // generator. Neither the budget nor a search's outcome therefore changes which cases follow.
  std::mt19937_64 rng(20261225);
  std::vector<double> times;
  int finished = 0;
  agreement est;
  double est_seconds = 0;
  for (int i = 0; i < cases; ++i) {
    const net::network net = testing::multi_random_network(
        rng,
        {.variables = 30, .max_states = 4, .max_in_degree = 2, .extra_edges = 5, .width = 0.05});
    const auto v = static_cast<std::uint32_t>(rng() % net.size());
    infer::multi_options opt;
    opt.budget = budget;
    opt.threads = threads;
    // The first state of the observed variable that some distribution makes possible.
    net::result<infer::multi_result> r;
    double t = 0;
    int observed = 0;
    // Tries the states in order until the evidence is not reported as impossible. r, t and
    // observed then all belong to the last call, so the time excludes the rejected attempts.
    // Another kind of error also ends the loop and is reported below.
    for (int s = 0; s < net.state_count(v); ++s) {
      const auto t0 = std::chrono::steady_clock::now();
      r = infer::infer_states(net, {{v, s}}, opt);
      t = seconds_since(t0);
      observed = s;
      if (r.err.code != net::error_code::impossible_evidence) break;
    }
    if (!r.ok()) {
      std::printf("case %d: %s\n", i, r.err.message.c_str());
      continue;
    }
    const counts c = tally(net, r.value);
    // A network is finished only when no state is left with a bracket. Only those times are kept,
    // so the quantiles below describe the finished networks alone.
    if (c.bracket == 0) {
      ++finished;
      times.push_back(t);
    }
    std::printf("case %d: %d exact, %d bracketed, %llu nodes, %.2f s\n", i, c.exact, c.bracket,
                static_cast<unsigned long long>(r.value.nodes), t);
    std::fflush(stdout);
    // The estimate against the search's exact states.
    infer::multi_options eo;
    eo.budget = 0;
    eo.estimate = true;
    eo.root_only = true;
    eo.threads = threads;
    // The estimate gets the same observation as the search, so that the states can be compared one
    // to one. Its time is added even when it fails.
    const auto t0 = std::chrono::steady_clock::now();
    const auto e = infer::infer_states(net, {{v, observed}}, eo);
    est_seconds += seconds_since(t0);
    if (!e.ok()) continue;
    for (std::uint32_t u = 0; u < net.size(); ++u) {
      for (int k = 0; k < net.state_count(u); ++k) {
        const auto& f = r.value.at(u, k);
        // A bracketed state offers no single true value to compare with, so it is left out.
        if (f.kind != infer::multi_kind::exact) continue;
        est.add(e.value.at(u, k).lower, e.value.at(u, k).upper, f.lower, f.upper);
      }
    }
  }
  std::sort(times.begin(), times.end());
  auto q = [&](double f) {
    // Takes the entry at f times the count, rounded down, from the sorted times: with 10 times,
    // 0.5 picks index 5 and 0.9 index 9. The limit keeps the index valid should f reach 1.
    return times.empty() ? 0.0 : times[std::min(times.size() - 1,
                                                 static_cast<std::size_t>(f * static_cast<double>(times.size())))];
  };
  std::printf("exact in %d of %d; time to exact: median %.2f s, 90th percentile %.2f s, max %.2f s\n",
              finished, cases, q(0.5), q(0.9), times.empty() ? 0.0 : times.back());
  std::printf("estimate: equal to the search's exact bounds (1e-9) in %ld of %ld states, worst "
              "%.3g, %.2f s for all networks\n",
              est.equal, est.states, est.worst, est_seconds);

  // The estimate against the brute force on small networks with loops.
  std::mt19937_64 small(31337);
  agreement brute;
  // These trials draw from a generator of their own, so the number of random cases asked for above
  // doesn't change them.
  for (int trial = 0; trial < 400; ++trial) {
    const auto c = testing::last_observed_case(small, trial, 4, 5e4L, false);
    // A trial may yield no case; it is skipped and not replaced, so at most 400 networks are
    // compared.
    if (!c) continue;
    const auto& net = c->net;
    const auto& b = c->truth;
    const auto e = infer::infer_states(net, {{net.size() - 1, 0}},
                                       {.budget = 0, .estimate = true, .root_only = true});
    if (!e.ok()) continue;
    // The last variable is the observed one and is left out of the comparison.
    for (std::uint32_t u = 0; u + 1 < net.size(); ++u) {
      for (int k = 0; k < net.state_count(u); ++k) {
        const double lo = static_cast<double>(b.lower[u][static_cast<std::size_t>(k)]);
        const double hi = static_cast<double>(b.upper[u][static_cast<std::size_t>(k)]);
        // NaN marks a state without a brute-force bound. Passed on, it would fail the test against
        // 1e-9 and count as an unequal state.
        if (std::isnan(lo)) continue;
        brute.add(e.value.at(u, k).lower, e.value.at(u, k).upper, lo, hi);
      }
    }
  }
  std::printf("estimate on 4 to 7 variables (brute force): equal in %ld of %ld states, worst %.3g\n",
              brute.equal, brute.states, brute.worst);
}
