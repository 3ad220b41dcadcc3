/*
 * Writes the result of an inference as one JSON object, straight into a sink, so the order of the
 * calls is the order of the fields. There are two writers with nearly the same layout: one takes
 * the bounds of binary variables from a posterior, the other takes bounds per variable and state
 * from a multi_result. Both write the fields of the whole run first, then the evidence and counts,
 * then one entry for each index in `rows`, in the order given there. For a binary variable the
 * bounds of state 0 are not looked up but derived from those of state 1.
 */
#include "formats/posterior_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/json_text.hpp"

namespace ipb::formats {

void put_json_string(sink& out, std::string_view s) {
  append_json_string(out.buffer(), s);
  out.put(std::string_view{});  // flushes when the buffer is full
}

void put_number(sink& out, double x) { out.put(number_text(x).view()); }

namespace {

// , "evidence": {"NAME": "STATE", ...}, in variable order.
void put_observations(sink& out, const net::network& net, const infer::evidence& ev) {
  out.put(", \"evidence\": {");
  // Sorted in a copy, as the evidence is const. The order in which observations were given
  // therefore does not show in the output.
  std::vector<infer::observation> obs = ev.observed;
  std::sort(obs.begin(), obs.end(), [](auto x, auto y) { return x.var < y.var; });
  for (std::size_t i = 0; i < obs.size(); ++i) {
    if (i) out.put(", ");
    put_json_string(out, net.var_name(obs[i].var));
    out.put(": ");
    put_json_string(out, net.state_name(obs[i].var, obs[i].state));
  }
  out.put('}');
}

// , "bracket": {"lower": [a, b], "upper": [c, d]}
void put_bracket(sink& out, const std::array<double, 4>& br) {
  out.put(", \"bracket\": {\"lower\": [");
  put_number(out, br[0]);
  out.put(", ");
  put_number(out, br[1]);
  out.put("], \"upper\": [");
  put_number(out, br[2]);
  out.put(", ");
  put_number(out, br[3]);
  out.put("]}");
}

// "NAME": {"lower", "upper", "kind", "exact", "bracket": {"lower": [a, b], "upper": [c, d]}}
void put_state(sink& out, std::string_view name, double lo, double up, const char* kind,
               bool exact, const std::array<double, 4>& b) {
  put_json_string(out, name);
  out.put(": {\"lower\": ");
  put_number(out, lo);
  out.put(", \"upper\": ");
  put_number(out, up);
  out.put(", \"kind\": \"");
  // Written without escaping, so `kind` must be a plain word such as those state_kind_name
  // returns. The state's name, in contrast, is escaped.
  out.put(kind);
  out.put("\", \"exact\": ");
  out.put(exact ? "true" : "false");
  put_bracket(out, b);
  out.put('}');
}

// The top-level method: the one every computed variable used, or "mixed".
const char* method_name(const infer::posterior& p) {
  if (p.mixed) return "mixed";
  // used::none means that no single method is on record for the run, and it is reported as
  // "exact".
  return p.overall == infer::used::none ? "exact" : infer::used_name(p.overall);
}

}  // namespace

// `rows` holds variable indices, and the arrays of the posterior are indexed by variable, not by
// position in `rows`. An index may thus be left out without shifting the others. State names 0 and
// 1 are read for each row, so the variables must have both states.
void write_posterior_json(sink& out, const net::network& net, const infer::posterior& p,
                          const infer::evidence& ev, const std::vector<std::uint32_t>& rows) {
  out.put("{\"method\": \"");
  out.put(method_name(p));
  out.put("\", \"converged\": ");
  out.put(p.converged ? "true" : "false");
  out.put(", \"iterations\": ");
  out.put(std::to_string(p.iterations));
  out.put(", \"max_change\": ");
  put_number(out, p.max_change);
  out.put(", \"zero_probability_possible\": ");
  out.put(p.zero_probability_possible ? "true" : "false");
  put_observations(out, net, ev);
  // The field is absent when there is no soft evidence. Its entries keep the order of ev.soft,
  // unlike the observations, which are sorted.
  if (!ev.soft.empty()) {
    out.put(", \"likelihoods\": {");
    for (std::size_t i = 0; i < ev.soft.size(); ++i) {
      if (i) out.put(", ");
      put_json_string(out, net.var_name(ev.soft[i].var));
      out.put(": [");
      put_number(out, ev.soft[i].lo);
      out.put(", ");
      put_number(out, ev.soft[i].hi);
      out.put(']');
    }
    out.put('}');
  }
  out.put(", \"counts\": {\"exact\": ");
  // The three counts cover only the variables in `rows`, not the whole network.
  out.put(std::to_string(p.count(infer::result_kind::exact, rows)));
  out.put(", \"bracket\": ");
  out.put(std::to_string(p.count(infer::result_kind::bracket, rows)));
  out.put(", \"estimate\": ");
  out.put(std::to_string(p.count(infer::result_kind::estimate, rows)));
  out.put("}, \"interrupted\": ");
  out.put(p.cancelled ? "true" : "false");
  out.put(", \"variables\": {");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto v = rows[i];
    out.put(i ? ",\n  " : "\n  ");
    put_json_string(out, net.var_name(v));
    out.put(": {\"state\": ");
    put_json_string(out, net.state_name(v, 1));
    // These objects own the text that view() refers to, and they live until the end of the round
    // because both the bounds and the bracket ends use it.
    const number_text lo(p.lower[v]), up(p.upper[v]);
    const auto& br = p.bracket[v];
    // The ends of an exact variable's brackets are its bounds: formatted once.
    auto end = [&](double x, const number_text& bound, double b) {
      // `bound` must be the text of b. Equal bits give equal text, so the finished text can be
      // reused; any difference, even 0.0 against -0.0, leads to a fresh conversion.
      if (std::memcmp(&x, &b, sizeof x) == 0) {
        out.put(bound.view());
      } else {
        put_number(out, x);
      }
    };
    out.put(", \"lower\": ");
    out.put(lo.view());
    out.put(", \"upper\": ");
    out.put(up.view());
    out.put(", \"observed\": ");
    out.put(p.observed[v] ? "true" : "false");
    out.put(", \"method\": \"");
    out.put(infer::used_name(p.how[v]));
    out.put("\", \"exact\": ");
    out.put(p.exact[v] ? "true" : "false");
    out.put(", \"kind\": \"");
    out.put(infer::kind_name(p.kind[v]));
    out.put('"');
    // A NaN in the first place marks a variable without an estimate, and the field is then left
    // out.
    if (!std::isnan(p.estimate[v][0])) {
      out.put(", \"estimate\": [");
      put_number(out, p.estimate[v][0]);
      out.put(", ");
      put_number(out, p.estimate[v][1]);
      out.put(']');
    }
    out.put(", \"bracket\": {\"lower\": [");
    end(br[0], lo, p.lower[v]);
    out.put(", ");
    end(br[1], lo, p.lower[v]);
    out.put("], \"upper\": [");
    end(br[2], up, p.upper[v]);
    out.put(", ");
    end(br[3], up, p.upper[v]);
    out.put("]}");
    // Every state's bounds: state 1's are the variable's, state 0's their mirror.
    const char* kind = infer::kind_name(p.kind[v]);
    const bool exact = p.exact[v] != 0;
    out.put(", \"states\": {");
    // The two states sum to 1, so lower and upper trade places: bounds [0.2, 0.7] for state 1 give
    // [0.3, 0.8] for state 0. The bracket is reversed for the same reason: {0.1, 0.2, 0.7, 0.9}
    // becomes {0.1, 0.3, 0.8, 0.9}, which is ascending again.
    put_state(out, net.state_name(v, 0), 1.0 - p.upper[v], 1.0 - p.lower[v], kind, exact,
              {1.0 - br[3], 1.0 - br[2], 1.0 - br[1], 1.0 - br[0]});
    out.put(", ");
    put_state(out, net.state_name(v, 1), p.lower[v], p.upper[v], kind, exact, br);
    out.put("}}");
  }
  out.put(rows.empty() ? "}}\n" : "\n}}\n");
}

// Networks with a variable of more than two states: every state's bounds by the search. A table
// row per state of such a variable, one row (state 1) per binary variable as on binary networks,
// one row per observed variable.
bool states_exact(const infer::multi_result& m, const net::network& net, std::uint32_t v) {
  for (int s = 0; s < net.state_count(v); ++s) {
    const auto k = m.at(v, s).kind;
    // One state with a bracket or an estimate is enough to make the variable inexact. Observed
    // states count as exact.
    if (k == infer::multi_kind::bracket || k == infer::multi_kind::estimate) return false;
  }
  return true;
}

bool states_estimated(const infer::multi_result& m, const net::network& net, std::uint32_t v) {
  for (int s = 0; s < net.state_count(v); ++s) {
    if (m.at(v, s).kind == infer::multi_kind::estimate) return true;
  }
  return false;
}

bool states_observed(const infer::multi_result& m, std::uint32_t v) {
  // State 0 stands for the whole variable, since an observation concerns the variable and not a
  // single state.
  return m.at(v, 0).kind == infer::multi_kind::observed;
}

// Has no word for observed: it falls into the last case and is written as "exact".
const char* state_kind_name(infer::multi_kind k) {
  return k == infer::multi_kind::bracket    ? "bracket"
         : k == infer::multi_kind::estimate ? "estimate"
                                            : "exact";
}

void write_states_json(sink& out, const net::network& net, const infer::multi_result& m,
                       const infer::evidence& ev, const std::vector<std::uint32_t>& rows,
                       bool interrupted) {
  std::uint32_t exact = 0, estimates = 0;
  for (const auto v : rows) {
    // A variable cannot add to both counts, because an estimated state already rules out exact.
    // That keeps the subtraction for "bracket" below from going under zero.
    exact += states_exact(m, net, v) ? 1 : 0;
    estimates += states_estimated(m, net, v) ? 1 : 0;
  }
  // These fields are constants here, kept so that the object has the same leading fields as the
  // one for binary networks.
  out.put("{\"method\": \"search\", \"converged\": true, \"iterations\": 0, ");
  out.put("\"max_change\": 0.0, \"zero_probability_possible\": ");
  // A lower bound of 0 on the evidence means that its probability may be zero.
  out.put(m.evidence_lower <= 0.0 ? "true" : "false");
  put_observations(out, net, ev);
  out.put(", \"counts\": {\"exact\": ");
  out.put(std::to_string(exact));
  out.put(", \"bracket\": ");
  out.put(std::to_string(rows.size() - exact - estimates));
  out.put(", \"estimate\": ");
  out.put(std::to_string(estimates));
  out.put("}, \"interrupted\": ");
  out.put(interrupted ? "true" : "false");
  out.put(", \"variables\": {");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto v = rows[i];
    const int k = net.state_count(v);
    const bool is_exact = states_exact(m, net, v);
    // The variable takes the weakest kind among its states: estimate before bracket before exact.
    // With states that are exact, bracket and exact it is a "bracket".
    const char* kind = is_exact                         ? "exact"
                       : states_estimated(m, net, v) ? "estimate"
                                                     : "bracket";
    out.put(i ? ",\n  " : "\n  ");
    put_json_string(out, net.var_name(v));
    out.put(": {");
    // Only a binary variable has one pair of bounds that speaks for all of it, that of state 1.
    // With more states the fields "state", "lower", "upper", "exact" and the outer "bracket" are
    // left out, and the bounds stand only under "states".
    if (k == 2) {
      const auto& b = m.at(v, 1);
      out.put("\"state\": ");
      put_json_string(out, net.state_name(v, 1));
      out.put(", \"lower\": ");
      put_number(out, b.lower);
      out.put(", \"upper\": ");
      put_number(out, b.upper);
      out.put(", ");
    }
    out.put("\"observed\": ");
    out.put(states_observed(m, v) ? "true" : "false");
    out.put(", \"method\": \"search\", ");
    if (k == 2) {
      out.put("\"exact\": ");
      out.put(is_exact ? "true" : "false");
      out.put(", ");
    }
    out.put("\"kind\": \"");
    out.put(kind);
    out.put('"');
    if (k == 2) {
      put_bracket(out, m.at(v, 1).bracket);
    }
    out.put(", \"states\": {");
    if (k == 2) {
      // As on binary networks: state 0's bounds are the mirror of state 1's.
      const auto& b = m.at(v, 1);
      const auto& br = b.bracket;
      // Both states of a binary variable carry the variable's kind, not their own, so the mirrored
      // pair always agrees.
      put_state(out, net.state_name(v, 0), 1.0 - b.upper, 1.0 - b.lower, kind, is_exact,
                {1.0 - br[3], 1.0 - br[2], 1.0 - br[1], 1.0 - br[0]});
      out.put(", ");
      put_state(out, net.state_name(v, 1), b.lower, b.upper, kind, is_exact, br);
    }
    // The condition on k keeps the loop from running for binary variables, whose states are
    // already written. Here each state has its own kind, so an exact state can stand beside a
    // bracketed one.
    for (int s = 0; k > 2 && s < k; ++s) {
      const auto& b = m.at(v, s);
      if (s) out.put(", ");
      put_state(out, net.state_name(v, s), b.lower, b.upper, state_kind_name(b.kind),
                b.kind == infer::multi_kind::exact || b.kind == infer::multi_kind::observed,
                b.bracket);
    }
    out.put("}}");
  }
  // With no rows the braces close on the same line; otherwise they go on a line of their own after
  // the last entry.
  out.put(rows.empty() ? "}}\n" : "\n}}\n");
}

}  // namespace ipb::formats
