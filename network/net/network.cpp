/*
 * Turns variables added one at a time into a finished, read-only style network of discrete
 * variables whose probability rows are intervals or sets of points. The builder only collects: the
 * add calls copy names, parents and numbers into flat parallel arrays, and build() then runs the
 * checks and the layout in a fixed order and returns a network or the first fault it settles on.
 * Two-state variables end up in two flat tables holding the ends for state 1, larger ones in row
 * records that point by offset into one array of doubles, and network::row reads either kind.
 * Later steps rely on earlier ones, since children need resolved parents, ordering and the cycle
 * search need children, and the final count needs the tables already moved into the network.
 */
#include "net/network.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_set>

#include "support/names.hpp"

namespace ipb::net {
namespace {

std::string num(double x) { return shortest(x); }

error fail(error_code code, std::string message) { return error{code, std::move(message)}; }

// An empty place yields an empty prefix, so a message for a variable without a known place does
// not open with a bare colon.
std::string prefix(const std::string& where) {
  return where.empty() ? std::string() : where + ": ";
}

}  // namespace

const char* code_name(error_code code) {
  // The enum value is the index into this list, so a new error_code needs its text at the same
  // position. The assertion below compares only the lengths: it stops a forgotten name, not two
  // names in swapped order.
  static constexpr const char* names[] = {"none",
                                          "io",
                                          "syntax",
                                          "encoding",
                                          "duplicate_name",
                                          "unknown_parent",
                                          "self_parent",
                                          "repeated_parent",
                                          "cycle",
                                          "not_binary",
                                          "too_many_parents",
                                          "table_size",
                                          "missing_table",
                                          "probability",
                                          "interval_order",
                                          "contradiction",
                                          "structure_mismatch",
                                          "row_sum",
                                          "bad_argument",
                                          "too_large",
                                          "out_of_memory",
                                          "unknown_variable",
                                          "unknown_state",
                                          "impossible_evidence",
                                          "not_polytree",
                                          "not_found",
                                          "bad_states",
                                          "empty_row",
                                          "not_distribution"};
  static_assert(std::size(names) == static_cast<std::size_t>(error_code::not_distribution) + 1,
                "a name for every code");
  return name_in(names, code, "unknown");
}

std::string shortest(double x) {
  char buf[40];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, so 0.1 prints as 0.1. Such text is at most 24 characters long, which is why the
  // 40-byte buffer suffices and r.ec is not looked at. The result has no terminating zero, hence
  // the explicit end pointer.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1. The fallback is 2^34 bytes (16 GiB), so the memory checks still
  // have a finite limit to compare with.
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 34;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Estimates a binary variable's tables from the parent count alone, before anything is allocated.
// An error with code none means the tables fit; a memory_limit of 0 means the machine's physical
// memory.
error check_table_memory(int k, std::uint64_t memory_limit, std::string_view who) {
  const std::string name(who);
  if (k > max_parents) {
    return fail(error_code::too_many_parents, "variable '" + name + "' has " + std::to_string(k) +
                                                  " parents; at most " +
                                                  std::to_string(max_parents) + " are supported");
  }
  const std::uint64_t limit = memory_limit ? memory_limit : physical_memory();
  // Two tables of 2^k doubles each: for k = 20 that is 2 * 1048576 * 8 = 16777216 bytes. The
  // parent limit is tested first, so the shift count here is at most max_parents.
  const std::uint64_t need = (std::uint64_t{2} << k) * sizeof(double);
  if (need > limit) {
    return fail(error_code::too_large, "variable '" + name + "' has " + std::to_string(k) +
                                           " parents: its tables need " + std::to_string(need) +
                                           " bytes, more than the memory limit of " +
                                           std::to_string(limit) + " bytes");
  }
  return {};
}

// The members are listed by hand, so a field added to the class has to be added here too, or
// copies would hold its default value. Copying the arrays is enough because rows refer to
// row_data_ by offset and variables to each other by index, not by pointer.
network::network(const network& other)
    : name_(other.name_),
      names_(other.names_),
      state_names_(other.state_names_),
      state_begin_(other.state_begin_),
      config_count_(other.config_count_),
      row_begin_(other.row_begin_),
      rows_(other.rows_),
      row_data_(other.row_data_),
      multi_count_(other.multi_count_),
      parent_begin_(other.parent_begin_),
      parent_index_(other.parent_index_),
      child_begin_(other.child_begin_),
      child_index_(other.child_index_),
      child_slot_(other.child_slot_),
      table_begin_(other.table_begin_),
      lower_(other.lower_),
      upper_(other.upper_),
      topo_(other.topo_),
      cycle_(other.cycle_),
      by_name_(other.by_name_),
      free_parameters_(other.free_parameters_),
      max_in_degree_(other.max_in_degree_) {}

network& network::operator=(const network& other) {
  // The full copy is built before the target is touched, so an allocation that throws leaves *this
  // as it was. The temporary then goes through the move assignment.
  if (this != &other) *this = network(other);
  return *this;
}

// The index stores ids rather than text, so names_ has to be passed along for the comparison.
std::int64_t network::find(std::string_view name) const { return by_name_.find(name, names_); }

std::uint64_t network::bytes() const {
  // An estimate of the memory held, counted by capacity rather than size, because spare room in a
  // vector is allocated too.
  std::uint64_t b = sizeof(*this);
  b += (names_.capacity() + state_names_.capacity()) * sizeof(std::string);
  // A string of capacity up to 15 is taken to live inside the std::string object (as in
  // libstdc++), which the line above has already counted. A capacity of 30 adds 30 bytes here, one
  // of 15 adds nothing.
  for (const auto& s : names_) b += s.capacity() > 15 ? s.capacity() : 0;
  for (const auto& s : state_names_) b += s.capacity() > 15 ? s.capacity() : 0;
  b += (state_begin_.capacity() + config_count_.capacity() + row_begin_.capacity()) * 8;
  b += rows_.capacity() * sizeof(row_record) + row_data_.capacity() * 8;
  b += (parent_begin_.capacity() + child_begin_.capacity() + table_begin_.capacity()) * 8;
  b += (parent_index_.capacity() + child_index_.capacity() + child_slot_.capacity() +
        topo_.capacity() + cycle_.capacity()) *
       4;
  b += (lower_.capacity() + upper_.capacity()) * 8;
  b += by_name_.bytes();
  return b;
}

// Compares numbers by their bits, not with a tolerance, so 0.0 and -0.0 would differ. The stored
// order, cycle and parameter count are not compared: they are worked out from the parents and
// tables, which are.
bool identical(const network& a, const network& b) {
  // Equal sizes are needed before the loop below, which uses one index v for both networks.
  if (a.name() != b.name() || a.size() != b.size() || a.edges() != b.edges()) return false;
  auto same_row = [](const row_view& x, const row_view& y) {
    if (x.kind != y.kind || x.states != y.states || x.vertex_count() != y.vertex_count()) {
      return false;
    }
    const std::size_t k = static_cast<std::size_t>(x.states);
    // The block starts at lo_ and holds k lower ends, k upper ends and then the points: a row of 3
    // states with 4 points compares 2 * 3 + 4 * 3 = 18 doubles. This relies on the layout
    // store_rows writes.
    const std::size_t n = 2 * k + x.vertex_count() * k;
    return std::memcmp(x.lo_, y.lo_, n * sizeof(double)) == 0;  // ends and points are adjacent
  };
  for (std::uint32_t v = 0; v < a.size(); ++v) {
    const auto sa = a.states(v), sb = b.states(v);
    if (a.var_name(v) != b.var_name(v) || !std::equal(sa.begin(), sa.end(), sb.begin(), sb.end())) {
      return false;
    }
    const auto pa = a.parents(v), pb = b.parents(v);
    if (!std::equal(pa.begin(), pa.end(), pb.begin(), pb.end())) return false;
    // Two-state variables are left out here because their row views carry copies of two numbers
    // instead of pointing into row storage. Their tables are compared in one go after the loop.
    if (a.state_count(v) > 2) {
      for (std::uint64_t x = 0; x < a.configurations(v); ++x) {
        if (!same_row(a.row(v, x), b.row(v, x))) return false;
      }
    }
  }
  const auto la = a.all_lower(), lb = b.all_lower(), ua = a.all_upper(), ub = b.all_upper();
  auto same_bits = [](std::span<const double> x, std::span<const double> y) {
    // memcmp must not be given a null pointer even for zero bytes, and an empty span may hold one,
    // so emptiness is tested first.
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
  };
  return same_bits(la, lb) && same_bits(ua, ub);
}

network_builder::network_builder(std::uint64_t memory_limit) : memory_limit_(memory_limit) {}

void network_builder::set_name(std::string name) { name_ = std::move(name); }

// Only avoids reallocation; adding more than announced still works. State names are sized for two
// per variable, and the _begin_ arrays get one extra element because variable v occupies the range
// from [v] to [v + 1]. Rows given to add_states_variable are not covered.
void network_builder::reserve(std::size_t variables, std::size_t parents, std::size_t entries) {
  names_.reserve(variables);
  state_names_.reserve(2 * variables);
  state_begin_.reserve(variables + 1);
  state_count_.reserve(variables);
  general_.reserve(variables);
  where_.reserve(variables);
  parent_begin_.reserve(variables + 1);
  by_index_.reserve(variables);
  table_begin_.reserve(variables + 1);
  lower_size_.reserve(variables);
  upper_size_.reserve(variables);
  parent_names_.reserve(parents);
  lower_.reserve(entries);
  upper_.reserve(entries);
}

// The function is called only while a fault message is being written, and only for a variable
// added with an empty place, so working out places costs nothing for a good network. It has to
// stay callable until build(), which resets the builder and drops it.
void network_builder::set_locator(std::function<std::string(std::uint32_t)> locate) {
  locate_ = std::move(locate);
}

// Compares exactly, without a tolerance. For a row of points the ends are the least and greatest
// value per state, so equal ends mean that the points coincide.
bool row_view::precise() const {
  for (int s = 0; s < states; ++s) {
    if (upper(s) != lower(s)) return false;
  }
  return true;
}

// Neither v nor x is checked. For more than two states the view points into row_data_, so it must
// not outlive the network or be used after the network is assigned to; a two-state view holds its
// own copies.
row_view network::row(std::uint32_t v, std::uint64_t x) const {
  row_view r;
  r.states = state_count(v);
  if (r.states == 2) {
    // A binary variable's tables have one entry per parent configuration, holding the lower and
    // upper end for state 1 only; state 0 follows as the complement.
    const std::uint64_t at = table_begin_[v] + x;
    r.binary_[0] = lower_[at];
    r.binary_[1] = upper_[at];
    return r;
  }
  const row_record& rec = rows_[row_begin_[v] + x];
  const auto k = static_cast<std::size_t>(r.states);
  r.lo_ = row_data_.data() + rec.offset;
  r.up_ = r.lo_ + k;
  r.vertex_count_ = rec.vertices;
  // A record with zero points is an interval row. Otherwise the points start right behind the 2 *
  // k ends, so lower and upper ends can be read for both kinds.
  if (rec.vertices) {
    r.kind = row_kind::vertices;
    r.vertices_ = r.lo_ + 2 * k;
  }
  return r;
}

// Checks one row on its own and returns the first fault; check_rows puts the variable and row
// number in front of the message. Interval rows come as k lower ends followed by k upper ends,
// vertex rows as points of k numbers each. states must be at least 1, since the vertex branch
// divides by it.
error check_row(int states, row_kind kind, std::span<const double> values) {
  const auto k = static_cast<std::size_t>(states);
  auto outside = [](double p) {
    return std::isnan(p)   ? std::string("is not a number")
           : std::isinf(p) ? std::string("is infinite")
                           : "= " + num(p) + " is outside [0, 1]";
  };
  if (kind == row_kind::intervals) {
    if (values.size() != 2 * k) {
      return fail(error_code::table_size, "an interval row of " + std::to_string(k) +
                                              " states needs " + std::to_string(2 * k) +
                                              " numbers, not " + std::to_string(values.size()));
    }
    double sl = 0, su = 0;
    for (std::size_t s = 0; s < k; ++s) {
      const double l = values[s], u = values[k + s];
      // Written as a negated range test because each comparison with NaN is false: p < 0 || p > 1
      // would let NaN through.
      if (!(l >= 0.0 && l <= 1.0)) {
        return fail(error_code::probability,
                    "the lower end of state " + std::to_string(s) + " " + outside(l));
      }
      if (!(u >= 0.0 && u <= 1.0)) {
        return fail(error_code::probability,
                    "the upper end of state " + std::to_string(s) + " " + outside(u));
      }
      if (l > u) {
        return fail(error_code::interval_order, "the lower end " + num(l) + " of state " +
                                                    std::to_string(s) + " is above its upper end " +
                                                    num(u));
      }
      sl += l;
      su += u;
    }
    // A distribution fits between the ends only if the lower ends sum to at most 1 and the upper
    // ends to at least 1. Lower ends 0.5, 0.4 and 0.3 sum to 1.2 and leave nothing; upper ends
    // 0.2, 0.3 and 0.4 reach only 0.9. The tolerance admits sums that miss 1 by rounding.
    if (sl > 1.0 + row_tolerance || su < 1.0 - row_tolerance) {
      return fail(error_code::empty_row,
                  "the lower ends sum to " + num(sl) + " and the upper ends to " + num(su) +
                      ", so no distribution fits (it needs lower sum <= 1 <= upper sum)");
    }
    return {};
  }
  // Emptiness is tested separately because 0 is a multiple of k and would pass the second test.
  if (values.empty() || values.size() % k != 0) {
    return fail(error_code::table_size, values.empty()
                                            ? std::string("a vertex row needs at least one point")
                                            : "a vertex row of " + std::to_string(k) +
                                                  " states needs k numbers per point; " +
                                                  std::to_string(values.size()) +
                                                  " is not a multiple of " + std::to_string(k));
  }
  for (std::size_t i = 0; i < values.size() / k; ++i) {
    double sum = 0;
    for (std::size_t s = 0; s < k; ++s) {
      const double p = values[i * k + s];
      if (!(p >= 0.0 && p <= 1.0)) {
        return fail(error_code::not_distribution, "vertex " + std::to_string(i) + ": P(state " +
                                                      std::to_string(s) + ") " + outside(p));
      }
      sum += p;
    }
    // Each point has to be a distribution by itself: with three states, 0.2, 0.3, 0.5 passes and
    // 0.2, 0.3, 0.4 fails with a sum of 0.9.
    if (!(std::fabs(sum - 1.0) <= row_tolerance)) {
      return fail(error_code::not_distribution,
                  "vertex " + std::to_string(i) + " sums to " + num(sum) + ", not 1 (within 1e-9)");
    }
  }
  return {};
}

error require_binary(const network& net, std::string_view what) {
  // The quick answer for the usual case; the loop below runs only to find the first variable to
  // name in the message.
  if (net.is_binary()) return {};
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (net.state_count(v) != 2) {
      return fail(error_code::not_binary, std::string(what) + " takes binary variables only; '" +
                                              net.var_name(v) + "' has " +
                                              std::to_string(net.state_count(v)) + " states");
    }
  }
  return {};
}

// A lower bound on what the rows of one variable need: two ends per state and configuration,
// without the points of vertex rows. For 12 configurations of 3 states that is 12 * 2 * 3 * 8 =
// 576 bytes. As elsewhere, a memory_limit of 0 means physical memory.
error check_rows_memory(std::uint64_t configurations, int states, std::uint64_t memory_limit,
                        std::string_view who) {
  const std::uint64_t limit = memory_limit ? memory_limit : physical_memory();
  constexpr std::uint64_t most = std::uint64_t{1} << 40;
  const auto k = static_cast<std::uint64_t>(states < 2 ? 2 : states);
  // The count is compared with 2^40 first, so the product is formed only for counts up to that. It
  // is then at most 2^44 * k, which stays within 64 bits for k below 2^20.
  if (configurations > most || configurations * 2 * k * sizeof(double) > limit) {
    return fail(error_code::too_large,
                "variable '" + std::string(who) + "' has " +
                    (configurations > most ? std::string("more than 2^40")
                                           : std::to_string(configurations)) +
                    " parent configurations: its rows need more than the memory limit of " +
                    std::to_string(limit) + " bytes");
  }
  return {};
}

namespace {

// Interval ends in reachable form, in place: values holds k lower ends, then k upper ends, of a
// row that check_row accepted. An end moves only by more than rounding, so that a row already in
// reachable form stays as it is, bit for bit (a file written and read again is the same).
void reachable_impl(std::span<double> values) {
  constexpr double rounding = 1e-12;
  const std::size_t k = values.size() / 2;
  double sl = 0, su = 0;
  bool point = true;
  for (std::size_t s = 0; s < k; ++s) {
    sl += values[s];
    su += values[k + s];
    point &= values[s] == values[k + s];
  }
  if (point) return;  // one distribution, summing to 1 within row_tolerance
  // No slack is left, so only one distribution remains. Lower ends 0.2, 0.3, 0.5 with upper ends
  // 0.4, 0.4, 0.6 already sum to 1 from below, and both ends of each state become the lower one.
  if (sl >= 1.0 || su <= 1.0) {
    // One distribution (or empty by rounding): the ends that meet 1, scaled to sum to it.
    const bool low = sl >= 1.0;
    // The divisor cannot be zero: it is at least 1 when the lower ends are used, and within
    // row_tolerance of 1 otherwise, because check_row accepted the row.
    const double sum = low ? sl : su;
    for (std::size_t s = 0; s < k; ++s) {
      const double p = (low ? values[s] : values[k + s]) / sum;
      values[s] = values[k + s] = p + 0.0;
    }
    return;
  }
  // The loop overwrites values, so it reads the ends from this copy. Otherwise a state's bounds
  // would depend on which states were narrowed before it.
  const std::vector<double> given(values.begin(), values.end());
  for (std::size_t s = 0; s < k; ++s) {
    const double l = given[s], u = given[k + s];
    // The others' sums in extended precision (exact for a few terms), and the bounds they give
    // rounded outward, so that rounding never cuts into the set.
    long double ol = 0, ou = 0;
    for (std::size_t t = 0; t < k; ++t) {
      if (t == s) continue;
      ol += given[t];
      ou += given[k + t];
    }
    // What the other states can take at most leaves this state its minimum, and what they take at
    // least leaves it its maximum. With lower ends 0.1, 0.2, 0.3 and upper ends 0.9, 0.4, 0.5,
    // state 0 gets the bounds 1 - 0.9 = 0.1 and 1 - 0.5 = 0.5, so its upper end drops from 0.9 to
    // 0.5.
    const long double xl = 1.0L - ou, xu = 1.0L - ol;
    double cl = static_cast<double>(xl), cu = static_cast<double>(xu);
    // The cast rounds to nearest and may land on the inner side of the bound, so it is stepped
    // outward by one double. A negative bound steps up towards 0 instead, which does no harm
    // because the given lower end, at least 0, wins in the next lines.
    if (static_cast<long double>(cl) > xl) cl = std::nextafter(cl, 0.0);
    if (static_cast<long double>(cu) < xu) cu = std::nextafter(cu, 1.0);
    double lo = cl > l + rounding ? cl : l;
    double up = cu < u - rounding ? cu : u;
    if (lo > up) lo = up = 0.5 * (lo + up);  // rounding alone
    // Adding 0.0 turns -0.0 into 0.0 and changes no other value.
    values[s] = lo + 0.0;
    values[k + s] = up + 0.0;
  }
}

}  // namespace

// Runs the routine store_rows uses for interval rows, so a row prepared through this call matches
// the stored one bit for bit. It checks nothing itself.
void reachable_row(std::span<double> values) { reachable_impl(values); }

// Named and numbered parents go to separate lists, while parent_begin_ counts both together. With
// no parents for variable 0, one name for variable 1 and two indices for variable 2, it reads 0,
// 0, 1, 3. by_index_ tells resolve_parents which list a variable drew from, so this has to run
// exactly once per variable.
void network_builder::take_parents(std::span<const std::string> parents) {
  parent_names_.insert(parent_names_.end(), parents.begin(), parents.end());
  parent_begin_.push_back(parent_names_.size() + parent_ids_.size());
  by_index_.push_back(0);
}

// The indices are not checked here, so a parent may be named before it is added; resolve_parents
// rejects the ones that are still out of range at build().
void network_builder::take_parents(std::span<const std::uint32_t> parents) {
  parent_ids_.insert(parent_ids_.end(), parents.begin(), parents.end());
  parent_begin_.push_back(parent_names_.size() + parent_ids_.size());
  by_index_.push_back(1);
}

// Nothing is checked yet: faults in names, parents or tables come out of build(). The returned
// index is the variable's position in order of adding and can be used as a parent index in other
// calls.
std::uint32_t network_builder::add_variable(std::string_view name,
                                            std::span<const std::string> states,
                                            std::span<const std::string> parents,
                                            std::span<const double> lower,
                                            std::span<const double> upper, std::string_view where) {
  take_parents(parents);
  return add_binary(name, states, lower, upper, where);
}

std::uint32_t network_builder::add_variable(std::string_view name,
                                            std::span<const std::string> states,
                                            std::span<const std::uint32_t> parents,
                                            std::span<const double> lower,
                                            std::span<const double> upper, std::string_view where) {
  take_parents(parents);
  return add_binary(name, states, lower, upper, where);
}

// Appends one element to each per-variable array, also those a binary variable has no use for,
// because the later steps read them all by the same index v. The input is copied, so the caller's
// spans need not last until build().
std::uint32_t network_builder::add_binary(std::string_view name,
                                          std::span<const std::string> states,
                                          std::span<const double> lo, std::span<const double> up,
                                          std::string_view w) {
  const auto v = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  // With other than two names the placeholders "0" and "1" keep state_begin_ advancing by two. The
  // count actually given goes into state_count_, where check_variable accepts 0 (no names given)
  // and reports the rest.
  if (states.size() == 2) {
    state_names_.push_back(states[0]);
    state_names_.push_back(states[1]);
  } else {
    state_names_.emplace_back("0");
    state_names_.emplace_back("1");
  }
  state_begin_.push_back(state_names_.size());
  // The count is held in a byte, so it stops at 255. A plain cast would turn 256 into 0, which
  // check_variable reads as no names given.
  state_count_.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(states.size(), 255)));
  general_.push_back(0);
  where_.emplace_back(w);
  lower_size_.push_back(lo.size());
  upper_size_.push_back(up.size());
  // A table variable has no rows, so both its ranges are empty; the entries keep [v + 1] valid for
  // its neighbours.
  gen_row_begin_.push_back(gen_rows_.size());
  gen_value_begin_.push_back(gen_values_.size());
  // Tables of the wrong size are kept out of the flat arrays; build() reports them.
  if (lo.size() == up.size()) {
    lower_.insert(lower_.end(), lo.begin(), lo.end());
    upper_.insert(upper_.end(), up.begin(), up.end());
  }
  // Recorded even when the tables were left out, giving an empty range. check_binary_table notices
  // through lower_size_ and upper_size_: two different sizes cannot both equal the expected one.
  table_begin_.push_back(lower_.size());
  return v;
}

// The numbers of all rows come as one flat list without offsets. Each row's form and point count
// decide how many it takes, so the rows have to be in configuration order and the numbers in the
// same order.
std::uint32_t network_builder::add_states_variable(std::string_view name,
                                                   std::span<const std::string> states,
                                                   std::span<const std::string> parents,
                                                   std::span<const row_input> rows,
                                                   std::span<const double> values,
                                                   std::string_view where) {
  take_parents(parents);
  return add_general(name, states, rows, values, where);
}

std::uint32_t network_builder::add_states_variable(std::string_view name,
                                                   std::span<const std::string> states,
                                                   std::span<const std::uint32_t> parents,
                                                   std::span<const row_input> rows,
                                                   std::span<const double> values,
                                                   std::string_view where) {
  take_parents(parents);
  return add_general(name, states, rows, values, where);
}

std::uint32_t network_builder::add_general(std::string_view name,
                                           std::span<const std::string> states,
                                           std::span<const row_input> rows,
                                           std::span<const double> values, std::string_view w) {
  const auto v = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  // One name beyond the limit is the most that is kept, so an oversized list does not fill the
  // storage. The true count is kept in states_given_ for the message.
  const std::size_t kept = std::min<std::size_t>(states.size(), max_states + 1);
  state_names_.insert(state_names_.end(), states.begin(), states.begin() + kept);
  state_begin_.push_back(state_names_.size());
  state_count_.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(states.size(), 255)));
  general_.push_back(1);
  // Binary adds do not touch states_given_, so the gap since the last general add is filled with
  // zeros here; state_total does not read those.
  states_given_.resize(v + 1, 0);
  states_given_[v] = states.size();
  where_.emplace_back(w);
  lower_size_.push_back(0);
  upper_size_.push_back(0);
  gen_rows_.insert(gen_rows_.end(), rows.begin(), rows.end());
  gen_values_.insert(gen_values_.end(), values.begin(), values.end());
  gen_row_begin_.push_back(gen_rows_.size());
  gen_value_begin_.push_back(gen_values_.size());
  // An empty range in the binary tables for now. If the variable has two states, store_rows gives
  // it real entries when it rebuilds them.
  table_begin_.push_back(lower_.size());
  return v;
}

// Whatever the outcome, the builder is emptied and keeps only its memory limit, so the name,
// locator and variables have to be given again before another build. Running out of memory comes
// back as an error like the others rather than as an exception.
result<network> network_builder::build() {
  result<network> out;
  error e;
  try {
    e = assemble(out.value);
  } catch (const std::bad_alloc&) {
    e = fail(error_code::out_of_memory, "could not allocate the network's storage");
  }
  *this = network_builder(memory_limit_);
  if (e.code != error_code::none) {
    // assemble fills the network in place, so after a fault it may be half built. It is replaced
    // by an empty one before it reaches the caller.
    out.value = network();
    out.err = std::move(e);
  }
  return out;
}

// A place given with the variable wins over the locator. With neither, the result is empty and
// who() leaves the prefix out.
std::string network_builder::place(std::size_t v) const {
  if (!where_[v].empty() || !locate_) return where_[v];
  return locate_(static_cast<std::uint32_t>(v));
}

std::string network_builder::who(std::size_t v) const {
  return prefix(place(v)) + "variable '" + names_[v] + "'";
}

// The number of states used when sizing tables. A general variable's count is as given, so it can
// still be out of range when a child asks before that variable has been checked.
std::uint64_t network_builder::state_total(std::size_t v) const {
  return general_[v] ? states_given_[v] : 2;
}

// The steps of build(), each checking or laying out one part; the first fault ends it.
error network_builder::assemble(network& net) {
  const std::size_t V = names_.size();
  // Variables are numbered with 32 bits, so the count is limited a little below 2^32.
  if (V > 0xfffffff0u) return fail(error_code::too_large, "more than 2^32 variables");
  // Variables added by table after the last general one are still missing from states_given_; this
  // brings it to full length.
  states_given_.resize(V, 0);
  std::vector<std::uint8_t> resolved;
  // Held back rather than returned, so that faults in a single variable and in the memory are
  // reported first.
  error structure = resolve_parents(net, resolved);
  table_totals t;
  net.config_count_.assign(V, 1);
  for (std::size_t v = 0; v < V; ++v) {
    if (error e = check_variable(net, v, resolved[v] != 0, t); e.code != error_code::none) return e;
  }
  // The totals are complete only after the loop, and the check has to come before store_rows
  // reserves the final storage from them.
  if (error e = check_memory(net, t); e.code != error_code::none) return e;
  // The steps below follow parent_index_ without further tests. An unknown parent was stored there
  // as 0, so they must not run while a structural fault is pending.
  if (structure.code != error_code::none) return structure;
  net.name_ = std::move(name_);
  store_rows(net, t);
  for (std::size_t v = 0; v < V; ++v) net.multi_count_ += state_total(v) > 2 ? 1 : 0;
  // Has to precede order and find_cycle, which both walk from a variable to its children.
  link_children(net);
  if (error e = order(net); e.code != error_code::none) return e;
  find_cycle(net);
  // The name index holds ids, which stay valid as the vector moves.
  net.names_ = std::move(names_);
  net.state_names_ = std::move(state_names_);
  net.state_begin_ = std::move(state_begin_);
  net.table_begin_ = std::move(table_begin_);
  net.lower_ = std::move(lower_);
  net.upper_ = std::move(upper_);
  // Comes last because it reads tables and state counts through the network, which holds them only
  // after the moves above.
  count_free_parameters(net);
  return {};
}

// Names and parents, resolved before the tables (a row count depends on the parents' states).
// Returns the first fault among them (reported after the per-variable ones); resolved[v] is 0
// where a parent of v names no variable.
error network_builder::resolve_parents(network& net, std::vector<std::uint8_t>& resolved) {
  const std::size_t V = names_.size();
  error structure{};
  net.by_name_.reset(V);
  {
    std::uint32_t first = 0;
    // A result of zero or more is the index of a name that was already taken, and first then
    // receives the earlier variable that has it.
    if (const std::int64_t twice = net.by_name_.insert_all(names_, first); twice >= 0) {
      const auto v = static_cast<std::size_t>(twice);
      const std::string first_place = place(first);
      structure = fail(
          error_code::duplicate_name,
          who(v) + " is defined twice (first " +
              (first_place.empty() ? "as variable " + std::to_string(first) : "at " + first_place) +
              ")");
    }
  }
  // From here on the parent ranges live in the network and the builder's own array is no longer
  // used.
  net.parent_begin_ = std::move(parent_begin_);
  net.parent_index_.assign(net.parent_begin_.back(), 0);
  resolved.assign(V, 1);  // every parent of v is a variable
  {
    std::vector<std::int64_t> named(parent_names_.size());
    net.by_name_.find_all(parent_names_, named, names_);
    // Two cursors, one for each parent list. The lists are in order of adding, so each cursor has
    // to move exactly once per parent, also for a bad one; otherwise later variables would read
    // somebody else's parents.
    std::size_t pn = 0, pi = 0;
    for (std::size_t v = 0; v < V; ++v) {
      const std::uint64_t b = net.parent_begin_[v], e = net.parent_begin_[v + 1];
      for (std::uint64_t j = b; j < e; ++j) {
        std::int64_t u;
        error bad{};
        if (by_index_[v]) {
          const std::uint32_t id = parent_ids_[pi++];
          u = id < V ? std::int64_t{id} : -1;
          if (u < 0) {
            bad = fail(error_code::unknown_parent, who(v) + ": parent index " + std::to_string(id) +
                                                       " is not a variable (there are " +
                                                       std::to_string(V) + ")");
          }
        } else {
          const std::string& pname = parent_names_[pn];
          u = named[pn++];
          if (u < 0) {
            bad = fail(error_code::unknown_parent,
                       who(v) + ": parent '" + pname + "' is not a variable");
          }
        }
        if (u >= 0 && static_cast<std::size_t>(u) == v) {
          bad = fail(error_code::self_parent, who(v) + " is listed as its own parent");
        }
        for (std::uint64_t i = b; i < j && u >= 0 && bad.code == error_code::none; ++i) {
          // Once one parent of v is unknown the comparison stops, because it was stored as 0 and a
          // real parent 0 would look repeated.
          if (resolved[v] && net.parent_index_[i] == static_cast<std::uint32_t>(u)) {
            bad =
                fail(error_code::repeated_parent,
                     who(v) + " lists parent '" + names_[static_cast<std::size_t>(u)] + "' twice");
          }
        }
        if (u < 0) resolved[v] = 0;
        net.parent_index_[j] = u < 0 ? 0 : static_cast<std::uint32_t>(u);
        // Only the first fault is kept, and a duplicate name found above takes precedence over the
        // parent faults.
        if (bad.code != error_code::none && structure.code == error_code::none) {
          structure = std::move(bad);
        }
        net.max_in_degree_ = std::max(net.max_in_degree_, static_cast<int>(e - b));
      }
    }
  }
  parent_names_.clear();
  parent_ids_.clear();
  return structure;
}

// One variable's states, parent count and table (sizes, values, order); its entries are added
// to `t`. A variable with an unknown parent has its table checked once that is reported.
error network_builder::check_variable(network& net, std::size_t v, bool resolved,
                                      table_totals& totals) {
  const std::uint64_t k = net.parent_begin_[v + 1] - net.parent_begin_[v];
  const std::uint64_t sb = state_begin_[v], se = state_begin_[v + 1];
  if (!general_[v]) {
    const unsigned sc = state_count_[v];
    // Zero means the variable was added without state names and uses "0" and "1", so it passes as
    // binary.
    if (sc != 0 && sc != 2) {
      return fail(error_code::not_binary,
                  who(v) + " has " + std::to_string(sc) +
                      " states; only binary variables (2 states) are supported");
    }
    if (sc == 2 && state_names_[sb] == state_names_[sb + 1]) {
      return fail(error_code::not_binary,
                  who(v) + " has two states named '" + state_names_[sb] + "'");
    }
  } else {
    const std::uint64_t sc = states_given_[v];
    // Tested before the names are compared. The list was cut at max_states + 1 when it was added,
    // so it is known to be complete only for counts within the limit, and that also bounds the
    // pairwise loop.
    if (sc < 2 || sc > static_cast<std::uint64_t>(max_states)) {
      return fail(error_code::bad_states, who(v) + " has " + std::to_string(sc) +
                                              " states; a variable has 2 to " +
                                              std::to_string(max_states));
    }
    for (std::uint64_t a = sb; a < se; ++a) {
      for (std::uint64_t b2 = sb; b2 < a; ++b2) {
        if (state_names_[a] == state_names_[b2]) {
          return fail(error_code::bad_states,
                      who(v) + " has two states named '" + state_names_[a] + "'");
        }
      }
    }
  }
  if (k > static_cast<std::uint64_t>(max_parents)) {
    return fail(error_code::too_many_parents, who(v) + " has " + std::to_string(k) +
                                                  " parents; at most " +
                                                  std::to_string(max_parents) + " are supported");
  }
  std::uint64_t need = 1;
  bool binary_parents = true;
  for (std::uint64_t j = net.parent_begin_[v]; j < net.parent_begin_[v + 1]; ++j) {
    const std::uint64_t c = state_total(net.parent_index_[j]);
    binary_parents &= c == 2;
    // Multiplies the parents' state counts: parents with 2, 3 and 4 states give 24 configurations.
    // Growth stops once the product has passed 2^40, so further parents cannot make it wrap. A
    // parent that itself has a wrong count of 0 is taken as 1, since it may come later and be
    // unchecked.
    need = need > (std::uint64_t{1} << 40) ? need : need * std::max<std::uint64_t>(c, 1);
  }
  net.config_count_[v] = need;
  // The count above used variable 0 in place of the unknown parent, so comparing the table with it
  // could report a size fault that is not there.
  if (!resolved) return {};  // its unknown parent is reported later
  // Shown in size messages: three binary parents read as "2^3 = 8", while parents with 2, 3 and 4
  // states read as "24".
  const std::string count_text = binary_parents
                                     ? "2^" + std::to_string(k) + " = " + std::to_string(need)
                                     : std::to_string(need);
  return general_[v] ? check_rows(v, k, need, count_text, totals)
                     : check_binary_table(v, k, need, count_text, totals);
}

// A binary variable's two tables: their sizes, their values in [0, 1] and lower below upper.
error network_builder::check_binary_table(std::size_t v, std::uint64_t k, std::uint64_t need,
                                          const std::string& count_text, table_totals& totals) {
  for (int t = 0; t < 2; ++t) {
    // The sizes come from what the caller passed, not from the flat arrays, because tables of
    // unequal length were not stored there.
    const std::uint64_t got = t ? upper_size_[v] : lower_size_[v];
    if (got != need) {
      return fail(error_code::table_size, who(v) + " has " + std::to_string(k) +
                                              " parents, so its " + (t ? "upper" : "lower") +
                                              " table needs " + count_text + " entries, not " +
                                              std::to_string(got));
    }
  }
  totals.entries += need;
  // Only valid after the size test: it proves that need entries of this variable really start at
  // off in both arrays.
  const std::uint64_t off = table_begin_[v];
  for (std::uint64_t x = 0; x < need; ++x) {
    const double lo = lower_[off + x], up = upper_[off + x];
    for (int t = 0; t < 2; ++t) {
      const double p = t ? up : lo;
      if (!(p >= 0.0 && p <= 1.0)) {
        const std::string what = std::isnan(p)   ? "is not a number"
                                 : std::isinf(p) ? "is infinite"
                                                 : "= " + num(p) + " is outside [0, 1]";
        return fail(error_code::probability, who(v) + ": " + (t ? "upper" : "lower") +
                                                 " end at configuration " + std::to_string(x) +
                                                 " " + what);
      }
    }
    // A probability has no sign: -0 is kept as 0, so that every writer prints it as 0.
    lower_[off + x] = lo + 0.0;
    upper_[off + x] = up + 0.0;
    if (lo > up) {
      return fail(error_code::interval_order, who(v) + ": at configuration " + std::to_string(x) +
                                                  " the lower end " + num(lo) +
                                                  " is above the upper end " + num(up));
    }
  }
  return {};
}

// A variable's rows as add_states_variable gave them: one a configuration, each a valid row.
error network_builder::check_rows(std::size_t v, std::uint64_t k, std::uint64_t need,
                                  const std::string& count_text, table_totals& totals) {
  const std::uint64_t rb = gen_row_begin_[v], re = gen_row_begin_[v + 1];
  if (re - rb != need) {
    return fail(error_code::table_size, who(v) + " has " + std::to_string(k) +
                                            " parents, so it needs " + count_text + " rows, not " +
                                            std::to_string(re - rb));
  }
  const std::uint64_t sc = states_given_[v];
  std::uint64_t at = gen_value_begin_[v];
  for (std::uint64_t x = 0; x < need; ++x) {
    const row_input& r = gen_rows_[rb + x];
    const bool is_state1 = r.kind == row_input::form::state1;
    if (is_state1 && sc != 2) {
      return fail(error_code::table_size,
                  who(v) + ", row " + std::to_string(x) +
                      ": a [lower, upper] row for state 1 needs 2 states, not " +
                      std::to_string(sc));
    }
    // For three states an interval row takes 2 * 3 = 6 numbers and a vertex row with 4 points
    // takes 4 * 3 = 12; a state 1 row takes 2. A vertex row with no points takes none and is
    // turned down by check_row.
    const std::uint64_t n = is_state1                              ? 2
                            : r.kind == row_input::form::intervals ? 2 * sc
                                                                   : r.vertices * sc;
    // Has to come before the span is formed, so that a row does not read into the numbers of the
    // next variable.
    if (at + n > gen_value_begin_[v + 1]) {
      return fail(error_code::table_size,
                  who(v) + ": its rows need more numbers than the " +
                      std::to_string(gen_value_begin_[v + 1] - gen_value_begin_[v]) + " given");
    }
    const std::span<const double> vals(gen_values_.data() + at, n);
    // A state 1 row [l, u] is widened to the four ends 0, l, 1, u, which leaves state 0 free in
    // [0, 1]. The sums are then l and 1 + u, so only a bad number or l above u can fail.
    error e = is_state1 ? check_row(2, row_kind::intervals,
                                    std::array<double, 4>{0.0, vals[0], 1.0, vals[1]})
                        : check_row(static_cast<int>(sc),
                                    r.kind == row_input::form::intervals ? row_kind::intervals
                                                                         : row_kind::vertices,
                                    vals);
    if (e.code != error_code::none) {
      return fail(e.code, who(v) + ", row " + std::to_string(x) + ": " + e.message);
    }
    at += n;
    // Two-state rows of whatever form shrink to one lower and one upper entry. Larger ones keep
    // their ends and, for vertices, their points: 3 states with 4 points count 6 + 12 = 18
    // doubles. The sums have to match what store_rows writes, since it reserves by them.
    if (sc == 2) {
      totals.entries += 1;
    } else {
      ++totals.general_rows;
      totals.general_doubles += 2 * sc + (r.kind == row_input::form::vertices ? n : 0);
    }
  }
  // Numbers left over mean the rows and the values disagree, so the split between rows cannot be
  // relied on even though each row passed.
  if (at != gen_value_begin_[v + 1]) {
    return fail(error_code::table_size,
                who(v) + ": its rows take " + std::to_string(at - gen_value_begin_[v]) +
                    " numbers, but " +
                    std::to_string(gen_value_begin_[v + 1] - gen_value_begin_[v]) + " are given");
  }
  return {};
}

// The memory the whole model needs, against the limit (0: physical memory).
error network_builder::check_memory(const network& net, const table_totals& t) const {
  const std::uint64_t V = names_.size();
  const std::uint64_t limit = memory_limit_ ? memory_limit_ : physical_memory();
  // A table entry is two doubles, hence 16 bytes; edges and variables get flat allowances. For
  // 1000 binary variables with 2 parents each: 4000 * 16 + 2000 * 16 + 1000 * 96 = 192000 bytes.
  // The message says "about" for that reason.
  const std::uint64_t need = t.entries * 16 + t.general_doubles * 8 + t.general_rows * 16 +
                             (net.parent_begin_.back()) * 16 + V * 96;
  if (need > limit) {
    return fail(error_code::too_large, "the network needs about " + std::to_string(need) +
                                           " bytes, more than the memory limit of " +
                                           std::to_string(limit) + " bytes");
  }
  return {};
}

// Reads counts and offsets without testing them, so it depends on check_variable having accepted
// each variable. Afterwards the builder's table arrays hold their final content, which assemble
// moves into the network.
void network_builder::store_rows(network& net, const table_totals& t) {
  const std::size_t V = names_.size();
  // Rows of general adds into their storage: binary ones into the binary tables (which are
  // rebuilt in variable order when any variable was added that way), the others as rows.
  if (!gen_rows_.empty() || std::find(general_.begin(), general_.end(), 1) != general_.end()) {
    std::vector<double> lo, up;
    std::vector<std::uint64_t> tb{0};
    lo.reserve(t.entries);
    up.reserve(t.entries);
    tb.reserve(V + 1);
    // Ranges of row records per variable. One with two states has an empty range here, just as one
    // with more has an empty range in the binary tables.
    net.row_begin_.assign(1, 0);
    net.row_begin_.reserve(V + 1);
    net.rows_.reserve(t.general_rows);
    net.row_data_.reserve(t.general_doubles);
    for (std::size_t v = 0; v < V; ++v) {
      if (!general_[v]) {
        lo.insert(lo.end(), lower_.begin() + static_cast<std::ptrdiff_t>(table_begin_[v]),
                  lower_.begin() + static_cast<std::ptrdiff_t>(table_begin_[v + 1]));
        up.insert(up.end(), upper_.begin() + static_cast<std::ptrdiff_t>(table_begin_[v]),
                  upper_.begin() + static_cast<std::ptrdiff_t>(table_begin_[v + 1]));
      } else {
        const std::uint64_t sc = states_given_[v];
        std::uint64_t at = gen_value_begin_[v];
        for (std::uint64_t x = gen_row_begin_[v]; x < gen_row_begin_[v + 1]; ++x) {
          const row_input& r = gen_rows_[x];
          const double* p = gen_values_.data() + at;
          if (r.kind == row_input::form::state1) {
            lo.push_back(p[0] + 0.0);
            up.push_back(p[1] + 0.0);
            at += 2;
            continue;
          }
          if (r.kind == row_input::form::intervals) {
            double e[4];
            if (sc == 2) {
              e[0] = p[0], e[1] = p[1], e[2] = p[2], e[3] = p[3];
              // Two-state intervals are narrowed first, because the bounds on state 0 limit state
              // 1, and only state 1 is stored. State 0 in [0.3, 0.6] and state 1 in [0.2, 0.9]
              // become [1 - 0.6, 1 - 0.3] = [0.4, 0.7].
              reachable_impl(std::span<double>(e, 4));
              const double l1 = e[1], u1 = e[3];
              lo.push_back(l1 + 0.0);
              up.push_back(u1 + 0.0);
            } else {
              // The offset is taken before the numbers are appended, so it marks their start. The
              // zero is the point count, by which network::row recognises an interval row.
              net.rows_.push_back({net.row_data_.size(), 0});
              const std::size_t b = net.row_data_.size();
              net.row_data_.insert(net.row_data_.end(), p, p + 2 * sc);
              reachable_impl(std::span<double>(net.row_data_.data() + b, 2 * sc));
            }
            at += 2 * sc;
            continue;
          }
          const std::uint64_t n = r.vertices * sc;
          if (sc == 2) {
            // With two states the mixtures of the points are exactly an interval for state 1, so
            // nothing is lost: the points (0.7, 0.3) and (0.4, 0.6) are stored as [0.3, 0.6].
            double l1 = 1.0, u1 = 0.0;
            for (std::uint64_t i = 0; i < r.vertices; ++i) {
              l1 = std::min(l1, p[2 * i + 1]);
              u1 = std::max(u1, p[2 * i + 1]);
            }
            lo.push_back(l1 + 0.0);
            up.push_back(u1 + 0.0);
          } else {
            net.rows_.push_back({net.row_data_.size(), r.vertices});
            const std::size_t b = net.row_data_.size();
            // The ends go first and the points behind them, the order that network::row and
            // identical() count on. The points (0.2, 0.3, 0.5) and (0.6, 0.1, 0.3) give lower ends
            // 0.2, 0.1, 0.3, upper ends 0.6, 0.3, 0.5 and then the six numbers themselves.
            net.row_data_.resize(b + 2 * sc, 0.0);
            for (std::uint64_t s = 0; s < sc; ++s) {
              // Starting from 1 and 0 is enough because check_row has held each value within [0,
              // 1].
              double mn = 1.0, mx = 0.0;
              for (std::uint64_t i = 0; i < r.vertices; ++i) {
                mn = std::min(mn, p[i * sc + s]);
                mx = std::max(mx, p[i * sc + s]);
              }
              net.row_data_[b + s] = mn + 0.0;
              net.row_data_[b + sc + s] = mx + 0.0;
            }
            for (std::uint64_t i = 0; i < n; ++i) net.row_data_.push_back(p[i] + 0.0);
          }
          at += n;
        }
      }
      // Both ranges are closed for each variable, whichever storage it used, so [v + 1] works for
      // all of them.
      tb.push_back(lo.size());
      net.row_begin_.push_back(net.rows_.size());
    }
    lower_ = std::move(lo);
    upper_ = std::move(up);
    table_begin_ = std::move(tb);
  } else {
    // With table variables only, the tables are already in variable order and stay where they are;
    // each row range is empty.
    net.row_begin_.assign(V + 1, 0);
  }
  gen_rows_.clear();
  gen_values_.clear();
}

// Children, in increasing index order, with each child's slot for its parent.
void network_builder::link_children(network& net) {
  // The names are moved into the network only later in assemble, so during a build the count comes
  // from parent_begin_.
  const std::size_t V = net.names_.size() ? net.names_.size() : net.parent_begin_.size() - 1;
  net.child_begin_.assign(V + 1, 0);
  // Counts children one place to the right, so the running sum below turns counts into start
  // positions. If variable 1 has parent 0 and variable 2 has parents 0 and 1, the counts 0, 2, 1,
  // 0 become 0, 2, 3, 3, and child_index_ will hold 1, 2, 2.
  for (const std::uint32_t u : net.parent_index_) ++net.child_begin_[u + 1];
  for (std::size_t v = 0; v < V; ++v) net.child_begin_[v + 1] += net.child_begin_[v];
  net.child_index_.resize(net.parent_index_.size());
  net.child_slot_.resize(net.parent_index_.size());
  {
    // The next free position for each parent, starting at its range. Going through the children by
    // rising index is what leaves each list sorted.
    std::vector<std::uint64_t> fill(net.child_begin_.begin(), net.child_begin_.end() - 1);
    for (std::size_t v = 0; v < V; ++v) {
      const std::uint64_t b = net.parent_begin_[v];
      for (std::uint64_t j = b; j < net.parent_begin_[v + 1]; ++j) {
        const std::uint64_t at = fill[net.parent_index_[j]]++;
        net.child_index_[at] = static_cast<std::uint32_t>(v);
        // The position of the parent in the child's own list. Added to parent_begin_ of the child
        // it gives back the edge number, which find_cycle needs.
        net.child_slot_[at] = static_cast<std::uint32_t>(j - b);
      }
    }
  }
}

// Fills topo_ with parents before children, or reports a directed cycle. It needs the child lists
// from link_children, and names_ has to be still in the builder for the message.
error network_builder::order(network& net) const {
  const std::size_t V = names_.size();
  // Topological order: the index order itself when every parent comes before its child (as
  // in most files, and checked in one pass over the parents), else Kahn's, smallest index
  // first among the ready ones by a FIFO.
  bool ordered = true;
  for (std::size_t v = 0; v < V && ordered; ++v) {
    for (std::uint64_t j = net.parent_begin_[v]; j < net.parent_begin_[v + 1]; ++j) {
      ordered &= net.parent_index_[j] < v;
    }
  }
  if (ordered) {
    net.topo_.resize(V);
    for (std::size_t v = 0; v < V; ++v) net.topo_[v] = static_cast<std::uint32_t>(v);
  } else {
    // The number of parents not yet placed. Repeated parents were rejected earlier, so each edge
    // takes off one and a variable reaches zero once.
    std::vector<std::uint32_t> pending(V);
    for (std::size_t v = 0; v < V; ++v) {
      pending[v] = static_cast<std::uint32_t>(net.parent_begin_[v + 1] - net.parent_begin_[v]);
    }
    net.topo_.reserve(V);
    for (std::size_t v = 0; v < V; ++v) {
      if (pending[v] == 0) net.topo_.push_back(static_cast<std::uint32_t>(v));
    }
    // topo_ is both the result and the queue: h is the reading end and push_back the writing end.
    // The size is read again on each pass, so variables added on the way are visited too.
    for (std::size_t h = 0; h < net.topo_.size(); ++h) {
      for (const std::uint32_t c : net.children(net.topo_[h])) {
        if (--pending[c] == 0) net.topo_.push_back(c);
      }
    }
    if (net.topo_.size() != V) {
      // Some directed cycle remains among the variables never ordered: follow unordered
      // parents from one of them until a variable repeats.
      std::vector<std::int64_t> seen_at(V, -1);
      std::vector<std::uint32_t> path;
      std::uint32_t v = 0;
      while (pending[v] == 0) ++v;
      // A variable that was never placed has at least one unplaced parent, or its count would have
      // reached zero. So each step finds somewhere to go, and with finitely many variables one
      // must repeat.
      while (seen_at[v] < 0) {
        seen_at[v] = static_cast<std::int64_t>(path.size());
        path.push_back(v);
        for (const std::uint32_t u : net.parents(v)) {
          if (pending[u] != 0) {
            v = u;
            break;
          }
        }
      }
      // Cuts off the walk that led into the cycle. For the path 5, 3, 1, 2 that returns to 3, the
      // cycle is 3, 1, 2; reversed it reads 2 -> 1 -> 3 -> 2, each a parent of the next.
      std::vector<std::uint32_t> cyc(path.begin() + seen_at[v], path.end());
      std::reverse(cyc.begin(), cyc.end());  // parent before child
      std::string msg = "the parents form a directed cycle: ";
      for (const std::uint32_t c : cyc) msg += names_[c] + " -> ";
      msg += names_[cyc.front()];
      return fail(error_code::cycle, msg);
    }
  }

  return {};
}

// Undirected cycle: union-find over the edges in their order; the first edge whose ends
// are already connected closes a cycle, which is that edge and the one path between its
// ends through the edges before it (a forest), found by a search from both ends at once.
void network_builder::find_cycle(network& net) {
  const std::size_t V = net.parent_begin_.size() - 1;
  std::vector<std::uint32_t> root(V);
  for (std::size_t v = 0; v < V; ++v) root[v] = static_cast<std::uint32_t>(v);
  auto find_root = [&](std::uint32_t x) {
    while (root[x] != x) {
      root[x] = root[root[x]];  // path halving
      x = root[x];
    }
    return x;
  };
  // An edge number is a position in parent_index_, and the all-ones value means no edge closes a
  // cycle. In that case cycle_ stays empty, so the graph is a forest when directions are ignored.
  std::uint64_t closing = ~std::uint64_t{0};
  std::uint32_t a = 0, b = 0;
  for (std::size_t v = 0; v < V && closing == ~std::uint64_t{0}; ++v) {
    for (std::uint64_t e = net.parent_begin_[v]; e < net.parent_begin_[v + 1]; ++e) {
      const std::uint32_t ru = find_root(net.parent_index_[e]);
      const std::uint32_t rv = find_root(static_cast<std::uint32_t>(v));
      // In a diamond where 1 and 2 have parent 0 and 3 has parents 1 and 2, edges 0 to 2 join
      // everything and edge 3 finds its ends already connected. The search then starts from a = 3
      // and b = 2.
      if (ru == rv) {
        closing = e;
        a = static_cast<std::uint32_t>(v);
        b = net.parent_index_[e];
        break;
      }
      root[ru] = rv;
    }
  }
  if (closing != ~std::uint64_t{0}) {
    // Releases the union-find array before the search allocates its own, which keeps the peak
    // memory down.
    root = std::vector<std::uint32_t>();
    // side: 0 unseen, 1 reached from a, 2 from b; from: the neighbour it was reached by.
    std::vector<std::uint8_t> side(V, 0);
    std::vector<std::uint32_t> from(V, 0);
    std::vector<std::uint32_t> front[2] = {{a}, {b}}, next;
    side[a] = 1;
    side[b] = 2;
    std::uint32_t meet_x = 0, meet_y = 0;
    bool met = false;
    while (!met) {
      // The smaller front grows (both stay non-empty until they meet: a and b are joined).
      const int s =
          front[1].empty() || (!front[0].empty() && front[0].size() <= front[1].size()) ? 0 : 1;
      if (front[s].empty()) break;
      next.clear();
      for (std::size_t i = 0; i < front[s].size() && !met; ++i) {
        const std::uint32_t x = front[s][i];
        auto visit = [&](std::uint32_t y) {
          if (met) return;
          // A neighbour already on the same side is passed over: the earlier edges form a forest,
          // so it can only be the one x was reached from.
          if (side[y] == 0) {
            side[y] = side[x];
            from[y] = x;
            next.push_back(y);
          } else if (side[y] != side[x]) {
            met = true;
            meet_x = x;
            meet_y = y;
          }
        };
        for (std::uint64_t e = net.parent_begin_[x]; e < net.parent_begin_[x + 1]; ++e) {
          // Only edges before the closing one count. The closing edge itself would join a and b at
          // once and hide the path, and later edges could open a second one.
          if (e < closing) visit(net.parent_index_[e]);
        }
        for (std::uint64_t i2 = net.child_begin_[x]; i2 < net.child_begin_[x + 1]; ++i2) {
          const std::uint32_t c = net.child_index_[i2];
          // The same limit for an edge seen from its parent's end, with the edge number rebuilt
          // from the child's slot.
          if (net.parent_begin_[c] + net.child_slot_[i2] < closing) visit(c);
        }
      }
      front[s].swap(next);
    }
    // a .. meet on a's side, then meet .. b on b's side.
    if (side[meet_x] == 2) std::swap(meet_x, meet_y);
    std::vector<std::uint32_t> cyc;
    // Follows the links back from the meeting point to a, so this half comes out backwards and is
    // reversed before b's half is added. In the diamond above it gives 0, 1, 3, then 3, 1, 0, and
    // with b at the end 3, 1, 0, 2.
    for (std::uint32_t x = meet_x; x != a; x = from[x]) cyc.push_back(x);
    cyc.push_back(a);
    std::reverse(cyc.begin(), cyc.end());
    for (std::uint32_t y = meet_y; y != b; y = from[y]) cyc.push_back(y);
    cyc.push_back(b);
    // Canonical form: from the least index, towards its lesser neighbour.
    const auto least = std::min_element(cyc.begin(), cyc.end());
    std::rotate(cyc.begin(), least, cyc.end());
    // The same cycle could be listed from any member and in either direction; this picks one. The
    // diamond's 3, 1, 0, 2 is rotated to 0, 2, 3, 1, and as 1 is less than 2 the rest is reversed
    // to give 0, 1, 3, 2.
    if (cyc.size() > 2 && cyc.back() < cyc[1]) std::reverse(cyc.begin() + 1, cyc.end());
    net.cycle_ = std::move(cyc);
  }
}

// Free parameters: binary entries wider than free_width, and per multi-state row one less than
// its wide states (intervals) or distinct points (vertices).
void network_builder::count_free_parameters(network& net) {
  const auto V = static_cast<std::uint32_t>(net.names_.size());
  for (std::size_t x = 0; x < net.lower_.size(); ++x) {
    if (net.upper_[x] - net.lower_[x] > free_width) ++net.free_parameters_;
  }
  for (std::uint32_t v = 0; v < V; ++v) {
    // Two-state variables were counted from the flat tables in the loop above.
    if (net.state_count(v) <= 2) continue;
    const int k = net.state_count(v);
    for (std::uint64_t x = 0; x < net.config_count_[v]; ++x) {
      const row_view r = net.row(v, x);
      if (r.kind == row_kind::intervals) {
        int wide = 0;
        for (int s = 0; s < k; ++s) wide += r.upper(s) - r.lower(s) > free_width;
        // The states sum to 1, so the last wide one is fixed by the others: three wide states give
        // 2. The test for zero keeps a precise row from wrapping the unsigned count.
        net.free_parameters_ += wide > 0 ? static_cast<std::uint64_t>(wide - 1) : 0;
      } else {
        // Distinct points (by more than free_width in some state), less one.
        std::uint64_t distinct = 0;
        for (std::uint32_t i = 0; i < r.vertex_count(); ++i) {
          bool seen = false;
          // Compares with each earlier point, also those that were not counted themselves. Being
          // near is not transitive, so a point close to the second, which is close to the first,
          // adds nothing even if it lies further than free_width from the first.
          for (std::uint32_t j = 0; j < i && !seen; ++j) {
            bool same = true;
            for (int s = 0; s < k && same; ++s) {
              same = std::fabs(r.vertex(i, s) - r.vertex(j, s)) <= free_width;
            }
            seen = same;
          }
          distinct += seen ? 0 : 1;
        }
        net.free_parameters_ += distinct > 0 ? distinct - 1 : 0;
      }
    }
  }
}

}  // namespace ipb::net
