// ipbounds-net classify MODEL --class C DATA.csv [--out OUT.csv] [--json] [--threads N]
// Credal classification of every record: the classes no other class dominates, and the
// figures of credal classification where DATA holds the class.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/data_args.hpp"
#include "cli/figures.hpp"
#include "data/classify.hpp"
#include "support/team.hpp"

namespace ipb::cli {
namespace {

// What the command line is parsed into. An empty `out` means that no rows are written, and
// `threads` 0 asks for every processor.
struct classify_args {
  data_args in;
  std::string cls;
  std::string out;
  bool json = false;
  int threads = 0;
};

// `record,classes` rows, formatted in blocks on a team and joined in order.
std::string answer_rows(const net::network& net, std::uint32_t cls, const data::class_answers& a,
                        int threads) {
  const std::uint64_t n = a.sets.size();
  const std::uint64_t block = 1 << 16;
  // Rounds up so that a partial last block counts: 100000 records make 2 blocks, the second
  // holding records 65536 to 99999. Without records there are no blocks.
  const std::uint64_t blocks = (n + block - 1) / block;
  // One string per block, filled by the one member that claimed the block, so the members need no
  // lock and the order of rows does not depend on which finishes first.
  std::vector<std::string> texts(blocks);
  // The text of every set of a binary class, made once.
  std::string names[4];
  // The index is the answer's bit set: bit 0 for state 0, bit 1 for state 1. names[0] stays empty,
  // so a record without any class gets a row with nothing after the comma.
  names[1] = net.state_name(cls, 0);
  names[2] = net.state_name(cls, 1);
  names[3] = names[1] + "|" + names[2];
  team_rec tm;
  team_open(tm, threads);
  std::atomic<std::uint64_t> next{0};
  // No more members are asked for than there are blocks to hand out.
  team_for_members(tm, static_cast<int>(std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(tm.size))),
                   [&](int, int) {
                     // fetch_add gives each block number to exactly one member; a member stops at
                     // its first number past the end.
                     for (std::uint64_t b; (b = next.fetch_add(1)) < blocks;) {
                       std::string& s = texts[b];
                       // names[3] is the longest set text, and 10 more characters cover the comma,
                       // the newline and a record number of up to 8 digits. Longer numbers only
                       // make the string grow.
                       s.reserve(block * (names[3].size() + 10));
                       char num[24];
                       const std::uint64_t end = std::min(n, (b + 1) * block);
                       for (std::uint64_t i = b * block; i < end; ++i) {
                         // Records are numbered from 1 in the output. A 64-bit number has at most
                         // 20 digits, so it fits `num`.
                         const auto r = std::to_chars(num, num + sizeof num, i + 1);
                         s.append(num, r.ptr);
                         s += ',';
                         s += names[a.sets[i] & 3];
                         s += '\n';
                       }
                     }
                   });
  team_close(tm);
  return joined("record,classes\n", texts);
}

// Loads the model, resolves the class, reads the data, classifies, scores, then writes. Each step
// that can fail returns before the next begins, so the figures reach stdout only after the rows,
// if asked for, have been written.
int run_classify(classify_args& a) {
  net::network net;
  if (const int code = load_model_and_data(a.in, net); code != exit_ok) return code;
  // Resolved before the data is read, so a wrong class name fails without that cost. A negative
  // result means no usable variable, hence the signed type and the casts further down.
  const std::int64_t cls = variable_arg(net, a.cls, "--class");
  if (cls < 0) return exit_bad_model;
  const int threads = thread_count(a.threads);
  data::table t;
  if (!read_data(a.in.data, net, {false, threads}, t)) return exit_bad_model;
  auto c = data::classifier::make(net, static_cast<std::uint32_t>(cls));
  if (!c.ok()) {
    complain(c.err.message);
    return exit_bad_model;
  }
  data::class_answers answers;
  if (const auto e = c.value.run(t, {}, threads, answers); e.code != net::error_code::none) {
    complain(e.message);
    return exit_bad_model;
  }
  data::tally sums;
  data::score(t, static_cast<std::uint32_t>(cls), {}, answers, sums);
  // Rows are formatted only when --out was given; a failed write ends the command before any
  // figure is printed.
  if (!a.out.empty() &&
      !write_text(a.out, answer_rows(net, static_cast<std::uint32_t>(cls), answers, threads))) {
    return exit_bad_model;
  }
  const data::figures f = data::figures_of(sums);
  std::string text;
  if (a.json) {
    text = figures_json(f, std::nullopt) + "\n";
  } else {
    // Pads the name to 22 columns: "u65" gets 19 spaces, "discounted_accuracy" 3. A name must not
    // exceed 22 characters, since the unsigned subtraction would wrap.
    auto line = [&](const char* name, const std::string& value) {
      text += name;
      text.append(22 - std::string_view(name).size(), ' ');
      text += value + "\n";
    };
    line("records", std::to_string(f.records));
    line("determinacy", figure_text(f.determinacy));
    line("single_accuracy", figure_text(f.single_accuracy));
    line("set_accuracy", figure_text(f.set_accuracy));
    line("discounted_accuracy", figure_text(f.discounted_accuracy));
    line("u65", figure_text(f.u65));
    line("u80", figure_text(f.u80));
    line("precise_accuracy", figure_text(f.precise_accuracy));
  }
  if (!write_text("-", text)) return exit_bad_model;
  // Both notes from here on go to stderr after the figures, so they do not mix with JSON on
  // stdout, and they leave the exit code at exit_ok.
  if (const std::uint64_t bad = sums.records - sums.possible) {
    complain(std::to_string(bad) + " of " + std::to_string(sums.records) +
             " records have evidence of probability 0 under every distribution (no class)");
  }
  // A zero entry marks a variable that has no column in DATA. The class may be absent: the records
  // are still classified, but there is nothing to compare the answers with.
  if (t.column[static_cast<std::size_t>(cls)] == 0) {
    complain("DATA has no column \"" + a.cls + "\": the accuracies are null");
  }
  return exit_ok;
}

void declare_classify(CLI::App& sub, classify_args& args) {
  add_model_and_data(sub, args.in, "MODEL");
  add_class_option(sub, args.cls);
  sub.add_option("--out", args.out, "write one row per record: record,classes")
      ->type_name("OUT.csv");
  sub.add_flag("--json", args.json, "print the figures as one JSON object");
  add_threads_option(sub, args.threads,
                     "threads (0: every processor; the same results for any)");
}

// Order 50 lists this command after check (10) and convert (20) in the program's help.
const bool registered = add_command(help::classify, 50, declare_classify, run_classify);

}  // namespace
}  // namespace ipb::cli
