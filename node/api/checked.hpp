/// \file
/// The checked API: the predictive and diagnostic bounds of one node, from a description whose
/// every array carries its size. Each call validates everything that the core routines
/// (pi_bounds, lambda_bounds) leave to their caller, allocates its own scratch and results, and
/// returns either the results or an error that names the argument and the position at fault.
///
/// Whatever it is given, a call has no undefined behaviour: it returns an error instead of calling
/// the core with arrays that do not fit n, probabilities outside [0, 1], malformed tables or a
/// model too large for memory. On valid input it returns what the core computes, with every bound
/// in [0, 1] and, the tables being ordered, every minimum at or below its maximum (a pair that
/// rounding leaves inverted is closed to the maximum).
///
/// Validation reads every entry once and builds a message only for the fault it reports; sizes
/// and memory are checked before any value is read, so that a model too large to compute is
/// refused at once. A checked call costs about what the core call costs (bench/bench_checked.cpp).
///
/// The one thing no call can test is that each span points at memory holding as many elements
/// as it says; that stays the caller's. Calls keep no state and may run on several threads at
/// once.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace ipb::checked {

/// The engine that computes the bounds. All give the same results (see transform/transform.hpp
/// for how closely); they differ in speed and working memory.
enum class engine : int {
  walk = 0,       ///< the corner walk of pi_bounds and lambda_bounds
  transform = 1,  ///< every corner at once (pi_transform, lambda_transform)
  automatic = 2,  ///< whichever of the two is cheaper for the node
};

/// What is wrong with a call. Each function looks for errors in the order its comment gives and
/// reports the first one found.
enum class error_code : int {
  none = 0,        ///< no error: the results are valid
  parent_count,    ///< n outside 0 to 30
  unknown_engine,  ///< options.eng is not an engine of this build
  array_size,      ///< ppa, q or active does not hold the number of values n needs
  probability,     ///< a parent end, a table entry or an end of q outside [0, 1] or NaN
  unknown_kind,    ///< a table's kind is not CPD_SPARSE0, CPD_SPARSE1 or CPD_DENSE
  table_size,      ///< dense: not 2^n entries; sparse: idx and data differ, or over 2^n
  index_range,     ///< a sparse index at or above 2^n
  too_large,       ///< the working memory needed is above options.memory_limit
  out_of_memory,   ///< an allocation failed
  index_repeated,  ///< a sparse table lists a configuration twice
  table_order,     ///< at some configuration the lower table is above the upper one
  interval_order,  ///< a parent's lower end is above its upper end (ppa[2i] > ppa[2i+1])
  thread_count,    ///< options.threads outside 1 to 64
};

/// The name of a code, as written in this header ("parent_count", ...).
[[nodiscard]] const char* code_name(error_code code);

/// An error: its code and a message naming the argument and the index at fault, for example
/// "lower.data[3] = 1.5 is outside [0, 1]". The message is empty when code is none.
using error = basic_error<error_code>;

/// Either results or an error. `value` holds the results when ok() and is left default
/// (NaN bounds, empty lists) otherwise.
template <class T>
using result = basic_result<T, error_code>;

/// One conditional table, P(child = 1 | configuration), with the sizes of its arrays.
/// Configuration x has parent i in bit n-1-i (parent 0 the most significant of the n bits).
struct table {
  std::int32_t kind = 2;               ///< CPD_SPARSE0 (0), CPD_SPARSE1 (1) or CPD_DENSE (2)
  std::span<const std::uint32_t> idx;  ///< sparse: the listed configurations, one per entry of
                                       ///< data, distinct, below 2^n, in any order; dense: unread
  std::span<const double> data;        ///< dense: 2^n entries, entry x for configuration x;
                                       ///< sparse: the probability of configuration idx[e]
};

/// A node: a binary child with n binary parents. An unlisted configuration of a sparse table has
/// probability 0 (CPD_SPARSE0) or 1 (CPD_SPARSE1).
struct node {
  int n = 0;                    ///< parents, 0 to 30
  std::span<const double> ppa;  ///< 2n values: [2i] lower, [2i+1] upper end of P(parent i = 1)
  table lower;                  ///< the lower table
  table upper;                  ///< the upper table; neither read nor checked without two_tables
  bool two_tables = true;       ///< false: the lower table alone gives both bounds
};

/// The most threads a call takes (options.threads); the network engines take as many.
inline constexpr int max_threads = 64;

/// How a call runs.
struct options {
  engine eng = engine::walk;
  /// Threads for the transform engine, 1 to 64 (any other count is refused with thread_count,
  /// whatever the engine); the results are the same for every count.
  int threads = 1;
  /// The most working memory in bytes that a call may take: the chosen engine's scratch or
  /// workspace (for engine::automatic, that of the engine it takes), the corner lists of the
  /// parents computed and the results, or, if more, the sorted copies of sparse indices that
  /// validation makes; 0 means the machine's physical memory.
  std::uint64_t memory_limit = 0;
};

/// One pair of extremes with the corners that reach them.
///
/// Each list holds, in walk order, the corner that set the bound and then every later corner
/// whose value lies within EPS of it (exactly the first nties entries of the core's lists). A
/// corner word has bit n-1-i set when parent i is at its upper end; the diagnostic bounds add an
/// end tag in bits 31-30 (corner_of and tag_of below take a word apart).
struct extremes {
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::uint32_t> min_corners;
  std::vector<std::uint32_t> max_corners;
};

/// The corner mask of a list entry (bits n-1 .. 0).
[[nodiscard]] constexpr std::uint32_t corner_of(std::uint32_t entry) { return entry & 0x3fffffffu; }
/// The end tag of a diagnostic list entry: 0 q[0] gave the value, 1 q[1], 2 both within EPS.
[[nodiscard]] constexpr unsigned tag_of(std::uint32_t entry) { return entry >> 30; }

/// Validates `nd` alone (without the options and the memory check), as pi_bounds below does
/// before it computes.
[[nodiscard]] error check(const node& nd);

/// The predictive bounds of the child: the least and the greatest probability that it is 1 over
/// the corners of the parents' interval box (the lower table gives the minimum and the upper one
/// the maximum in two-table mode), with the corners that reach them. With n = 0 the bounds are
/// the tables' values at configuration 0 and both lists are empty.
///
/// Checks, in this order: n, the engine and the thread count; the size of ppa; the kind and the
/// sizes of each table used (lower, then upper); the memory needed; then the values: the parent
/// ends (each in [0, 1], then each lower end at or below its upper end), each table's index range
/// and entries (lower, then upper); repeated sparse indices; and in two-table mode that the lower
/// table is nowhere above the upper one (comparing what the tables mean at each configuration,
/// whatever their storage).
[[nodiscard]] result<extremes> pi_bounds(const node& nd, const options& opt = {});

/// The diagnostic bounds: for every parent s with active[s] nonzero, the least and the greatest
/// normalised message that the child sends to s, given the child's likelihood interval q (two
/// ends in [0, 1], either order), with the tagged corners that reach them. The result holds n
/// entries; an inactive parent's entry keeps NaN bounds and empty lists, and so does a parent at
/// none of whose corners the message is defined.
///
/// The message is defined where the evidence has a positive likelihood under some value of s, and
/// the bounds range over every corner, end of q and table between the two at which it is defined
/// (bounds/message.hpp gives the forms, README "Diagnostic messages" the rules).
///
/// Checks, in this order: n, the engine and the thread count; the sizes of ppa, q (2 values) and
/// active (n entries); the kind and the sizes of each table; the memory needed; the parent ends
/// as pi_bounds does, the values of q, the tables' index ranges and entries, repeated indices and
/// the order of the two tables.
[[nodiscard]] result<std::vector<extremes>> lambda_bounds(const node& nd, std::span<const double> q,
                                                          std::span<const unsigned> active,
                                                          const options& opt = {});

}  // namespace ipb::checked
