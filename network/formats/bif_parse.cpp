/*
 * Turns BIF text into a `file` whose names are resolved to indices and whose tables are complete,
 * in two passes. The first pass lexes with one token of lookahead and descends through the
 * grammar; variables and states go straight into the result, while probability blocks are kept as
 * index ranges into flat vectors, because they may name variables declared further on. At the end
 * of the text the memory used so far is charged to the budget, the parents are looked up in bulk,
 * and the second pass sizes and fills the tables block by block. Errors travel as return values
 * and the first one ends the parse. Names stay views into the text throughout.
 */
#include "formats/bif_parse.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "formats/text.hpp"
#include "net/name_index.hpp"

namespace ipb::formats::bif {
namespace {

using net::error;
using net::error_code;

// Numbers and keywords are plain words too. Keywords are not reserved: they count as such just
// where the grammar looks for one, so a variable may be named `table`.
enum class tk { word, quoted, punct, end };

struct token {
  tk kind = tk::end;
  // For a quoted token, the characters between the quotes, possibly none.
  std::string_view text;
  // Offset of the token's first character; for a quoted token that is the opening quote, one
  // before `text`.
  std::size_t at = 0;
};

// Character classes: 1 space, 2 punctuation, 4 a character that ends a word ('"', '/').
constexpr auto char_classes = [] {
  // Bytes left at 0 continue a word: letters, digits, signs, dots and any byte from 128 up.
  std::array<std::uint8_t, 256> c{};
  for (const char ch : {' ', '\t', '\n', '\r', '\f', '\v'}) c[static_cast<unsigned char>(ch)] = 1;
  for (const char ch : {'{', '}', '(', ')', '[', ']', ',', ';', '|', '='}) {
    c[static_cast<unsigned char>(ch)] = 2;
  }
  // These two stop the word scan without being tokens themselves: '"' opens a string, and '/'
  // needs a look at the next character before lex() knows whether a comment starts.
  c[static_cast<unsigned char>('"')] = 4;
  c[static_cast<unsigned char>('/')] = 4;
  return c;
}();
// The cast keeps the index in 0 to 255 where plain char is signed.
inline std::uint8_t class_of(char c) { return char_classes[static_cast<unsigned char>(c)]; }
bool is_space(char c) { return class_of(c) == 1; }
bool is_punct(char c) { return class_of(c) == 2; }

// Folds only `a`, and only ASCII letters, so `b` must be given in lower case: "TABLE" matches
// "table", but nothing with a letter in it would match a `b` of "Table".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Equality of short names (state names are mostly a few letters): the first byte decides most
// comparisons without a call to memcmp.
inline bool same(std::string_view a, std::string_view b) {
  // The sizes are equal at this point, so testing `a` for emptiness covers `b` as well before the
  // first bytes are read.
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// Describes a token for a message, cut to its first 40 bytes so that an overlong word or string
// cannot flood it; a word of 41 bytes shows 40 and "...".
std::string found(const token& t) {
  switch (t.kind) {
    case tk::end:
      return "the end of the file";
    case tk::quoted:
      return "\"" + std::string(t.text.substr(0, 40)) + (t.text.size() > 40 ? "...\"" : "\"");
    default:
      return "'" + std::string(t.text.substr(0, 40)) + (t.text.size() > 40 ? "...'" : "'");
  }
}

// A name with its offset in the text, kept so that errors found in the second pass can still point
// at the place the name was written.
struct named {
  std::string_view name;
  std::size_t at;
};

enum class stmt_kind : std::uint8_t { table, fallback, row };

// One `table`, `default` or row statement as read. Ranges are half-open indices, not pointers,
// because the vectors they refer to keep growing while later statements are read.
struct stmt {
  stmt_kind kind;
  std::size_t at;
  // Both stay 0 for a table or a default row.
  std::uint32_t names_begin, names_end;  // row: the parents' states, into row_names
  // Range of values_. Its length is checked in the second pass, when the child's and the parents'
  // state counts are known.
  std::uint64_t values_begin, values_end;
};

// A probability block as read, nothing looked up yet. `at` is the offset of the keyword,
// `child.at` that of the variable's name.
struct block {
  named child;
  std::size_t at;
  std::uint32_t parents_begin, parents_end;  // into parent_names
  std::uint32_t stmts_begin, stmts_end;
};

// Serves a single run(): the vectors collect across the whole text and are not cleared for another
// one.
class parser {
 public:
  parser(std::string_view text, std::string_view name, budget& memory, file& out)
      : t_(text), name_(name), memory_(memory), out_(out) {}

  error run();

 private:
  // --- tokens
  error lex_error_{};
  // Meaningful only while has_look_ is set.
  token look_{};
  bool has_look_ = false;
  // First byte not yet lexed; with a token in look_ it is already past that token.
  std::size_t i_ = 0;

  // Ends the text at an unclosed comment or string opened at `at`: "WHAT is not closed".
  token unclosed(std::size_t at, const char* what) {
    // Moving to the end makes every later token an `end`, so the grammar's loops wind up by
    // themselves; lex_error_ then replaces whatever they would report about an unexpected end.
    lex_error_ = {error_code::syntax, where(at) + ": " + what + " is not closed"};
    i_ = t_.size();
    return {tk::end, {}, t_.size()};
  }

  // Spaces and comments can alternate, so the first loop repeats until neither is next; then
  // exactly one token is cut. At the end of the text it returns `end` however often it is called.
  token lex() {
    for (;;) {
      while (i_ < t_.size() && is_space(t_[i_])) ++i_;
      if (i_ + 1 < t_.size() && t_[i_] == '/' && t_[i_ + 1] == '/') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
        continue;
      }
      if (i_ + 1 < t_.size() && t_[i_] == '/' && t_[i_ + 1] == '*') {
        const std::size_t close = t_.find("*/", i_ + 2);
        if (close == std::string_view::npos) return unclosed(i_, "a comment opened with /*");
        i_ = close + 2;
        continue;
      }
      break;
    }
    if (i_ >= t_.size()) return {tk::end, {}, t_.size()};
    const std::size_t at = i_;
    const char c = t_[i_];
    if (is_punct(c)) {
      ++i_;
      return {tk::punct, t_.substr(at, 1), at};
    }
    if (c == '"') {
      // There are no escapes: a string runs to the next double quote, across line ends, and
      // comment signs within it are ordinary characters.
      const std::size_t close = t_.find('"', at + 1);
      if (close == std::string_view::npos) return unclosed(at, "a string in double quotes");
      i_ = close + 1;
      return {tk::quoted, t_.substr(at + 1, close - at - 1), at};
    }
    // `a/b` comes out as one word, whereas `a//b` gives the word `a` and then a comment.
    for (;;) {
      while (i_ < t_.size() && class_of(t_[i_]) == 0) ++i_;
      // A '/' belongs to the word unless it starts a comment.
      if (i_ + 1 < t_.size() && t_[i_] == '/' && t_[i_ + 1] != '/' && t_[i_ + 1] != '*') {
        ++i_;
        continue;
      }
      // A '/' as the last byte has no successor to test. Without this step a lone one would yield
      // an empty word and leave i_ where it is, and a loop such as skip_property's would never
      // reach the end.
      if (i_ + 1 == t_.size() && t_[i_] == '/') ++i_;
      break;
    }
    return {tk::word, t_.substr(at, i_ - at), at};
  }
  // The reference is to look_, which the next token lexed overwrites; copy what must last longer.
  const token& peek() {
    if (!has_look_) {
      look_ = lex();
      has_look_ = true;
    }
    return look_;
  }
  // Returns a copy, so a caller can hold a token while it reads on.
  token next() {
    peek();
    has_look_ = false;
    return look_;
  }
  // The kind is tested first, so a quoted ";" or "}" never acts as punctuation.
  static bool is(const token& t, char p) { return t.kind == tk::punct && t.text[0] == p; }
  // Keywords match in any letter case but not in quotes; `w` must be lower case, see iequals.
  static bool is_word(const token& t, std::string_view w) {
    return t.kind == tk::word && iequals(t.text, w);
  }
  // An empty quoted string passes, so a caller that needs at least one character tests for it
  // itself, as variable_block does.
  static bool is_name(const token& t) {
    return t.kind == tk::quoted || (t.kind == tk::word && !t.text.empty());
  }

  // --- errors
  std::string where(std::size_t at) const { return place(name_, t_, at); }
  // Builds the message for an unsuitable token. A pending lexer error comes first: the `end` token
  // seen here is then merely its consequence.
  error expected(const token& t, std::string_view what) {
    if (lex_error_.code != error_code::none) return lex_error_;
    if (t.kind == tk::end) {
      return {error_code::syntax,
              where(t.at) + ": unexpected end of the file; expected " + std::string(what)};
    }
    return {error_code::syntax,
            where(t.at) + ": expected " + std::string(what) + ", found " + found(t)};
  }
  // Consumes the token whether or not it fits. `context` is appended right behind the quoted
  // character and so begins with a space.
  error punct(char p, std::string_view context) {
    const token t = next();
    if (is(t, p)) return {};
    std::string what = "'";
    what += p;
    what += '\'';
    what += context;
    return expected(t, what);
  }

  // --- grammar
  error skip_property();
  error network_block(std::size_t at);
  error variable_block();
  error type_line(std::size_t var);
  error probability_block(std::size_t at);
  error numbers(std::uint64_t& begin, std::uint64_t& end);

  // --- resolution
  error resolve();
  error resolve_block(const block& b, std::int64_t found);  // found: the child's id or -1
  // Where a block's values go: variable v of k parents and n configurations, its values p and
  // the place each configuration was given at (unset: not yet).
  struct table_room {
    std::uint32_t v;
    int k;
    std::uint64_t n;
    bool binary_parents;
    // `p` and `src` already point at the variable's own range, so configuration x starts at p[x *
    // states] and src[x]. They hold until out_.p and out_.source are resized for the next block.
    double* p;
    std::uint64_t* src;
  };
  // The largest 64-bit value, which no offset of a statement in the text can equal.
  static constexpr std::uint64_t unset = ~std::uint64_t{0};
  error block_parents(const block& b, std::uint32_t v);
  error place_table(const stmt& st, const table_room& room);
  error place_row(const stmt& st, const table_room& room);

  std::string_view t_, name_;
  budget& memory_;
  file& out_;
  bool has_network_ = false;
  // Each call is handed names_ along with the key, so names_ must hold a variable's name before
  // its id is pushed.
  net::name_index index_;                // ids of names_
  std::vector<std::string_view> names_;  // the variables' names, declaration order
  std::vector<std::uint8_t> typed_;      // per variable: its type line was read
  // The first two grow over all blocks and are addressed by ranges in block and stmt; states_ is
  // scratch space that type_line clears for each variable.
  std::vector<named> parent_names_, row_names_, states_;
  std::vector<std::int64_t> parent_ids_;  // per entry of parent_names_: the id, or -1
  // The numbers of all statements in reading order; stmt holds the ranges.
  std::vector<double> values_;
  std::vector<stmt> stmts_;
  std::vector<block> blocks_;
};

error parser::skip_property() {
  // Anything up to the next ';' outside double quotes.
  for (;;) {
    // A '}' is passed over like any other token: `property a } b;` is one property, and the block
    // around it stays open.
    const token t = next();
    if (t.kind == tk::end) return expected(t, "';' to end the property");
    if (is(t, ';')) return {};
  }
}

error parser::network_block(std::size_t at) {
  if (has_network_) return {error_code::syntax, where(at) + ": a second network block"};
  has_network_ = true;
  // The name may be left out, which leaves network_name empty.
  if (is_name(peek()) && !is(peek(), '{')) out_.network_name = next().text;
  if (auto e = punct('{', " to open the network block"); e.code != error_code::none) return e;
  for (;;) {
    const token t = next();
    if (is(t, '}')) return {};
    if (is_word(t, "property")) {
      if (auto e = skip_property(); e.code != error_code::none) return e;
      continue;
    }
    return expected(t, "'property' or '}'");
  }
}

// Reads the rest of a type line after the word `type`. The names gather in states_ and reach
// out_.states only once every check has passed. `v` stays valid because out_.vars does not grow
// meanwhile.
error parser::type_line(std::size_t var) {
  variable& v = out_.vars[var];
  const token kind = next();
  if (!is_word(kind, "discrete")) return expected(kind, "'discrete' (only discrete variables)");
  if (auto e = punct('[', " before the number of states"); e.code != error_code::none) return e;
  const token count = next();
  // The whole word must be a number: "2x" fails because parsing stops before the x, and "-1"
  // because an unsigned from_chars takes no minus sign.
  unsigned long declared = 0;
  {
    const auto r =
        std::from_chars(count.text.data(), count.text.data() + count.text.size(), declared);
    if (count.kind != tk::word || r.ec != std::errc() ||
        r.ptr != count.text.data() + count.text.size()) {
      return expected(count, "the number of states");
    }
  }
  if (auto e = punct(']', " after the number of states"); e.code != error_code::none) return e;
  if (auto e = punct('{', " before the state names"); e.code != error_code::none) return e;
  std::vector<named>& states = states_;
  states.clear();
  for (;;) {
    token t = next();
    // While no state has been read, a '}' falls through to the next test and is reported there, so
    // an empty list is refused.
    if (is(t, '}') && !states.empty()) break;
    if (!is_name(t)) return expected(t, states.empty() ? "a state name" : "a state name or '}'");
    states.push_back({t.text, t.at});
    // Commas are optional here: `{ a b }` reads like `{ a, b }`, and one comma before the '}'
    // passes as well. Two in a row fail, since the second is no name.
    if (is(peek(), ',')) next();
  }
  if (auto e = punct(';', " after the state names"); e.code != error_code::none) return e;
  // Made only for a message: a place costs a scan of the text up to it.
  auto who = [&] { return where(v.at) + ": variable '" + std::string(v.name) + "'"; };
  if (declared != states.size()) {
    return {error_code::syntax, who() + " declares " + std::to_string(declared) +
                                    " states but lists " + std::to_string(states.size())};
  }
  // Tested before the pairwise comparison below, which max_states thus keeps short.
  if (states.size() < 2 || states.size() > static_cast<std::size_t>(net::max_states)) {
    return {error_code::bad_states, who() + " has " + std::to_string(states.size()) +
                                        " states; a variable has 2 to " +
                                        std::to_string(net::max_states)};
  }
  for (std::size_t a = 0; a < states.size(); ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      // State names compare exactly, unlike keywords: `Yes` and `yes` are two states.
      if (states[a].name == states[b].name) {
        // With two equal names out of two, a single distinct state is left, which has its own
        // error code.
        return {states.size() == 2 ? error_code::not_binary : error_code::bad_states,
                who() + " has two states named '" + std::string(states[a].name) + "'"};
      }
    }
  }
  // The names of one variable lie side by side in out_.states. A variable's second type line is
  // refused by variable_block, so this range is set once.
  v.state_begin = static_cast<std::uint32_t>(out_.states.size());
  for (const named& n : states) out_.states.push_back(n.name);
  v.state_end = static_cast<std::uint32_t>(out_.states.size());
  return {};
}

error parser::variable_block() {
  const token name = next();
  if (!is_name(name) || name.text.empty()) return expected(name, "a variable name");
  // A variable's id is its position in out_.vars; names_ and typed_ run parallel to it.
  const auto v = static_cast<std::uint32_t>(out_.vars.size());
  names_.push_back(name.text);
  // push answers with the id that holds the name. Any id other than `v` means an earlier
  // declaration; names_ is then one entry longer than out_.vars, so reading must stop here.
  if (const std::uint32_t first = index_.push(v, names_); first != v) {
    return {error_code::duplicate_name, where(name.at) + ": variable '" + std::string(name.text) +
                                            "' is declared twice (first at " +
                                            where(out_.vars[first].at) + ")"};
  }
  variable var;
  var.name = name.text;
  var.at = name.at;
  // Appended before the body is read, because type_line fills in the entry through its index.
  out_.vars.push_back(var);
  typed_.push_back(0);
  if (auto e = punct('{', " to open the variable block"); e.code != error_code::none) return e;
  for (;;) {
    const token t = next();
    if (is(t, '}')) break;
    if (is_word(t, "type")) {
      if (typed_[v]) {
        return {error_code::syntax,
                where(t.at) + ": variable '" + std::string(name.text) + "' has a second type line"};
      }
      typed_[v] = 1;
      if (auto e = type_line(v); e.code != error_code::none) return e;
      continue;
    }
    if (is_word(t, "property")) {
      if (auto e = skip_property(); e.code != error_code::none) return e;
      continue;
    }
    return expected(t, "'type', 'property' or '}'");
  }
  // Without a type line the variable would have 0 states, and so would every product of state
  // counts in which it is a parent.
  if (!typed_[v]) {
    return {error_code::syntax, where(name.at) + ": variable '" + std::string(name.text) +
                                    "' has no type line (type discrete [ 2 ] { s0, s1 };)"};
  }
  return {};
}

// Reads numbers up to and including the ';', at least one, and sets the half-open range they take
// in values_. While the size still equals `begin` nothing has been read, which decides whether the
// message offers ';' as an alternative.
error parser::numbers(std::uint64_t& begin, std::uint64_t& end) {
  begin = values_.size();
  for (;;) {
    const token t = next();
    if (t.kind != tk::word) {
      return expected(t, values_.size() == begin ? "a probability" : "a probability or ';'");
    }
    std::string_view s = t.text;
    // from_chars accepts no leading plus, so one is dropped. The test of s[1] keeps "+-0.5" an
    // error rather than turning it into -0.5.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double x = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    // An out-of-range result is let through so that "1e999" gets a message about its value, not
    // about its syntax. from_chars leaves x at 0 in that case, which is why the test below looks
    // at r.ec besides x.
    if (r.ptr != s.data() + s.size() ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return expected(t, values_.size() == begin ? "a probability" : "a probability or ';'");
    }
    std::string bad;
    // from_chars also reads "nan" and "inf" as numbers, so both have to be turned down by value.
    if (std::isnan(x)) {
      bad = "is not a number";
    } else if (std::isinf(x)) {
      bad = "is infinite";
    } else if (r.ec == std::errc::result_out_of_range || !(x >= 0.0 && x <= 1.0)) {
      bad = "is outside [0, 1]";
    }
    if (!bad.empty()) {
      return {error_code::probability,
              where(t.at) + ": the probability " + std::string(t.text) + " " + bad};
    }
    values_.push_back(x);
    const token& after = peek();
    if (is(after, ';')) {
      next();
      break;
    }
    // `0.2 0.8;` is the same as `0.2, 0.8;`. A comma directly before the ';' fails, because the
    // loop then wants another number.
    if (is(after, ',')) next();
  }
  end = values_.size();
  return {};
}

// Checks grammar only and records what it read. Whether names exist and counts fit is left to
// resolve_block, since the variables may be declared after this block.
error parser::probability_block(std::size_t at) {
  block b{};
  b.at = at;
  if (auto e = punct('(', " after 'probability'"); e.code != error_code::none) return e;
  const token child = next();
  if (!is_name(child)) return expected(child, "the variable's name");
  b.child = {child.text, child.at};
  b.parents_begin = static_cast<std::uint32_t>(parent_names_.size());
  token t = next();
  // A bar requires at least one parent, so `( X | )` is an error. When the inner loop ends, `t`
  // holds the token behind the last parent.
  if (is(t, '|')) {
    for (;;) {
      const token p = next();
      if (!is_name(p)) return expected(p, "a parent's name");
      parent_names_.push_back({p.text, p.at});
      t = next();
      if (is(t, ',')) continue;
      break;
    }
    if (!is(t, ')')) return expected(t, "',' or ')'");
  } else if (!is(t, ')')) {
    return expected(t, "'|' or ')'");
  }
  b.parents_end = static_cast<std::uint32_t>(parent_names_.size());
  if (auto e = punct('{', " to open the probability block"); e.code != error_code::none) return e;
  b.stmts_begin = static_cast<std::uint32_t>(stmts_.size());
  for (;;) {
    const token s = next();
    if (is(s, '}')) break;
    // Zeroed so that a table or default row has an empty range of names.
    stmt st{};
    st.at = s.at;
    if (is_word(s, "property")) {
      if (auto e = skip_property(); e.code != error_code::none) return e;
      continue;
    }
    if (is_word(s, "table") || is_word(s, "default")) {
      st.kind = is_word(s, "table") ? stmt_kind::table : stmt_kind::fallback;
    } else if (is(s, '(')) {
      st.kind = stmt_kind::row;
      st.names_begin = static_cast<std::uint32_t>(row_names_.size());
      // At least one state name is required; `()` is refused here.
      for (;;) {
        const token n = next();
        if (!is_name(n)) return expected(n, "a parent state's name");
        row_names_.push_back({n.text, n.at});
        const token sep = next();
        if (is(sep, ',')) continue;
        if (is(sep, ')')) break;
        return expected(sep, "',' or ')'");
      }
      st.names_end = static_cast<std::uint32_t>(row_names_.size());
    } else {
      return expected(s, "'table', 'default', '(' (a row), 'property' or '}'");
    }
    // Shared by the three kinds of statement; a property has already gone back to the top of the
    // loop and leaves no stmt.
    if (auto e = numbers(st.values_begin, st.values_end); e.code != error_code::none) return e;
    stmts_.push_back(st);
  }
  b.stmts_end = static_cast<std::uint32_t>(stmts_.size());
  blocks_.push_back(b);
  return {};
}

error parser::run() {
  // Room for as many variables as the text could declare at about 64 bytes each, so that the
  // index seldom grows.
  index_.reset(std::min<std::size_t>(t_.size() / 64, std::size_t{1} << 24));
  for (;;) {
    const token t = next();
    // An unclosed comment between blocks arrives as an ordinary `end`. Without this test before
    // the next one, the cut-off text would pass for a complete file.
    if (lex_error_.code != error_code::none) return lex_error_;
    if (t.kind == tk::end) break;
    error e;
    if (is_word(t, "network")) {
      e = network_block(t.at);
    } else if (is_word(t, "variable")) {
      e = variable_block();
    } else if (is_word(t, "probability")) {
      e = probability_block(t.at);
    } else {
      e = expected(t, "'network', 'variable' or 'probability'");
    }
    if (lex_error_.code != error_code::none) return lex_error_;
    if (e.code != error_code::none) return e;
  }
  // An estimate of what reading took, by element counts. It is charged before any table is made
  // and, as the budget has no way to give bytes back, it reduces what the tables may use.
  const std::uint64_t raw = (parent_names_.size() + row_names_.size()) * sizeof(named) +
                            values_.size() * 8 + stmts_.size() * sizeof(stmt) +
                            blocks_.size() * sizeof(block) + out_.vars.size() * 64;
  if (!memory_.take(raw)) {
    return {error_code::too_large, std::string(name_) +
                                       ": reading it needs more than the "
                                       "memory limit of " +
                                       std::to_string(memory_.limit) + " bytes"};
  }
  // Every parent's id at once, so that the lookups' cache misses overlap.
  {
    // The lookup wants bare names, so they are copied out of parent_names_. Reading is over, so
    // parents declared after their children are found too; parent_ids_ stays parallel to
    // parent_names_.
    std::vector<std::string_view> keys(parent_names_.size());
    for (std::size_t j = 0; j < keys.size(); ++j) keys[j] = parent_names_[j].name;
    parent_ids_.resize(keys.size());
    index_.find_all(keys, parent_ids_, names_);
  }
  return resolve();
}

// A probability block's parents: each declared, none the child itself, none twice, at most
// max_parents; they are appended to the file's parent list.
error parser::block_parents(const block& b, std::uint32_t v) {
  variable& var = out_.vars[v];
  const int k = static_cast<int>(b.parents_end - b.parents_begin);
  // The parents of one block are appended without a gap, so begin and end describe them fully.
  // This relies on resolve() letting a variable through once.
  var.parent_begin = static_cast<std::uint32_t>(out_.parents.size());
  for (std::uint32_t j = b.parents_begin; j < b.parents_end; ++j) {
    const named& p = parent_names_[j];
    const std::int64_t pfound = parent_ids_[j];
    // Must precede the casts to 32 bits, which would turn -1 into a large index.
    if (pfound < 0) {
      return {error_code::unknown_parent, where(p.at) + ": variable '" + std::string(var.name) +
                                              "': parent '" + std::string(p.name) +
                                              "' is not a variable"};
    }
    if (static_cast<std::uint32_t>(pfound) == v) {
      return {error_code::self_parent, where(p.at) + ": variable '" + std::string(var.name) +
                                           "' is listed as its own parent"};
    }
    // Looks only at the parents this block has added so far; the same parent may well occur under
    // other variables.
    for (std::uint32_t i = var.parent_begin; i < out_.parents.size(); ++i) {
      if (out_.parents[i] == static_cast<std::uint32_t>(pfound)) {
        return {error_code::repeated_parent, where(p.at) + ": variable '" + std::string(var.name) +
                                                 "' lists parent '" + std::string(p.name) +
                                                 "' twice"};
      }
    }
    out_.parents.push_back(static_cast<std::uint32_t>(pfound));
  }
  var.parent_end = static_cast<std::uint32_t>(out_.parents.size());
  // Comes after the loop, so an unknown, own or repeated parent in an overlong list is reported
  // first.
  if (k > net::max_parents) {
    return {error_code::too_many_parents, where(b.child.at) + ": variable '" +
                                              std::string(var.name) + "' has " + std::to_string(k) +
                                              " parents; at most " +
                                              std::to_string(net::max_parents) + " are supported"};
  }
  return {};
}

// The table form: every configuration's values, the child's state slowest.
error parser::place_table(const stmt& st, const table_room& room) {
  const variable& var = out_.vars[room.v];
  const int k = room.k;
  const std::uint64_t n = room.n, uks = static_cast<std::uint64_t>(var.states());
  const int ks = var.states();
  const bool binary_parents = room.binary_parents;
  const std::string states_text = std::to_string(ks) + " states";
  const std::uint64_t count = st.values_end - st.values_begin;
  const double* vals = values_.data() + st.values_begin;
  double* p = room.p;
  std::uint64_t* src = room.src;
  const std::uint32_t v = room.v;
  // A child with 3 states and two parents with 2 states each has n = 4 and needs 3 x 4 = 12
  // values.
  if (count != uks * n) {
    return {error_code::table_size,
            where(st.at) + ": the table of '" + std::string(var.name) + "' holds " +
                std::to_string(count) + " values; with " + std::to_string(k) +
                (k == 1 ? " parent" : " parents") + " and " + states_text + " it needs " +
                std::to_string(ks) + " x " +
                (binary_parents ? "2^" + std::to_string(k) + " = " : std::to_string(n) + " = ") +
                std::to_string(uks * n)};
  }
  // Turns the file's order, in which the configurations of one state are adjacent, into ours, in
  // which the states of one configuration are. With n = 2 and 2 states, the values 0.1 0.2 0.9 0.8
  // give configuration 1 vals[1] = 0.2 and vals[3] = 0.8. A configuration already set by an
  // earlier row is an error, not overwritten.
  for (std::uint64_t x = 0; x < n; ++x) {
    if (src[x] != unset) {
      return {error_code::table_size, where(st.at) + ": the table of '" + std::string(var.name) +
                                          "' gives configuration " + out_.configuration(v, x) +
                                          " again (first at " +
                                          where(static_cast<std::size_t>(src[x])) + ")"};
    }
    // Child state slowest: the first n values are state 0's.
    for (std::uint64_t c = 0; c < uks; ++c) p[x * uks + c] = vals[c * n + x];
    // Marks the configuration as given and keeps the place for messages about a second one.
    src[x] = st.at;
  }
  return {};
}

// The row form: the configuration named by the parents' states, given once.
error parser::place_row(const stmt& st, const table_room& room) {
  const variable& var = out_.vars[room.v];
  const int k = room.k;
  const std::uint64_t uks = static_cast<std::uint64_t>(var.states());
  const double* vals = values_.data() + st.values_begin;
  double* p = room.p;
  std::uint64_t* src = room.src;
  const std::uint32_t v = room.v;
  const std::uint32_t given = st.names_end - st.names_begin;
  // A row names at least one state by the grammar, so a variable without parents cannot have rows
  // and ends up here.
  if (given != static_cast<std::uint32_t>(k)) {
    return {error_code::table_size,
            where(st.at) + ": a row of '" + std::string(var.name) + "' names " +
                std::to_string(given) + (given == 1 ? " state" : " states") +
                "; the variable has " + std::to_string(k) + (k == 1 ? " parent" : " parents")};
  }
  // Builds the mixed-radix index from the first parent on, the same numbering the table form uses.
  // For parents with 2 and 3 states, the states number 1 and 2 give 0 * 2 + 1 = 1, then 1 * 3 + 2
  // = 5, the last of 6 configurations. file::configuration does the reverse.
  std::uint64_t x = 0;
  for (std::uint32_t j = 0; j < given; ++j) {
    const named& sn = row_names_[st.names_begin + j];
    const std::uint32_t pv = out_.parents[var.parent_begin + j];
    const variable& parent = out_.vars[pv];
    int s_index = -1;
    // Runs through without a break; type_line refused equal names, so at most one state matches.
    for (int s2 = 0; s2 < parent.states(); ++s2) {
      if (same(out_.state(pv, s2), sn.name)) s_index = s2;
    }
    if (s_index < 0) {
      std::string list;
      for (int s2 = 0; s2 < parent.states(); ++s2) {
        if (s2) list += ", ";
        list += out_.state(pv, s2);
      }
      return {error_code::unknown_state,
              where(sn.at) + ": '" + std::string(sn.name) + "' is not a state of parent '" +
                  std::string(parent.name) + "' (its states are " + list + ")"};
    }
    x = x * static_cast<std::uint64_t>(parent.states()) + static_cast<std::uint64_t>(s_index);
  }
  if (src[x] != unset) {
    return {error_code::table_size, where(st.at) + ": configuration " + out_.configuration(v, x) +
                                        " of '" + std::string(var.name) +
                                        "' is given twice (first at " +
                                        where(static_cast<std::size_t>(src[x])) + ")"};
  }
  // A row lists its values in the child's state order already, so a straight copy does.
  // resolve_block has checked that there are `uks` of them.
  for (std::uint64_t c = 0; c < uks; ++c) p[x * uks + c] = vals[c];
  src[x] = st.at;
  return {};
}

// Checks one block against the declarations, then sizes and fills its table. The steps depend on
// each other: parents first, then the number of configurations, the memory checks, the allocation,
// the statements and last the default row.
error parser::resolve_block(const block& b, std::int64_t found) {
  if (found < 0) {
    return {error_code::unknown_variable, where(b.child.at) + ": probability block for '" +
                                              std::string(b.child.name) +
                                              "', which no variable block declares"};
  }
  const auto v = static_cast<std::uint32_t>(found);
  variable& var = out_.vars[v];
  auto who = [&] { return where(b.child.at) + ": variable '" + std::string(var.name) + "'"; };
  const int k = static_cast<int>(b.parents_end - b.parents_begin);
  // Has to come first: the loop below and place_row read the parent range it sets.
  if (auto e = block_parents(b, v); e.code != error_code::none) return e;
  const int ks = var.states();
  // A variable without parents has one configuration, number 0.
  std::uint64_t n = 1;
  bool binary_parents = true;
  for (std::uint32_t j = var.parent_begin; j < var.parent_end; ++j) {
    const int c = out_.vars[out_.parents[j]].states();
    binary_parents &= c == 2;
    // Multiplying stops once n exceeds 2^40, so a long list of parents cannot wrap it around; n is
    // then a lower bound. With two-state parents, the 41st brings it to 2^41 and further ones
    // leave it there.
    if (n <= (std::uint64_t{1} << 40)) n *= static_cast<std::uint64_t>(c);
  }
  // A wholly two-state table is checked by its number of parents, others by configurations and
  // states. Both calls get the full limit, not what is left of it; take() below deals with that.
  if (auto e = binary_parents && ks == 2 ? net::check_table_memory(k, memory_.limit, var.name)
                                         : net::check_rows_memory(n, ks, memory_.limit, var.name);
      e.code != error_code::none) {
    e.message = where(b.child.at) + ": " + e.message;
    return e;
  }
  // Each configuration costs 8 bytes per state in `p` and 8 in `source`: 8 configurations of a
  // two-state variable take 8 * 24 = 192 bytes.
  const auto uks = static_cast<std::uint64_t>(ks);
  // Reading holds the file's values beside the tables: more than the tables alone need, so the
  // message says which of the two figures ran out, and how much is left of the limit.
  if (const std::uint64_t need = n * (8 * uks + 8); !memory_.take(need)) {
    return {error_code::too_large,
            who() + ": reading its table of " + std::to_string(n) + " configurations needs " +
                std::to_string(need) + " bytes, more than the " +
                std::to_string(memory_.limit - std::min(memory_.used, memory_.limit)) +
                " bytes left of the memory limit of " + std::to_string(memory_.limit) + " bytes"};
  }
  var.configurations = n;
  // Both offsets are the sizes before the vectors grow, and so the start of the new range.
  var.table_begin = out_.source.size();
  var.value_begin = out_.p.size();
  var.block_at = b.at;
  out_.p.resize(var.value_begin + n * uks, 0.0);
  out_.source.resize(var.table_begin + n, unset);
  // Taken after both resizes, which may move the data. Nothing below resizes them again for this
  // block.
  double* p = out_.p.data() + var.value_begin;
  std::uint64_t* src = out_.source.data() + var.table_begin;
  // Only remembered in the loop and applied after it, so a default row works the same wherever it
  // stands in the block.
  const stmt* fallback = nullptr;
  const stmt* table = nullptr;
  const std::string states_text = std::to_string(ks) + " states";
  for (std::uint32_t s = b.stmts_begin; s < b.stmts_end; ++s) {
    const stmt& st = stmts_[s];
    const std::uint64_t count = st.values_end - st.values_begin;
    // Handled before the count check below, since a table holds values for all configurations and
    // a row those of one.
    if (st.kind == stmt_kind::table) {
      if (table) {
        return {error_code::table_size,
                where(st.at) + ": variable '" + std::string(var.name) + "' has a second table"};
      }
      table = &st;
      const table_room room{v, k, n, binary_parents, p, src};
      if (auto e = place_table(st, room); e.code != error_code::none) return e;
      continue;
    }
    if (count != uks) {
      return {error_code::table_size,
              where(st.at) + ": a " + (st.kind == stmt_kind::row ? "row" : "default row") +
                  " of '" + std::string(var.name) + "' holds " + std::to_string(count) +
                  " values; the variable has " + states_text};
    }
    if (st.kind == stmt_kind::fallback) {
      if (fallback) {
        return {error_code::table_size, where(st.at) + ": variable '" + std::string(var.name) +
                                            "' has a second default row"};
      }
      fallback = &st;
      continue;
    }
    const table_room room{v, k, n, binary_parents, p, src};
    if (auto e = place_row(st, room); e.code != error_code::none) return e;
  }
  // Filling the gaps last keeps the default from marking configurations that a later row gives,
  // which would make that row look like a repetition.
  for (std::uint64_t x = 0; x < n; ++x) {
    if (src[x] != unset) continue;
    if (!fallback) {
      return {error_code::table_size,
              where(b.at) + ": the probability block of '" + std::string(var.name) +
                  (k == 0 ? std::string("' has no table")
                          : "' gives nothing for configuration " + out_.configuration(v, x) +
                                " and has no default row")};
    }
    for (std::uint64_t c = 0; c < uks; ++c) p[x * uks + c] = values_[fallback->values_begin + c];
    // Such a configuration points at the default row, so after this loop no entry of the block is
    // left unset.
    src[x] = fallback->at;
  }
  return {};
}

// Takes the blocks in file order and then looks for variables that had none. Offsets into the
// tables therefore follow the blocks, not the declarations.
error parser::resolve() {
  std::vector<std::uint8_t> has_block(out_.vars.size(), 0);
  std::vector<std::size_t> first_block(out_.vars.size(), 0);
  // Tables are laid out in block order; each variable keeps its offset.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const block& b = blocks_[i];
    // Files usually give the blocks in the order of the declarations.
    const std::int64_t found = i < names_.size() && names_[i] == b.child.name
                                   ? static_cast<std::int64_t>(i)
                                   : index_.find(b.child.name, names_);
    // Wraps around when nothing was found; `v` is used below only after found >= 0 has been
    // tested.
    const auto v = static_cast<std::uint32_t>(found);
    // Caught before resolve_block, which would otherwise append a second set of parents and move
    // the variable's offsets to a new table.
    if (found >= 0 && has_block[v]) {
      return {error_code::duplicate_name, where(b.child.at) + ": a second probability block for '" +
                                              std::string(b.child.name) + "' (first at " +
                                              where(first_block[v]) + ")"};
    }
    if (found >= 0) {
      has_block[v] = 1;
      first_block[v] = b.child.at;
    }
    if (auto e = resolve_block(b, found); e.code != error_code::none) return e;
  }
  // Waits until the last block is done, as a variable's block may stand anywhere in the file.
  for (std::size_t v = 0; v < out_.vars.size(); ++v) {
    if (!has_block[v]) {
      return {error_code::missing_table, where(out_.vars[v].at) + ": variable '" +
                                             std::string(out_.vars[v].name) +
                                             "' has no probability block"};
    }
  }
  return {};
}

}  // namespace

std::string file::where(std::size_t offset) const { return place(name, text, offset); }

// Splits x back into one state per parent. For parents with 2 and 3 states, x = 5 gives 5 % 3 = 2
// for the last, then 5 / 3 = 1 and 1 % 2 = 1 for the first. Needs the variable's parent range and
// the parents' states, so the parser calls it only after block_parents.
std::string file::configuration(std::uint32_t v, std::uint64_t x) const {
  const variable& var = vars[v];
  const int k = var.k();
  if (k == 0) return "";
  std::vector<std::string_view> digits(static_cast<std::size_t>(k));
  // Goes backwards because the last parent is the least significant digit.
  for (int j = k - 1; j >= 0; --j) {
    const std::uint32_t u = parents[var.parent_begin + static_cast<std::uint32_t>(j)];
    const auto c = static_cast<std::uint64_t>(vars[u].states());
    digits[static_cast<std::size_t>(j)] = state(u, static_cast<int>(x % c));
    x /= c;
  }
  std::string s = "(";
  for (int j = 0; j < k; ++j) {
    if (j) s += ", ";
    s += digits[static_cast<std::size_t>(j)];
  }
  return s + ")";
}

std::string file::state_list(std::uint32_t v) const {
  std::string s = "(";
  for (int i = 0; i < vars[v].states(); ++i) {
    if (i) s += ", ";
    s += state(v, i);
  }
  return s + ")";
}

// Starts from an empty `out`, whatever it held before. Bytes taken from `memory` stay taken, also
// when the parse fails.
net::error parse(std::string_view text, std::string_view name, budget& memory, file& out) {
  out = file();
  out.name = name;
  out.text = text;
  parser p(text, name, memory, out);
  auto e = p.run();
  // A failed parse leaves no half-filled tables behind; name and text are kept, so out.where()
  // still works. The initializers follow the order of the members of `file`.
  if (e.code != error_code::none) out = file{name, text, {}, {}, {}, {}, {}, {}};
  return e;
}

}  // namespace ipb::formats::bif
