/// \file
/// Observations from a file: a JSON object that maps variable names to states,
///
///     {"JohnCalls": "True", "MaryCalls": 1, "Alarm": "False"}
///
/// each state a string (a state name, or "0" / "1") or the number 0 or 1, so that a row of data
/// can be written as it stands. The pairs go to evidence_from_names, which matches them to the
/// network.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/network.hpp"

namespace ipb::infer {

/// (name, state) pairs in the order of the file. Errors: io (the file cannot be read), syntax
/// ("FILE:LINE:COLUMN: ..." and what was expected), bad_argument (a value that is no state,
/// naming its variable).
[[nodiscard]] net::result<std::vector<std::pair<std::string, std::string>>> read_evidence_file(
    const std::string& path);

/// The same for a text in memory, called `name` in messages.
[[nodiscard]] net::result<std::vector<std::pair<std::string, std::string>>> read_evidence_text(
    std::string_view text, std::string_view name);

}  // namespace ipb::infer
