/*
 * Shared helpers for subcommands that work on a model and a CSV of records. The declaring
 * functions bind options to a caller's data_args, and after parsing load_model_and_data splits the
 * positional files into model and data, which read_data then reads against the loaded network.
 * Failures are reported through complain where they occur, so callers only pass on a code or
 * false. The rest turns numbers into text and writes finished output.
 */
#include "cli/data_args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <ostream>
#include <thread>

#include "cli/command.hpp"
#include "cli/output_file.hpp"

namespace ipb::cli {

void add_model_and_data(CLI::App& sub, data_args& args, const char* model_name) {
  sub.add_option(model_name, args.model.files,
                 std::string(model_name) +
                     " then DATA.csv: net.json, lower.bif upper.bif, or net.bif (.gz too), then "
                     "a CSV file with a header of variable names and one record per line")
      ->required()
      ->expected(2, 3)
      ->type_name("FILE");
  args.model.epsilon_option =
      sub.add_option("--epsilon", args.model.epsilon,
                     "with one BIF file: contaminate it, P(X=1|c) in [(1-E)p, (1-E)p+E]");
  args.model.epsilon_option->type_name("E");
  sub.add_option("--memory-limit", args.model.memory_limit,
                 "most memory the model may take: bytes, or with K, M, G or T")
      ->type_name("SIZE");
}

int load_model_and_data(data_args& args, net::network& out) {
  args.data = args.model.files.back();
  // The last file is removed from a copy, so args.model.files still ends with the data file
  // afterwards. With net.bif d.csv, load_model sees only net.bif.
  model_args m = args.model;
  m.files.pop_back();
  return load_model(m, out);
}

bool read_data(const std::string& path, const net::network& net, const data::read_options& opt,
               data::table& out) {
  auto r = data::read_records_file(path, net, opt);
  if (!r.ok()) {
    complain(r.err.message);
    return false;
  }
  out = std::move(r.value);
  return true;
}

void add_class_option(CLI::App& sub, std::string& cls) {
  sub.add_option("--class", cls, "the class variable")->required()->type_name("C");
}

void add_threads_option(CLI::App& sub, int& threads, const char* what) {
  sub.add_option("--threads", threads, what)->check(CLI::Range(0, 256))->capture_default_str();
}

int thread_count(int threads) {
  if (threads > 0) return threads;
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one thread is used then.
  return n ? static_cast<int>(n) : 1;
}

void append_shortest(std::string& out, double x) {
  char buf[40];
  // to_chars adds no terminating zero, so the end of the text is r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

std::int64_t variable_arg(const net::network& net, const std::string& name, const char* option) {
  const std::int64_t v = net.find(name);
  if (v < 0) complain(std::string(option) + ": unknown variable \"" + name + "\"");
  return v;
}

bool write_text(const std::string& path, const std::string& text) {
  const auto e = write_output(path, [&](std::ostream& os) -> net::error {
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the test makes a failure of buffered bytes show up here.
    os.flush();
    if (!os) return {net::error_code::io, "cannot write '" + path + "'"};
    return {};
  });
  if (e.code != net::error_code::none) {
    complain(e.message);
    return false;
  }
  return true;
}

std::string joined(std::string head, std::vector<std::string>& parts) {
  std::size_t size = head.size();
  for (const auto& s : parts) size += s.size();
  head.reserve(size);
  for (auto& s : parts) {
    head += s;
    // Swapping with a temporary frees the buffer, where clear() could keep its capacity; parts
    // keeps its length but holds empty strings.
    std::string().swap(s);
  }
  return head;
}

}  // namespace ipb::cli
