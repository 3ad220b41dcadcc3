/*
 * Declares the model options on a subcommand and, once the command line is parsed, turns their
 * values into a loaded network. add_model_options binds the options to the fields of a model_args,
 * so that object must stay in place until parsing is over and load_model has read it. load_model
 * checks the request first and reads the model last, keeping usage errors apart from errors in the
 * model.
 */
#include "cli/model_args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>

#include "cli/command.hpp"
#include "formats/load.hpp"

namespace ipb::cli {

void add_model_options(CLI::App& sub, model_args& args) {
  sub.add_option("MODEL", args.files,
                 "net.json, or lower.bif upper.bif (a pair of lower and upper probabilities), or "
                 "net.bif (one precise network; see --epsilon); .gz files are read too")
      ->required()
      ->type_name("FILE");
  // The handle is kept because the default 0.0 cannot show whether the option was given;
  // load_model asks its count instead.
  args.epsilon_option =
      sub.add_option("--epsilon", args.epsilon,
                     "with one BIF file: contaminate it, P(X=1|c) in [(1-E)p, (1-E)p+E], "
                     "E in [0, 1] (default 0: the precise network)");
  args.epsilon_option->type_name("E");
  sub.add_option("--memory-limit", args.memory_limit,
                 "most memory the model may take: bytes, or with K, M, G or T "
                 "(default: the machine's physical memory)")
      ->type_name("SIZE");
}

// Accepts a whole number and an optional unit in either case: "512m" gives n = 512 and shift 20,
// so 536870912 bytes. "1.5G" is refused, since ".5G" remains as the unit. bytes is written only on
// success.
bool parse_size(const std::string& text, std::uint64_t& bytes) {
  std::uint64_t n = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  const auto r = std::from_chars(b, e, n);
  if (r.ec != std::errc() || r.ptr == b) return false;
  int shift = 0;
  if (r.ptr != e) {
    std::string unit(r.ptr, e);
    for (char& c : unit) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (unit == "K" || unit == "KB" || unit == "KIB")
      shift = 10;
    else if (unit == "M" || unit == "MB" || unit == "MIB")
      shift = 20;
    else if (unit == "G" || unit == "GB" || unit == "GIB")
      shift = 30;
    else if (unit == "T" || unit == "TB" || unit == "TIB")
      shift = 40;
    else
      return false;
  }
  // Zero is refused, and so is a number whose shift would lose high bits: with T the largest
  // accepted is 16777215, as 2^64 >> 40 is 16777216.
  if (n == 0 || (shift && n > (~std::uint64_t{0} >> shift))) return false;
  bytes = n << shift;
  return true;
}

int load_model(const model_args& args, net::network& out) {
  formats::model_source source;
  source.files = args.files;
  if (args.epsilon_option && args.epsilon_option->count()) source.epsilon = args.epsilon;
  if (!args.memory_limit.empty() && !parse_size(args.memory_limit, source.memory_limit)) {
    complain("--memory-limit " + args.memory_limit +
             " is not a size (bytes, or a number with K, M, G or T)");
    return exit_usage;
  }
  if (source.epsilon && !(*source.epsilon >= 0.0 && *source.epsilon <= 1.0)) {
    complain("--epsilon " + args.epsilon_option->as<std::string>() + " is outside [0, 1]");
    return exit_usage;
  }
  if (auto e = formats::check_model_source(source); e.code != net::error_code::none) {
    complain(e.message);
    return exit_usage;
  }
  std::vector<std::string> notes;
  auto r = formats::load_model(source, &notes);
  // Notes are printed before the result is examined, so they appear even when loading failed.
  for (const auto& n : notes) complain("note: " + n);
  if (!r.ok()) {
    complain(r.err.message);
    return r.err.code == net::error_code::bad_argument ? exit_usage : exit_bad_model;
  }
  // out is assigned only here, so a failed load leaves the caller's network as it was.
  out = std::move(r.value);
  return exit_ok;
}

}  // namespace ipb::cli
