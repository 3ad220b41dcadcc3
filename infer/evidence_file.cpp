/*
 * Turns a flat JSON object of observations into name and state strings in written order, without
 * consulting a network, so unknown names pass through here. The file reader loads the bytes and
 * hands them to the text reader, which parses with simdjson. When that fails, the text is parsed a
 * second time with nlohmann to find the position for the message. Failures come back in the
 * result's error.
 */
#include "infer/evidence_file.hpp"

#include <simdjson.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace ipb::infer {
namespace {

using net::error_code;
using pairs = std::vector<std::pair<std::string, std::string>>;

net::result<pairs> failed(error_code code, std::string message) {
  net::result<pairs> r;
  r.err = {code, std::move(message)};
  return r;
}

// "NAME:LINE:COLUMN" of byte offset `at` (columns count characters, not bytes).
std::string place(std::string_view name, std::string_view text, std::size_t at) {
  // A syntax error can be reported at the end of the text or past it, so the offset is clamped
  // before the loop indexes by it.
  at = std::min(at, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é"
      // advances the column by one.
      ++col;
    }
  }
  return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(col);
}

// A syntax error located by a second, slower parser that reports where it stopped.
net::result<pairs> syntax_error(std::string_view text, std::string_view name) {
  try {
    const auto parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 5:
    // syntax error while parsing object - ..."; keep what follows the last ": ".
    const auto cut = what.rfind(": ");
    if (cut != std::string::npos) what = what.substr(cut + 2);
    // The parser's byte position counts from 1: byte 5 on the first line becomes offset 4, which
    // place() prints as column 5 for ASCII text.
    const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return failed(error_code::syntax, place(name, text, at) + ": " + what);
  }
  // Reached when the second parser accepts what the first refused, so there is no position to
  // give.
  return failed(error_code::syntax, std::string(name) + ": not a JSON object of observations");
}

}  // namespace

net::result<pairs> read_evidence_text(std::string_view text, std::string_view name) {
  namespace dom = simdjson::dom;
  // simdjson reads a little beyond the input, which a string_view does not allow for, hence the
  // padded copy.
  const simdjson::padded_string padded(text);
  dom::parser parser;
  dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return syntax_error(text, name);
  dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return failed(error_code::syntax, std::string(name) +
                                          ": expected an object of observations "
                                          "{\"NAME\": \"STATE\", ...}");
  }
  pairs out;
  out.reserve(obj.size());
  for (const auto field : obj) {
    const dom::element v = field.value;
    std::string state;
    std::string_view s;
    double x = -1.0;
    if (v.get_string().get(s) == simdjson::SUCCESS) {
      state = s;
    } else if (v.is_number() && v.get_double().get(x) == simdjson::SUCCESS &&
               (x == 0.0 || x == 1.0)) {
      // 1 and 1.0 both become "1"; 0.5 and true are refused.
      state = x == 0.0 ? "0" : "1";
    } else {
      return failed(error_code::bad_argument, std::string(name) + ": \"" + std::string(field.key) +
                                                  "\": a state is a name, 0 or 1");
    }
    // Repeated keys are kept as separate pairs; evidence_from_names settles whether they agree.
    out.emplace_back(std::string(field.key), std::move(state));
  }
  net::result<pairs> r;
  r.value = std::move(out);
  return r;
}

net::result<pairs> read_evidence_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(error_code::io, path + ": cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failed(error_code::io, path + ": cannot be read");
  return read_evidence_text(text, path);
}

}  // namespace ipb::infer
