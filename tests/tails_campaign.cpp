// A long random campaign of the tails test (tests/tails_test.cpp) against the exact brute force:
// random polytrees and networks with loops whose entries and likelihoods are special values,
// every variable and each one queried alone, by propagation, search and loopy propagation.
//
//   tails_campaign [CASES [SEED]]
//
// Counts as faults: a result marked exact more than 1e-9 from the truth, a certified outer end on
// the wrong side of the truth (exact arithmetic), lower above upper anywhere, evidence called
// impossible when possible or the other way (every method), and a wrong zero-probability flag
// from an exact method. Prints the counts and the largest error of an exact result.
// Built on request: cmake --build --preset release --target tails_campaign.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "infer/infer.hpp"
#include "infer/search.hpp"
#include "tests/net_exact.hpp"
#include "tests/net_special.hpp"
#include "tests/net_random.hpp"

namespace {

using ipb::infer::evidence;
using ipb::infer::method;
using ipb::infer::options;

struct tally {
  long runs = 0, results = 0, faults = 0, impossible = 0;
  double worst = 0;
};

void check(const ipb::net::network& net, const evidence& ev,
           const ipb::testing::exact_result& truth, const options& opt, tally& t,
           const std::string& what) {
  ++t.runs;
  const auto r = ipb::infer::infer(net, ev, opt);
  auto fault = [&](const std::string& why) {
    ++t.faults;
    if (t.faults <= 20) std::printf("FAULT %s: %s\n", what.c_str(), why.c_str());
  };
  if (r.ok() != truth.possible) {
    fault(r.ok() ? "impossible evidence answered" : "possible evidence refused: " + r.err.message);
    return;
  }
  if (!r.ok()) {
    ++t.impossible;
    return;
  }
  const bool loopy = opt.how == method::loopy;
  if (!loopy && r.value.zero_probability_possible != truth.zero_possible) {
    fault("zero-probability flag");
  }
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (r.value.how[v] == ipb::infer::used::none || r.value.observed[v]) continue;
    ++t.results;
    const auto& b = r.value.bracket[v];
    if (!(r.value.lower[v] <= r.value.upper[v])) fault("lower above upper at v" + std::to_string(v));
    if (loopy && !r.value.exact[v]) continue;
    if (r.value.exact[v]) {
      const double e = std::max(ipb::testing::exact_distance(r.value.lower[v], truth.lower[v]),
                                ipb::testing::exact_distance(r.value.upper[v], truth.upper[v]));
      t.worst = std::max(t.worst, e);
      if (e > 1e-9) fault("exact result off by " + std::to_string(e) + " at v" + std::to_string(v));
    } else if (mpq_class(b[0]) > truth.lower[v] || mpq_class(b[3]) < truth.upper[v]) {
      fault("certified end on the wrong side at v" + std::to_string(v));
    }
  }
}

// The search cut short after a few nodes: every bracket certified in exact arithmetic.
void check_cut(const ipb::net::network& net, const evidence& ev,
               const ipb::testing::exact_result& truth, tally& t, const std::string& what) {
  if (!truth.possible) return;
  for (const std::uint64_t cap : {1u, 4u, 16u}) {
    ipb::infer::search_options so;
    so.budget = 0;
    so.max_nodes = cap;
    ++t.runs;
    const auto r = ipb::infer::search_posterior(net, ev, {}, so);
    if (!r.ok()) {
      ++t.faults;
      if (t.faults <= 20) std::printf("FAULT %s: refused: %s\n", what.c_str(), r.err.message.c_str());
      continue;
    }
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (r.value.observed[v] || !truth.defined[v]) continue;
      ++t.results;
      const auto& b = r.value.bracket[v];
      std::string why;
      if (!(r.value.lower[v] <= r.value.upper[v]) || !(b[0] <= b[1]) || !(b[2] <= b[3])) {
        why = "lower above upper";
      } else if (r.value.exact[v]) {
        const double e = std::max(ipb::testing::exact_distance(r.value.lower[v], truth.lower[v]),
                                  ipb::testing::exact_distance(r.value.upper[v], truth.upper[v]));
        t.worst = std::max(t.worst, e);
        if (e > 1e-9) why = "exact result off by " + std::to_string(e);
      } else if (mpq_class(b[0]) > truth.lower[v] || mpq_class(b[1]) < truth.lower[v] ||
                 mpq_class(b[2]) > truth.upper[v] || mpq_class(b[3]) < truth.upper[v]) {
        why = "bracket misses the truth";
      }
      if (!why.empty()) {
        ++t.faults;
        if (t.faults <= 20) {
          std::printf("FAULT %s (cap %lu) v%u: %s [%.17g %.17g %.17g %.17g]\n", what.c_str(),
                      static_cast<unsigned long>(cap), v, why.c_str(), b[0], b[1], b[2], b[3]);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long cases = argc > 1 ? std::atol(argv[1]) : 3000;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  tally poly, loops, loopy, cut;
  for (long c = 0; c < cases; ++c) {
    const bool polytree = c % 2 == 0;
    const int V = polytree ? 2 + static_cast<int>(rng() % 7) : 3 + static_cast<int>(rng() % 5);
    const auto rc = ipb::testing::make_random(rng, V, polytree, polytree ? 9 : 7);
    const auto net = ipb::testing::make_net(rc.vars);
    const auto truth = ipb::testing::exact_brute_force(net, rc.ev);
    const std::string what = "case " + std::to_string(c) + "\n" +
                             ipb::testing::describe(rc.vars, rc.ev);
    options opt;
    opt.how = method::exact;
    opt.budget = 0;
    tally& t = polytree ? poly : loops;
    check(net, rc.ev, truth, opt, t, what + "(every variable)");
    for (std::uint32_t q = 0; q < net.size(); ++q) {
      opt.query = {q};
      check(net, rc.ev, truth, opt, t, what + "(query v" + std::to_string(q) + ")");
    }
    if (!polytree) {
      options lo;
      lo.how = method::loopy;
      check(net, rc.ev, truth, lo, loopy, what + "(loopy)");
      check_cut(net, rc.ev, truth, cut, what + "(cut)");
    }
    // An ordinary random network with loops (entries anywhere in [0, 1]).
    if (c % 4 == 1) {
      const auto rn =
          ipb::testing::random_network(rng, {.variables = 3 + static_cast<int>(rng() % 5),
                                             .extra_edges = 1 + static_cast<int>(rng() % 3),
                                             .max_free = 8});
      evidence ev;
      for (std::uint32_t v = 0; v < rn.size(); ++v) {
        if (rng() % 3 == 0) ev.observed.push_back({v, static_cast<int>(rng() % 2)});
      }
      const auto tr = ipb::testing::exact_brute_force(rn, ev);
      options eo;
      eo.how = method::exact;
      eo.budget = 0;
      check(rn, ev, tr, eo, loops, "ordinary case " + std::to_string(c));
      check_cut(rn, ev, tr, cut, "ordinary case " + std::to_string(c) + " (cut)");
    }
  }
  auto line = [](const char* name, const tally& t) {
    std::printf("%-24s runs %7ld  results %8ld  impossible %6ld  faults %ld  largest error %.3g\n",
                name, t.runs, t.results, t.impossible, t.faults, t.worst);
  };
  line("polytrees (propagation)", poly);
  line("loops (search)", loops);
  line("loops (loopy)", loopy);
  line("loops (search cut short)", cut);
  return (poly.faults + loops.faults + loopy.faults + cut.faults) ? 1 : 0;
}
