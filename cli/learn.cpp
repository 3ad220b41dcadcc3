// ipbounds-net learn STRUCTURE DATA.csv [--s S] [-o OUT.json]
// Interval tables from records by the imprecise Dirichlet model, on the structure of a model.
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/data_args.hpp"
#include "data/learn.hpp"
#include "formats/json.hpp"

namespace ipb::cli {
namespace {

struct learn_args {
  data_args in;
  double s = 2.0;
  std::string out = "-";
  int threads = 0;
};

int run_learn(learn_args& a) {
  // The negated comparison also refuses NaN, for which every comparison is false. Infinity passes
  // that test and is caught by isfinite; 0 is accepted.
  if (!(a.s >= 0) || !std::isfinite(a.s)) {
    complain("--s " + net::shortest(a.s) + ": the prior strength must be a number at or above 0");
    return exit_usage;
  }
  net::network structure;
  // The code is handed on unchanged, so the exit status keeps the distinction made while loading.
  // Failures in the steps below are all reported as exit_bad_model.
  if (const int code = load_model_and_data(a.in, structure); code != exit_ok) return code;
  data::table t;
  if (!read_data(a.in.data, structure, {true, thread_count(a.threads)}, t)) return exit_bad_model;
  auto learnt = data::learn(structure, t, a.s);
  if (!learnt.ok()) {
    complain(learnt.err.message);
    return exit_bad_model;
  }
  return write_text(a.out, formats::to_json(learnt.value)) ? exit_ok : exit_bad_model;
}

void declare_learn(CLI::App& sub, learn_args& args) {
  add_model_and_data(sub, args.in, "STRUCTURE");
  sub.add_option("--s", args.s, "the prior strength s, at or above 0")->capture_default_str();
  sub.add_option("-o,--out", args.out, "write the learnt network here (JSON; - for stdout)")
      ->type_name("OUT.json")
      ->capture_default_str();
  add_threads_option(sub, args.threads, "threads for reading DATA (0: every processor)");
}

// The initialiser runs before main walks commands(), which is how declare_learn and run_learn
// become reachable without main naming them. declare_learn binds the options to the learn_args
// that run_learn later reads.
const bool registered = add_command(help::learn, 40, declare_learn, run_learn);

}  // namespace
}  // namespace ipb::cli
