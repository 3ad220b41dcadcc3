// ipbounds-net convert MODEL -o OUT.json|OUT.dot: reads a model and writes it in another format.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/model_args.hpp"
#include "cli/output_file.hpp"
#include "formats/dot.hpp"
#include "formats/json.hpp"
#include "formats/text.hpp"

namespace ipb::cli {
namespace {

// `to` stays empty unless --to is given; the format then comes from `output`.
struct convert_args {
  model_args model;
  std::string output;
  std::string to;
};

// Settles the format before loading the model, so an unclear output name is reported as a usage
// error without reading anything.
int run_convert(const convert_args& a) {
  std::string to = a.to;
  // An explicit --to wins over the name: "-o net.json --to dot" writes DOT. Without it the
  // extension decides, and '-', which has none, means JSON.
  if (to.empty()) {
    const std::string ext = formats::extension(a.output);
    if (ext == "json" || ext == "dot") {
      to = ext;
    } else if (a.output == "-") {
      to = "json";
    } else {
      complain("cannot tell the format of '" + a.output +
               "' from its name: give it a .json or .dot name, or --to json|dot");
      return exit_usage;
    }
  }
  net::network net;
  if (const int code = load_model(a.model, net); code != exit_ok) return code;
  const auto e = write_output(a.output, [&](std::ostream& out) {
    // Only "json" and "dot" get this far, through the option's check or the tests above, so
    // anything other than "dot" is JSON. The writer's error is handed back through write_output.
    return to == "dot" ? formats::write_dot(net, out) : formats::write_json(net, out);
  });
  if (e.code != net::error_code::none) {
    complain(e.message);
    return exit_bad_model;
  }
  return exit_ok;
}

void declare_convert(CLI::App& sub, convert_args& args) {
  add_model_options(sub, args.model);
  sub.add_option("-o,--output", args.output,
                 "the file to write: OUT.json or OUT.dot ('-' for stdout); written whole "
                 "or not at all")
      ->required()
      ->type_name("OUT");
  // The membership check rejects other values during parsing, before run_convert is called.
  sub.add_option("--to", args.to, "the format, when the name does not tell it")
      ->check(CLI::IsMember({"json", "dot"}));
}

const bool registered = add_command(help::convert, 20, declare_convert, run_convert);

}  // namespace
}  // namespace ipb::cli
