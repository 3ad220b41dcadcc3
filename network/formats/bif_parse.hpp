/// \file
/// The BIF parser that the BIF readers share (internal to formats/): one file's text in, its
/// variables with their states, parents and both states' probabilities per configuration out,
/// every name resolved and every table complete, but nothing checked that depends on what the
/// numbers mean (row sums, a pair's consistency): that is the readers' part.
///
/// Read: `network NAME { ... }`, `variable NAME { type discrete [ 2 ] { s0, s1 }; ... }` and
/// `probability ( X | U0, U1, ... ) { ... }` blocks with `table` (child state slowest, then the
/// parents in their listed order, the last one fastest), per-configuration rows `(s0, s1) p0, p1;`
/// matched to configurations by their state names in any order, `default` rows for the
/// configurations no row gives, and `property` lines (anything up to `;`, quoted or not)
/// anywhere; `//` and `/* */` comments; names bare or in double quotes; commas between numbers
/// optional. Variables have 2 to net::max_states states.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/network.hpp"

namespace ipb::formats::bif {

/// What a parse may still allocate: each file's tables count against it as they are made.
struct budget {
  std::uint64_t limit = 0;  ///< bytes (never 0 here: the caller resolves "physical memory")
  std::uint64_t used = 0;
  /// Takes `bytes` when they fit, else returns false and takes nothing.
  bool take(std::uint64_t bytes) {
    if (bytes > limit || used > limit - bytes) return false;
    used += bytes;
    return true;
  }
};

struct variable {
  std::string_view name;
  std::uint32_t state_begin = 0, state_end = 0;    ///< range of `states`
  std::size_t at = 0;                              ///< offset of the name in the variable block
  std::size_t block_at = 0;                        ///< offset of the probability block
  std::uint32_t parent_begin = 0, parent_end = 0;  ///< range of `parents`
  std::uint64_t table_begin = 0;                   ///< first configuration in `source`
  std::uint64_t configurations = 0;                ///< product of the parents' state counts
  std::uint64_t value_begin = 0;                   ///< first entry in `p`
  [[nodiscard]] int k() const { return static_cast<int>(parent_end - parent_begin); }
  [[nodiscard]] int states() const { return static_cast<int>(state_end - state_begin); }
};

/// One parsed file. Views point into the text, which must outlive it.
struct file {
  std::string_view name;  ///< the file's name, for messages
  std::string_view text;
  std::string_view network_name;
  std::vector<variable> vars;            ///< declaration order
  std::vector<std::string_view> states;  ///< every variable's state names
  std::vector<std::uint32_t> parents;    ///< variable indices, table order
  /// P(state s | configuration x) of variable v at vars[v].value_begin + x * states + s
  /// (configurations in mixed-radix order, parent 0 the most significant digit).
  std::vector<double> p;
  std::vector<std::uint64_t> source;  ///< per configuration: offset of the row that gave it

  [[nodiscard]] std::string where(std::size_t offset) const;
  [[nodiscard]] std::string_view state(std::uint32_t v, int s) const {
    return states[vars[v].state_begin + static_cast<std::uint32_t>(s)];
  }
  /// "(s0, s1, ...)" of variable v's state names.
  [[nodiscard]] std::string state_list(std::uint32_t v) const;
  /// "(s0, s1, ...)" by the parents' state names, "" for a variable without parents.
  [[nodiscard]] std::string configuration(std::uint32_t v, std::uint64_t x) const;
};

/// The network of a parsed precise file, every row checked to sum to 1 within 1e-6 and made
/// epsilon-contaminated (formats/bif.hpp). The XMLBIF reader uses it too.
[[nodiscard]] net::result<net::network> contaminate(file& f, double epsilon, budget& memory);

/// Parses `text` (already checked as text) into `out`. Errors carry "name:line:column".
[[nodiscard]] net::error parse(std::string_view text, std::string_view name, budget& memory,
                               file& out);

}  // namespace ipb::formats::bif
