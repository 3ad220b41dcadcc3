// Reading the JSON network format with simdjson's on-demand parser: one pass over the document,
// every value consumed where it stands, nothing but byte offsets kept for messages. When the
// parser fails, a small syntax checker of our own finds the first fault and says what was
// expected there, so that a user sees "net.json:3:17: expected ',' or '}'" rather than the
// parser's error code.
#include <simdjson.h>

#include <algorithm>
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
  if (token.size() <= fast_digits) return fast;
  std::size_t digits = 0, end = 0;
  bool leading = true;
  for (; end < token.size(); ++end) {
    const char c = token[end];
    if (c >= '0' && c <= '9') {
      leading = leading && c == '0';
      digits += leading ? 0 : 1;
    } else if (c != '.' && c != '-') {
      break;
    }
  }
  if (digits <= fast_digits) return fast;
  while (end < token.size() && token[end] != ' ' && token[end] != '\n' && token[end] != '\r' &&
         token[end] != '\t') {
    ++end;  // the exponent
  }
  double x = fast;
  const auto r = std::from_chars(token.data(), token.data() + end, x);
  return r.ec == std::errc{} && r.ptr == token.data() + end ? x : fast;
}

class reader {
 public:
  reader(std::string_view text, std::string_view name, const read_options& options)
      : t_(text), name_(name), options_(options), builder_(options.memory_limit) {}

  net::result<net::network> run();

 private:
  std::string where(std::size_t offset) const { return place(name_, t_, offset); }
  std::size_t offset_of(const char* p) const {
    return p >= t_.data() && p <= t_.data() + t_.size() ? static_cast<std::size_t>(p - t_.data())
                                                        : t_.size();
  }
  std::size_t offset_of(od::value& v) { return offset_of(v.raw_json_token().data()); }
  // An error at `offset`, unless the text has a syntax fault: then that one, which is what the
  // parser most likely stumbled on.
  error at(std::size_t offset, error_code code, const std::string& what) {
    if (auto f = find_syntax_fault(t_, bom_size(t_))) {
      return {error_code::syntax, where(f->at) + ": " + f->what};
    }
    return {code, where(offset) + ": " + what};
  }
  error parser_error(simdjson::error_code e, std::size_t offset) {
    if (e == simdjson::MEMALLOC) {
      return {error_code::out_of_memory, std::string(name_) + ": out of memory while parsing"};
    }
    if (e == simdjson::DEPTH_ERROR) {
      return at(offset, error_code::syntax, "nesting too deep");
    }
    return at(offset, error_code::syntax, simdjson::error_message(e));
  }

  // True when `e` is no error; else false, with err_ the error at `offset`: `wrong_type` (what the
  // value must be) for a value of another type, else the parser's own.
  bool check(simdjson::error_code e, std::size_t offset, const char* wrong_type = nullptr) {
    if (!e) return true;
    err_ = e == simdjson::INCORRECT_TYPE && wrong_type ? at(offset, error_code::syntax, wrong_type)
                                                       : parser_error(e, offset);
    return false;
  }

  // Calls each(x) for every element x of the array v at `offset` while it returns true; false
  // when one did not, or on an error (`wrong_type` as in check).
  template <class Each>
  bool elements(od::value& v, std::size_t offset, const char* wrong_type, Each&& each) {
    od::array a;
    if (!check(v.get_array().get(a), offset, wrong_type)) return false;
    for (auto item : a) {
      od::value x;
      if (!check(item.get(x), offset) || !each(x)) return false;
    }
    return true;
  }

  struct raw_item {
    double lo = 0, hi = 0;
    bool pair = false;      // written [lower, upper] (for a vertex's head: always)
    std::size_t at = 0;
    std::string_view huge;  // the text of a number beyond the range of doubles
  };
  struct raw_row {
    enum class shape : std::uint8_t { number, list, vertices } kind = shape::number;
    std::size_t at = 0;
    std::uint32_t begin = 0, end = 0;  // into items_; vertices: per point a head, then its numbers
  };

  bool variable(od::value& v, std::uint32_t index);
  bool number(od::value& x, double& into, std::string_view& huge, const char* shape);
  bool item(od::value& x, raw_item& out, const char* shape);
  bool row(od::value& v);
  bool vertex(od::value& v);
  bool rows_for(std::string_view name, std::size_t k);
  bool strings(od::value& v, std::vector<std::string>& into, const char* key);

  std::string_view t_;
  std::string_view name_;
  const read_options& options_;
  net::network_builder builder_;
  error err_{};
  std::vector<std::uint64_t> var_at_;  // byte offset of each variable's object
  std::vector<std::string> states_, parents_;
  std::vector<double> lower_, upper_;
  std::vector<raw_row> rows_;
  std::vector<raw_item> items_;
  bool general_ = false;  // the variable goes to add_states_variable
  std::vector<net::network_builder::row_input> in_rows_;
  std::vector<double> in_values_;
  std::uint64_t entries_ = 0;  // table entries so far, for the memory check
  // The first variable whose row count is not 2^k: an error if every variable is binary (else
  // the builder judges the counts, which depend on the parents' states).
  bool all_binary_ = true;
  std::optional<error> size_fault_;
};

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
    if (!check(item.get(s), at_v)) return false;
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

// One number of a row; `huge` keeps the text of a well-formed number beyond the range of doubles.
bool reader::number(od::value& x, double& into, std::string_view& huge, const char* shape) {
  if (auto e = x.get_double().get(into)) {
    const std::size_t at_x = offset_of(x);
    if (e == simdjson::NUMBER_ERROR && !find_syntax_fault(t_, bom_size(t_))) {
      huge = x.raw_json_token();
      while (!huge.empty() && (huge.back() == ' ' || huge.back() == '\n' || huge.back() == '\r' ||
                               huge.back() == '\t')) {
        huge.remove_suffix(1);
      }
      into = huge.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    err_ = e == simdjson::INCORRECT_TYPE ? at(at_x, error_code::syntax, shape)
                                         : parser_error(e, at_x);
    return false;
  }
  into = exact_number(x.raw_json_token(), into);
  return true;
}

// An item of a row: a number or [lower, upper].
bool reader::item(od::value& x, raw_item& out, const char* shape) {
  out = raw_item{};
  out.at = offset_of(x);
  od::json_type type{};
  if (!check(x.type().get(type), out.at)) return false;
  if (type == od::json_type::number) {
    if (!number(x, out.lo, out.huge, shape)) return false;
    out.hi = out.lo;
    return true;
  }
  if (type != od::json_type::array) {
    err_ = at(out.at, error_code::syntax, shape);
    return false;
  }
  od::array a;
  if (!check(x.get_array().get(a), out.at)) return false;
  out.pair = true;
  int n = 0;
  for (auto it : a) {
    od::value y;
    if (!check(it.get(y), out.at)) return false;
    if (n >= 2) {
      err_ = at(offset_of(y), error_code::syntax,
                "an interval [lower, upper] holds two numbers, not more");
      return false;
    }
    std::string_view huge;
    if (!number(y, n == 0 ? out.lo : out.hi, huge,
                "an interval [lower, upper] holds two numbers")) {
      return false;
    }
    if (!huge.empty() && out.huge.empty()) out.huge = huge;
    ++n;
  }
  if (n != 2) {
    err_ = at(out.at, error_code::syntax,
              "an interval [lower, upper] holds two numbers, not " + std::to_string(n));
    return false;
  }
  return true;
}

// One row of "p", kept as written until the variable's number of states is known: a number, a
// list of items, or {"vertices": [[...], ...]}.
bool reader::row(od::value& v) {
  constexpr const char* shape =
      "an entry of \"p\" must be a number, [lower, upper], a list of one entry per state or "
      "{\"vertices\": [...]}";
  raw_row r{};
  r.at = offset_of(v);
  od::json_type type{};
  if (!check(v.type().get(type), r.at)) return false;
  r.begin = static_cast<std::uint32_t>(items_.size());
  if (type == od::json_type::number) {
    r.kind = raw_row::shape::number;
    raw_item it{};
    it.at = r.at;
    if (!number(v, it.lo, it.huge, shape)) return false;
    it.hi = it.lo;
    items_.push_back(it);
  } else if (type == od::json_type::array) {
    r.kind = raw_row::shape::list;
    const bool read = elements(v, r.at, nullptr, [&](od::value& x) {
      raw_item it;
      if (!item(x, it, "an entry of a row must be a number or [lower, upper]")) return false;
      items_.push_back(it);
      return true;
    });
    if (!read) return false;
  } else if (type == od::json_type::object) {
    r.kind = raw_row::shape::vertices;
    od::object obj;
    if (!check(v.get_object().get(obj), r.at)) return false;
    bool seen = false;
    for (auto field : obj) {
      std::string_view key;
      if (!check(field.unescaped_key().get(key), r.at)) return false;
      od::value value;
      if (!check(field.value().get(value), r.at)) return false;
      const std::size_t at_value = offset_of(value);
      if (key != "vertices" || seen) {
        err_ = at(at_value, error_code::syntax,
                  seen ? std::string("the key \"vertices\" is repeated")
                       : "unknown key \"" + std::string(key) +
                             "\" (a row of extreme points is {\"vertices\": [[...], ...]})");
        return false;
      }
      seen = true;
      if (!elements(value, at_value, "\"vertices\" must be an array of distributions",
                    [&](od::value& pv) { return vertex(pv); })) {
        return false;
      }
    }
    if (!seen) {
      err_ = at(r.at, error_code::syntax,
                "a row of extreme points is {\"vertices\": [[...], ...]}; \"vertices\" is missing");
      return false;
    }
  } else {
    err_ = at(r.at, error_code::syntax, shape);
    return false;
  }
  r.end = static_cast<std::uint32_t>(items_.size());
  rows_.push_back(r);
  return true;
}

// Turns the rows kept by row() into the builder's input for a variable of k states. Returns
// false with err_ set at the first fault.
bool reader::rows_for(std::string_view name, std::size_t k) {
  auto who = [&](const raw_row& r, std::size_t x) {
    return where(r.at) + ": variable '" + std::string(name) + "': entry " + std::to_string(x) +
           " of \"p\": ";
  };
  auto text_of = [](const raw_item& it, double p) {
    return it.huge.empty() ? num(p) : std::string(it.huge);
  };
  // Binary variables whose rows are all the shorthand keep the binary reading exactly.
  bool shorthand = k == 2;
  for (std::size_t x = 0; x < rows_.size() && shorthand; ++x) {
    const raw_row& r = rows_[x];
    if (r.kind == raw_row::shape::vertices) shorthand = false;
    if (r.kind == raw_row::shape::list) {
      for (std::uint32_t i = r.begin; i < r.end; ++i) shorthand &= !items_[i].pair;
    }
  }
  lower_.clear();
  upper_.clear();
  in_rows_.clear();
  in_values_.clear();
  general_ = !shorthand;
  for (std::size_t x = 0; x < rows_.size(); ++x) {
    const raw_row& r = rows_[x];
    const std::uint32_t n = r.end - r.begin;
    const bool plain_list =
        r.kind == raw_row::shape::list &&
        std::none_of(items_.begin() + r.begin, items_.begin() + r.end,
                     [](const raw_item& it) { return it.pair; });
    if (k == 2 && (r.kind == raw_row::shape::number || plain_list)) {
      // [lower, upper] of state 1, or one number.
      if (plain_list && n != 2) {
        err_ = {error_code::syntax,
                n > 2 ? where(items_[r.begin + 2].at) +
                            ": an interval [lower, upper] holds two numbers, not more"
                      : where(r.at) + ": an interval [lower, upper] holds two numbers, not " +
                            std::to_string(n)};
        return false;
      }
      const raw_item& a = items_[r.begin];
      const raw_item& b = items_[r.begin + (n == 2 ? 1 : 0)];
      const double lo = a.lo, hi = plain_list ? b.lo : a.hi;
      for (int s = 0; s < 2; ++s) {
        const double p = s ? hi : lo;
        if (!(p >= 0.0 && p <= 1.0)) {
          err_ = {error_code::probability,
                  who(r, x) + text_of(s && plain_list ? b : a, p) + " is outside [0, 1]"};
          return false;
        }
      }
      if (lo > hi) {
        err_ = {error_code::interval_order, who(r, x) + "the lower end " + num(lo) +
                                                " is above the upper end " + num(hi)};
        return false;
      }
      if (general_) {
        in_rows_.push_back({net::network_builder::row_input::form::state1, 0});
        in_values_.push_back(lo);
        in_values_.push_back(hi);
      } else {
        lower_.push_back(lo);
        upper_.push_back(hi);
      }
      continue;
    }
    if (r.kind == raw_row::shape::number) {
      err_ = {error_code::table_size, who(r, x) + "the variable has " + std::to_string(k) +
                                          " states, so a row is a list of " + std::to_string(k) +
                                          " entries or {\"vertices\": [...]}, not one number"};
      return false;
    }
    const std::size_t vb = in_values_.size();
    if (r.kind == raw_row::shape::list) {
      if (n != k) {
        err_ = {error_code::table_size, who(r, x) + "the variable has " + std::to_string(k) +
                                            " states, so a row holds " + std::to_string(k) +
                                            " entries, not " + std::to_string(n)};
        return false;
      }
      for (std::uint32_t i = r.begin; i < r.end; ++i) in_values_.push_back(items_[i].lo);
      for (std::uint32_t i = r.begin; i < r.end; ++i) in_values_.push_back(items_[i].hi);
      in_rows_.push_back({net::network_builder::row_input::form::intervals, 0});
    } else {
      std::uint32_t points = 0;
      for (std::uint32_t i = r.begin; i < r.end;) {
        const auto m = static_cast<std::uint32_t>(items_[i].lo);
        if (m != k) {
          err_ = {error_code::table_size, where(items_[i].at) + ": variable '" +
                                              std::string(name) + "': entry " + std::to_string(x) +
                                              " of \"p\": vertex " + std::to_string(points) +
                                              " holds " + std::to_string(m) +
                                              " probabilities; the variable has " +
                                              std::to_string(k) + " states"};
          return false;
        }
        for (std::uint32_t j = 1; j <= m; ++j) in_values_.push_back(items_[i + j].lo);
        i += m + 1;
        ++points;
      }
      in_rows_.push_back({net::network_builder::row_input::form::vertices, points});
    }
    const auto kind = r.kind == raw_row::shape::list ? net::row_kind::intervals
                                                     : net::row_kind::vertices;
    const std::span<const double> vals(in_values_.data() + vb, in_values_.size() - vb);
    if (auto e = net::check_row(static_cast<int>(k), kind, vals); e.code != error_code::none) {
      err_ = {e.code, who(r, x) + e.message};
      return false;
    }
  }
  return true;
}

// One extreme point of a row: a head item (at, and the count of its numbers in `lo`), then its
// numbers.
bool reader::vertex(od::value& v) {
  const std::size_t at_v = offset_of(v);
  raw_item head{};
  head.at = at_v;
  head.pair = true;
  const std::size_t head_at = items_.size();
  items_.push_back(head);
  std::uint32_t n = 0;
  const bool read = elements(
      v, at_v, "a vertex must be an array of probabilities, one per state", [&](od::value& x) {
        raw_item it{};
        it.at = offset_of(x);
        if (!number(x, it.lo, it.huge, "a vertex holds numbers (probabilities)")) {
          return false;
        }
        it.hi = it.lo;
        items_.push_back(it);
        ++n;
        return true;
      });
  items_[head_at].lo = n;
  return read;
}

bool reader::variable(od::value& v, std::uint32_t index) {
  const std::size_t at_v = offset_of(v);
  od::object obj;
  if (!check(v.get_object().get(obj), at_v,
             "a variable must be an object with \"name\", \"parents\" and \"p\""))
    return false;
  std::optional<std::string_view> name;
  bool has_states = false, has_parents = false, has_p = false;
  std::size_t at_p = at_v;
  states_.clear();
  parents_.clear();
  rows_.clear();
  items_.clear();
  for (auto field : obj) {
    std::string_view key;
    if (!check(field.unescaped_key().get(key), at_v)) return false;
    od::value value;
    if (!check(field.value().get(value), at_v)) return false;
    const std::size_t at_value = offset_of(value);
    auto twice = [&](bool& seen) {
      if (seen) {
        err_ = at(at_value, error_code::syntax, "the key \"" + std::string(key) + "\" is repeated");
        return true;
      }
      seen = true;
      return false;
    };
    if (key == "name") {
      bool seen = name.has_value();
      if (twice(seen)) return false;
      std::string_view s;
      if (!check(value.get_string().get(s), at_value, "\"name\" must be a string")) return false;
      if (s.empty()) {
        err_ = {error_code::syntax, where(at_value) + ": a variable's name may not be empty"};
        return false;
      }
      name = s;
    } else if (key == "states") {
      if (twice(has_states) || !strings(value, states_, "states")) return false;
    } else if (key == "parents") {
      if (twice(has_parents) || !strings(value, parents_, "parents")) return false;
    } else if (key == "p") {
      if (twice(has_p)) return false;
      at_p = at_value;
      if (!elements(value, at_value, "\"p\" must be an array of numbers or [lower, upper] pairs",
                    [&](od::value& x) { return row(x); })) {
        return false;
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
  const std::size_t states = has_states ? states_.size() : 2;
  if (states < 2 || states > static_cast<std::size_t>(net::max_states)) {
    err_ = {error_code::bad_states, who() + " has " + std::to_string(states) +
                                        " states; a variable has 2 to " +
                                        std::to_string(net::max_states)};
    return false;
  }
  for (std::size_t a = 0; a < states_.size(); ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      if (states_[a] == states_[b]) {
        err_ = {states == 2 ? error_code::not_binary : error_code::bad_states,
                who() + " has two states named '" + states_[a] + "'"};
        return false;
      }
    }
  }
  const std::size_t k = parents_.size();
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
  // The row count depends on the parents' states, known only once every variable is read: the
  // builder checks it. A binary variable's parents are mostly binary, checked here as before.
  const std::size_t need = std::size_t{1} << k;
  if (!rows_for(*name, states)) return false;
  const std::size_t got = rows_.size();
  all_binary_ &= states == 2;
  if (got != need && !size_fault_) {
    size_fault_ = error{
        error_code::table_size,
        where(at_p) + ": variable '" + std::string(*name) + "' has " + std::to_string(k) +
            (k == 1 ? " parent" : " parents") + ", so \"p\" needs 2^" + std::to_string(k) +
            " = " + std::to_string(need) + " entries, not " + std::to_string(got)};
  }
  entries_ += got * (states == 2 ? 1 : states);
  var_at_.push_back(at_v);
  if (states == 2 && !general_) {
    builder_.add_variable(*name, states_, parents_, lower_, upper_);
  } else {
    if (!has_states) states_ = {"0", "1"};
    builder_.add_states_variable(*name, states_, parents_, in_rows_, in_values_);
  }
  return true;
}

net::result<net::network> reader::run() {
  net::result<net::network> out;
  auto failed = [&](error e) {
    out.err = std::move(e);
    return std::move(out);
  };
  if (auto e = check_text(name_, t_); e.code != error_code::none) return failed(e);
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
    const std::size_t vars = braces > 0 ? braces - 1 : 0;
    const std::size_t strings = quotes / 2;
    const std::size_t parents = strings > 4 * vars ? strings - 4 * vars : 0;
    const std::size_t entries = commas > 3 * vars ? (commas - 3 * vars) / 2 + vars : vars;
    // Within the memory limit only: a hint never makes reading fail.
    if (vars * 256 + parents * 40 + entries * 16 <= limit / 2) {
      builder_.reserve(vars, parents, entries);
    }
  }
  od::parser parser;
  od::document doc;
  const std::string_view body = t_.substr(start);
  if (auto e = parser
                   .iterate(simdjson::padded_string_view(body.data(), body.size(),
                                                         body.size() + text_padding))
                   .get(doc)) {
    return failed(parser_error(e, start));
  }
  od::object root;
  if (!check(doc.get_object().get(root), start, "expected a JSON object: {\"variables\": [...]}")) {
    return failed(std::move(err_));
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
      if (!check(value.get_string().get(s), at_value, "\"name\" must be a string")) {
        return failed(std::move(err_));
      }
      builder_.set_name(std::string(s));
    } else if (key == "variables") {
      has_vars = true;
      std::uint32_t index = 0;
      const bool read = elements(
          value, at_value, "\"variables\" must be an array of variables", [&](od::value& v) {
            if (!variable(v, index++)) return false;
            if (entries_ * 16 > limit) {
              err_ = {error_code::too_large,
                      std::string(name_) + ": the tables need more than the memory limit of " +
                          std::to_string(limit) + " bytes"};
              return false;
            }
            return true;
          });
      if (!read) return failed(std::move(err_));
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
  if (size_fault_ && all_binary_) return failed(std::move(*size_fault_));
  parser = od::parser();  // its memory is not needed for the checks that follow
  builder_.set_locator(
      [this](std::uint32_t v) { return where(static_cast<std::size_t>(var_at_[v])); });
  out = builder_.build();
  if (!out.ok() && !out.err.message.starts_with(name_)) {
    out.err.message = std::string(name_) + ": " + out.err.message;
  }
  return out;
}

}  // namespace

net::result<net::network> read_json(const std::string& path, const read_options& options) {
  auto text = read_file(path, options.memory_limit);
  if (!text.ok()) return {net::network(), std::move(text.err)};
  try {
    return reader(text.value, path, options).run();
  } catch (const std::bad_alloc&) {
    return {net::network(), {error_code::out_of_memory, path + ": out of memory while reading"}};
  }
}

net::result<net::network> read_json_text(std::string_view text, std::string_view name,
                                         const read_options& options) {
  try {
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
