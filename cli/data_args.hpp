/// \file
/// What the subcommands on records share: MODEL followed by DATA.csv as positional arguments,
/// the thread count (0: every processor), and the shortest decimal of a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model_args.hpp"
#include "data/records.hpp"
#include "net/network.hpp"

namespace CLI {
class App;
}

namespace ipb::cli {

struct data_args {
  model_args model;                 ///< files holds MODEL's one or two files and DATA last
  std::string data;                 ///< set by load_model_and_data
};

/// Declares "MODEL DATA.csv" (two or three files), --epsilon and --memory-limit on `sub`;
/// `model_name` names MODEL in the help ("MODEL" or "STRUCTURE").
void add_model_and_data(CLI::App& sub, data_args& args, const char* model_name);

/// Loads the model (the files but the last) into `out` and keeps the last as args.data.
/// Returns an exit code, as load_model.
[[nodiscard]] int load_model_and_data(data_args& args, net::network& out);

/// Reads the records for `net`; prints the error and returns false on failure.
[[nodiscard]] bool read_data(const std::string& path, const net::network& net,
                             const data::read_options& opt, data::table& out);

/// Declares the required --class C (the class variable's name) into `cls`.
void add_class_option(CLI::App& sub, std::string& cls);

/// Declares --threads (0 to 256, 0: every processor) into `threads`.
void add_threads_option(CLI::App& sub, int& threads, const char* what);
/// The thread count `threads` asks for (0: every processor).
[[nodiscard]] int thread_count(int threads);

/// Appends the shortest decimal that reads back as x ("0.25", "1e-300").
void append_shortest(std::string& out, double x);

/// The index of the variable `name`, or -1 after complaining ("OPTION: unknown variable ...").
[[nodiscard]] std::int64_t variable_arg(const net::network& net, const std::string& name,
                                        const char* option);

/// `head` followed by every part, in order, each part's memory released as it is copied (the parts
/// of a large output were made by threads, one per block of records).
[[nodiscard]] std::string joined(std::string head, std::vector<std::string>& parts);

/// Writes `text` to `path` ("-": stdout), whole or not at all; complains and returns false on
/// failure.
[[nodiscard]] bool write_text(const std::string& path, const std::string& text);

}  // namespace ipb::cli
