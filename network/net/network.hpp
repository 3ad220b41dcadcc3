/// \file
/// A network of discrete variables with credal conditional probabilities: the model that the
/// readers return, the inference engines take and the writers print.
///
/// Variable X has a name, k >= 2 state names (at most max_states), an ordered list of parents
/// U_0 .. U_{n-1} and one row per parent configuration. Configurations are in mixed-radix order,
/// parent 0 the most significant digit: configuration x = sum_i u_i * prod_{j>i} k_j, so that
/// with binary parents U_i is bit n-1-i of x, as the node routines index their tables. Every row
/// is separately specified: each lies anywhere in its credal set independently of the others.
///
/// A binary variable (k = 2) keeps today's storage: per configuration an interval [lower, upper]
/// for P(X = state 1 | configuration), read by lower(v) / upper(v), which go to pi_bounds /
/// lambda_bounds (or the checked API) without reordering when every parent is binary. A variable
/// of k >= 3 states has nothing in that storage (lower(v) is empty); its rows are credal sets
/// over the k states, read through row(v, x): either probability intervals [l_s, u_s] (the set
/// {p : l_s <= p_s <= u_s, sum p_s = 1}, kept in its reachable form) or a list of extreme points
/// (the set is their convex hull). row(v, x) works for binary variables too, derived from the
/// binary storage. The binary-only paths (propagation, the node engines) check is_binary().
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
#include "support/result.hpp"

namespace ipb::net {

/// Most parents a variable may have (the node routines' limit).
inline constexpr int max_parents = 30;
/// Intervals wider than this count as free parameters (the node routines' tolerance).
inline constexpr double free_width = 1e-8;
/// Most states a variable may have.
inline constexpr int max_states = 255;
/// How far a row's sums may miss 1 before it is an error: an interval row empty by at most this,
/// or a vertex summing to within this of 1, is rounding.
inline constexpr double row_tolerance = 1e-9;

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
  not_binary,           ///< a binary-only path given a variable of other than 2 states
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
  bad_states,           ///< fewer than 2 or more than max_states states, or two equal names
  empty_row,            ///< an interval row whose lower ends sum above 1 or upper ends below 1
  not_distribution,     ///< an extreme point of a row that is not a probability distribution
};

/// The name of a code ("syntax", "cycle", ...).
[[nodiscard]] const char* code_name(error_code code);

/// An error: its code and a message naming what is wrong.
using error = basic_error<error_code>;

/// Either a value or an error; `value` is default when !ok().
template <class T>
using result = basic_result<T, error_code>;

class network_builder;

/// How a row's credal set is given.
enum class row_kind : std::uint8_t {
  intervals = 0,  ///< probability intervals, one [lower, upper] per state
  vertices = 1,   ///< extreme points: the convex hull of a list of distributions
};

/// One row of a variable (its credal set for one parent configuration), as network::row returns
/// it. Views into the network (or, for a binary variable, values copied from it): valid while the
/// network is.
struct row_view {
  row_kind kind = row_kind::intervals;
  int states = 0;
  /// The least and greatest P(state s) over the row's set (for vertices: over the list).
  [[nodiscard]] double lower(int s) const {
    return lo_ ? lo_[s] : (s ? binary_[0] : 1.0 - binary_[1]);
  }
  [[nodiscard]] double upper(int s) const {
    return up_ ? up_[s] : (s ? binary_[1] : 1.0 - binary_[0]);
  }
  /// Vertex rows: the number of extreme points and P(state s) at point i. 0 for intervals.
  [[nodiscard]] std::uint32_t vertex_count() const { return vertex_count_; }
  [[nodiscard]] double vertex(std::uint32_t i, int s) const {
    return vertices_[static_cast<std::size_t>(i) * static_cast<std::size_t>(states) +
                     static_cast<std::size_t>(s)];
  }
  /// Whether the row is one distribution (every state's interval of width 0).
  [[nodiscard]] bool precise() const;

  // Set by network::row.
  const double* lo_ = nullptr;
  const double* up_ = nullptr;
  const double* vertices_ = nullptr;
  std::uint32_t vertex_count_ = 0;
  double binary_[2] = {0, 0};  // a binary variable's [lower, upper] of P(state 1)
};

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
  /// State s (0 .. state_count(v) - 1) of variable v; for a binary variable state 1 is the one
  /// the binary bounds are about.
  [[nodiscard]] const std::string& state_name(std::uint32_t v, int s) const {
    return state_names_[state_begin_[v] + static_cast<std::size_t>(s)];
  }
  /// The number of states of v (2 .. max_states).
  [[nodiscard]] int state_count(std::uint32_t v) const {
    return static_cast<int>(state_begin_[v + 1] - state_begin_[v]);
  }
  /// The state names of v, in order.
  [[nodiscard]] std::span<const std::string> states(std::uint32_t v) const {
    return {state_names_.data() + state_begin_[v], state_names_.data() + state_begin_[v + 1]};
  }
  /// Whether every variable has 2 states (the binary paths take only such networks).
  [[nodiscard]] bool is_binary() const { return multi_count_ == 0; }
  /// The number of parent configurations of v (rows): the product of its parents' state counts.
  [[nodiscard]] std::uint64_t configurations(std::uint32_t v) const { return config_count_[v]; }
  /// Row x (configuration order) of v, for any variable. x < configurations(v).
  [[nodiscard]] row_view row(std::uint32_t v, std::uint64_t x) const;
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

  /// Binary v: the configurations(v) lower (upper) ends of P(v = state 1 | configuration), in
  /// configuration order (2^k of them when every parent is binary). Empty for k >= 3 states.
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
  /// Free parameters: binary intervals wider than free_width; for a row of k >= 3 states, the
  /// states whose interval is wider than free_width less one (none when no state is), or for a
  /// vertex row its number of distinct extreme points less one.
  [[nodiscard]] std::uint64_t free_parameters() const { return free_parameters_; }
  /// Bytes the model's storage takes (for reports and memory checks).
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  friend class network_builder;
  std::string name_;
  std::vector<std::string> names_;
  std::vector<std::string> state_names_;
  std::vector<std::uint64_t> state_begin_{0};
  std::vector<std::uint64_t> config_count_;
  // Rows of the variables of k >= 3 states: row_begin_[v] .. row_begin_[v + 1] index rows_ (an
  // empty range for a binary variable). A row's data at row_data_ + offset: k lower ends, k upper
  // ends, then (vertex rows) the points, k values each.
  struct row_record {
    std::uint64_t offset;
    std::uint32_t vertices;  // 0: intervals
  };
  std::vector<std::uint64_t> row_begin_{0};
  std::vector<row_record> rows_;
  std::vector<double> row_data_;
  std::uint32_t multi_count_ = 0;  // variables of k >= 3 states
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
  /// Adds a binary variable. `states` empty means {"0", "1"}; otherwise it must hold exactly two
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

  /// One row as given to add_states_variable: its kind and, for vertices, how many points. Its
  /// numbers follow the previous row's in `values`: intervals take 2k (the k lower ends, then the
  /// k upper ends), vertices `vertices` * k (each point's k probabilities in state order), and
  /// `state1` (binary variables only) 2: [lower, upper] of P(state 1), as add_variable takes.
  struct row_input {
    enum class form : std::uint8_t { intervals, vertices, state1 } kind = form::intervals;
    std::uint32_t vertices = 0;
  };
  /// Adds a variable of any number k of states (2 .. max_states, distinct names; `states` must
  /// not be empty) with one entry of `rows` per parent configuration, in configuration order
  /// (the product of the parents' state counts; checked by build()). Interval rows are checked
  /// (values in [0, 1], lower <= upper, non-empty within row_tolerance) and put in reachable form
  /// l'_s = max(l_s, 1 - sum_{t != s} u_t), u'_s = min(u_s, 1 - sum_{t != s} l_t); a row empty by
  /// at most row_tolerance becomes one distribution (its ends scaled to sum to 1). Vertex rows
  /// are checked (each point a distribution within row_tolerance). A variable of 2 states goes
  /// to the binary storage: intervals as [max(l_1, 1 - u_0), min(u_1, 1 - l_0)], vertices as the
  /// least and greatest P(state 1) among them, state1 rows as given.
  std::uint32_t add_states_variable(std::string_view name, std::span<const std::string> states,
                                    std::span<const std::string> parents,
                                    std::span<const row_input> rows, std::span<const double> values,
                                    std::string_view where = {});
  std::uint32_t add_states_variable(std::string_view name, std::span<const std::string> states,
                                    std::span<const std::uint32_t> parents,
                                    std::span<const row_input> rows, std::span<const double> values,
                                    std::string_view where = {});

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
  // What the tables add up to, for the memory check and the storage.
  struct table_totals {
    std::uint64_t entries = 0, general_doubles = 0, general_rows = 0;
  };
  // The steps of build() (network.cpp).
  error assemble(network& net);
  error resolve_parents(network& net, std::vector<std::uint8_t>& resolved);
  error check_variable(network& net, std::size_t v, bool resolved, table_totals& totals);
  // A variable's table, of `need` configurations over k parents (count_text: "2^k = need").
  error check_binary_table(std::size_t v, std::uint64_t k, std::uint64_t need,
                           const std::string& count_text, table_totals& totals);
  error check_rows(std::size_t v, std::uint64_t k, std::uint64_t need,
                   const std::string& count_text, table_totals& totals);
  error check_memory(const network& net, const table_totals& t) const;
  void store_rows(network& net, const table_totals& t);
  static void link_children(network& net);
  error order(network& net) const;
  static void find_cycle(network& net);
  static void count_free_parameters(network& net);
  [[nodiscard]] std::string place(std::size_t v) const;
  [[nodiscard]] std::string who(std::size_t v) const;
  [[nodiscard]] std::uint64_t state_total(std::size_t v) const;

  // Records a new variable's parents, by name or by index.
  void take_parents(std::span<const std::string> parents);
  void take_parents(std::span<const std::uint32_t> parents);
  std::uint32_t add_binary(std::string_view name, std::span<const std::string> states,
                           std::span<const double> lower, std::span<const double> upper,
                           std::string_view where);
  std::uint32_t add_general(std::string_view name, std::span<const std::string> states,
                            std::span<const row_input> rows, std::span<const double> values,
                            std::string_view where);

  std::uint64_t memory_limit_;
  std::string name_;
  std::vector<std::string> names_;
  std::vector<std::string> state_names_;
  std::vector<std::uint64_t> state_begin_{0};
  std::vector<std::uint8_t> state_count_;    // binary adds: states given (0 for the default pair)
  std::vector<std::uint8_t> general_;        // per variable: added by add_states_variable
  std::vector<std::uint64_t> states_given_;  // general adds: the number of states given
  // General adds: rows given, per variable a range of gen_rows_, values a range of gen_values_.
  std::vector<std::uint64_t> gen_row_begin_{0}, gen_value_begin_{0};
  std::vector<row_input> gen_rows_;
  std::vector<double> gen_values_;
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
/// in order, every table entry and every row of k >= 3 states (kind, points; compared as bits,
/// so 0.0 and -0.0 differ).
[[nodiscard]] bool identical(const network& a, const network& b);

/// Whether a variable with k parents may be read: k at most max_parents and its two tables
/// (2 * 2^k doubles) within `memory_limit` bytes (0: physical memory). Readers call it before
/// they allocate a table; `who` names the variable in the message.
[[nodiscard]] error check_table_memory(int k, std::uint64_t memory_limit, std::string_view who);

/// Checks one row of a variable of `states` states, given as add_states_variable takes it
/// (`values`: 2k numbers for intervals, vertices * k for vertices). Returns the first fault, its
/// message without a place ("the lower ends sum to 1.2 and the upper ends to 1.5, so no
/// distribution fits"): probability (a value outside [0, 1], NaN), interval_order, empty_row,
/// not_distribution (a point that does not sum to 1 within row_tolerance), table_size (no
/// points). Readers call it to put the file's place in front; build() calls it too.
[[nodiscard]] error check_row(int states, row_kind kind, std::span<const double> values);

/// Puts an interval row that check_row accepted in the reachable form add_states_variable keeps
/// (in place: `values` holds k lower ends, then k upper ends). Readers use it to note how far a
/// file's values move.
void reachable_row(std::span<double> values);

/// The not_binary error naming the first variable of more than 2 states, or none when `net` is
/// binary. `what` names the path that needs binary variables ("exact propagation").
[[nodiscard]] error require_binary(const network& net, std::string_view what);

/// Whether rows of `states` states over `configurations` parent configurations fit: the count
/// representable and the interval storage (2 * states doubles a row) within `memory_limit` bytes
/// (0: physical memory). For readers, before they allocate; `who` names the variable.
[[nodiscard]] error check_rows_memory(std::uint64_t configurations, int states,
                                      std::uint64_t memory_limit, std::string_view who);

/// The shortest decimal that reads back as x ("0.82", "1e-300"), for messages.
[[nodiscard]] std::string shortest(double x);

/// The machine's physical memory in bytes.
[[nodiscard]] std::uint64_t physical_memory();

}  // namespace ipb::net
