/*
 * Checks a request before an engine runs it, and translates between names and the indices and
 * enumerators used inside. Each check returns a net::error whose code is none on success, and
 * stops at the first failure, so a message describes one problem only. validate looks at the
 * options first and then at the evidence; the limits and the evidence can also be checked alone.
 * The functions that take names resolve them through the network and report the first name that
 * does not fit.
 */
#include "infer/request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/names.hpp"
#include "support/team.hpp"

namespace ipb::infer {
namespace {

static_assert(MAX_THREADS == TEAM_MAX, "the engines' thread cap is the thread team's");

net::error fail(net::error_code code, std::string message) {
  return net::error{code, std::move(message)};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 prints as 0.1. That fits easily in 40 characters, and since no terminator is written the
// string is cut at r.ptr.
std::string num(double x) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

net::error check_limits(double budget, int threads) {
  using net::error_code;
  if (threads < 1 || threads > TEAM_MAX) {
    return fail(error_code::bad_argument, "threads " + std::to_string(threads) +
                                              " is outside 1 to " + std::to_string(TEAM_MAX));
  }
  // An infinite budget is no limit, as 0 is.
  if (!(budget >= 0.0)) {
    // The condition is a negated comparison so that NaN, which compares false with everything, is
    // rejected along with negative budgets.
    return fail(error_code::bad_argument,
                "budget " + num(budget) + " is not a number of seconds of at least 0");
  }
  return {};
}

net::error check_options(const net::network& net, const options& opt) {
  using net::error_code;
  // An enum can hold a number that is none of its enumerators, for instance after a cast from an
  // integer, so the value is compared with each known one.
  if (opt.how != method::automatic && opt.how != method::exact && opt.how != method::loopy) {
    return fail(error_code::bad_argument, "unknown method " + std::to_string(int(opt.how)));
  }
  // The first test catches negative values and NaN, the second infinity; a tolerance of exactly 0
  // is accepted.
  if (!(opt.tolerance >= 0.0) || !std::isfinite(opt.tolerance)) {
    return fail(error_code::bad_argument,
                "tolerance " + num(opt.tolerance) + " is not a finite number of at least 0");
  }
  if (opt.max_iterations < 1) {
    return fail(error_code::bad_argument,
                "iteration cap " + std::to_string(opt.max_iterations) + " is below 1");
  }
  // The range is half open: 0 passes and 1 does not. NaN fails both comparisons and is rejected
  // too.
  if (!(opt.damping >= 0.0 && opt.damping < 1.0)) {
    return fail(error_code::bad_argument, "damping " + num(opt.damping) + " is outside [0, 1)");
  }
  if (auto e = check_limits(opt.budget, opt.threads); e.code != error_code::none) return e;

  if (opt.nodes != node_engine::fast && opt.nodes != node_engine::general &&
      opt.nodes != node_engine::checked) {
    return fail(error_code::bad_argument, "unknown node engine " + std::to_string(int(opt.nodes)));
  }
  // An empty query list passes, and so do repeated variables.
  for (std::size_t i = 0; i < opt.query.size(); ++i) {
    if (opt.query[i] >= net.size()) {
      return fail(error_code::unknown_variable, "query " + std::to_string(i) + ": variable index " +
                                                    std::to_string(opt.query[i]) +
                                                    " is out of range (the network has " +
                                                    std::to_string(net.size()) + " variables)");
    }
  }
  return {};
}

// The first observation that gives a variable observed before in another state, and that
// earlier state; {size, 0} when there is none.
std::pair<std::size_t, int> first_conflict(const std::vector<observation>& obs) {
  // The position one past the end matches no index in the caller's loop, so "no conflict" needs no
  // separate flag there.
  std::pair<std::size_t, int> first{obs.size(), 0};
  if (obs.size() < 2) return first;
  std::vector<std::uint32_t> order(obs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps the observations of one variable in request order, so the first of each group
  // is the earliest one given. Example: (variable, state) pairs (3,0), (1,1), (3,0), (1,0), (3,1)
  // sort to positions 1, 3 for variable 1 and 0, 2, 4 for variable 3. Position 3 conflicts with
  // state 1 and position 4 with state 0; the smaller wins, so the result is {3, 1}.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return obs[a].var < obs[b].var; });
  for (std::size_t g = 0; g < order.size();) {
    std::size_t h = g + 1;
    while (h < order.size() && obs[order[h]].var == obs[order[g]].var) ++h;
    for (std::size_t j = g + 1; j < h; ++j) {
      if (obs[order[j]].state != obs[order[g]].state) {
        // Groups come in order of variable, not of position, so the minimum has to be kept across
        // them.
        if (order[j] < first.first) first = {order[j], obs[order[g]].state};
        break;
      }
    }
    g = h;
  }
  return first;
}

// Reports the observation fault with the lowest position, then turns to the likelihoods. Repeating
// an observation in the same state is allowed, as are several likelihoods on one variable.
net::error check_evidence(const net::network& net, const evidence& ev) {
  using net::error_code;
  const std::uint32_t V = net.size();
  auto range = [&](const char* what, std::size_t i, std::uint32_t v) {
    return fail(error_code::unknown_variable, std::string(what) + " " + std::to_string(i) +
                                                  ": variable index " + std::to_string(v) +
                                                  " is out of range (the network has " +
                                                  std::to_string(V) + " variables)");
  };
  // Sorting a copy of the indices finds a variable observed in two states in time of the
  // observations, not of the network: a plan may run once per record.
  const auto [conflict, earlier] = first_conflict(ev.observed);
  // first_conflict has only compared numbers so far; the network is asked about a variable or
  // state only after the range tests in this loop.
  for (std::size_t i = 0; i < ev.observed.size(); ++i) {
    const observation& o = ev.observed[i];
    if (o.var >= V) return range("observation", i, o.var);
    const int k = net.state_count(o.var);
    if (o.state < 0 || o.state >= k) {
      return fail(error_code::bad_argument,
                  "observation " + std::to_string(i) + ": state " + std::to_string(o.state) +
                      " of " + quoted(net.var_name(o.var)) + " is not " +
                      (k == 2 ? std::string("0 or 1") : "from 0 to " + std::to_string(k - 1)));
    }
    // The earlier observation has a lower position and has already passed this loop, so its state
    // is in range for state_name.
    if (i == conflict) {
      return fail(error_code::bad_argument,
                  "variable " + quoted(net.var_name(o.var)) + " is observed twice, as " +
                      quoted(net.state_name(o.var, earlier)) + " and as " +
                      quoted(net.state_name(o.var, o.state)));
    }
  }
  for (std::size_t i = 0; i < ev.soft.size(); ++i) {
    const likelihood& l = ev.soft[i];
    if (l.var >= V) return range("likelihood", i, l.var);
    // Written as comparisons that must hold, so a NaN end makes it false. A point interval, with
    // lo equal to hi, is accepted.
    const bool in = l.lo >= 0.0 && l.lo <= 1.0 && l.hi >= 0.0 && l.hi <= 1.0;
    if (!in || l.lo > l.hi) {
      return fail(error_code::bad_argument, "likelihood on " + quoted(net.var_name(l.var)) + ": [" +
                                                num(l.lo) + ", " + num(l.hi) +
                                                "] is not an interval within [0, 1]");
    }
  }
  return {};
}

}  // namespace

net::error validate(const net::network& net, const evidence& ev, const options& opt) {
  if (auto e = check_options(net, opt); e.code != net::error_code::none) return e;
  return check_evidence(net, ev);
}

net::error validate_evidence(const net::network& net, const evidence& ev) {
  return check_evidence(net, ev);
}

net::error validate_limits(double budget, int threads) { return check_limits(budget, threads); }

// The result keeps the order and the repetitions of names. On an unknown name the indices found so
// far are discarded.
net::result<std::vector<std::uint32_t>> variables_from_names(
    const net::network& net, const std::vector<std::string>& names) {
  net::result<std::vector<std::uint32_t>> r;
  r.value.reserve(names.size());
  for (const auto& name : names) {
    const std::int64_t v = net.find(name);
    if (v < 0) {
      r.value.clear();
      r.err = fail(net::error_code::unknown_variable, "unknown variable " + quoted(name));
      return r;
    }
    r.value.push_back(static_cast<std::uint32_t>(v));
  }
  return r;
}

// The value of k selects the name, so this list must stay in the order of the enumerators; the
// same holds for the lists in reason_text and used_name.
const char* kind_name(result_kind k) {
  static constexpr const char* names[] = {"none", "exact", "bracket", "estimate"};
  return name_in(names, k, "none");
}

const char* reason_text(open_reason r) {
  static constexpr const char* names[] = {"",
                                          "budget ran out",
                                          "node limit reached",
                                          "search memory full",
                                          "too wide to eliminate",
                                          "interrupted"};
  return name_in(names, r, "");
}

// An empty vars means the whole network, not no variables. Otherwise a variable listed twice
// counts twice, and an index beyond the end of kind counts as no match.
std::uint32_t posterior::count(result_kind k, const std::vector<std::uint32_t>& vars) const {
  std::uint32_t n = 0;
  if (vars.empty()) {
    for (const auto x : kind) n += x == k ? 1u : 0u;
  } else {
    for (const auto v : vars) n += v < kind.size() && kind[v] == k ? 1u : 0u;
  }
  return n;
}

const char* used_name(used u) {
  static constexpr const char* names[] = {"none", "observed", "exact", "loopy", "search"};
  return name_in(names, u, "none");
}

// Fills only the observed part of the evidence; likelihoods have to be added by the caller.
net::result<evidence> evidence_from_names(
    const net::network& net, const std::vector<std::pair<std::string, std::string>>& obs) {
  using net::error_code;
  net::result<evidence> r;
  std::vector<int> seen(net.size(), -1);
  for (const auto& [name, state] : obs) {
    const std::int64_t v = net.find(name);
    if (v < 0) {
      r.err = fail(error_code::unknown_variable, "unknown variable " + quoted(name));
      return r;
    }
    const auto u = static_cast<std::uint32_t>(v);
    // A state's name first, then its number (0 to k - 1).
    const int k = net.state_count(u);
    int s = -1;
    // Names take precedence over numbers: if state 0 is named "1", the text "1" means state 0.
    for (int t = 0; t < k && s < 0; ++t) {
      if (state == net.state_name(u, t)) s = t;
    }
    // At most three digits keeps stoi from overflowing, and a leading zero is refused, so "0" is a
    // number but "01" is not. With three states "2" gives state 2, while "3" stays unresolved and
    // is reported below.
    if (s < 0 && !state.empty() && state.size() <= 3 &&
        std::all_of(state.begin(), state.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (state.size() == 1 || state[0] != '0')) {
      const int t = std::stoi(state);
      if (t < k) s = t;
    }
    if (s < 0) {
      std::string names;
      for (int t = 0; t < k; ++t) {
        // With three states this yields "a", "b" and "c"; with two, "a" and "b".
        names += t == 0 ? "" : t == k - 1 ? " and " : ", ";
        names += quoted(net.state_name(u, t));
      }
      r.err =
          fail(error_code::unknown_state, "variable " + quoted(name) + " has no state " +
                                              quoted(state) + " (its states are " + names + ")");
      return r;
    }
    // The same state given again is skipped, so a variable enters observed once; a different state
    // is an error and empties the result.
    if (seen[u] >= 0) {
      if (seen[u] != s) {
        r.err =
            fail(error_code::bad_argument, "variable " + quoted(name) + " is observed twice, as " +
                                               quoted(net.state_name(u, seen[u])) + " and as " +
                                               quoted(net.state_name(u, s)));
        r.value = {};
        return r;
      }
      continue;
    }
    seen[u] = s;
    r.value.observed.push_back({u, s});
  }
  return r;
}

}  // namespace ipb::infer
