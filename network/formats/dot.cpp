/*
 * Turns a network into DOT text, optionally with posterior bounds in the node labels. Both public
 * functions go through write, which checks the posterior's span sizes before it indexes them, then
 * emits all nodes and after them all edges. The text is built whole in a string, so a rejected
 * posterior leaves the caller's stream untouched. Nodes and edges are tied together by variable
 * index.
 */
#include "formats/dot.hpp"

#include <charconv>
#include <cmath>
#include <ostream>
#include <sstream>
#include <vector>

namespace ipb::formats {
namespace {

// A DOT double-quoted string: quotes and backslashes escaped (a backslash would otherwise start
// one of DOT's label escapes).
void quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // Labels are built with real newlines; here each becomes the two characters \n, which Graphviz
    // draws as a line break.
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

// to_chars ignores the locale, so the decimal point is a dot everywhere: 0.25 gives 0.250000.
void fixed6(std::string& out, double x) {
  char b[64];
  const auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed, 6);
  out.append(b, r.ptr);
}

net::error write(const net::network& net, std::string& out, const dot_posterior* post) {
  const std::size_t n = net.size();
  // state_lower alone selects the per-state mode; lower, upper and kind are then not read.
  const bool per_state = post && !post->state_lower.empty();
  std::size_t states = 0;
  // Running sums of the state counts: counts 2, 3, 2 give first = 0, 2, 5, 7, so the entries of
  // variable 1 are 2 to 4 and first[n] is the total.
  std::vector<std::size_t> first(n + 1, 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    first[v + 1] = first[v] + static_cast<std::size_t>(net.state_count(v));
  }
  states = first[n];
  if (per_state && (post->state_lower.size() != states || post->state_upper.size() != states ||
                    (!post->observed.empty() && post->observed.size() != n))) {
    return {net::error_code::bad_argument,
            "the posterior holds " + std::to_string(post->state_lower.size()) + " lower and " +
                std::to_string(post->state_upper.size()) +
                " upper state entries; the network's variables have " + std::to_string(states) +
                " states"};
  }
  if (post && !per_state && (post->lower.size() != n || post->upper.size() != n ||
                             (!post->observed.empty() && post->observed.size() != n) ||
                             (!post->kind.empty() && post->kind.size() != n))) {
    return {net::error_code::bad_argument,
            "the posterior holds " + std::to_string(post->lower.size()) + " lower, " +
                std::to_string(post->upper.size()) + " upper and " +
                std::to_string(post->observed.size()) + " observed entries; the network has " +
                std::to_string(n) + " variables"};
  }
  out.append("digraph ");
  quoted(out, net.name().empty() ? "network" : net.name());
  out.append(" {\n  node [shape=box, style=rounded];\n");
  for (std::uint32_t v = 0; v < n; ++v) {
    // The label stays unescaped until quoted() at the end, so names are escaped exactly once.
    std::string label(net.var_name(v));
    bool filled = false;
    if (per_state) {
      if (!post->observed.empty() && post->observed[v]) {
        filled = true;
        label += "\nobserved: ";
        // The last state with a lower bound of at least 0.5 is taken: lower bounds 0, 0, 1 give
        // state 2. If none reaches 0.5, or they are NaN, it stays state 0.
        int at = 0;
        for (int st = 0; st < net.state_count(v); ++st) {
          if (post->state_lower[first[v] + static_cast<std::size_t>(st)] >= 0.5) at = st;
        }
        label += net.state_name(v, at);
      } else {
        for (int st = 0; st < net.state_count(v); ++st) {
          const double lo = post->state_lower[first[v] + static_cast<std::size_t>(st)];
          const double up = post->state_upper[first[v] + static_cast<std::size_t>(st)];
          // Only a pair with both ends NaN is skipped; with one NaN end the line is still drawn.
          if (std::isnan(lo) && std::isnan(up)) continue;
          label += "\nP(";
          label += net.state_name(v, st);
          label += ") = [";
          fixed6(label, lo);
          label += ", ";
          fixed6(label, up);
          label += "]";
        }
      }
    } else if (post) {
      const double lo = post->lower[v], up = post->upper[v];
      if (!post->observed.empty() && post->observed[v]) {
        filled = true;
        label += "\nobserved: ";
        label += net.state_name(v, lo >= 0.5 ? 1 : 0);
      } else if (!std::isnan(lo) || !std::isnan(up)) {
        label += "\nP(";
        label += net.state_name(v, 1);
        label += ") = [";
        fixed6(label, lo);
        label += ", ";
        fixed6(label, up);
        label += "]";
        if (!post->kind.empty() && post->kind[v] == 2) label += " bracket";
        if (!post->kind.empty() && post->kind[v] == 3) label += " estimate";
      }
    }
    // Ids come from the index rather than the name, so no name can break the syntax; the edges
    // below rely on the same ids.
    out.append("  v");
    out.append(std::to_string(v));
    out.append(" [label=");
    quoted(out, label);
    if (filled) out.append(", style=\"rounded,filled\", fillcolor=lightgray");
    out.append("];\n");
  }
  for (std::uint32_t v = 0; v < n; ++v) {
    for (const std::uint32_t u : net.parents(v)) {
      out.append("  v");
      out.append(std::to_string(u));
      out.append(" -> v");
      out.append(std::to_string(v));
      out.append(";\n");
    }
  }
  out.append("}\n");
  return {};
}

}  // namespace

net::error write_dot(const net::network& net, std::ostream& out, const dot_posterior* posterior) {
  std::string text;
  if (auto e = write(net, text, posterior); e.code != net::error_code::none) return e;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing first lets a failure of buffered output show in the stream state tested next.
  out.flush();
  if (!out) return {net::error_code::io, "could not write the DOT text"};
  return {};
}

net::result<std::string> to_dot(const net::network& net, const dot_posterior* posterior) {
  net::result<std::string> r;
  r.err = write(net, r.value, posterior);
  if (!r.ok()) r.value.clear();
  return r;
}

}  // namespace ipb::formats
