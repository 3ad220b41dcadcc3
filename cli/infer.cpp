// ipbounds-net infer MODEL [-e NAME=STATE]... [--evidence-file FILE] [-l NAME=LO:HI]...
//     [-q NAME]... [--method auto|exact|loopy] [--tolerance T] [--max-iterations N]
//     [--damping D] [--threads N] [--budget SECONDS] [--max-nodes N] [--json] [--dot OUT.dot]
// The least and the greatest posterior probability of state 1 of every variable (or of the
// queried ones) given the evidence.
#include "infer/infer.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/model_args.hpp"
#include "cli/output_file.hpp"
#include "cli/records.hpp"
#include "formats/dot.hpp"
#include "formats/posterior_json.hpp"
#include "infer/evidence_file.hpp"
#include "infer/multi.hpp"

namespace ipb::cli {
namespace {

using formats::number_text;
using formats::put_number;
using formats::sink;
using formats::state_kind_name;
using formats::states_exact;
using formats::states_observed;

// Returned by report when a printed row is an estimate and loopy propagation did not converge. The
// results have been printed by then, so a script can tell this from a failure.
constexpr int exit_not_converged = 3;

// Set by SIGINT and SIGTERM; the search polls it and ends with what it has.
std::atomic<bool> stop_requested{false};
// The signal's number, kept for the message and the exit code. volatile sig_atomic_t is a type
// that a signal handler may write.
volatile std::sig_atomic_t stop_signal = 0;
// A handler may only touch atomics that are lock-free: a lock held by the interrupted thread could
// never be released while the handler waits for it.
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler does no more than record the signal and set the flag. Printing and cleaning up wait
// until the inference has returned, because most library calls are not allowed in a handler.
extern "C" void on_stop_signal(int sig) {
  stop_signal = sig;
  stop_requested.store(true, std::memory_order_relaxed);
  std::signal(sig, SIG_DFL);  // a second signal ends the program at once
}

// Catches SIGINT and SIGTERM while it lives (the inference only: before it, nothing is lost by
// the default action).
struct stop_signals {
  // The dispositions found on entry, put back by the destructor. If a signal was ignored before,
  // it is ignored again afterwards.
  struct sigaction old_int {
  }, old_term{};
  stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART many blocking system calls resume after the handler instead of failing with
    // EINTR, so code running meanwhile need not handle that case.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
  }
  ~stop_signals() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
  // A copy would restore the old handlers a second time, possibly while the original should still
  // be catching.
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;
};

// A check that the whole text is a number `ok` accepts; `what` ends the message "'TEXT' is not
// ...". CLI11's own range checks would print their rounded ends or the largest double.
CLI::Validator number_check(bool (*ok)(double), std::string what, std::string name) {
  // CLI11 takes an empty string from a validator as acceptance and any other string as the error
  // message. The predicate is a plain function pointer, which is why the lambdas passed below
  // capture nothing.
  return CLI::Validator(
      [ok, what = std::move(what)](std::string& text) -> std::string {
        double x = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
        // Three things must hold: a number was parsed, it used up the text, and ok accepts it.
        // "0.5x" fails on the second. from_chars also reads "nan" and "inf"; NaN fails each
        // comparison in the predicates below, while inf is left to the predicate to judge.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !ok(x)) {
          return "'" + text + "' is not " + what;
        }
        return {};
      },
      std::move(name));
}

// A damping factor.
const CLI::Validator damping_range = number_check(
    [](double x) { return x >= 0 && x < 1; }, "a number from 0 up to but not including 1",
    "NUMBER in [0, 1)");

const CLI::Validator non_negative = number_check(
    [](double x) { return x >= 0 && std::isfinite(x); }, "a number at or above 0", "NUMBER >= 0");

// Seconds of budget: inf is allowed, and 0 and inf mean no limit, as in the library.
const CLI::Validator seconds = number_check(
    [](double x) { return x >= 0; }, "a number of seconds at or above 0 (0 or inf: no limit)",
    "SECONDS >= 0");

// Everything the command line can set. The options hold references to these fields, so the object
// must stay at one address from declaration until the run; the registration below keeps it in a
// shared_ptr for that reason.
struct infer_args {
  model_args model;
  std::vector<std::string> evidence, likelihoods, query;
  std::string evidence_file;
  std::string method = "auto";
  double tolerance = 1e-9;
  int max_iterations = 1000;
  double damping = 0.0;
  int threads = 1;
  double budget = 10.0;
  std::uint64_t max_nodes = 0;
  const CLI::Option* budget_given = nullptr;  // whether --budget was on the command line
  bool json = false;
  std::string dot;
  std::string records, records_out;  // --records DATA.csv, --out OUT.csv
};

// Six decimals whatever the size of x. A probability always takes eight characters, such as
// 0.250000, which is the width the table gives its number columns.
std::string fixed6(double x) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

// NAME=REST, split at the last '='.
bool split_at(const std::string& item, char sep, std::string& left, std::string& right) {
  // Searching from the right lets a name contain the separator: "A=B=yes" splits into "A=B" and
  // "yes". An empty left part is refused, while an empty right part passes and is left to the
  // caller.
  const auto at = item.rfind(sep);
  if (at == std::string::npos || at == 0) return false;
  left = item.substr(0, at);
  right = item.substr(at + 1);
  return true;
}

// Succeeds only if the whole string is a number, so "", "0.5 " and "0.5x" all fail. from_chars
// ignores the locale, so the decimal sign is a point everywhere.
bool parse_double(const std::string& s, double& x) {
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, x);
  return r.ec == std::errc() && r.ptr == end;
}

// The progress of a long run on a terminal: one line, rewritten.
struct progress_line {
  // Two kinds of report share this object: loopy iterations and search progress. Both stay silent
  // for the first second, so a short run never touches the terminal, and shown records whether
  // clear has anything to erase.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last{};
  bool shown = false;
  void update(int iteration, double change) {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < 1.0) return;
    // The carriage return goes back to the start of the line, and the escape sequence after the
    // text erases what a longer previous line left behind.
    std::fprintf(stderr, "\r%s: loopy propagation, iteration %d, largest change %.3g\033[K",
                 program, iteration, change);
    std::fflush(stderr);
    shown = true;
  }
  void update(const infer::search_progress& p) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - start).count();
    // Search reports are limited to one every 200 ms; those in between are dropped. last is
    // updated only when a line is really printed.
    if (s < 1.0 || now - last < std::chrono::milliseconds(200)) return;
    last = now;
    std::fprintf(stderr,
                 "\r%s: search, %u of %u variables done, widest open bracket %.3g, %.1f s\033[K",
                 program, p.done, p.total, p.widest, s);
    std::fflush(stderr);
    shown = true;
  }
  void clear() const {
    // Without the test, a run that showed no progress would still send control characters to
    // stderr.
    if (shown) std::fputs("\r\033[K", stderr);
  }
};

// The first two numbers enclose the true lower bound, the last two the true upper bound. {0.1,
// 0.2, 0.6, 0.7} says that the lower bound lies in 0.1 to 0.2 and the upper in 0.6 to 0.7.
std::string bracket_text(const std::array<double, 4>& b) {
  return "[" + fixed6(b[0]) + ", " + fixed6(b[1]) + "] [" + fixed6(b[2]) + ", " + fixed6(b[3]) +
         "]";
}

// The table's columns: variable, state, lower, upper, kind, brackets, each padded to its widest
// entry (at least its heading) and two spaces; the header line is written on construction.
struct table_columns {
  sink& out;
  std::size_t name_width = 8, state_width = 5;  // "variable", "state"
  table_columns(sink& o, const net::network& net, const std::vector<std::uint32_t>& rows) : out(o) {
    // Only the rows to be printed are measured, so a long name elsewhere in the network does not
    // widen the table. Every state of such a variable counts, even one that gets no row.
    for (const auto v : rows) {
      name_width = std::max(name_width, net.var_name(v).size());
      for (int s = 0; s < net.state_count(v); ++s) {
        state_width = std::max(state_width, net.state_name(v, s).size());
      }
    }
    pad("variable", name_width);
    pad("state", state_width);
    pad("lower", 8);
    pad("upper", 8);
    pad("kind", 8);
    out.put("brackets\n");
  }
  void pad(std::string_view s, std::size_t w) const {
    out.put(s);
    // Pads to w plus two separating spaces. Text longer than w + 2 is written whole with no
    // padding, and the widths are taken from the longest entries so that names do not reach that
    // case.
    for (std::size_t i = s.size(); i < w + 2; ++i) out.put(' ');
  }
  // A row's first columns: the variable, the state and its bounds.
  void start_row(const net::network& net, std::uint32_t v, int state, double lower,
                 double upper) const {
    pad(net.var_name(v), name_width);
    pad(net.state_name(v, state), state_width);
    pad(fixed6(lower), 8);
    pad(fixed6(upper), 8);
  }
  // An observed variable's row: its state, certainly.
  void observed_row(const net::network& net, std::uint32_t v, int state) const {
    start_row(net, v, state, 1.0, 1.0);
    pad("exact", 8);
    out.put("observed\n");
  }
};

// One row per variable: name, state, lower, upper as before, then what the row is and, where
// it is not exact, the certified brackets of the true lower and upper bound.
void write_table(sink& out, const net::network& net, const infer::posterior& p,
                 const std::vector<std::uint32_t>& rows) {
  const table_columns cols(out, net, rows);
  for (const auto v : rows) {
    if (p.observed[v]) {
      // The bounds of an observed variable are those of state 1, so they sit near 1 if state 1 was
      // observed and near 0 if state 0 was. Comparing with 0.5 recovers the state without an exact
      // floating-point comparison.
      cols.observed_row(net, v, p.lower[v] >= 0.5 ? 1 : 0);
      continue;
    }
    // One row for state 1 is enough with two states: bounds of 0.2 and 0.7 on it mean 0.3 and 0.8
    // on state 0.
    cols.start_row(net, v, 1, p.lower[v], p.upper[v]);
    // A kind array too short to cover v is read as none rather than indexed past its end.
    const infer::result_kind k = v < p.kind.size() ? p.kind[v] : infer::result_kind::none;
    const auto& b = p.bracket[v];
    if (k == infer::result_kind::bracket) {
      cols.pad("bracket", 8);
      out.put(bracket_text(b));
      // NaN in the first number marks that there is no loopy estimate to show beside the bracket.
      if (v < p.estimate.size() && !std::isnan(p.estimate[v][0])) {
        out.put("  estimate [" + fixed6(p.estimate[v][0]) + ", " + fixed6(p.estimate[v][1]) + "]");
      }
    } else if (k == infer::result_kind::estimate) {
      out.put("estimate");
      // What the search certified, if more than [0, 1].
      if (b[1] < 1.0 || b[2] > 0.0) out.put("  " + bracket_text(b));
    } else {
      out.put(infer::kind_name(k));
    }
    out.put('\n');
  }
}

// "12 exact, 49 bracketed (budget ran out), 0 estimates" over the printed rows.
std::string kind_summary(const infer::posterior& p, const std::vector<std::uint32_t>& rows) {
  // The enumerators' values serve as indices: the text below takes 1 as exact, 2 as bracket and 3
  // as estimate. Reordering result_kind, or adding a kind or a reason, means changing these arrays
  // and the loops that run to 6.
  std::uint32_t n[4] = {0, 0, 0, 0};
  std::uint32_t why[6] = {0, 0, 0, 0, 0, 0};
  for (const auto v : rows) {
    const auto k = static_cast<std::size_t>(p.kind[v]);
    ++n[k];
    if (p.kind[v] == infer::result_kind::bracket) ++why[static_cast<std::size_t>(p.why[v])];
  }
  std::string s = std::to_string(n[1]) + " exact, " + std::to_string(n[2]) + " bracketed";
  std::string reasons;
  int kinds = 0;
  // Counts the distinct reasons, not the variables. With a single reason its number would repeat
  // the bracketed total, so it is dropped; with two, say 30 and 19 of 49, each reason is preceded
  // by its own number.
  for (std::size_t r = 1; r < 6; ++r) kinds += why[r] ? 1 : 0;
  for (std::size_t r = 1; r < 6; ++r) {
    if (!why[r]) continue;
    if (!reasons.empty()) reasons += ", ";
    if (kinds > 1) reasons += std::to_string(why[r]) + " ";
    reasons += infer::reason_text(static_cast<infer::open_reason>(r));
  }
  if (!reasons.empty()) s += " (" + reasons + ")";
  s += ", " + std::to_string(n[3]) + (n[3] == 1 ? " estimate" : " estimates");
  if (n[3]) s += " (loopy propagation, no guarantee)";
  return s;
}

// Writes the results to stdout through one buffer; false, once said on stderr, when that fails.
template <class Write>
bool to_stdout(Write&& write) {
  sink out(stdout);
  write(out);
  // Success is asked for once, after write has returned, so the writers themselves need not check
  // each put.
  if (out.ok()) return true;
  complain("cannot write the results to stdout");
  return false;
}

void write_states_table(sink& out, const net::network& net, const infer::multi_result& m,
                        const std::vector<std::uint32_t>& rows) {
  const table_columns cols(out, net, rows);
  for (const auto v : rows) {
    const int k = net.state_count(v);
    // Each state has its own bounds here, and the observed one is the state whose lower bound is
    // at least 0.5. It gets the single row that write_table would also give.
    if (states_observed(m, v)) {
      int at = 0;
      for (int s = 0; s < k; ++s) {
        if (m.at(v, s).lower >= 0.5) at = s;
      }
      cols.observed_row(net, v, at);
      continue;
    }
    // A two-state variable starts at state 1 and so has one row, as in a binary network; a
    // three-state variable has three rows, for states 0, 1 and 2.
    for (int s = k == 2 ? 1 : 0; s < k; ++s) {
      const auto& b = m.at(v, s);
      cols.start_row(net, v, s, b.lower, b.upper);
      if (b.kind == infer::multi_kind::bracket || b.kind == infer::multi_kind::estimate) {
        cols.pad(infer::multi_kind_name(b.kind), 8);
        out.put(bracket_text(b.bracket));
      } else {
        out.put("exact");
      }
      out.put('\n');
    }
  }
}

// Runs `infer` with SIGINT and SIGTERM caught (the search ends with what it has), then clears
// the progress line; `sig` is the signal that stopped it and `stopped` the exit code for it (0
// when none did).
template <class Infer>
auto interruptible(progress_line& progress, int& sig, int& stopped, Infer&& infer) {
  // The result is declared outside the block so that it outlives the signal guard. Its type must
  // therefore be default-constructible and assignable.
  decltype(infer()) r;
  {
    // The guard covers only the call. Once the block ends the previous handlers are back, so a
    // signal during the printing that follows has its earlier effect.
    const stop_signals catching;
    r = infer();
  }
  progress.clear();
  sig = stop_signal;
  // Follows the shell's convention of 128 plus the signal number: 130 for SIGINT and 143 for
  // SIGTERM. SIGINT stands in if the flag is set but no number was recorded.
  stopped = stop_requested.load() ? 128 + (sig ? sig : SIGINT) : 0;
  return r;
}

// The counterpart of report for networks with variables of more than two states, which also runs
// the inference. Requests that this search cannot serve are refused first as usage errors, before
// any work is done. The order after that is results, DOT file, then notes on stderr.
int run_states(const infer_args& a, const net::network& net, const infer::evidence& ev,
               const std::vector<std::uint32_t>& rows, const infer::options& opt) {
  if (!ev.soft.empty()) {
    complain(
        "-l: uncertain evidence is available on networks of binary variables only; this "
        "network has variables of more than two states");
    return exit_usage;
  }
  if (a.method == "loopy") {
    complain(
        "--method loopy: loopy propagation is available on networks of binary variables "
        "only; this network has variables of more than two states (its default method is "
        "the search: exact bounds or certified brackets)");
    return exit_usage;
  }
  infer::multi_options mo;
  mo.estimate = a.method != "exact";  // as on binary networks: exact gives no estimate
  mo.budget = opt.budget;
  mo.max_nodes = opt.max_nodes;
  mo.threads = opt.threads;
  // The handler sets this flag and the search reads it, so a signal makes the search return its
  // current brackets instead of ending the process.
  mo.cancel = &stop_requested;
  mo.query = opt.query;
  progress_line progress;
  // Progress is drawn with control sequences, which would only litter a log file, so it is
  // switched on for a terminal alone. The callback refers to progress, which must outlive the
  // inference.
  if (isatty(STDERR_FILENO)) {
    mo.on_progress = [&progress](const infer::search_progress& p) { progress.update(p); };
  }
  int sig = 0, stopped = 0;
  const auto r = interruptible(progress, sig, stopped,
                               [&] { return infer::infer_states(net, ev.observed, mo); });
  if (!r.ok()) {
    complain(r.err.message);
    return exit_bad_model;
  }
  const infer::multi_result& m = r.value;
  std::uint32_t exact = 0, estimates = 0;  // variables with every state exact, with an estimate
  for (const auto v : rows) {
    // Only the rows asked for are counted, and a variable counts as exact only when all its states
    // are.
    exact += states_exact(m, net, v) ? 1 : 0;
    estimates += formats::states_estimated(m, net, v) ? 1 : 0;
  }
  const bool written = to_stdout([&](sink& out) {
    if (a.json) {
      formats::write_states_json(out, net, m, ev, rows, stopped != 0);
    } else {
      write_states_table(out, net, m, rows);
    }
  });
  if (!written) return exit_bad_model;
  if (!a.dot.empty()) {
    // One entry per state, variable after variable in index order: with state counts 2 and 3,
    // entries 0 and 1 belong to the first variable and 2 to 4 to the second. Whoever reads them
    // must walk the network in the same order.
    std::vector<double> lo, up;
    std::vector<std::uint8_t> observed(net.size(), 0);
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      observed[v] = states_observed(m, v) ? 1 : 0;
      for (int s = 0; s < net.state_count(v); ++s) {
        const auto& b = m.at(v, s);
        const bool computed = b.kind != infer::multi_kind::none;
        // NaN marks a state that was not computed, as can happen outside the query, so that it is
        // not taken for a real bound of 0.
        lo.push_back(computed ? b.lower : std::numeric_limits<double>::quiet_NaN());
        up.push_back(computed ? b.upper : std::numeric_limits<double>::quiet_NaN());
      }
    }
    formats::dot_posterior drawn{};
    drawn.observed = observed;
    drawn.state_lower = lo;
    drawn.state_upper = up;
    const auto e =
        write_output(a.dot, [&](std::ostream& os) { return formats::write_dot(net, os, &drawn); });
    if (e.code != net::error_code::none) {
      complain(e.message);
      return exit_bad_model;
    }
  }
  if (!a.json && m.evidence_lower <= 0.0) {
    std::fprintf(stderr,
                 "%s: some distributions give the evidence probability 0; the bounds are over "
                 "those that do not\n",
                 program);
  }
  if (stopped) complain(sig == SIGTERM ? "stopped by SIGTERM" : "interrupted");
  // Nothing more is said when every printed row is exact. Otherwise the rest are split by
  // subtraction: of 10 rows with 6 exact and 1 estimate, 3 are bracketed.
  if (exact != rows.size()) {
    const auto bracketed = static_cast<std::uint32_t>(rows.size()) - exact - estimates;
    // An interruption explains everything and comes first. With a node cap and no time limit only
    // the cap can have ended the search; with both set the cause is not known here, so both are
    // named.
    std::string why = stopped                          ? "interrupted"
                      : mo.max_nodes && mo.budget <= 0 ? "node limit reached"
                      : mo.max_nodes                   ? "budget ran out or node limit reached"
                                                       : "budget ran out";
    // Variables too wide to eliminate are brackets whatever the budget.
    std::string bracket_why = why;
    // If width explains every bracket, the budget is not blamed at all. If it explains 2 of 5, the
    // text reads "budget ran out; 2 too wide to eliminate".
    if (m.too_wide == bracketed && !stopped) {
      bracket_why = "too wide to eliminate";
    } else if (m.too_wide > 0) {
      bracket_why += "; " + std::to_string(m.too_wide) + " too wide to eliminate";
    }
    std::string line = std::to_string(exact) + " exact, " + std::to_string(bracketed) +
                       " bracketed" + (bracketed ? " (" + bracket_why + ")" : "") + ", " +
                       std::to_string(estimates) + (estimates == 1 ? " estimate" : " estimates");
    if (estimates) {
      line += std::string(" (") + why +
              "; values reached by distributions, inside the true bounds, with certified "
              "brackets)";
    }
    complain(line);
  }
  // The signal's code wins; otherwise open brackets are a valid answer and still give exit_ok.
  return stopped ? stopped : exit_ok;
}

// -e NAME=STATE and -l NAME=LO:HI as written; the names are resolved once the model is read.
struct named_items {
  struct soft_item {
    std::string name;
    double lo, hi;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<soft_item> soft;
};

// The items' syntax, checked before any file is read: a malformed one is a usage error.
int parse_items(const infer_args& a, named_items& items) {
  for (const auto& item : a.evidence) {
    std::string name, state;
    if (!split_at(item, '=', name, state)) {
      complain("-e '" + item + "': expected NAME=STATE");
      return exit_usage;
    }
    items.pairs.emplace_back(name, state);
  }
  for (const auto& item : a.likelihoods) {
    std::string name, range, lo, hi;
    named_items::soft_item s;
    // "X=0.2:0.6" is first split into X and "0.2:0.6", then at the colon into the two numbers. The
    // chain stops at the first failure, and s is used only when all four steps succeeded, so lo
    // and hi are never read unset.
    if (!split_at(item, '=', name, range) || !split_at(range, ':', lo, hi) ||
        !parse_double(lo, s.lo) || !parse_double(hi, s.hi)) {
      complain("-l '" + item + "': expected NAME=LO:HI with two numbers");
      return exit_usage;
    }
    s.name = name;
    items.soft.push_back(s);
  }

  return exit_ok;
}

// The request on `net`: the evidence file's and the command line's observations, the
// likelihoods and the query by index, and the options; `rows` the variables to print.
int make_request(const infer_args& a, const net::network& net, named_items& items,
                 infer::request& rq, std::vector<std::uint32_t>& rows) {
  if (!a.evidence_file.empty()) {
    auto file = infer::read_evidence_file(a.evidence_file);
    if (!file.ok()) {
      complain(file.err.message);
      return exit_bad_model;
    }
    // The file's observations go in front of those from -e, and both then pass through the same
    // name lookup. This changes items, so one named_items serves one request.
    items.pairs.insert(items.pairs.begin(), file.value.begin(), file.value.end());
  }
  auto ev = infer::evidence_from_names(net, items.pairs);
  if (!ev.ok()) {
    complain(ev.err.message);
    return exit_bad_model;
  }
  std::vector<std::string> soft_names;
  for (const auto& s : items.soft) soft_names.push_back(s.name);
  const auto soft_vars = infer::variables_from_names(net, soft_names);
  if (!soft_vars.ok()) {
    complain("-l: " + soft_vars.err.message);
    return exit_bad_model;
  }
  for (std::size_t i = 0; i < items.soft.size(); ++i) {
    // Pairs indices with numbers by position, which relies on soft_vars listing one index per name
    // in the order given.
    ev.value.soft.push_back({soft_vars.value[i], items.soft[i].lo, items.soft[i].hi});
  }
  infer::options& opt = rq.opt;
  // The option's validator admits only three words, so what is left after exact and loopy is auto.
  opt.how = a.method == "exact"   ? infer::method::exact
            : a.method == "loopy" ? infer::method::loopy
                                  : infer::method::automatic;
  opt.tolerance = a.tolerance;
  opt.max_iterations = a.max_iterations;
  opt.damping = a.damping;
  opt.threads = a.threads;
  // A node cap alone makes the run reproducible: no time limit then, unless asked for.
  opt.budget = a.max_nodes && !(a.budget_given && a.budget_given->count()) ? 0.0 : a.budget;
  opt.max_nodes = a.max_nodes;
  opt.cancel = &stop_requested;
  auto queried = infer::variables_from_names(net, a.query);
  if (!queried.ok()) {
    complain("-q: " + queried.err.message);
    return exit_bad_model;
  }
  rows = std::move(queried.value);
  // Rows come out in network order and without repeats, whatever the order of -q: indices 5, 2, 5
  // become 2, 5. unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // The query is stored before rows is filled below. With no -q it stays empty while rows lists
  // every variable, so the two differ in that case; swapping the steps would turn an open request
  // into an explicit list.
  opt.query = rows;
  if (rows.empty()) {
    rows.resize(net.size());
    for (std::uint32_t v = 0; v < net.size(); ++v) rows[v] = v;
  }
  // The request keeps only a pointer, so the network must outlive it; run_infer declares net first
  // for that reason.
  rq.net = &net;
  rq.ev = std::move(ev.value);
  return exit_ok;
}

// A binary network's results: the table or JSON on stdout, the DOT file, the notes on stderr.
// Returns the exit code.
int report(const infer_args& a, const net::network& net, const infer::posterior& p,
           const infer::evidence& ev, const std::vector<std::uint32_t>& rows, int sig,
           int stopped) {
  const bool written = to_stdout([&](sink& out) {
    if (a.json) {
      formats::write_posterior_json(out, net, p, ev, rows);
    } else {
      write_table(out, net, p, rows);
    }
  });
  // If stdout fails, the DOT file is not written either.
  if (!written) return exit_bad_model;
  if (!a.dot.empty()) {
    // The cast below reads the array of kinds as bytes, which gives one entry per variable only
    // while the enum occupies a single byte.
    static_assert(sizeof(infer::result_kind) == 1);
    const formats::dot_posterior drawn{
        p.lower,
        p.upper,
        p.observed,
        {reinterpret_cast<const std::uint8_t*>(p.kind.data()), p.kind.size()}};
    const auto e =
        write_output(a.dot, [&](std::ostream& os) { return formats::write_dot(net, os, &drawn); });
    if (e.code != net::error_code::none) {
      complain(e.message);
      return exit_bad_model;
    }
  }
  // Counts among the printed rows only, so an estimate for a variable that was not asked for
  // causes neither a note nor a special exit code.
  const std::uint32_t estimates = p.count(infer::result_kind::estimate, rows);
  if (!a.json && estimates && p.converged) {
    std::fprintf(stderr,
                 "%s: loopy propagation (estimates, no guarantee) converged after %d iterations, "
                 "largest change %.3g\n",
                 program, p.iterations, p.max_change);
  }
  if (!a.json && p.zero_probability_possible) {
    std::fprintf(stderr,
                 "%s: some distributions give the evidence probability 0; the bounds are over "
                 "those that do not\n",
                 program);
  }
  // Failing to converge matters only if an estimate was printed. If every printed row is exact or
  // bracketed, the exit code stays exit_ok.
  const bool unconverged = estimates && !p.converged;
  if (unconverged) {
    char buf[220];
    std::snprintf(buf, sizeof buf,
                  "loopy propagation did not converge within %d iterations (largest change "
                  "%.3g in the last one); the estimates printed are those of the last iteration",
                  p.iterations, p.max_change);
    // This warning goes out with --json too, unlike the two notes above.
    complain(buf);
  }
  if (stopped) complain(sig == SIGTERM ? "stopped by SIGTERM" : "interrupted");
  if (p.count(infer::result_kind::exact, rows) != rows.size()) complain(kind_summary(p, rows));
  // Tested before convergence, so a run that was stopped and also did not converge returns 130 or
  // 143, not 3.
  if (stopped) return stopped;
  return unconverged ? exit_not_converged : exit_ok;
}

// The steps run from cheap to costly: item syntax, then the model, then names that need the model,
// then inference. A typing error in -e is thus reported without loading a large network.
int run_infer(const infer_args& a) {
  named_items items;
  if (const int code = parse_items(a, items); code != exit_ok) return code;
  net::network net;
  if (const int code = load_model(a.model, net); code != exit_ok) return code;
  infer::request rq;
  std::vector<std::uint32_t> rows;
  if (const int code = make_request(a, net, items, rq, rows); code != exit_ok) return code;
  infer::options& opt = rq.opt;
  // Records are handled before the split by network type, so run_records receives both kinds. The
  // query, method and limits reach it inside opt.
  if (!a.records.empty()) return run_records(net, a.records, a.records_out, opt);
  if (!net.is_binary()) return run_states(a, net, rq.ev, rows, opt);
  progress_line progress;
  if (isatty(STDERR_FILENO)) {
    // The first callback reports loopy iterations, the second the search; both rewrite the same
    // terminal line.
    opt.progress = [&progress](int it, double change) { progress.update(it, change); };
    opt.on_progress = [&progress](const infer::search_progress& p) { progress.update(p); };
  }

  int sig = 0, stopped = 0;
  const auto r = interruptible(progress, sig, stopped, [&] { return infer::infer(rq); });
  if (!r.ok()) {
    complain(r.err.message);
    return exit_bad_model;
  }
  return report(a, net, r.value, rq.ev, rows, sig, stopped);
}

// Registration is a side effect of initialising this constant. A lambda is written out here
// because it must create the arguments and return the runner that uses them.
const bool registered = add_command(
    {help::infer.name, help::infer.summary, help::infer.footer, 30,
     [](CLI::App& sub) -> runner {
       // The options store references into this object, which must still exist when the command
       // line is parsed and when the command runs. The runner returned at the end holds a copy of
       // the pointer and keeps it alive.
       auto args = std::make_shared<infer_args>();
       add_model_options(sub, args->model);
       sub.add_option("-e,--evidence", args->evidence,
                      "an observation: NAME=STATE, STATE a state name or 0/1 (repeatable)")
           ->type_name("NAME=STATE");
       sub.add_option("--evidence-file", args->evidence_file,
                      "observations from a JSON object {\"NAME\": \"STATE\" or 0/1, ...}")
           ->type_name("FILE");
       sub.add_option("-l,--likelihood", args->likelihoods,
                      "uncertain evidence: the normalised likelihood of state 1 of NAME lies in "
                      "[LO, HI] (repeatable)")
           ->type_name("NAME=LO:HI");
       sub.add_option("-q,--query", args->query,
                      "print this variable only (repeatable); parts of the network that cannot "
                      "change the queried ones are skipped")
           ->type_name("NAME");
       sub.add_option("--method", args->method,
                      "auto (exact propagation on a polytree; with loops the search per variable: "
                      "exact, else a certified bracket, else a loopy estimate where the bracket is "
                      "still [0, 1]), exact (never an estimate: exact or a bracket, [0, 1] at "
                      "worst), or loopy (estimates on purpose). With variables of more than "
                      "two states, auto gives the states the search leaves open as estimates "
                      "reached by distributions, their brackets beside")
           ->check(CLI::IsMember({"auto", "exact", "loopy"}))
           ->capture_default_str();
       sub.add_option("--tolerance", args->tolerance,
                      "loopy: stop when no message bound moves by more than this")
           ->check(non_negative)
           ->capture_default_str();
       sub.add_option("--max-iterations", args->max_iterations, "loopy: the iteration cap")
           ->check(CLI::Range(1, std::numeric_limits<int>::max()))
           ->capture_default_str();
       sub.add_option("--damping", args->damping,
                      "loopy: mix each new message bound with this share of the old one, in "
                      "[0, 1)")
           ->check(damping_range)
           ->capture_default_str();
       sub.add_option("--threads", args->threads,
                      "threads, 1 to 64 (the same results for any, unless a time budget cuts a "
                      "search short)")
           ->check(CLI::Range(1, infer::MAX_THREADS))
           ->capture_default_str();
       auto* budget = sub.add_option("--budget", args->budget,
                                     "search: seconds for the whole run, shared among the queried "
                                     "variables (0 or inf: no limit; 0 by default with "
                                     "--max-nodes). "
                                     "Brackets cut short by time are sound, but their width "
                                     "depends on the machine and the load")
                          ->check(seconds)
                          ->capture_default_str();
       sub.add_option("--max-nodes", args->max_nodes,
                      "search: at most N branch-and-bound nodes per bound of each variable "
                      "(0: no cap); the output is then the same byte for byte on every run, "
                      "thread count and machine")
           ->type_name("N")
           ->check(CLI::NonNegativeNumber);
       // The option is kept because its value alone cannot show whether it was typed: the default
       // is also 10. With --max-nodes 1000 alone make_request sets the budget to 0, but with
       // --budget 10 added the limit of 10 seconds stays.
       args->budget_given = budget;
       sub.add_flag("--json", args->json, "print one JSON object instead of the table");
       sub.add_option("--dot", args->dot,
                      "also write the network with every variable's bounds drawn on it, as "
                      "Graphviz DOT")
           ->type_name("OUT.dot");
       // The excluded options each describe one piece of evidence or one result, which has no
       // meaning for many records. The pointer is kept so that --out can require this option.
       auto* records =
           sub.add_option("--records", args->records,
                          "answer every record of a CSV file (a header of variable names, empty "
                          "cells unobserved): rows record,variable,state,lower,upper,kind")
               ->type_name("DATA.csv")
               ->excludes("--evidence", "--evidence-file", "--likelihood", "--json", "--dot");
       sub.add_option("--out", args->records_out, "with --records: write the rows here")
           ->type_name("OUT.csv")
           ->needs(records);
       // Capturing the pointer by value shares ownership, so the arguments live as long as the
       // runner.
       return [args] { return run_infer(*args); };
     }});

}  // namespace
}  // namespace ipb::cli
