// ipbounds-net: whole networks of binary variables with interval probabilities, from files.
// The subcommands register themselves (see command.hpp); this file only dispatches.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "ipbounds/version.hpp"

int main(int argc, char** argv) {
  using namespace ipb::cli;
  CLI::App app{
      "Networks of binary variables with interval probabilities: read, check and convert them.\n"
      "MODEL is net.json, or lower.bif upper.bif, or net.bif [--epsilon E] (any may be .gz).",
      program};
  app.set_version_flag("--version", std::string(program) + " " + ipb::version_string);
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 ok, 1 bad model, 2 bad usage.\nRun 'ipbounds-net COMMAND --help' "
      "for a command's options.");
  std::vector<std::pair<CLI::App*, runner>> runs;
  try {
    for (auto& c : commands()) {
      CLI::App* sub = app.add_subcommand(c.name, c.summary);
      sub->footer(c.footer);
      runs.emplace_back(sub, c.setup(*sub));
    }
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      const int code = app.exit(e);  // prints help or the error with a hint
      return code == 0 ? exit_ok : exit_usage;
    }
    for (auto& [sub, run] : runs) {
      if (sub->parsed()) return run();
    }
    return exit_usage;
  } catch (const std::bad_alloc&) {
    complain("out of memory");
    return exit_bad_model;
  } catch (const std::exception& e) {
    complain(e.what());
    return exit_bad_model;
  }
}
