/*
 * Reads CSV text into a table of state codes, one row per record and one cell per variable of the
 * network in the network's order, whatever the order of the columns. The header is read first and
 * maps columns to variables; the scanner then stands at the first record, and the rest is parsed
 * in one go or, for long text without quotes, in parts on several threads. Each part collects its
 * own cells, line numbers and error, and these are joined in file order, so the outcome does not
 * depend on the split. Reading a file ends in the same parser, while a table can also be built
 * straight from codes, which are checked against the same states.
 */
#include "data/records.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/team.hpp"

namespace ipb::data {
namespace {

using net::error_code;

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// States of a variable (binary networks: two).
int state_count(const net::network&, std::uint32_t) { return 2; }

// The state a cell names: a state name first, then a state number; -2 when neither.
int match_state(const net::network& net, std::uint32_t v, std::string_view cell) {
  const int n = state_count(net, v);
  for (int s = 0; s < n; ++s) {
    // Names win over numbers: if state 0 is called "1", the cell 1 means state 0. Case and spaces
    // count, as the comparison is exact.
    if (cell == net.state_name(v, s)) return s;
  }
  if (cell.size() == 1 && cell[0] >= '0' && cell[0] - '0' < n) return cell[0] - '0';
  return -2;
}

std::string states_text(const net::network& net, std::uint32_t v) {
  std::string t;
  const int n = state_count(net, v);
  for (int s = 0; s < n; ++s) {
    // Two states come out as "a" and "b", three as "a", "b" and "c", each name in quotes.
    t += s == 0 ? "" : s + 1 == n ? " and " : ", ";
    t += quoted(net.state_name(v, s));
  }
  return t;
}

// Reads fields of CSV from a range, one line at a time, keeping line and column.
struct scanner {
  const char* p;
  const char* end;
  const char* line_start;
  std::uint64_t line;
  std::string unquoted;  // a quoted field's text
  std::uint64_t bad_line = 0, bad_column = 0;  // where field() found a fault

  [[nodiscard]] bool at_line_end() const { return p == end || *p == '\n' || *p == '\r'; }
  [[nodiscard]] std::uint64_t column(const char* at) const {
    return static_cast<std::uint64_t>(at - line_start) + 1;
  }
  // Moves past the line end (\n, \r\n or the end of the range).
  void next_line() {
    // A \r without \n is stepped over, but the line number and `line_start` stay, as no new line
    // has begun.
    if (p != end && *p == '\r') ++p;
    if (p != end && *p == '\n') {
      ++p;
      ++line;
      line_start = p;
    }
  }
  // One field into `out`; false on an unterminated quote or text after one, with `bad` the
  // quote or the text and bad_line, bad_column where it is.
  bool field(std::string_view& out, const char*& bad) {
    // Only a quote at the very start of a field opens a quoted one; further in, it is ordinary
    // text.
    if (p != end && *p == '"') {
      const char* open = p++;
      // Kept because the text may run over several lines, and an unclosed quote is reported where
      // it opened, not at the end of the range.
      const std::uint64_t open_line = line, open_column = column(open);
      unquoted.clear();
      for (;;) {
        if (p == end) {
          bad = open;
          bad_line = open_line;
          bad_column = open_column;
          return false;
        }
        if (*p == '"') {
          // A doubled quote stands for one: "a""b" yields a"b.
          if (p + 1 != end && p[1] == '"') {
            unquoted.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        // A newline inside quotes belongs to the field but still counts as a line, so that later
        // positions stay right.
        if (*p == '\n') {
          ++line;
          unquoted.push_back(*p++);
          line_start = p;
          continue;
        }
        unquoted.push_back(*p++);
      }
      if (!(p == end || *p == ',' || *p == '\n' || (*p == '\r' && (p + 1 == end || p[1] == '\n')))) {
        bad = p;
        bad_line = line;
        bad_column = column(p);
        return false;
      }
      // The view points into `unquoted`, so it holds only until the next quoted field is read.
      // Unquoted fields point into the text itself.
      out = unquoted;
      return true;
    }
    const char* b = p;
    while (p != end && *p != ',' && *p != '\n') ++p;
    const char* e = p;
    // The \r of a \r\n is no part of the field. The position steps back onto it too, so that
    // `next_line` finds the whole line end.
    if (e != b && e[-1] == '\r' && (p == end || *p == '\n')) --e, --p;
    out = std::string_view(b, static_cast<std::size_t>(e - b));
    return true;
  }
};

// Every path on records (learning, many records, classification) starts from a table made here
// for its network, so this is where a network of other than binary variables is refused.
net::error binary_only(const net::network& net) {
  return net::require_binary(net, "records (learning, many records, classification)");
}

net::error syntax(std::string_view name, std::uint64_t line, std::uint64_t col,
                  const std::string& what) {
  // `read_records` takes the line number back out of this text when it parsed in parts, so the
  // order name, line, column and the colons between them must stay.
  return {error_code::syntax,
          std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + what};
}

// The records of one range (whole lines) appended to `cells` and `lines`.
net::error parse_range(const net::network& net, std::string_view name,
                       const std::vector<std::int64_t>& var_of_col, scanner& sc,
                       std::vector<std::int8_t>& cells, std::vector<std::uint64_t>& lines) {
  const std::uint32_t width = net.size();
  const std::size_t cols = var_of_col.size();
  while (sc.p != sc.end) {
    // Empty lines make no record, which is why each record keeps its own line number. In a file of
    // one column, a missing value therefore has to be written as "" to count as a record.
    if (sc.at_line_end()) {  // an empty line
      const char* before = sc.p;
      sc.next_line();
      if (sc.p == before) ++sc.p;  // a lone \r
      continue;
    }
    const std::size_t base = cells.size();
    // Every cell starts as missing, which is what empty fields and variables without a column
    // keep.
    cells.resize(base + width, missing);
    lines.push_back(sc.line);
    const std::uint64_t record_line = sc.line;
    std::size_t c = 0;
    for (;;) {
      const char* start = sc.p;
      std::string_view cell;
      const char* bad = nullptr;
      if (!sc.field(cell, bad)) {
        return syntax(name, sc.bad_line, sc.bad_column,
                      *bad == '"' ? "a quote that is never closed" : "text after a closing quote");
      }
      // Checked before `c` is used as an index into `var_of_col`.
      if (c >= cols) {
        return syntax(name, sc.line, sc.column(start),
                      "the record has more fields than the header's " + std::to_string(cols));
      }
      const std::int64_t v = var_of_col[c];
      if (!cell.empty() && v >= 0) {
        const auto u = static_cast<std::uint32_t>(v);
        const int s = match_state(net, u, cell);
        if (s < 0) {
          // Once a quoted newline has moved the line on, `start` may lie before `line_start` and
          // has no column there. The error then points at the record's first line, column 1.
          return syntax(name, record_line == sc.line ? sc.line : record_line,
                        record_line == sc.line ? sc.column(start) : 1,
                        quoted(cell) + " is no state of " + quoted(net.var_name(u)) +
                            " (its states are " + states_text(net, u) + ")");
        }
        cells[base + u] = static_cast<std::int8_t>(s);
      }
      ++c;
      if (sc.p != sc.end && *sc.p == ',') {
        ++sc.p;
        continue;
      }
      break;
    }
    // Too many fields were caught above, so this is a record that ended early.
    if (c != cols) {
      return syntax(name, sc.line, sc.column(sc.p),
                    "the record has " + std::to_string(c) + " fields, the header " +
                        std::to_string(cols));
    }
    sc.next_line();
  }
  return {};
}

}  // namespace

net::result<table> read_records(std::string_view text, std::string_view name,
                                const net::network& net, const read_options& opt) {
  net::result<table> r;
  if (auto e = binary_only(net); e.code != net::error_code::none) {
    r.err = std::move(e);
    return r;
  }
  // A UTF-8 byte order mark would otherwise become part of the first column's name.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  scanner sc{text.data(), text.data() + text.size(), text.data(), 1, {}};
  // The header.
  std::vector<std::int64_t> var_of_col;
  // Marks the variables that have a column. It catches repeats here, serves the `require_all`
  // check below and then goes into the table.
  std::vector<std::uint8_t> column(net.size(), 0);
  if (sc.at_line_end()) {
    r.err = syntax(name, 1, 1, "expected a header of variable names");
    return r;
  }
  for (;;) {
    const char* start = sc.p;
    std::string_view field;
    const char* bad = nullptr;
    if (!sc.field(field, bad)) {
      r.err = syntax(name, sc.bad_line, sc.bad_column,
                     *bad == '"' ? "a quote that is never closed" : "text after a closing quote");
      return r;
    }
    const std::int64_t v = net.find(field);
    if (v < 0) {
      r.err = syntax(name, sc.line, sc.column(start),
                     "column " + quoted(field) + " names no variable of the network");
      return r;
    }
    if (column[static_cast<std::size_t>(v)]) {
      r.err = syntax(name, sc.line, sc.column(start), "column " + quoted(field) + " is repeated");
      return r;
    }
    column[static_cast<std::size_t>(v)] = 1;
    var_of_col.push_back(v);
    if (sc.p != sc.end && *sc.p == ',') {
      ++sc.p;
      continue;
    }
    break;
  }
  if (!sc.at_line_end()) {
    r.err = syntax(name, sc.line, sc.column(sc.p), "text after a closing quote");
    return r;
  }
  sc.next_line();
  // Without this option, a variable that has no column is simply missing in every record.
  if (opt.require_all) {
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      if (!column[v]) {
        r.err = syntax(name, 1, 1, "no column for the variable " + quoted(net.var_name(v)));
        return r;
      }
    }
  }

  // The records: in parts when the file is long and has no quotes (so that every newline ends
  // a line), each part parsed on its own and the parts joined in order.
  const char* body = sc.p;
  const auto size = static_cast<std::size_t>(sc.end - body);
  int parts = 1;
  if (opt.threads > 1 && size > opt.split_above && !std::memchr(body, '"', size)) {
    // More parts than threads, so that one slow part does not hold up the rest: 8 threads ask for
    // 32 parts, within the team's limit.
    parts = std::min<int>(4 * opt.threads, TEAM_PARTS_MAX);
  }
  std::vector<const char*> cut(static_cast<std::size_t>(parts) + 1, sc.end);
  cut[0] = body;
  for (int i = 1; i < parts; ++i) {
    // Each cut starts at an even share of the bytes and moves to just after the next newline: with
    // 1000 bytes in 4 parts, the first cut looks from byte 250, and a newline at 263 puts it at
    // 264.
    const char* at = body + size / static_cast<std::size_t>(parts) * static_cast<std::size_t>(i);
    // A line longer than a share can push the previous cut past this one's start. Taking the
    // larger keeps the cuts in order; a part may then be empty, which parses to nothing.
    at = std::max(at, cut[static_cast<std::size_t>(i) - 1]);
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(sc.end - at));
    cut[static_cast<std::size_t>(i)] = nl ? static_cast<const char*>(nl) + 1 : sc.end;
  }
  struct piece {
    std::vector<std::int8_t> cells;
    std::vector<std::uint64_t> lines;
    net::error err;
    std::uint64_t newlines = 0;
  };
  std::vector<piece> pieces(static_cast<std::size_t>(parts));
  auto run = [&](int i, int) {
    auto& pc = pieces[static_cast<std::size_t>(i)];
    const char* b = cut[static_cast<std::size_t>(i)];
    const char* e = cut[static_cast<std::size_t>(i) + 1];
    if (parts > 1) {
      // Serves twice: as an estimate of the records for reserving, and as the number of lines by
      // which the following parts are shifted.
      pc.newlines = static_cast<std::uint64_t>(std::count(b, e, '\n'));
      pc.cells.reserve(pc.newlines * net.size());
      pc.lines.reserve(pc.newlines);
    }
    // A part cannot know how many lines come before it, so it counts from 0.
    scanner s{b, e, b, 0, {}};
    pc.err = parse_range(net, name, var_of_col, s, pc.cells, pc.lines);
  };
  if (parts == 1) {
    // Goes on with the header's scanner, so the line numbers are already those of the file.
    pieces[0].err = parse_range(net, name, var_of_col, sc, pieces[0].cells, pieces[0].lines);
  } else {
    team_rec tm;
    team_open(tm, opt.threads);
    team_for_members(tm, parts, run);
    team_close(tm);
    // Line numbers: each part counted from 0; shift them by the lines before the part.
    std::uint64_t first = sc.line;
    for (auto& pc : pieces) {
      for (auto& l : pc.lines) l += first;
      first += pc.newlines;
    }
  }
  // The first error in file order; a part's message has its line counted from the part.
  std::uint64_t first = sc.line;
  // Each part stops at its own first error, and the parts are in file order, so the first one
  // found here is the earliest in the file.
  for (auto& pc : pieces) {
    if (pc.err.code != error_code::none) {
      if (parts > 1) {
        // NAME:LINE:COL: with LINE relative to the part.
        const auto& m = pc.err.message;
        // The name is skipped by its length, not by searching for a colon, as a path may contain
        // colons itself.
        const std::size_t a = name.size() + 1;
        const std::size_t b = m.find(':', a);
        const std::uint64_t rel = std::stoull(m.substr(a, b - a));
        pc.err.message = std::string(name) + ":" + std::to_string(rel + first) + m.substr(b);
      }
      r.err = std::move(pc.err);
      return r;
    }
    first += pc.newlines;
  }
  table& t = r.value;
  t.width = net.size();
  t.column = std::move(column);
  // A single part is moved into the table without copying.
  if (parts == 1) {
    t.cells = std::move(pieces[0].cells);
    t.line = std::move(pieces[0].lines);
  } else {
    // The records are added up first, so that cells and lines are each allocated once.
    std::size_t n = 0;
    for (const auto& pc : pieces) n += pc.lines.size();
    t.cells.resize(n * t.width);
    t.line.resize(n);
    std::size_t at = 0;
    for (const auto& pc : pieces) {
      std::copy(pc.cells.begin(), pc.cells.end(), t.cells.begin() + static_cast<std::ptrdiff_t>(at * t.width));
      std::copy(pc.lines.begin(), pc.lines.end(), t.line.begin() + static_cast<std::ptrdiff_t>(at));
      at += pc.lines.size();
    }
  }
  t.rows = t.line.size();
  return r;
}

net::result<table> read_records_file(const std::string& path, const net::network& net,
                                     const read_options& opt) {
  net::result<table> r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    r.err = {error_code::not_found, path + ": no such file"};
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    // A regular file is read in one piece by its size, then cut to the bytes that arrived in case
    // it has become shorter. Anything else, such as a pipe, has no usable size and is read until
    // it ends.
    if (S_ISREG(st.st_mode)) {
      text.resize(static_cast<std::size_t>(st.st_size));
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
    } else {
      std::ostringstream all;
      all << in.rdbuf();
      text = std::move(all).str();
    }
  }
  // A short read sets the fail and end flags together and is accepted; a file that did not open
  // has only the fail flag and is an error.
  if (!in && !in.eof()) {
    r.err = {error_code::io, path + ": cannot be read"};
    return r;
  }
  return read_records(text, path, net, opt);
}

net::result<table> table_from_codes(const net::network& net, std::span<const std::int8_t> cells) {
  net::result<table> r;
  if (auto e = binary_only(net); e.code != net::error_code::none) {
    r.err = std::move(e);
    return r;
  }
  const std::uint32_t w = net.size();
  // Without variables there is no row length to divide by, so only an empty list of codes is
  // accepted.
  if (w == 0 ? !cells.empty() : cells.size() % w != 0) {
    r.err = {error_code::bad_argument, "the codes do not fill whole records"};
    return r;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(i % w);
    // The code for missing is let through before the range check.
    if (cells[i] != missing && (cells[i] < 0 || cells[i] >= state_count(net, v))) {
      r.err = {error_code::bad_argument, "record " + std::to_string(i / w + 1) + ": code " +
                                             std::to_string(cells[i]) + " is no state of " +
                                             quoted(net.var_name(v))};
      return r;
    }
  }
  table& t = r.value;
  t.width = w;
  t.rows = w ? cells.size() / w : 0;
  t.cells.assign(cells.begin(), cells.end());
  // Codes are given for every variable, so each one counts as having a column.
  t.column.assign(w, 1);
  t.line.resize(t.rows);
  for (std::uint64_t i = 0; i < t.rows; ++i) t.line[i] = i + 2;
  return r;
}

}  // namespace ipb::data
