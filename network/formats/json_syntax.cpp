// The JSON syntax checker that locates the first fault of a text the fast parser refused.
#include "formats/json_syntax.hpp"

#include <vector>

namespace ipb::formats {

// A character as it appears in a message: 'x', or a name for the invisible ones.
std::string shown(std::string_view t, std::size_t i) {
  // Tested first, because a fault can lie just past the last byte, where t[i] must not be read.
  if (i >= t.size()) return "the end of the file";
  const auto c = static_cast<unsigned char>(t[i]);
  if (c == '\n' || c == '\r') return "the end of the line";
  if (c == '\t') return "a tab";
  // Counts the bytes of one UTF-8 character: a continuation byte has the form 10xxxxxx, so for the
  // two bytes c3 a9 the loop stops at n = 2 and the message quotes the whole character instead of
  // half of it.
  std::size_t n = 1;
  while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xc0) == 0x80) ++n;
  std::string s(1, '\'');
  s.append(t.substr(i, n));
  s.push_back('\'');
  return s;
}

// The first syntax fault of a JSON text (RFC 8259), with what was expected there; nullopt when
// the text is well-formed. Iterative, so nesting depth costs heap, not stack.
std::optional<syntax_fault> find_syntax_fault(std::string_view t, std::size_t start) {
  // What the next token may be. The two _or_close states are entered only right after an opening
  // bracket. A comma leads to plain value or key instead, which is how [] passes and [1,] does
  // not.
  enum class want { value, value_or_close, key, key_or_close, after_value };
  // The opening brackets of the containers still open, innermost last. When it is empty in state
  // after_value, the top-level value is complete.
  std::vector<char> stack;
  std::size_t i = start;
  want w = want::value;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto fault = [&](std::size_t at, std::string what) {
    return std::optional<syntax_fault>(syntax_fault{at, std::move(what)});
  };
  // Steps over the bracket at t[i] that opens a container, or that closes the innermost one.
  auto open = [&](char bracket, want next) {
    stack.push_back(bracket);
    ++i;
    w = next;
  };
  // Needs a non-empty stack whose top matches the bracket at t[i]. value_or_close and key_or_close
  // guarantee it, being set only by open, and after_value compares with the top before calling.
  auto close = [&] {
    stack.pop_back();
    ++i;
    w = want::after_value;
  };
  // A string starting at t[i] == '"'; on success i is past the closing quote.
  auto string = [&](std::optional<syntax_fault>& f) {
    ++i;
    for (;;) {
      if (i >= t.size()) {
        f = fault(i, "unexpected end of the file inside a string");
        return;
      }
      const auto c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        ++i;
        return;
      }
      // The unsigned copy matters here: as a signed char, a UTF-8 byte of 0x80 or more would be
      // negative and count as a control character.
      if (c < 0x20) {
        f = fault(i, "a control character inside a string (write it as an escape such as \\n)");
        return;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= t.size()) {
        f = fault(i + 1, "unexpected end of the file inside a string");
        return;
      }
      const char e = t[i + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        // Both bytes go at once, so the quote of \" is not taken for the end of the string.
        i += 2;
        continue;
      }
      if (e != 'u') {
        f = fault(i, "invalid escape \\" + std::string(t.substr(i + 1, 1)) + " in a string");
        return;
      }
      auto code_at = [&](std::size_t j, unsigned& code) {
        if (j + 6 > t.size() || t[j] != '\\' || t[j + 1] != 'u') return false;
        code = 0;
        for (std::size_t k = j + 2; k < j + 6; ++k) {
          if (!hex(t[k])) return false;
          const char h = t[k];
          // Relies on the ASCII order of digits, then capitals, then small letters. For 00e9 the
          // code goes 0, 0, 14, 14 * 16 + 9 = 233.
          code = code * 16 + static_cast<unsigned>(h <= '9'   ? h - '0'
                                                   : h >= 'a' ? h - 'a' + 10
                                                              : h - 'A' + 10);
        }
        return true;
      };
      unsigned code = 0;
      if (!code_at(i, code)) {
        f = fault(i, "invalid escape: \\u must be followed by four hexadecimal digits");
        return;
      }
      // A low surrogate seen here has no partner: one that follows a high surrogate is consumed
      // together with it below.
      if (code >= 0xdc00 && code <= 0xdfff) {
        f = fault(i, "invalid escape: a lone low surrogate \\u" + std::string(t.substr(i + 2, 4)));
        return;
      }
      if (code >= 0xd800 && code <= 0xdbff) {
        unsigned low = 0;
        if (!code_at(i + 6, low) || low < 0xdc00 || low > 0xdfff) {
          f = fault(i, "invalid escape: the high surrogate \\u" + std::string(t.substr(i + 2, 4)) +
                           " is not followed by a low one");
          return;
        }
        i += 12;
        continue;
      }
      i += 6;
    }
  };
  auto digit = [&](std::size_t j) { return j < t.size() && t[j] >= '0' && t[j] <= '9'; };
  // Called with t[i] a '-' or a digit. It stops at the first byte that cannot continue the number
  // and leaves that byte to the main loop: in [1x] the number is 1, and the x is faulted in state
  // after_value.
  auto number = [&](std::optional<syntax_fault>& f) {
    const std::size_t begin = i;
    if (t[i] == '-') ++i;
    if (!digit(i)) {
      f = fault(i, "expected a digit after '-', found " + shown(t, i));
      return;
    }
    // A zero must stand alone before the point or exponent: 0, -0 and 0.5 pass, while 012 is
    // faulted at its first byte, the sign included if there is one.
    if (t[i] == '0') {
      ++i;
      if (digit(i)) {
        f = fault(begin, "a number may not start with 0 followed by digits");
        return;
      }
    } else {
      while (digit(i)) ++i;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!digit(i)) {
        f = fault(i, "expected a digit after the decimal point, found " + shown(t, i));
        return;
      }
      while (digit(i)) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (!digit(i)) {
        f = fault(i, "expected a digit in the exponent, found " + shown(t, i));
        return;
      }
      while (digit(i)) ++i;
    }
  };
  // Each round skips white space, then takes one token, or a key with its colon, and sets w for
  // the next. A round that does not advance i returns, so the loop ends.
  for (;;) {
    while (i < t.size() && is_ws(t[i])) ++i;
    if (i >= t.size()) {
      // The only way to succeed. An empty text arrives here with w still at value and is a fault.
      if (w == want::after_value && stack.empty()) return std::nullopt;
      // stack.back() is read only in state after_value, and there the stack is not empty, since
      // that case has just returned.
      const char* what = w == want::value            ? "a value"
                         : w == want::value_or_close ? "a value or ']'"
                         : w == want::key            ? "a key (a string in double quotes)"
                         : w == want::key_or_close   ? "a key (a string in double quotes) or '}'"
                         : stack.back() == '{'       ? "',' or '}'"
                                                     : "',' or ']'";
      return fault(i, std::string("unexpected end of the file; expected ") + what);
    }
    const char c = t[i];
    std::optional<syntax_fault> f;
    switch (w) {
      case want::value:
      case want::value_or_close:
        if (c == ']' && w == want::value_or_close) {
          close();
        } else if (c == '{') {
          open('{', want::key_or_close);
        } else if (c == '[') {
          open('[', want::value_or_close);
        } else if (c == '"') {
          string(f);
          // Set even if the string was faulty, which does no harm: f is returned right after the
          // switch, before w is used again.
          w = want::after_value;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          number(f);
          w = want::after_value;
        } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
          // substr clips at the end of the text, so a cut-off "tru" simply fails to match. Letters
          // glued to a literal, as in truex, are faulted in the next round.
          i += 4;
          w = want::after_value;
        } else if (t.substr(i, 5) == "false") {
          i += 5;
          w = want::after_value;
        } else {
          return fault(i, std::string("expected ") +
                              (w == want::value ? "a value" : "a value or ']'") + ", found " +
                              shown(t, i));
        }
        break;
      case want::key:
      case want::key_or_close:
        if (c == '}' && w == want::key_or_close) {
          close();
          break;
        }
        if (c != '"') {
          return fault(i, std::string("expected a key (a string in double quotes)") +
                              (w == want::key_or_close ? " or '}'" : "") + ", found " +
                              shown(t, i));
        }
        string(f);
        // Cannot wait for the test after the switch, because the search for the colon needs i to
        // be past the key.
        if (f) return f;
        while (i < t.size() && is_ws(t[i])) ++i;
        if (i >= t.size()) return fault(i, "unexpected end of the file; expected ':'");
        if (t[i] != ':') return fault(i, "expected ':' after the key, found " + shown(t, i));
        ++i;
        w = want::value;
        break;
      case want::after_value:
        if (stack.empty()) {
          return fault(i, "unexpected " + shown(t, i) + " after the end of the JSON value");
        }
        if (c == ',') {
          ++i;
          // Inside an object a comma must be followed by a key, inside an array by a value. A
          // closing bracket is not accepted in either state, so a trailing comma is faulted at the
          // bracket.
          w = stack.back() == '{' ? want::key : want::value;
        } else if (c == (stack.back() == '{' ? '}' : ']')) {
          close();
        } else {
          return fault(i, std::string("expected ',' or '") + (stack.back() == '{' ? '}' : ']') +
                              "', found " + shown(t, i));
        }
        break;
    }
    if (f) return f;
  }
}

}  // namespace ipb::formats
