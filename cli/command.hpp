/// \file
/// The subcommands of ipbounds-net. Each lives in a file of its own in cli/ and registers itself
/// with add_command from a namespace-scope initializer, so that adding one is adding a file:
///
///     namespace {
///     const bool registered = ipb::cli::add_command({"check", help::check_summary,
///         help::check_footer, 10, [](CLI::App& sub) -> ipb::cli::runner {
///           ...declare options on sub...; return [=] { return run(...); }; }});
///     }
///
/// The texts are cli/help/COMMAND.txt, embedded at build time (cli/help/embed.cmake).
///
/// Messages go to stderr, results to stdout; the exit codes are the ones below.
#pragma once

#include <functional>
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

/// Every registered subcommand, by order then name.
[[nodiscard]] std::vector<command> commands();

/// The program's name in messages: "ipbounds-net".
inline constexpr const char* program = "ipbounds-net";

/// Prints "ipbounds-net: MESSAGE" on stderr.
void complain(const std::string& message);

}  // namespace ipb::cli
