/// \file
/// The project's own network format, JSON:
///
///     { "name": "optional",
///       "variables": [
///         {"name": "A", "states": ["no", "yes"], "parents": [], "p": [[0.2, 0.3]]},
///         {"name": "B", "parents": ["A"], "p": [[0.1, 0.2], 0.8]} ] }
///
/// Each variable has a "name", optional "states" (k >= 2 distinct names, at most 255; default
/// "0" and "1"), optional "parents" (names, in table order; default none) and "p": one row per
/// parent configuration, in configuration order (mixed radix, parent 0 the most significant
/// digit; 2^k rows with binary parents). A row is
///   - for a binary variable, the shorthand: [lower, upper] or one number for P(state 1);
///   - a list of one entry per state, each a number or [lower, upper] (probability intervals;
///     for a binary variable at least one entry must be a pair, since two plain numbers are the
///     shorthand): `[0.2, [0.3, 0.5], [0.3, 0.5]]`;
///   - `{"vertices": [[p_0, ..., p_{k-1}], ...]}`: the convex hull of these distributions.
/// Variables may come in any order; no other keys are allowed, so that a misspelt key is an
/// error rather than a silent default. Interval rows are kept in reachable form (see
/// net::network_builder::add_states_variable); an empty one (lower ends summing above 1 or upper
/// ends below 1 by more than 1e-9) is an empty_row error, a vertex that is not a distribution a
/// not_distribution error, both naming the row.
///
/// Writing then reading gives back the same network bit for bit: every number is written as the
/// shortest decimal that reads back as the same double (at most 17 significant digits).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "formats/text.hpp"
#include "net/network.hpp"

namespace ipb::formats {

/// Reads the network in the JSON file `path` (gzip-compressed files are read too). Errors carry
/// "file:line:column" and say what was expected; nothing is returned but the error.
[[nodiscard]] net::result<net::network> read_json(const std::string& path,
                                                  const read_options& options = {});

/// The same for a text in memory, called `name` in messages. `text` need not be padded.
[[nodiscard]] net::result<net::network> read_json_text(std::string_view text, std::string_view name,
                                                       const read_options& options = {});

/// Writes `net` as JSON: one variable per line, in index order; "states" left out where they
/// are the default "0" and "1", a precise entry (lower == upper, same bits) as one number. Rows
/// of binary variables are written as the shorthand (so a binary file reads and writes exactly
/// as before), others per state or as {"vertices": ...}.
/// Returns an io error when the stream fails.
[[nodiscard]] net::error write_json(const net::network& net, std::ostream& out);

/// The JSON text of `net`, as write_json writes it.
[[nodiscard]] std::string to_json(const net::network& net);

}  // namespace ipb::formats
