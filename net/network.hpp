/// \file
/// A network of binary variables with interval conditional probabilities: the model that the
/// readers return, the inference engines take and the writers print.
///
/// Variable X has a name, two state names (state 1 is the second), an ordered list of parents
/// U_0 .. U_{k-1} and, for each of the 2^k parent configurations, an interval [lower, upper] for
/// P(X = state 1 | configuration). Configuration x has parent U_i in bit k-1-i (U_0 the most
/// significant bit), as the node routines index their tables, so that a variable's tables go to
/// pi_bounds / lambda_bounds (or the checked API) without reordering. Every interval is separately
/// specified: each configuration lies anywhere in its interval independently of the others.
///
/// A network is immutable and always valid: it is made only by network_builder::build, which
/// checks everything (names, parents, acyclicity, table sizes and values, memory) and either
/// returns the network or an error. Storage is flat (one array of parents, one of children, one
/// of lower and one of upper entries, indexed by per-variable offsets), so a network of millions
/// of variables costs little more than its tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/name_index.hpp"

namespace ipb::net {

/// Most parents a variable may have (the node routines' limit).
inline constexpr int max_parents = 30;
/// Intervals wider than this count as free parameters (the node routines' tolerance).
inline constexpr double free_width = 1e-8;

/// What is wrong with a model, a file or a request.
enum class error_code : int {
  none = 0,
  io,                   ///< a file that cannot be opened or read
  syntax,               ///< a file that does not parse (message has file:line:column)
  encoding,             ///< not UTF-8 text, or binary data
  duplicate_name,       ///< two variables with one name
  unknown_parent,       ///< a parent that names no variable
  self_parent,          ///< a variable listed among its own parents
  repeated_parent,      ///< a parent listed twice
  cycle,                ///< the parents form a directed cycle
  not_binary,           ///< a variable with other than 2 states, or two equal state names
  too_many_parents,     ///< more than max_parents parents
  table_size,           ///< a table without 2^k entries (or a BIF row of the wrong length)
  missing_table,        ///< a variable without a probability block
  probability,          ///< a value outside [0, 1], NaN or infinite
  interval_order,       ///< a lower end above its upper end
  contradiction,        ///< a BIF pair whose lower and upper values leave an empty interval
  structure_mismatch,   ///< the two files of a BIF pair differ in variables, states or parents
  row_sum,              ///< a precise BIF row that does not sum to 1
  bad_argument,         ///< an option out of its range (epsilon outside [0, 1], ...)
  too_large,            ///< the model does not fit the memory limit
  out_of_memory,        ///< an allocation failed
  unknown_variable,     ///< evidence or a query naming no variable
  unknown_state,        ///< evidence naming no state of its variable
  impossible_evidence,  ///< evidence of probability zero under every distribution
  not_polytree,         ///< exact propagation asked for on a network with loops
  not_found,            ///< a file that does not exist
};

/// The name of a code ("syntax", "cycle", ...).
[[nodiscard]] const char* code_name(error_code code);

struct error {
  error_code code = error_code::none;
  std::string message;
};

/// Either a value or an error; `value` is default when !ok().
template <class T>
struct result {
  T value{};
  error err{};
  [[nodiscard]] bool ok() const { return err.code == error_code::none; }
};

class network_builder;

class network {
 public:
  network() = default;
  network(network&&) noexcept = default;
  network& operator=(network&&) noexcept = default;
  network(const network& other);
  network& operator=(const network& other);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(names_.size()); }
  [[nodiscard]] std::uint64_t edges() const { return parent_index_.size(); }

  [[nodiscard]] const std::string& var_name(std::uint32_t v) const { return names_[v]; }
  /// State s (0 or 1) of variable v; state 1 is the one the bounds are about.
  [[nodiscard]] const std::string& state_name(std::uint32_t v, int s) const {
    return states_[v][static_cast<std::size_t>(s)];
  }
  /// The index of the variable called `name`, or -1.
  [[nodiscard]] std::int64_t find(std::string_view name) const;

  /// Parents of v in table order (parent 0 the most significant configuration bit).
  [[nodiscard]] std::span<const std::uint32_t> parents(std::uint32_t v) const {
    return {parent_index_.data() + parent_begin_[v], parent_index_.data() + parent_begin_[v + 1]};
  }
  /// Children of v, in increasing index order.
  [[nodiscard]] std::span<const std::uint32_t> children(std::uint32_t v) const {
    return {child_index_.data() + child_begin_[v], child_index_.data() + child_begin_[v + 1]};
  }
  /// Position of the edge u -> v in the parents array: edge_of(v, j) for v's parent j.
  [[nodiscard]] std::uint64_t edge_of(std::uint32_t v, int j) const {
    return parent_begin_[v] + static_cast<std::uint64_t>(j);
  }
  /// For child c of u (children(u)[i]), the position of u among c's parents.
  [[nodiscard]] std::span<const std::uint32_t> child_slot(std::uint32_t u) const {
    return {child_slot_.data() + child_begin_[u], child_slot_.data() + child_begin_[u + 1]};
  }
  [[nodiscard]] int in_degree(std::uint32_t v) const {
    return static_cast<int>(parent_begin_[v + 1] - parent_begin_[v]);
  }
  [[nodiscard]] int max_in_degree() const { return max_in_degree_; }

  /// The 2^k lower (upper) ends of P(v = state 1 | configuration), configuration order.
  [[nodiscard]] std::span<const double> lower(std::uint32_t v) const {
    return {lower_.data() + table_begin_[v], lower_.data() + table_begin_[v + 1]};
  }
  [[nodiscard]] std::span<const double> upper(std::uint32_t v) const {
    return {upper_.data() + table_begin_[v], upper_.data() + table_begin_[v + 1]};
  }
  /// Offset of v's table in the flat arrays below.
  [[nodiscard]] std::uint64_t table_offset(std::uint32_t v) const { return table_begin_[v]; }
  [[nodiscard]] std::span<const double> all_lower() const { return lower_; }
  [[nodiscard]] std::span<const double> all_upper() const { return upper_; }

  /// Every variable once, each after all its parents.
  [[nodiscard]] std::span<const std::uint32_t> topological_order() const { return topo_; }
  /// Whether the undirected skeleton has no cycle (a forest of polytrees).
  [[nodiscard]] bool is_polytree() const { return cycle_.empty(); }
  /// When not a polytree: one undirected cycle, each variable once, consecutive ones adjacent
  /// (and the last adjacent to the first). Empty on a polytree. The cycle starts at its variable
  /// of least index and continues towards the lesser of that variable's two neighbours on it, so
  /// that a network always reports the same cycle the same way.
  [[nodiscard]] std::span<const std::uint32_t> cycle() const { return cycle_; }
  /// Intervals wider than free_width.
  [[nodiscard]] std::uint64_t free_parameters() const { return free_parameters_; }
  /// Bytes the model's storage takes (for reports and memory checks).
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  friend class network_builder;
  std::string name_;
  std::vector<std::string> names_;
  std::vector<std::array<std::string, 2>> states_;
  std::vector<std::uint64_t> parent_begin_{0};
  std::vector<std::uint32_t> parent_index_;
  std::vector<std::uint64_t> child_begin_{0};
  std::vector<std::uint32_t> child_index_;
  std::vector<std::uint32_t> child_slot_;
  std::vector<std::uint64_t> table_begin_{0};
  std::vector<double> lower_, upper_;
  std::vector<std::uint32_t> topo_;
  std::vector<std::uint32_t> cycle_;
  name_index by_name_;  // ids of names_
  std::uint64_t free_parameters_ = 0;
  int max_in_degree_ = 0;
};

/// Collects variables in any order (parents may be named before they are added) and checks the
/// whole network once, in build(). Storage is flat here too, so that adding a million variables
/// costs a few allocations, not millions.
class network_builder {
 public:
  /// Most bytes the network may take (0: the machine's physical memory).
  explicit network_builder(std::uint64_t memory_limit = 0);

  void set_name(std::string name);
  /// Makes room for about this many variables, parents in all and table entries in all, so that
  /// adding a large network grows no array (a hint: more may be added, and less).
  void reserve(std::size_t variables, std::size_t parents, std::size_t entries);
  /// Adds a variable. `states` empty means {"0", "1"}; otherwise it must hold exactly two
  /// distinct names (a count other than 2 is reported by build(), naming the variable).
  /// `lower` and `upper` hold 2^k entries each, k = parents.size(), in configuration order.
  /// `where` (for example "net.json:12:5") is put in front of messages about this variable; when
  /// empty, the locator (if set) is asked instead.
  /// Returns the variable's index (the order of the calls).
  std::uint32_t add_variable(std::string_view name, std::span<const std::string> states,
                             std::span<const std::string> parents, std::span<const double> lower,
                             std::span<const double> upper, std::string_view where = {});
  /// The same with parents given by index (the order of add_variable calls, earlier or later),
  /// for generators of large networks that have no use for parent names.
  std::uint32_t add_variable(std::string_view name, std::span<const std::string> states,
                             std::span<const std::uint32_t> parents, std::span<const double> lower,
                             std::span<const double> upper, std::string_view where = {});

  /// Where a variable added without `where` is, for messages: called with the variable's index
  /// only when a message about it is written, so that a reader of a large file can keep byte
  /// offsets and turn one into "file:line:column" only for the message that needs it.
  void set_locator(std::function<std::string(std::uint32_t)> locate);

  /// Checks everything and returns the network, or the first error in this order: per variable
  /// (in the order added) states, parent count, table sizes, values (NaN, infinite, outside
  /// [0, 1]), lower above upper; the memory the whole model needs; then duplicate names,
  /// unknown, self and repeated parents; then directed cycles (naming the variables on one).
  /// The builder is left empty either way.
  [[nodiscard]] result<network> build();

 private:
  std::uint64_t memory_limit_;
  std::string name_;
  std::vector<std::string> names_;
  std::vector<std::array<std::string, 2>> states_;
  std::vector<std::uint8_t> state_count_;  // states given (0 for the default pair)
  std::vector<std::uint64_t> parent_begin_{0};
  std::vector<std::string> parent_names_;  // by name: one entry per parent
  std::vector<std::uint32_t> parent_ids_;  // by index: one entry per parent
  std::vector<std::uint8_t> by_index_;     // per variable: parents given by index
  std::vector<std::uint64_t> table_begin_{0};
  std::vector<std::uint64_t> lower_size_, upper_size_;  // sizes given, to report mismatches
  std::vector<double> lower_, upper_;
  std::vector<std::string> where_;
  std::function<std::string(std::uint32_t)> locate_;
  error first_{};  // the first error add_variable met
};

/// Whether two networks are the same bit for bit: name, variables in order, state names, parents
/// in order and every table entry (compared as bits, so 0.0 and -0.0 differ).
[[nodiscard]] bool identical(const network& a, const network& b);

/// Whether a variable with k parents may be read: k at most max_parents and its two tables
/// (2 * 2^k doubles) within `memory_limit` bytes (0: physical memory). Readers call it before
/// they allocate a table; `who` names the variable in the message.
[[nodiscard]] error check_table_memory(int k, std::uint64_t memory_limit, std::string_view who);

/// The shortest decimal that reads back as x ("0.82", "1e-300"), for messages.
[[nodiscard]] std::string shortest(double x);

/// The machine's physical memory in bytes.
[[nodiscard]] std::uint64_t physical_memory();

}  // namespace ipb::net
