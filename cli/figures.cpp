/*
 * Turns classification figures into text: figures_json assembles one object with shortest
 * decimals, and figure_text makes one table cell with six.
 */
#include "cli/figures.hpp"

#include <cstdio>

#include "cli/data_args.hpp"

namespace ipb::cli {

std::string figures_json(const data::figures& f, std::optional<double> s) {
  std::string out = "{";
  if (s) {
    out += "\"s\": ";
    append_shortest(out, *s);
    out += ", ";
  }
  out += "\"records\": " + std::to_string(f.records);
  // A figure without a value keeps its key and gets null, so the set of these keys does not depend
  // on the data.
  auto put = [&](const char* key, std::optional<double> x) {
    out += ", \"";
    out += key;
    out += "\": ";
    if (x) {
      append_shortest(out, *x);
    } else {
      out += "null";
    }
  };
  put("determinacy", f.determinacy);
  put("single_accuracy", f.single_accuracy);
  put("set_accuracy", f.set_accuracy);
  put("discounted_accuracy", f.discounted_accuracy);
  put("u65", f.u65);
  put("u80", f.u80);
  put("precise_accuracy", f.precise_accuracy);
  out += "}";
  return out;
}

std::string figure_text(std::optional<double> x) {
  // 0.25 becomes "0.250000"; a missing value becomes a dash.
  if (!x) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", *x);
  return buf;
}

}  // namespace ipb::cli
