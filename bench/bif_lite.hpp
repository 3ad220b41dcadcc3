// A small reader for the binary BIF sample networks used by the search benchmarks, with
// epsilon-contamination: every probability p of state 1 becomes [(1 - eps) p, (1 - eps) p + eps].
// It reads exactly what those files hold (two-state variables, "table" rows and parent-value
// rows) and nothing more; the formats layer is the reader for users.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/network.hpp"

namespace ipb::bench {

// Reads the text of a BIF network of two-state variables and builds a net::network whose entries
// are intervals for the probability of state 1. read_bif_contaminated walks the variable and
// probability blocks in the order of the text, gathers names, parents and rows in plain vectors,
// and only then computes the bounds and hands them to the builder. A block's names must have been
// declared earlier in the text, because the index lookup throws on an unknown one. bif_words cuts
// the pieces into words and drops the punctuation between them.
inline std::vector<std::string> bif_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (const char ch : s) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '(' ||
        ch == ')' || ch == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

inline net::network read_bif_contaminated(const std::string& path, double eps) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  struct var {
    std::string name;
    std::vector<std::string> states, parents;
    std::vector<double> p1;
  };
  std::vector<var> vars;
  std::unordered_map<std::string, std::size_t> at;
  std::size_t pos = 0;
  for (;;) {
    const auto vp = text.find("variable ", pos);
    const auto pp = text.find("probability ", pos);
    if (vp == std::string::npos && pp == std::string::npos) break;
    // A keyword that no longer occurs gives npos, the largest value, so this one comparison also
    // picks the right block when only one kind is left.
    if (vp < pp) {
      const auto open = text.find('{', vp);
      const auto close = text.find('}', open);
      var v;
      v.name = bif_words(text.substr(vp + 9, open - vp - 9)).at(0);
      const auto so = text.find('{', open + 1);
      const auto sc = text.find('}', so);
      v.states = bif_words(text.substr(so + 1, sc - so - 1));
      at[v.name] = vars.size();
      vars.push_back(std::move(v));
      // sc closes the list of states, so the next brace after it closes the whole variable block.
      pos = text.find('}', sc + 1) + 1;
      (void)close;
    } else {
      const auto lp = text.find('(', pp);
      const auto rp = text.find(')', lp);
      const std::string head = text.substr(lp + 1, rp - lp - 1);
      const auto bar = head.find('|');
      // Without a bar, substr(0, npos) takes the whole head, so a variable without parents goes
      // the same way.
      var& v = vars.at(at.at(bif_words(head.substr(0, bar)).at(0)));
      if (bar != std::string::npos) v.parents = bif_words(head.substr(bar + 1));
      const auto bo = text.find('{', rp);
      const auto bc = text.find('}', bo);
      const std::string body = text.substr(bo + 1, bc - bo - 1);
      const std::size_t k = v.parents.size();
      v.p1.assign(std::size_t{1} << k, 0.0);
      std::size_t r0 = 0;
      for (;;) {
        const auto semi = body.find(';', r0);
        if (semi == std::string::npos) break;
        // Parentheses and commas separate words, so "(yes, no) 0.2, 0.8" gives yes, no, 0.2, 0.8;
        // with k = 2 the word at k + 1 = 3 is 0.8, the probability of state 1.
        const auto w = bif_words(body.substr(r0, semi - r0));
        r0 = semi + 1;
        if (w.empty()) continue;
        if (w[0] == "table") {
          v.p1[0] = std::stod(w.at(2));
          continue;
        }
        std::size_t x = 0;
        for (std::size_t j = 0; j < k; ++j) {
          const auto& ps = vars.at(at.at(v.parents[j])).states;
          // The first parent becomes the highest bit: two parents in states 1 and 0 give x = 2.
          x = (x << 1) | (w.at(j) == ps.at(1) ? 1u : 0u);
        }
        v.p1[x] = std::stod(w.at(k + 1));
      }
      pos = bc + 1;
    }
  }
  net::network_builder b;
  for (const auto& v : vars) {
    std::vector<double> lo(v.p1.size()), hi(v.p1.size());
    for (std::size_t x = 0; x < v.p1.size(); ++x) {
      lo[x] = (1 - eps) * v.p1[x];
      // With eps = 0.05, p = 0.2 gives [0.19, 0.24]. At p = 1 the sum may round to just over 1,
      // hence the cap.
      hi[x] = lo[x] + eps;
      if (hi[x] > 1) hi[x] = 1;
    }
    b.add_variable(v.name, v.states, v.parents, lo, hi);
  }
  auto r = b.build();
  if (!r.ok()) throw std::runtime_error(path + ": " + r.err.message);
  return std::move(r.value);
}

}  // namespace ipb::bench
