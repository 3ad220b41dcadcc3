/*
 * Decides which reader a model goes to and turns bad requests into errors before anything is
 * opened. load_model first runs check_model_source, which looks only at names, count and epsilon.
 * It then sends a pair to the BIF pair reader, and a single file to the reader its extension
 * names. Without a telling extension the text is read once and its first character decides. Files
 * in a known foreign format are refused by name, either from the extension or from the first word
 * of the text. Errors come back in the result beside an empty network.
 */
#include "formats/load.hpp"

#include <algorithm>
#include <charconv>
#include <new>

#include "formats/bif.hpp"
#include "formats/json.hpp"
#include "formats/text.hpp"
#include "formats/xmlbif.hpp"

namespace ipb::formats {
namespace {

using net::error;
using net::error_code;

error bad(std::string message) { return {error_code::bad_argument, std::move(message)}; }

// A file's format from its name, or none when the name does not say.
std::optional<file_format> by_name(const std::string& path) {
  const std::string ext = extension(path);
  if (ext == "json") return file_format::json;
  if (ext == "bif") return file_format::bif;
  if (ext == "xml" || ext == "xmlbif") return file_format::xmlbif;
  return std::nullopt;
}

// Formats of other tools that a user may pass by mistake, by name or by content: the name of the
// format, or nullptr.
const char* foreign_by_name(const std::string& path) {
  const std::string ext = extension(path);
  if (ext == "uai") return "UAI";
  return nullptr;
}

}  // namespace

const char* foreign_format(std::string_view text) {
  std::size_t i = bom_size(text);
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  // The clamp keeps substr from throwing should i ever exceed the size; a blank text gives an
  // empty rest, which matches no word.
  const std::string_view rest = text.substr(std::min(i, text.size()));
  for (const std::string_view word : {"BAYES", "MARKOV", "CAUSAL"}) {
    // The word must end there: "BAYES" followed by a line end or space counts, "BAYESIAN" does
    // not.
    if (rest.starts_with(word) && (rest.size() == word.size() || rest[word.size()] == '\n' ||
                                   rest[word.size()] == '\r' || rest[word.size()] == ' ')) {
      return "UAI";
    }
  }
  return nullptr;
}

namespace {

error unsupported(const std::string& path, const char* format) {
  return error{error_code::syntax,"'" + path + "' is " + format +
             ", which is not a supported format (models are read from the JSON format, BIF or XMLBIF)"};
}

// Never fails: whatever does not begin with '<', '{' or '[' counts as BIF, an empty text included,
// and the BIF reader has to report what is wrong with it.
file_format by_content(std::string_view text) {
  std::size_t i = bom_size(text);
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  if (i < text.size() && text[i] == '<') return file_format::xmlbif;
  return i < text.size() && (text[i] == '{' || text[i] == '[') ? file_format::json
                                                               : file_format::bif;
}

}  // namespace

net::error check_model_source(const model_source& s) {
  if (s.files.empty()) return bad("no model file given");
  if (s.files.size() > 2) {
    return bad("a model is one file or a pair of BIF files, not " + std::to_string(s.files.size()) +
               " files");
  }
  if (s.files.size() == 2) {
    for (const auto& f : s.files) {
      // Only a name that positively says JSON or XMLBIF is refused. A name without a known
      // extension passes and is treated as BIF by load_model.
      if (by_name(f) == file_format::json || by_name(f) == file_format::xmlbif) {
        return bad("a pair of files must be BIF (lower, upper); '" + f + "' is " +
                   (by_name(f) == file_format::json ? "JSON" : "XMLBIF"));
      }
    }
    if (s.epsilon) return bad("an epsilon applies to one precise BIF file, not to a pair");
  }
  if (s.epsilon) {
    // Catches JSON by name only. JSON under another name is found once load_model has looked at
    // the content, and refused there.
    if (s.files.size() == 1 && by_name(s.files[0]) == file_format::json) {
      return bad("an epsilon applies to one precise BIF file, not to JSON");
    }
    const double e = *s.epsilon;
    // Written as a negation so that NaN is refused too: each comparison with NaN is false, while e
    // < 0 || e > 1 would let it through.
    if (!(e >= 0.0 && e <= 1.0)) {
      char buf[40];
      const auto r = std::to_chars(buf, buf + sizeof buf, e);
      return bad("epsilon = " + std::string(buf, r.ptr) + " is outside [0, 1]");
    }
  }
  return {};
}

net::result<net::network> load_model(const model_source& s, std::vector<std::string>* notes) {
  // Everything below relies on this check: there are one or two files, so s.files[0] exists, and
  // an epsilon, if given, lies in [0, 1].
  if (auto e = check_model_source(s); e.code != error_code::none) return {net::network(), e};
  read_options opt;
  opt.memory_limit = s.memory_limit;
  if (s.files.size() == 2) {
    for (const auto& f : s.files) {
      if (const char* other = foreign_by_name(f)) return {net::network(), unsupported(f, other)};
    }
    return read_bif_pair(s.files[0], s.files[1], opt, notes);
  }
  const std::string& path = s.files[0];
  if (const char* other = foreign_by_name(path)) return {net::network(), unsupported(path, other)};
  if (const auto f = by_name(path)) {
    // JSON takes no epsilon here because the check above has already refused one for a file named
    // as JSON. For the others a missing epsilon means 0.
    auto r = *f == file_format::json     ? read_json(path, opt)
             : *f == file_format::xmlbif ? read_xmlbif(path, s.epsilon.value_or(0.0), opt)
                                         : read_bif(path, s.epsilon.value_or(0.0), opt);
    // The text is read again only after a syntax error, so a good file is read once. If the second
    // read fails or shows no foreign format, the reader's own error stands.
    if (r.err.code == error_code::syntax) {
      // A file of another format under our extension: say so rather than where it went wrong.
      if (auto text = read_file(path, s.memory_limit); text.ok()) {
        if (const char* other = foreign_format(text.value)) {
          return {net::network(), unsupported(path, other)};
        }
      }
    }
    return r;
  }
  // No telling extension: read the file once and look at its first character.
  auto text = read_file(path, s.memory_limit);
  if (!text.ok()) return {net::network(), std::move(text.err)};
  if (const char* other = foreign_format(text.value)) {
    return {net::network(), unsupported(path, other)};
  }
  // Running out of memory while parsing the text already held becomes an ordinary error that names
  // the path, so the caller sees no exception from this part.
  try {
    if (by_content(text.value) == file_format::json) {
      if (s.epsilon) {
        return {net::network(),
                bad("an epsilon applies to one precise BIF file; '" + path + "' holds JSON")};
      }
      return read_json_text(text.value, path, opt);
    }
    if (by_content(text.value) == file_format::xmlbif) {
      return read_xmlbif_text(text.value, path, s.epsilon.value_or(0.0), opt);
    }
    return read_bif_text(text.value, path, s.epsilon.value_or(0.0), opt);
  } catch (const std::bad_alloc&) {
    return {net::network(), {error_code::out_of_memory, path + ": out of memory while reading"}};
  }
}

}  // namespace ipb::formats
