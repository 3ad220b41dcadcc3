/// \file
/// The MODEL arguments every subcommand that reads a network shares, and loading the model.
///
///     MODEL = net.json | lower.bif upper.bif | net.bif [--epsilon E]     (any file may be .gz)
///     --memory-limit SIZE   bytes, or with a suffix K, M, G, T (powers of 1024); default: the
///                           machine's physical memory
#pragma once

#include <string>
#include <vector>

#include "net/network.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ipb::cli {

struct model_args {
  std::vector<std::string> files;
  double epsilon = 0.0;
  CLI::Option* epsilon_option = nullptr;  ///< tells whether --epsilon was given
  std::string memory_limit;
};

/// Declares MODEL (one or two files, positional), --epsilon and --memory-limit on `sub`.
void add_model_options(CLI::App& sub, model_args& args);

/// Loads the model named by `args` into `out`. Prints the readers' notes and any error on
/// stderr. Returns exit_ok, exit_bad_model (the files are at fault) or exit_usage (the request
/// is: an epsilon outside [0, 1], an epsilon with a pair or JSON, a bad memory limit).
[[nodiscard]] int load_model(const model_args& args, net::network& out);

/// Parses a size such as "512M" or "2G" into bytes; false when it is not one.
[[nodiscard]] bool parse_size(const std::string& text, std::uint64_t& bytes);

}  // namespace ipb::cli
