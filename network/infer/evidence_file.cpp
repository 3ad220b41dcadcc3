/*
 * Turns a JSON object of observations into name and state pairs, from memory or from a file. Both
 * entry points hand parse a text with padding behind it; parse checks the text and its syntax
 * first, then walks the fields in order. Failures come back as error results, including a failed
 * allocation, which the entry points catch.
 */
#include "infer/evidence_file.hpp"

#include <simdjson.h>

#include <new>

#include "formats/json_syntax.hpp"
#include "formats/text.hpp"

namespace ipb::infer {
namespace {

namespace od = simdjson::ondemand;
using net::error_code;
using pairs = std::vector<std::pair<std::string, std::string>>;

net::result<pairs> failed(error_code code, std::string message) {
  net::result<pairs> r;
  r.err = {code, std::move(message)};
  return r;
}

// `padded` holds the text followed by at least SIMDJSON_PADDING readable bytes.
net::result<pairs> parse(std::string_view padded_text, std::size_t capacity,
                         std::string_view name) {
  // The view's length excludes the padding, so the checks and the error positions concern the text
  // alone.
  const std::string_view text = padded_text;
  if (net::error e = formats::check_text(name, text); e.code != error_code::none) {
    return failed(e.code, std::move(e.message));
  }
  const std::size_t start = formats::bom_size(text);
  // Evidence files are small: the syntax checker, which says what is wrong and where, reads the
  // whole text first, so that the parser below meets only well-formed JSON.
  if (auto f = formats::find_syntax_fault(text, start)) {
    return failed(error_code::syntax, formats::place(name, text, f->at) + ": " + f->what);
  }
  const char* not_object = "expected an object of observations {\"NAME\": \"STATE\", ...}";
  auto syntax = [&](const char* what) {
    return failed(error_code::syntax, std::string(name) + ": " + what);
  };
  od::parser parser;
  od::document doc;
  // The parser starts after any byte order mark, and the capacity shrinks by the same amount. With
  // a 3-byte mark, 100 bytes of text and p of padding, the body has 97 bytes and capacity 97 + p.
  const std::string_view body = text.substr(start);
  if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), capacity - start))
          .get(doc)) {
    return syntax(not_object);
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    return e == simdjson::MEMALLOC
               ? failed(error_code::out_of_memory, std::string(name) + ": out of memory while reading")
               : syntax(not_object);
  }
  pairs out;
  for (auto field : obj) {
    std::string_view key;
    od::value v;
    // The on-demand parser reads forward, so the key is taken before its value and both before the
    // loop advances.
    if (field.unescaped_key().get(key) || field.value().get(v)) return syntax(not_object);
    std::string state;
    std::string_view s;
    od::json_type type;
    if (v.type().get(type)) return syntax(not_object);
    // Stays at a value that is neither state unless a number is read.
    double x = -1.0;
    if (type == od::json_type::string && !v.get_string().get(s)) {
      // Copies the characters, because the view points into memory of the parser, which ends with
      // this function.
      state = s;
    } else if (type == od::json_type::number && !v.get_double().get(x) &&
               (x == 0.0 || x == 1.0)) {
      // The comparison is numeric, so 1.0 and 1e0 also give "1". Other numbers, true, null and
      // nested values fall through to the error below.
      state.assign(1, x == 0.0 ? '0' : '1');
    } else {
      return failed(error_code::bad_argument,
                    std::string(name) + ": \"" + std::string(key) + "\": a state is a name, 0 or 1");
    }
    // Repeated names are kept as separate pairs, in file order; nothing is merged here.
    out.emplace_back(std::string(key), std::move(state));
  }
  net::result<pairs> r;
  r.value = std::move(out);
  return r;
}

}  // namespace

net::result<pairs> read_evidence_text(std::string_view text, std::string_view name) {
  try {
    std::string padded;
    // Reserving the full size first means the two steps below need no reallocation.
    padded.reserve(text.size() + formats::text_padding);
    padded.assign(text);
    padded.append(formats::text_padding, '\0');
    return parse(std::string_view(padded.data(), text.size()), padded.size(), name);
  } catch (const std::bad_alloc&) {
    return failed(error_code::out_of_memory, std::string(name) + ": out of memory while reading");
  }
}

net::result<pairs> read_evidence_file(const std::string& path) {
  auto bytes = formats::read_file(path);
  if (!bytes.ok()) return failed(bytes.err.code, bytes.err.message);
  try {
    // The capacity counts on read_file leaving text_padding readable bytes after the text. The
    // buffer outlives the call, and the result holds its own strings.
    return parse(bytes.value, bytes.value.size() + formats::text_padding, path);
  } catch (const std::bad_alloc&) {
    return failed(error_code::out_of_memory, path + ": out of memory while reading");
  }
}

}  // namespace ipb::infer
