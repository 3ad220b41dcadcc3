/// \file
/// The subcommands of ipbounds-net. Each lives in a file of its own in cli/ and registers itself
/// with add_command from a namespace-scope initializer, so that adding one is adding a file:
///
///     namespace {
///     void declare_check(CLI::App& sub, check_args& args) { ...options on sub into args... }
///     int run_check(const check_args& args) { ... }
///     const bool registered = add_command(help::check, 10, declare_check, run_check);
///     }
///
/// help::check is cli/help/check.txt, embedded at build time (cli/help/embed.cmake).
///
/// Messages go to stderr, results to stdout; the exit codes are the ones below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ipb::cli {

inline constexpr int exit_ok = 0;         ///< done
inline constexpr int exit_bad_model = 1;  ///< the model (or evidence, output) is at fault
inline constexpr int exit_usage = 2;      ///< bad command line

/// Runs a parsed subcommand and returns the exit code.
using runner = std::function<int()>;

struct command {
  std::string name;
  std::string summary;  ///< one line for the program's help
  std::string footer;   ///< what the command's help prints after its options
  int order = 100;      ///< place in the program's help (then by name)
  /// Declares the subcommand's options on `sub`, keeping what they are parsed into, and returns
  /// what runs it once the command line is parsed.
  std::function<runner(CLI::App& sub)> setup;
};

/// Registers a subcommand; returns true (for the initializer).
bool add_command(command c);

/// A subcommand's name, its line in the program's help, and what its own help prints after the
/// options: the generated "cli/help.hpp" holds one for each cli/help/NAME.txt.
struct help_text {
  const char* name;
  const char* summary;
  const char* footer;
};

/// Registers a subcommand whose command line is parsed into an Args (made when the program
/// starts): declare(sub, args) declares the options, and run(args) is called with them once the
/// line is parsed. Returns true (for the initializer).
template <class Args, class Run>
bool add_command(const help_text& help, int order, void (*declare)(CLI::App&, Args&), Run run) {
  return add_command(
      {help.name, help.summary, help.footer, order, [declare, run](CLI::App& sub) -> runner {
         auto args = std::make_shared<Args>();
         declare(sub, *args);
         return [args, run] { return run(*args); };
       }});
}

/// Every registered subcommand, by order then name.
[[nodiscard]] std::vector<command> commands();

/// The program's name in messages: "ipbounds-net".
inline constexpr const char* program = "ipbounds-net";

/// Prints "ipbounds-net: MESSAGE" on stderr.
void complain(const std::string& message);

}  // namespace ipb::cli
