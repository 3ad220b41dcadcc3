// ipbounds-net evaluate STRUCTURE DATA.csv --class C [--folds 10] [--s 1,2,4] [--seed N] [--json]
// Cross-validation of the credal classifier learnt from records for each prior strength s.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/data_args.hpp"
#include "cli/figures.hpp"
#include "data/classify.hpp"

namespace ipb::cli {
namespace {

// The initial values are the defaults when an option is absent. The list in s is repeated as text
// in declare_evaluate, so the two must change together.
struct evaluate_args {
  data_args in;
  std::string cls;
  int folds = 10;
  std::vector<double> s{1.0, 2.0, 4.0};
  std::uint64_t seed = 1;
  bool json = false;
  int threads = 0;
};

int run_evaluate(evaluate_args& a) {
  for (const double s : a.s) {
    // The negated comparison also refuses NaN, and isfinite refuses infinity. This runs before any
    // file is read, so a bad strength costs no loading time.
    if (!(s >= 0) || !std::isfinite(s)) {
      complain("--s " + net::shortest(s) + ": the prior strength must be a number at or above 0");
      return exit_usage;
    }
  }
  net::network structure;
  if (const int code = load_model_and_data(a.in, structure); code != exit_ok) return code;
  const std::int64_t cls = variable_arg(structure, a.cls, "--class");
  // variable_arg has already printed the message, so only the exit code is left to choose. The
  // test must precede the cast to an unsigned index below.
  if (cls < 0) return exit_bad_model;
  data::table t;
  if (!read_data(a.in.data, structure, {true, thread_count(a.threads)}, t)) return exit_bad_model;
  data::evaluate_options opt;
  opt.folds = a.folds;
  opt.s = a.s;
  opt.seed = a.seed;
  opt.threads = thread_count(a.threads);
  auto r = data::evaluate(structure, t, static_cast<std::uint32_t>(cls), opt);
  if (!r.ok()) {
    complain(r.err.message);
    // A bad argument counts as a usage error; every other failure is blamed on the model or data.
    return r.err.code == net::error_code::bad_argument ? exit_usage : exit_bad_model;
  }
  std::string text;
  if (a.json) {
    // The results are read by position, r.value[i] belonging to a.s[i]. One strength gives a bare
    // object; for 1,2 the text is an array of two objects separated by a comma and a newline.
    if (a.s.size() == 1) {
      text = figures_json(r.value[0], a.s[0]) + "\n";
    } else {
      text = "[";
      for (std::size_t i = 0; i < a.s.size(); ++i) {
        text += i ? ",\n " : "";
        text += figures_json(r.value[i], a.s[i]);
      }
      text += "]\n";
    }
  } else {
    char line[400];
    std::snprintf(line, sizeof line, "%-8s %-11s %-9s %-9s %-10s %-9s %-9s %-9s %-9s %s\n", "s",
                  "determinacy", "single", "set", "discounted", "u65", "u80", "precise",
                  "decided", "undecided");
    text = line;
    for (std::size_t i = 0; i < a.s.size(); ++i) {
      const auto& f = r.value[i];
      std::string s;
      append_shortest(s, a.s[i]);
      // The format is the same as the heading's, so a width changed in one must be changed in both
      // to keep the columns aligned.
      std::snprintf(line, sizeof line, "%-8s %-11s %-9s %-9s %-10s %-9s %-9s %-9s %-9s %s\n",
                    s.c_str(), figure_text(f.determinacy).c_str(),
                    figure_text(f.single_accuracy).c_str(), figure_text(f.set_accuracy).c_str(),
                    figure_text(f.discounted_accuracy).c_str(), figure_text(f.u65).c_str(),
                    figure_text(f.u80).c_str(), figure_text(f.precise_accuracy).c_str(),
                    figure_text(f.precise_accuracy_decided).c_str(),
                    figure_text(f.precise_accuracy_undecided).c_str());
      text += line;
    }
  }
  // Nothing is printed until the whole text is built, so a failed evaluation leaves stdout empty.
  return write_text("-", text) ? exit_ok : exit_bad_model;
}

void declare_evaluate(CLI::App& sub, evaluate_args& args) {
  add_model_and_data(sub, args.in, "STRUCTURE");
  add_class_option(sub, args.cls);
  sub.add_option("--folds", args.folds, "folds, at least 2")
      ->check(CLI::Range(2, 1 << 30))
      ->capture_default_str();
  // The delimiter lets one argument fill the vector: --s 0.5,2 gives two strengths and two result
  // rows.
  sub.add_option("--s", args.s, "prior strengths, comma-separated")
      ->delimiter(',')
      ->type_name("S,...")
      ->default_str("1,2,4");
  sub.add_option("--seed", args.seed, "the seed the folds are drawn from")->capture_default_str();
  sub.add_flag("--json", args.json, "print JSON: for one s one object, for several a list of them");
  add_threads_option(sub, args.threads, "threads (0: every processor)");
}

// Initialising this constant registers the subcommand as a side effect; its value is not read
// here.
const bool registered = add_command(help::evaluate, 60, declare_evaluate, run_evaluate);

}  // namespace
}  // namespace ipb::cli
