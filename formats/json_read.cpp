// Reading the JSON network format with simdjson's on-demand parser: one pass over the document,
// every value consumed where it stands, nothing but byte offsets kept for messages. When the
// parser fails, a small syntax checker of our own finds the first fault and says what was
// expected there, so that a user sees "net.json:3:17: expected ',' or '}'" rather than the
// parser's error code.
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

#include "formats/json.hpp"
#include "formats/json_syntax.hpp"

namespace ipb::formats {
namespace {

namespace od = simdjson::ondemand;
using net::error;
using net::error_code;

std::string num(double x) { return net::shortest(x); }

// The nearest double to a number token that simdjson parsed as `fast`. simdjson's own result is
// correctly rounded for up to 19 significant digits, but its fallback for longer mantissas
// misreads some ("0.2500000000000000000000" as 0.000969), so a mantissa too long for the fast
// path is read again with from_chars, which rounds correctly for any length. Shortest round-trip
// output never has more than 17 digits, so files this project writes never take the slow path.
double exact_number(std::string_view token, double fast) {
  constexpr std::size_t fast_digits = 19;
  // A token this short cannot hold more than 19 digits, so the usual case skips the count.
  if (token.size() <= fast_digits) return fast;
  std::size_t digits = 0, end = 0;
  bool leading = true;
  for (; end < token.size(); ++end) {
    const char c = token[end];
    if (c >= '0' && c <= '9') {
      // Zeros before the first other digit are not significant, those after it are: 0.00012 counts
      // 2 digits and 1.50 counts 3.
      leading = leading && c == '0';
      digits += leading ? 0 : 1;
    } else if (c != '.' && c != '-') {
      break;
    }
  }
  if (digits <= fast_digits) return fast;
  // The raw token can carry blanks after the number. They are cut off here, because the test below
  // requires from_chars to stop exactly at the end.
  while (end < token.size() && token[end] != ' ' && token[end] != '\n' && token[end] != '\r' &&
         token[end] != '\t') {
    ++end;  // the exponent
  }
  double x = fast;
  const auto r = std::from_chars(token.data(), token.data() + end, x);
  // The second reading counts only if it succeeded and used the whole number; otherwise, as on a
  // range error, the parser's value stands.
  return r.ec == std::errc{} && r.ptr == token.data() + end ? x : fast;
}

// Reads one document. run() checks the text and walks the root object, variable() takes one
// element of "variables", and strings() and entry() take its name lists and table entries. These
// three helpers return false with err_ set, and run() passes that error on. The reader borrows the
// text, the name and the options, so they must outlive it, and text_padding readable bytes must
// follow the text.
class reader {
 public:
  reader(std::string_view text, std::string_view name, const read_options& options)
      : t_(text), name_(name), options_(options), builder_(options.memory_limit) {}

  net::result<net::network> run();

 private:
  std::string where(std::size_t offset) const { return place(name_, t_, offset); }
  // A pointer outside the text maps to its end, so a message can be placed whatever the parser
  // reports. Offsets count from the start of t_, a byte-order mark included.
  std::size_t offset_of(const char* p) const {
    return p >= t_.data() && p <= t_.data() + t_.size() ? static_cast<std::size_t>(p - t_.data())
                                                        : t_.size();
  }
  // Peeks at the raw token, which leaves the value unconsumed, so the offset can be taken before
  // the value is read.
  std::size_t offset_of(od::value& v) { return offset_of(v.raw_json_token().data()); }
  // An error at `offset`, unless the text has a syntax fault: then that one, which is what the
  // parser most likely stumbled on.
  error at(std::size_t offset, error_code code, const std::string& what) {
    // This scans the text again from its start, a cost paid only once reading has already failed.
    if (auto f = find_syntax_fault(t_, bom_size(t_))) {
      return {error_code::syntax, where(f->at) + ": " + f->what};
    }
    return {code, where(offset) + ": " + what};
  }
  // Running out of memory says nothing about the text, so it bypasses the syntax scan. The other
  // codes go through at(), where a syntax fault replaces the parser's wording.
  error parser_error(simdjson::error_code e, std::size_t offset) {
    if (e == simdjson::MEMALLOC) {
      return {error_code::out_of_memory, std::string(name_) + ": out of memory while parsing"};
    }
    if (e == simdjson::DEPTH_ERROR) {
      return at(offset, error_code::syntax, "nesting too deep");
    }
    return at(offset, error_code::syntax, simdjson::error_message(e));
  }

  bool variable(od::value& v, std::uint32_t index);
  bool entry(od::value& v, std::size_t k);
  bool strings(od::value& v, std::vector<std::string>& into, const char* key);

  std::string_view t_;
  std::string_view name_;
  const read_options& options_;
  net::network_builder builder_;
  // Set by strings(), entry() and variable() before they return false; it has no meaning after
  // they return true.
  error err_{};
  std::vector<std::uint64_t> var_at_;  // byte offset of each variable's object
  // These four lists hold the current variable only. They are cleared, not rebuilt, for the next
  // one, so their memory is reused.
  std::vector<std::string> states_, parents_;
  std::vector<double> lower_, upper_;
  std::uint64_t entries_ = 0;  // table entries so far, for the memory check
  struct bad_entry {
    std::size_t index, at;
    error_code code;
    std::string what;
  };
  // The first unacceptable value in the current "p". It is held back until the object has been
  // read, because "name" may come after "p" and because a missing name, wrong states, too many
  // parents or a wrong table size are reported in preference to it.
  std::optional<bad_entry> bad_;
};

// Replaces `into` with copies of the array's strings. An empty array gives an empty list; the
// caller judges the count. After a failure `into` may hold the names read so far.
bool reader::strings(od::value& v, std::vector<std::string>& into, const char* key) {
  const std::size_t at_v = offset_of(v);
  od::array a;
  if (auto e = v.get_array().get(a)) {
    err_ =
        e == simdjson::INCORRECT_TYPE
            ? at(at_v, error_code::syntax, std::string("\"") + key + "\" must be an array of names")
            : parser_error(e, at_v);
    return false;
  }
  into.clear();
  for (auto item : a) {
    od::value s;
    if (auto e = item.get(s)) {
      err_ = parser_error(e, at_v);
      return false;
    }
    const std::size_t at_s = offset_of(s);
    std::string_view sv;
    if (auto e = s.get_string().get(sv)) {
      err_ = e == simdjson::INCORRECT_TYPE
                 ? at(at_s, error_code::syntax,
                      std::string("\"") + key + "\" must hold names (strings)")
                 : parser_error(e, at_s);
      return false;
    }
    into.emplace_back(sv);
  }
  return true;
}

// Reads entry k of "p" and appends one value to each of lower_ and upper_: 0.3 appends 0.3 to
// both, [0.2, 0.5] appends 0.2 and 0.5. It returns false only for a wrong shape or a parse error;
// a value that is no probability sets bad_ and reading goes on.
bool reader::entry(od::value& v, std::size_t k) {
  const std::size_t at_v = offset_of(v);
  od::json_type type;
  if (auto e = v.type().get(type)) {
    err_ = parser_error(e, at_v);
    return false;
  }
  double lo, hi;
  std::string_view huge;  // a well-formed number beyond the range of doubles
  auto number = [&](od::value& x, double& into) {
    if (auto e = x.get_double().get(into)) {
      const std::size_t at_x = offset_of(x);
      // NUMBER_ERROR stands for malformed and for out-of-range numbers alike. If the text has no
      // syntax fault, the number is well formed but too large, such as 1e400. It becomes an
      // infinity, which the range test below turns down, and its spelling is kept for the message.
      if (e == simdjson::NUMBER_ERROR && !find_syntax_fault(t_, bom_size(t_))) {
        huge = x.raw_json_token();
        // The raw token can include the blanks up to the next token, which would otherwise show up
        // in the message.
        while (!huge.empty() && (huge.back() == ' ' || huge.back() == '\n' || huge.back() == '\r' ||
                                 huge.back() == '\t')) {
          huge.remove_suffix(1);
        }
        into = huge.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
        return true;
      }
      err_ =
          e == simdjson::INCORRECT_TYPE
              ? at(at_x, error_code::syntax, "an entry of \"p\" must be a number or [lower, upper]")
              : parser_error(e, at_x);
      return false;
    }
    into = exact_number(x.raw_json_token(), into);
    return true;
  };
  if (type == od::json_type::number) {
    if (!number(v, lo)) return false;
    hi = lo;
  } else if (type == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) {
      err_ = parser_error(e, at_v);
      return false;
    }
    int n = 0;
    for (auto item : a) {
      od::value x;
      if (auto e = item.get(x)) {
        err_ = parser_error(e, at_v);
        return false;
      }
      // Tested before the number is read, so a third value never overwrites hi.
      if (n >= 2) {
        err_ = at(offset_of(x), error_code::syntax,
                  "an interval [lower, upper] holds two numbers, not more");
        return false;
      }
      if (!number(x, n == 0 ? lo : hi)) return false;
      ++n;
    }
    // Catches [] and [0.5]. Past this point both lo and hi have been set.
    if (n != 2) {
      err_ = at(at_v, error_code::syntax,
                "an interval [lower, upper] holds two numbers, not " + std::to_string(n));
      return false;
    }
  } else {
    err_ = at(at_v, error_code::syntax, "an entry of \"p\" must be a number or [lower, upper]");
    return false;
  }
  if (!bad_) {
    for (int s = 0; s < 2; ++s) {
      const double p = s ? hi : lo;
      // The lower end is tested first, so it is the one reported when both are out of range. The
      // infinities that number() stores for huge values fail here too.
      if (!(p >= 0.0 && p <= 1.0)) {
        bad_ = bad_entry{k, at_v, error_code::probability,
                         (huge.empty() ? num(p) : std::string(huge)) + " is outside [0, 1]"};
        break;
      }
    }
    // Equal ends pass, since a single number is stored as an interval of zero width.
    if (!bad_ && lo > hi) {
      bad_ = bad_entry{k, at_v, error_code::interval_order,
                       "the lower end " + num(lo) + " is above the upper end " + num(hi)};
    }
  }
  // Appended even when the entry is bad, so that the list length is the true number of entries
  // when variable() checks the table size.
  lower_.push_back(lo);
  upper_.push_back(hi);
  return true;
}

// Reads one variable object and hands it to the builder. Keys may come in any order, so checks
// that involve several of them wait until the loop is over. index serves only to identify a
// variable that has no name.
bool reader::variable(od::value& v, std::uint32_t index) {
  const std::size_t at_v = offset_of(v);
  od::object obj;
  if (auto e = v.get_object().get(obj)) {
    err_ = e == simdjson::INCORRECT_TYPE
               ? at(at_v, error_code::syntax,
                    "a variable must be an object with \"name\", \"parents\" and \"p\"")
               : parser_error(e, at_v);
    return false;
  }
  std::optional<std::string_view> name;
  bool has_states = false, has_parents = false, has_p = false;
  std::size_t at_p = at_v;
  states_.clear();
  parents_.clear();
  lower_.clear();
  upper_.clear();
  bad_.reset();
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) {
      err_ = parser_error(e, at_v);
      return false;
    }
    od::value value;
    if (auto e = field.value().get(value)) {
      err_ = parser_error(e, at_v);
      return false;
    }
    const std::size_t at_value = offset_of(value);
    // Returns true, with err_ set, if the key was seen before; otherwise marks it as seen.
    auto twice = [&](bool& seen) {
      if (seen) {
        err_ = at(at_value, error_code::syntax, "the key \"" + std::string(key) + "\" is repeated");
        return true;
      }
      seen = true;
      return false;
    };
    if (key == "name") {
      // The optional itself records whether a name was read, so twice() gets a throwaway flag to
      // set.
      bool seen = name.has_value();
      if (twice(seen)) return false;
      std::string_view s;
      if (auto e = value.get_string().get(s)) {
        err_ = e == simdjson::INCORRECT_TYPE
                   ? at(at_value, error_code::syntax, "\"name\" must be a string")
                   : parser_error(e, at_value);
        return false;
      }
      if (s.empty()) {
        err_ = {error_code::syntax, where(at_value) + ": a variable's name may not be empty"};
        return false;
      }
      // The view can be kept while later fields are read: unescaped strings stay in the parser's
      // buffer until it parses another document or is destroyed.
      name = s;
    } else if (key == "states") {
      if (twice(has_states) || !strings(value, states_, "states")) return false;
    } else if (key == "parents") {
      if (twice(has_parents) || !strings(value, parents_, "parents")) return false;
    } else if (key == "p") {
      if (twice(has_p)) return false;
      at_p = at_value;
      od::array a;
      if (auto e = value.get_array().get(a)) {
        err_ = e == simdjson::INCORRECT_TYPE
                   ? at(at_value, error_code::syntax,
                        "\"p\" must be an array of numbers or [lower, upper] pairs")
                   : parser_error(e, at_value);
        return false;
      }
      std::size_t k = 0;
      for (auto item : a) {
        od::value x;
        if (auto e = item.get(x)) {
          err_ = parser_error(e, at_value);
          return false;
        }
        if (!entry(x, k++)) return false;
      }
    } else {
      err_ = at(at_value, error_code::syntax,
                "unknown key \"" + std::string(key) +
                    "\" (a variable has \"name\", \"states\", \"parents\" and \"p\")");
      return false;
    }
  }
  if (!name) {
    err_ = {error_code::syntax,
            where(at_v) + ": variable " + std::to_string(index) + " has no \"name\""};
    return false;
  }
  // Made only for a message: a place costs a scan of the text up to it.
  auto who = [&] { return where(at_v) + ": variable '" + std::string(*name) + "'"; };
  // "states" may be left out; the builder then receives an empty list. An empty array that is
  // written out is an error.
  if (has_states && states_.size() != 2) {
    err_ = {error_code::not_binary, who() + " has " + std::to_string(states_.size()) +
                                        " states; only binary variables (2 states) are supported"};
    return false;
  }
  if (has_states && states_[0] == states_[1]) {
    err_ = {error_code::not_binary, who() + " has two states named '" + states_[0] + "'"};
    return false;
  }
  const std::size_t k = parents_.size();
  // This has to come before the shift below, which relies on k being bounded.
  if (k > static_cast<std::size_t>(net::max_parents)) {
    err_ = {error_code::too_many_parents, who() + " has " + std::to_string(k) +
                                              " parents; at most " +
                                              std::to_string(net::max_parents) + " are supported"};
    return false;
  }
  if (!has_p) {
    err_ = {error_code::missing_table, who() + " has no \"p\" (its probability table)"};
    return false;
  }
  // One entry per configuration of the parents: 1 without parents, 4 with two. The lists grow
  // together, so checking the length of lower_ covers upper_ as well.
  const std::size_t need = std::size_t{1} << k;
  if (lower_.size() != need) {
    err_ = {error_code::table_size,
            where(at_p) + ": variable '" + std::string(*name) + "' has " + std::to_string(k) +
                (k == 1 ? " parent" : " parents") + ", so \"p\" needs 2^" + std::to_string(k) +
                " = " + std::to_string(need) + " entries, not " + std::to_string(lower_.size())};
    return false;
  }
  if (bad_) {
    err_ = {bad_->code, where(bad_->at) + ": variable '" + std::string(*name) + "': entry " +
                            std::to_string(bad_->index) + " of \"p\": " + bad_->what};
    return false;
  }
  entries_ += need;
  // Recorded in step with add_variable, so that a variable's number is also its index here; the
  // locator in run() relies on it.
  var_at_.push_back(at_v);
  builder_.add_variable(*name, states_, parents_, lower_, upper_);
  return true;
}

// Drives the whole reading, once per reader: limits are checked before the parser allocates
// anything, the walk over the root fills builder_, and build() has the last word on the network.
// The first error ends the reading.
net::result<net::network> reader::run() {
  net::result<net::network> out;
  // Moves `out` away, so every use has to return its result at once.
  auto failed = [&](error e) {
    out.err = std::move(e);
    return std::move(out);
  };
  if (auto e = check_text(name_, t_); e.code != error_code::none) return failed(e);
  // A limit of zero means that the machine's physical memory is the limit.
  const std::uint64_t limit =
      options_.memory_limit ? options_.memory_limit : net::physical_memory();
  // The parser's working memory: its structural index and string buffer, about five bytes per
  // byte of text, besides the text itself.
  const std::uint64_t parse_need = 6 * static_cast<std::uint64_t>(t_.size());
  if (parse_need > limit) {
    return failed(
        {error_code::too_large, std::string(name_) + ": parsing " + std::to_string(t_.size()) +
                                    " bytes of JSON needs about " + std::to_string(parse_need) +
                                    " bytes, more than the memory limit of " +
                                    std::to_string(limit) + " bytes"});
  }
  // The parser's structural index holds 32-bit positions, so this bound applies however much
  // memory there is.
  if (t_.size() > 0xffffffffu - 64) {
    return failed({error_code::too_large, std::string(name_) + ": JSON files of 4 GiB or more "
                                                               "are not supported"});
  }
  const std::size_t start = bom_size(t_);
  {
    // Sizes for the builder from one pass over the text: an object per variable, a string per
    // parent besides a variable's keys and name, and two numbers per interval. Hints only.
    std::size_t braces = 0, quotes = 0, commas = 0;
    for (const char c : t_) {
      braces += c == '{';
      quotes += c == '"';
      commas += c == ',';
    }
    // One brace belongs to the root. Take A with no parents and one interval, and B with parent A
    // and two intervals, both with a "parents" key and without "states": 3 braces, 10 strings and
    // 9 commas. That gives 2 variables, 10 - 8 = 2 parents (one too many, because the key
    // "variables" is counted) and (9 - 6) / 2 + 2 = 3 entries.
    const std::size_t vars = braces > 0 ? braces - 1 : 0;
    const std::size_t strings = quotes / 2;
    // The comparison protects the unsigned subtraction, which would wrap to a huge count when a
    // text has fewer strings than assumed; the commas below are treated alike.
    const std::size_t parents = strings > 4 * vars ? strings - 4 * vars : 0;
    const std::size_t entries = commas > 3 * vars ? (commas - 3 * vars) / 2 + vars : vars;
    // Within the memory limit only: a hint never makes reading fail.
    if (vars * 256 + parents * 40 + entries * 16 <= limit / 2) {
      builder_.reserve(vars, parents, entries);
    }
  }
  od::parser parser;
  od::document doc;
  // A view into t_, not a copy: the parser's pointers therefore remain inside t_, as offset_of()
  // needs.
  const std::string_view body = t_.substr(start);
  // The parser may read beyond the end of its input. The view declares text_padding bytes there
  // without checking them, so the text handed to the reader must really have them.
  if (auto e = parser
                   .iterate(simdjson::padded_string_view(body.data(), body.size(),
                                                         body.size() + text_padding))
                   .get(doc)) {
    return failed(parser_error(e, start));
  }
  od::object root;
  if (auto e = doc.get_object().get(root)) {
    return failed(
        e == simdjson::INCORRECT_TYPE
            ? at(start, error_code::syntax, "expected a JSON object: {\"variables\": [...]}")
            : parser_error(e, start));
  }
  bool has_name = false, has_vars = false;
  for (auto field : root) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return failed(parser_error(e, start));
    od::value value;
    if (auto e = field.value().get(value)) return failed(parser_error(e, start));
    const std::size_t at_value = offset_of(value);
    if ((key == "name" && has_name) || (key == "variables" && has_vars)) {
      return failed(
          at(at_value, error_code::syntax, "the key \"" + std::string(key) + "\" is repeated"));
    }
    if (key == "name") {
      has_name = true;
      std::string_view s;
      if (auto e = value.get_string().get(s)) {
        return failed(e == simdjson::INCORRECT_TYPE
                          ? at(at_value, error_code::syntax, "\"name\" must be a string")
                          : parser_error(e, at_value));
      }
      builder_.set_name(std::string(s));
    } else if (key == "variables") {
      has_vars = true;
      od::array vars;
      if (auto e = value.get_array().get(vars)) {
        return failed(
            e == simdjson::INCORRECT_TYPE
                ? at(at_value, error_code::syntax, "\"variables\" must be an array of variables")
                : parser_error(e, at_value));
      }
      std::uint32_t index = 0;
      for (auto item : vars) {
        od::value v;
        if (auto e = item.get(v)) return failed(parser_error(e, at_value));
        if (!variable(v, index++)) return failed(std::move(err_));
        // An entry takes two doubles, 16 bytes. Testing after each variable stops an oversized
        // file early instead of after all its tables have been stored.
        if (entries_ * 16 > limit) {
          return failed({error_code::too_large,
                         std::string(name_) + ": the tables need more than the memory limit of " +
                             std::to_string(limit) + " bytes"});
        }
      }
    } else {
      return failed(at(
          at_value, error_code::syntax,
          "unknown key \"" + std::string(key) + "\" (a network has \"name\" and \"variables\")"));
    }
  }
  // Anything after the root object (the location is out of bounds exactly at the end).
  if (const char* p = nullptr; !doc.current_location().get(p)) {
    return failed(
        at(offset_of(p), error_code::syntax, "unexpected text after the end of the network"));
  }
  if (!has_vars) {
    return failed({error_code::syntax, where(start) + ": the network has no \"variables\" array"});
  }
  parser = od::parser();  // its memory is not needed for the checks that follow
  // Gives the builder a text position for a variable number. It captures this, so it may be called
  // only while the reader exists, which covers the build() below.
  builder_.set_locator(
      [this](std::uint32_t v) { return where(static_cast<std::size_t>(var_at_[v])); });
  out = builder_.build();
  // A message that already starts with the name is left alone, so that the name does not appear
  // twice.
  if (!out.ok() && !out.err.message.starts_with(name_)) {
    out.err.message = std::string(name_) + ": " + out.err.message;
  }
  return out;
}

}  // namespace

// An error from read_file is passed on as it is, with an empty network beside it.
net::result<net::network> read_json(const std::string& path, const read_options& options) {
  auto text = read_file(path, options.memory_limit);
  if (!text.ok()) return {net::network(), std::move(text.err)};
  // Allocation failures arrive in two ways: the parser returns MEMALLOC, while strings and vectors
  // throw. The catch makes the second kind an out_of_memory result like the first.
  try {
    return reader(text.value, path, options).run();
  } catch (const std::bad_alloc&) {
    return {net::network(), {error_code::out_of_memory, path + ": out of memory while reading"}};
  }
}

net::result<net::network> read_json_text(std::string_view text, std::string_view name,
                                         const read_options& options) {
  try {
    // The caller's view promises nothing about the bytes after it, so the text is copied. The
    // padding is written and then cut off again: resize only shortens the string, and the bytes
    // stay in its allocation, where the parser may read them. Reserving first avoids a second
    // allocation.
    std::string padded;
    padded.reserve(text.size() + text_padding);
    padded.assign(text);
    padded.append(text_padding, '\0');
    padded.resize(text.size());
    return reader(padded, name, options).run();
  } catch (const std::bad_alloc&) {
    return {net::network(),
            {error_code::out_of_memory, std::string(name) + ": out of memory while reading"}};
  }
}

}  // namespace ipb::formats
