// Locating JSON syntax errors. The readers parse with simdjson, which says only that a text is
// malformed; when it does, this checker walks the text once more and names the first fault and
// what was expected there, so that every JSON file (models, evidence) is reported the same way:
// "net.json:3:17: expected ',' or '}', found 'x'".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ipb::formats {

struct syntax_fault {
  std::size_t at;    // byte offset into the text
  std::string what;  // what is wrong there
};

// The first syntax fault of the JSON text `t` (RFC 8259) read from byte `start` (past a byte-order
// mark, say), or nullopt when it is well-formed. Iterative: nesting depth costs heap, not stack.
[[nodiscard]] std::optional<syntax_fault> find_syntax_fault(std::string_view t, std::size_t start);

// A character of `t` as a message shows it: 'x', or a name for the invisible ones.
[[nodiscard]] std::string shown(std::string_view t, std::size_t i);

}  // namespace ipb::formats
