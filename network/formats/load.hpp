/// \file
/// The one way every program (and the Python package) loads a MODEL: a JSON file, a pair of BIF
/// files (lower, upper), or one BIF or XMLBIF file with an optional epsilon, each possibly
/// gzip-compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/network.hpp"

namespace ipb::formats {

struct model_source {
  /// One file (`net.json`, `net.bif`, `net.bif.gz`) or two BIF files (lower, upper).
  std::vector<std::string> files;
  /// Only with one BIF file: the epsilon of the contamination (none: 0, the precise network).
  std::optional<double> epsilon;
  /// Most bytes that loading may take (0: the machine's physical memory).
  std::uint64_t memory_limit = 0;
};

/// Which reader a file goes to: by its extension (".json", ".bif", ".xml" or ".xmlbif" for
/// XMLBIF, each possibly with ".gz"), else by its first character ('{' for JSON, '<' for XMLBIF).
enum class file_format { json, bif, xmlbif };

/// Loads the model. The format of a single file is taken from its name, else from its content.
/// Errors: those of the readers, and bad_argument for a request that names no model (no file,
/// more than two, a pair that is not BIF, an epsilon with anything but one BIF file, an epsilon
/// outside [0, 1]). Notes of the BIF pair reader are appended to `notes` when it is given.
[[nodiscard]] net::result<net::network> load_model(const model_source& source,
                                                   std::vector<std::string>* notes = nullptr);

/// What is wrong with `source` before any file is opened (bad_argument), or none. load_model
/// checks the same; programs call it first so that a bad request is a usage error.
[[nodiscard]] net::error check_model_source(const model_source& source);

/// The name of another tool's model format that `text` is written in ("XMLBIF" for XML, "UAI"
/// for a UAI file's first word), or nullptr. load_model refuses such files as unsupported
/// (syntax, naming the format) rather than pointing at a syntax error.
[[nodiscard]] const char* foreign_format(std::string_view text);

}  // namespace ipb::formats
