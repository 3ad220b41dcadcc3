/// \file
/// BIF (the Bayesian Interchange Format), read two ways:
///
/// - **one precise file** and an epsilon in [0, 1]: the epsilon-contaminated network, with
///   P(X = state 1 | c) in [(1 - eps) p, (1 - eps) p + eps] for the file's p = P(X = state 1 | c).
///   Each row must sum to 1 within row_sum_tolerance. Epsilon 0 gives the precise network itself.
/// - **a pair of files**, one with the lower and one with the upper probabilities of every state,
///   with the same variables, states, parents and parent order. For a binary variable the
///   interval for state 1 is [max(lo1, 1 - up0), min(up1, 1 - lo0)]. Where it is empty (by more
///   than rounding, tight_tolerance) the files contradict each other: an error naming the
///   variable and the configuration. Where this tightening moves any file value by more than
///   tight_tolerance, one note per file (the count and the first place) is returned, never printed.
///
/// Both the `table` form (child state slowest, then the parents in their listed order, the last
/// one fastest) and per-configuration rows `(s1, s2) p0, p1;` (matched by state names, in any
/// order) are read, with `default` rows, `property` lines, `//` and `/* */` comments, and
/// gzip-compressed files (by their content, whatever the name). Only binary variables are
/// supported; any other is an error naming it and its state count. Variables keep the order of
/// their `variable` blocks. Every error carries "file:line:column"; nothing is returned but it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/text.hpp"
#include "net/network.hpp"

namespace ipb::formats {

/// How far a precise file's row may be from summing to 1.
inline constexpr double row_sum_tolerance = 1e-6;
/// Changes by a pair's tightening up to this are rounding: neither noted nor errors.
inline constexpr double tight_tolerance = 1e-12;

/// The epsilon-contaminated network of one precise BIF file. Errors as the file's, plus
/// bad_argument for epsilon outside [0, 1] (or NaN) and row_sum.
[[nodiscard]] net::result<net::network> read_bif(const std::string& path, double epsilon = 0.0,
                                                 const read_options& options = {});

/// The same for a text in memory (gzip-compressed or not), called `name` in messages.
[[nodiscard]] net::result<net::network> read_bif_text(std::string_view text, std::string_view name,
                                                      double epsilon = 0.0,
                                                      const read_options& options = {});

/// The interval network of a BIF pair. Notes about the tightening, one per file at most, are
/// appended to `notes` when it is given (each a full sentence starting with the file's name).
/// Errors as the files', plus structure_mismatch (the first difference), interval_order and
/// contradiction.
[[nodiscard]] net::result<net::network> read_bif_pair(const std::string& lower_path,
                                                      const std::string& upper_path,
                                                      const read_options& options = {},
                                                      std::vector<std::string>* notes = nullptr);

/// The same for texts in memory.
[[nodiscard]] net::result<net::network> read_bif_pair_text(
    std::string_view lower_text, std::string_view lower_name, std::string_view upper_text,
    std::string_view upper_name, const read_options& options = {},
    std::vector<std::string>* notes = nullptr);

}  // namespace ipb::formats
