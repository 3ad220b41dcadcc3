// ipbounds-net check MODEL: validates the model and prints what it is.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/model_args.hpp"

namespace ipb::cli {
namespace {

// Collects the whole report in one string and writes it at the end, so a model that fails to load
// leaves stdout empty and its load code becomes the exit code.
int run_check(const model_args& args) {
  net::network net;
  if (const int code = load_model(args, net); code != exit_ok) return code;
  std::string out;
  if (!net.name().empty()) out += "network: " + net.name() + "\n";
  out += "variables: " + std::to_string(net.size()) + "\n";
  out += "edges: " + std::to_string(net.edges()) + "\n";
  out += "largest in-degree: " + std::to_string(net.max_in_degree()) + "\n";
  out += "free parameters: " + std::to_string(net.free_parameters()) + "\n";
  // A binary network gets no line about states. Otherwise one pass finds the largest state count
  // and how many variables exceed 2: counts 2, 3 and 4 print "2 to 4 (2 variables with more than
  // 2)".
  if (!net.is_binary()) {
    int most = 2;
    std::uint32_t multi = 0;
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      most = std::max(most, net.state_count(v));
      multi += net.state_count(v) > 2 ? 1 : 0;
    }
    out += "states: 2 to " + std::to_string(most) + " (" + std::to_string(multi) +
           (multi == 1 ? " variable" : " variables") + " with more than 2)\n";
  }
  if (net.is_polytree()) {
    out += "polytree\n";
  } else {
    out += "not a polytree\ncycle: ";
    // The cycle is asked for only once is_polytree() has said no; its variables are printed by
    // name in the order returned.
    const auto cyc = net.cycle();
    for (std::size_t i = 0; i < cyc.size(); ++i) {
      if (i) out += " - ";
      out += net.var_name(cyc[i]);
    }
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Output may still sit in the stdio buffer, so the flush result decides the exit code;
  // exit_bad_model also stands for output errors.
  return std::fflush(stdout) == 0 ? exit_ok : exit_bad_model;
}

void declare_check(CLI::App& sub, model_args& args) { add_model_options(sub, args); }

const bool registered = add_command(help::check, 10, declare_check, run_check);

}  // namespace
}  // namespace ipb::cli
