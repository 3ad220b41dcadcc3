/*
 * Gathers variables, parents and interval tables in flat arrays, then checks and links them in one
 * build() that yields a network or the first error it meets. Adding a variable reports nothing;
 * build() tests counts, table sizes and values, then estimates memory, resolves parents, lists
 * children, orders the variables and looks for an undirected cycle. Each of these steps relies on
 * the checks before it. A directed cycle is an error, while an undirected one is only recorded in
 * the network. The builder is empty again once build() has returned.
 */
#include "net/network.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

namespace ipb::net {
namespace {

std::string num(double x) { return shortest(x); }

error fail(error_code code, std::string message) { return error{code, std::move(message)}; }

std::string prefix(const std::string& where) {
  return where.empty() ? std::string() : where + ": ";
}

}  // namespace

const char* code_name(error_code code) {
  switch (code) {
    case error_code::none:
      return "none";
    case error_code::io:
      return "io";
    case error_code::syntax:
      return "syntax";
    case error_code::encoding:
      return "encoding";
    case error_code::duplicate_name:
      return "duplicate_name";
    case error_code::unknown_parent:
      return "unknown_parent";
    case error_code::self_parent:
      return "self_parent";
    case error_code::repeated_parent:
      return "repeated_parent";
    case error_code::cycle:
      return "cycle";
    case error_code::not_binary:
      return "not_binary";
    case error_code::too_many_parents:
      return "too_many_parents";
    case error_code::table_size:
      return "table_size";
    case error_code::missing_table:
      return "missing_table";
    case error_code::probability:
      return "probability";
    case error_code::interval_order:
      return "interval_order";
    case error_code::contradiction:
      return "contradiction";
    case error_code::structure_mismatch:
      return "structure_mismatch";
    case error_code::row_sum:
      return "row_sum";
    case error_code::bad_argument:
      return "bad_argument";
    case error_code::too_large:
      return "too_large";
    case error_code::out_of_memory:
      return "out_of_memory";
    case error_code::unknown_variable:
      return "unknown_variable";
    case error_code::unknown_state:
      return "unknown_state";
    case error_code::impossible_evidence:
      return "impossible_evidence";
    case error_code::not_polytree:
      return "not_polytree";
    case error_code::not_found:
      return "not_found";
  }
  return "unknown";
}

std::string shortest(double x) {
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, so 40 bytes suffice and the error code needs no test. It adds no
  // terminating null, hence the string built up to r.ptr.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 34;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Needs only the parent count, so it can run before any table exists. A memory_limit of 0 means
// the machine's physical memory.
error check_table_memory(int k, std::uint64_t memory_limit, std::string_view who) {
  const std::string name(who);
  if (k > max_parents) {
    return fail(error_code::too_many_parents, "variable '" + name + "' has " + std::to_string(k) +
                                                  " parents; at most " +
                                                  std::to_string(max_parents) + " are supported");
  }
  const std::uint64_t limit = memory_limit ? memory_limit : physical_memory();
  // 2 << k counts the entries of both tables, 2^k each: k = 20 gives 2^21 doubles, or 16777216
  // bytes. The test of k above comes first because it bounds the shift.
  const std::uint64_t need = (std::uint64_t{2} << k) * sizeof(double);
  if (need > limit) {
    return fail(error_code::too_large, "variable '" + name + "' has " + std::to_string(k) +
                                           " parents: its tables need " + std::to_string(need) +
                                           " bytes, more than the memory limit of " +
                                           std::to_string(limit) + " bytes");
  }
  return {};
}

// The members are listed by hand, so one added to the class has to be added here too, or copies
// will not carry its value.
network::network(const network& other)
    : name_(other.name_),
      names_(other.names_),
      states_(other.states_),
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
  // The copy is complete before the target is touched, so an allocation that fails while copying
  // leaves the target as it was.
  if (this != &other) *this = network(other);
  return *this;
}

std::int64_t network::find(std::string_view name) const { return by_name_.find(name, names_); }

std::uint64_t network::bytes() const {
  std::uint64_t b = sizeof(*this);
  b += names_.capacity() * sizeof(std::string) + states_.capacity() * sizeof(states_[0]);
  // libstdc++ keeps up to 15 characters inside the string object, which sizeof has already
  // counted, so only longer names add heap bytes.
  for (const auto& s : names_) b += s.capacity() > 15 ? s.capacity() : 0;
  b += (parent_begin_.capacity() + child_begin_.capacity() + table_begin_.capacity()) * 8;
  b += (parent_index_.capacity() + child_index_.capacity() + child_slot_.capacity() +
        topo_.capacity() + cycle_.capacity()) *
       4;
  b += (lower_.capacity() + upper_.capacity()) * 8;
  b += by_name_.bytes();
  return b;
}

// Order matters here: the same variables numbered differently, or the same parents listed in
// another order, make two networks differ. The child lists, the topological order and the cycle
// are not compared, since build() derives them from the parents.
bool identical(const network& a, const network& b) {
  if (a.name() != b.name() || a.size() != b.size() || a.edges() != b.edges()) return false;
  for (std::uint32_t v = 0; v < a.size(); ++v) {
    if (a.var_name(v) != b.var_name(v) || a.state_name(v, 0) != b.state_name(v, 0) ||
        a.state_name(v, 1) != b.state_name(v, 1)) {
      return false;
    }
    const auto pa = a.parents(v), pb = b.parents(v);
    if (!std::equal(pa.begin(), pa.end(), pb.begin(), pb.end())) return false;
  }
  const auto la = a.all_lower(), lb = b.all_lower(), ua = a.all_upper(), ub = b.all_upper();
  // Bytes are compared, not values, so 0.0 and -0.0 would differ; build() stores -0.0 as 0.0,
  // which keeps that from splitting equal networks. The test for empty spans keeps a null data()
  // away from memcmp.
  auto same_bits = [](std::span<const double> x, std::span<const double> y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
  };
  return same_bits(la, lb) && same_bits(ua, ub);
}

network_builder::network_builder(std::uint64_t memory_limit) : memory_limit_(memory_limit) {}

void network_builder::set_name(std::string name) { name_ = std::move(name); }

void network_builder::reserve(std::size_t variables, std::size_t parents, std::size_t entries) {
  names_.reserve(variables);
  states_.reserve(variables);
  state_count_.reserve(variables);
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

// build() calls the locator only when an error message has to place a variable whose `where` is
// empty, so finding positions costs nothing on success. Whatever it refers to has to live until
// build() returns.
void network_builder::set_locator(std::function<std::string(std::uint32_t)> locate) {
  locate_ = std::move(locate);
}

namespace {

// What add_variable keeps of one call, before any check.
template <class Parents>
std::uint32_t add_common(std::vector<std::string>& names,
                         std::vector<std::array<std::string, 2>>& states,
                         std::vector<std::uint8_t>& state_count, std::vector<std::string>& where,
                         std::vector<std::uint64_t>& table_begin,
                         std::vector<std::uint64_t>& lower_size,
                         std::vector<std::uint64_t>& upper_size, std::vector<double>& lower,
                         std::vector<double>& upper, std::string_view name,
                         std::span<const std::string> st, std::span<const double> lo,
                         std::span<const double> up, std::string_view w, const Parents&) {
  const auto v = static_cast<std::uint32_t>(names.size());
  names.emplace_back(name);
  std::array<std::string, 2> pair{"0", "1"};
  // With any other count the names stay "0" and "1". That is the accepted default for no states at
  // all; build() refuses the remaining counts through state_count.
  if (st.size() == 2) pair = {st[0], st[1]};
  states.push_back(std::move(pair));
  // Clamped before it is narrowed: 256 states would otherwise wrap to 0 and 258 to 2, and both
  // would pass the check in build().
  state_count.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(st.size(), 255)));
  where.emplace_back(w);
  lower_size.push_back(lo.size());
  upper_size.push_back(up.size());
  // Tables of the wrong size are kept out of the flat arrays; build() reports them.
  if (lo.size() == up.size()) {
    lower.insert(lower.end(), lo.begin(), lo.end());
    upper.insert(upper.end(), up.begin(), up.end());
  }
  // Pushed after the insertion, so it marks the end of this variable's entries and the start of
  // the next one's.
  table_begin.push_back(lower.size());
  return v;
}

}  // namespace

std::uint32_t network_builder::add_variable(std::string_view name,
                                            std::span<const std::string> states,
                                            std::span<const std::string> parents,
                                            std::span<const double> lower,
                                            std::span<const double> upper, std::string_view where) {
  parent_names_.insert(parent_names_.end(), parents.begin(), parents.end());
  // Named and numbered parents go to separate arrays, but parent_begin_ counts both together. One
  // named parent, then a variable with two numbered ones, gives the ends 1 and 3, while the two
  // ids sit at 0 and 1 of parent_ids_. by_index_ tells build() which array to read.
  parent_begin_.push_back(parent_names_.size() + parent_ids_.size());
  by_index_.push_back(0);
  return add_common(names_, states_, state_count_, where_, table_begin_, lower_size_, upper_size_,
                    lower_, upper_, name, states, lower, upper, where, parents);
}

std::uint32_t network_builder::add_variable(std::string_view name,
                                            std::span<const std::string> states,
                                            std::span<const std::uint32_t> parents,
                                            std::span<const double> lower,
                                            std::span<const double> upper, std::string_view where) {
  // Ids are kept as given and may point to variables not added yet; build() checks their range
  // once the count is known.
  parent_ids_.insert(parent_ids_.end(), parents.begin(), parents.end());
  parent_begin_.push_back(parent_names_.size() + parent_ids_.size());
  by_index_.push_back(1);
  return add_common(names_, states_, state_count_, where_, table_begin_, lower_size_, upper_size_,
                    lower_, upper_, name, states, lower, upper, where, parents);
}

result<network> network_builder::build() {
  result<network> out;
  network& net = out.value;
  // Every error return goes through here. The message is made as the argument, before the
  // builder's arrays are cleared, so it can still read names_ and where_. The half-built network
  // is replaced by an empty one, and the builder keeps its memory limit but loses its locator.
  auto finish = [&](error e) {
    *this = network_builder(memory_limit_);
    out.value = network();
    out.err = std::move(e);
    return std::move(out);
  };
  const std::size_t V = names_.size();
  // Ids have 32 bits, and the name index marks a free slot with 0xffffffff, so the count has to
  // stay below that value.
  if (V > 0xfffffff0u) return finish(fail(error_code::too_large, "more than 2^32 variables"));
  auto place = [&](std::size_t v) {
    if (!where_[v].empty() || !locate_) return where_[v];
    return locate_(static_cast<std::uint32_t>(v));
  };
  auto who = [&](std::size_t v) { return prefix(place(v)) + "variable '" + names_[v] + "'"; };

  // Per variable: states, parent count, table sizes, values, order.
  std::uint64_t entries = 0;
  {
    std::size_t pn = 0, pi = 0;  // running positions in parent_names_ / parent_ids_
    for (std::size_t v = 0; v < V; ++v) {
      const std::uint64_t k = parent_begin_[v + 1] - parent_begin_[v];
      (by_index_[v] ? pi : pn) += k;
      const unsigned sc = state_count_[v];
      if (sc != 0 && sc != 2) {
        return finish(fail(error_code::not_binary,
                           who(v) + " has " + std::to_string(sc) +
                               " states; only binary variables (2 states) are supported"));
      }
      if (sc == 2 && states_[v][0] == states_[v][1]) {
        return finish(
            fail(error_code::not_binary, who(v) + " has two states named '" + states_[v][0] + "'"));
      }
      // Has to come before the shift below, since shifting a 64-bit value by 64 or more is
      // undefined.
      if (k > static_cast<std::uint64_t>(max_parents)) {
        return finish(fail(error_code::too_many_parents,
                           who(v) + " has " + std::to_string(k) + " parents; at most " +
                               std::to_string(max_parents) + " are supported"));
      }
      const std::uint64_t need = std::uint64_t{1} << k;
      // Both sizes are settled before any value is read: tables of unequal size never entered the
      // flat arrays, and reading at table_begin_[v] would then give another variable's entries or
      // run past the end.
      for (int t = 0; t < 2; ++t) {
        const std::uint64_t got = t ? upper_size_[v] : lower_size_[v];
        if (got != need) {
          return finish(fail(error_code::table_size,
                             who(v) + " has " + std::to_string(k) + " parents, so its " +
                                 (t ? "upper" : "lower") + " table needs 2^" + std::to_string(k) +
                                 " = " + std::to_string(need) + " entries, not " +
                                 std::to_string(got)));
        }
      }
      entries += need;
      const std::uint64_t off = table_begin_[v];
      for (std::uint64_t x = 0; x < need; ++x) {
        const double lo = lower_[off + x], up = upper_[off + x];
        for (int t = 0; t < 2; ++t) {
          const double p = t ? up : lo;
          // Negating the range test also catches NaN, for which both comparisons are false.
          if (!(p >= 0.0 && p <= 1.0)) {
            const std::string what = std::isnan(p)   ? "is not a number"
                                     : std::isinf(p) ? "is infinite"
                                                     : "= " + num(p) + " is outside [0, 1]";
            return finish(fail(error_code::probability, who(v) + ": " + (t ? "upper" : "lower") +
                                                            " end at configuration " +
                                                            std::to_string(x) + " " + what));
          }
        }
        // A probability has no sign: -0 is kept as 0, so that every writer prints it as 0.
        lower_[off + x] = lo + 0.0;
        upper_[off + x] = up + 0.0;
        if (lo > up) {
          return finish(fail(error_code::interval_order, who(v) + ": at configuration " +
                                                             std::to_string(x) + " the lower end " +
                                                             num(lo) + " is above the upper end " +
                                                             num(up)));
        }
      }
    }
  }
  {
    const std::uint64_t limit = memory_limit_ ? memory_limit_ : physical_memory();
    // Each table entry costs two doubles; the rest is a rough charge per parent link and per
    // variable. Two variables without parents and one with both as parents have 1 + 1 + 4 = 6
    // entries and 2 links: 96 + 32 + 288 = 416 bytes.
    const std::uint64_t need = entries * 16 + (parent_begin_.back()) * 16 + V * 96;
    if (need > limit) {
      return finish(fail(error_code::too_large, "the network needs about " + std::to_string(need) +
                                                    " bytes, more than the memory limit of " +
                                                    std::to_string(limit) + " bytes"));
    }
  }

  try {
    net.name_ = std::move(name_);
    net.by_name_.reset(V);
    std::uint32_t first = 0;
    // Gives the later variable in twice and the earlier one in first: for the names a, b, a that
    // is 2 and 0.
    if (const std::int64_t twice = net.by_name_.insert_all(names_, first); twice >= 0) {
      const auto v = static_cast<std::size_t>(twice);
      const std::string first_place = place(first);
      return finish(fail(
          error_code::duplicate_name,
          who(v) + " is defined twice (first " +
              (first_place.empty() ? "as variable " + std::to_string(first) : "at " + first_place) +
              ")"));
    }
    // Parents resolved to indices, in table order.
    net.parent_begin_ = std::move(parent_begin_);
    net.parent_index_.resize(net.parent_begin_.back());
    std::vector<std::int64_t> named(parent_names_.size());
    // Looks up all named parents in one batch; named[i] answers parent_names_[i]. Every name is
    // indexed by now, so a parent may be defined after its child. names_ stays in the builder
    // until the end, as the index compares against it and the messages read it.
    net.by_name_.find_all(parent_names_, named, names_);
    std::size_t pn = 0, pi = 0;
    for (std::size_t v = 0; v < V; ++v) {
      const std::uint64_t b = net.parent_begin_[v], e = net.parent_begin_[v + 1];
      for (std::uint64_t j = b; j < e; ++j) {
        std::uint32_t u;
        if (by_index_[v]) {
          u = parent_ids_[pi++];
          if (u >= V) {
            return finish(fail(error_code::unknown_parent,
                               who(v) + ": parent index " + std::to_string(u) +
                                   " is not a variable (there are " + std::to_string(V) + ")"));
          }
        } else {
          const std::string& pname = parent_names_[pn];
          const std::int64_t found = named[pn++];
          if (found < 0) {
            return finish(fail(error_code::unknown_parent,
                               who(v) + ": parent '" + pname + "' is not a variable"));
          }
          u = static_cast<std::uint32_t>(found);
        }
        if (u == v) {
          return finish(fail(error_code::self_parent, who(v) + " is listed as its own parent"));
        }
        // Only the slots already filled for this variable are compared, and max_parents bounds the
        // scan. A repeat let through would later look like two edges between the same pair, and so
        // like an undirected cycle.
        for (std::uint64_t i = b; i < j; ++i) {
          if (net.parent_index_[i] == u) {
            return finish(fail(error_code::repeated_parent,
                               who(v) + " lists parent '" + names_[u] + "' twice"));
          }
        }
        net.parent_index_[j] = u;
        net.max_in_degree_ = std::max(net.max_in_degree_, static_cast<int>(e - b));
      }
    }
    parent_names_.clear();
    parent_ids_.clear();

    // Children, in increasing index order, with each child's slot for its parent.
    net.child_begin_.assign(V + 1, 0);
    // Counts go one place to the right so that the running sum turns them into starts. With
    // parents {0} for variable 1 and {0, 1} for variable 2, the counts 0, 2, 1, 0 become 0, 2, 3,
    // 3: variable 0 owns places 0 and 1, variable 1 owns place 2.
    for (const std::uint32_t u : net.parent_index_) ++net.child_begin_[u + 1];
    for (std::size_t v = 0; v < V; ++v) net.child_begin_[v + 1] += net.child_begin_[v];
    net.child_index_.resize(net.parent_index_.size());
    net.child_slot_.resize(net.parent_index_.size());
    {
      // Holds the next free place in each parent's list. The slot stored with a child leads back
      // to the edge's place in parent_index_, which the cycle search below needs.
      std::vector<std::uint64_t> fill(net.child_begin_.begin(), net.child_begin_.end() - 1);
      for (std::size_t v = 0; v < V; ++v) {
        const std::uint64_t b = net.parent_begin_[v];
        for (std::uint64_t j = b; j < net.parent_begin_[v + 1]; ++j) {
          const std::uint64_t at = fill[net.parent_index_[j]]++;
          net.child_index_[at] = static_cast<std::uint32_t>(v);
          net.child_slot_[at] = static_cast<std::uint32_t>(j - b);
        }
      }
    }

    // Topological order: the index order itself when every parent comes before its child (as
    // in most files, and checked in one pass over the parents), else Kahn's, smallest index
    // first among the ready ones by a FIFO.
    bool ordered = true;
    for (std::size_t v = 0; v < V && ordered; ++v) {
      for (std::uint64_t j = net.parent_begin_[v]; j < net.parent_begin_[v + 1]; ++j) {
        ordered &= net.parent_index_[j] < v;
      }
    }
    // If every parent has a lower index than its child, a directed cycle is impossible, so this
    // branch needs no test for one.
    if (ordered) {
      net.topo_.resize(V);
      for (std::size_t v = 0; v < V; ++v) net.topo_[v] = static_cast<std::uint32_t>(v);
    } else {
      std::vector<std::uint32_t> pending(V);
      for (std::size_t v = 0; v < V; ++v) {
        pending[v] = static_cast<std::uint32_t>(net.parent_begin_[v + 1] - net.parent_begin_[v]);
      }
      net.topo_.reserve(V);
      for (std::size_t v = 0; v < V; ++v) {
        if (pending[v] == 0) net.topo_.push_back(static_cast<std::uint32_t>(v));
      }
      // topo_ is the result and the queue at once: h reads it while children whose last parent has
      // just been placed are appended. Variables on a directed cycle, or below one, keep a pending
      // count above 0 and never enter.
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
        // A pending count above 0 means some parent was never placed, so each step finds one to
        // move to. Going to children instead could run into a dead end below the cycle. At most V
        // steps pass before a variable repeats.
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
        // What comes before the repeated variable only leads to the cycle and is cut off. If the
        // path 5, 3, 4 returns to 3, seen_at[3] is 1, so 3, 4 remains and is reversed to 4, 3.
        std::vector<std::uint32_t> cyc(path.begin() + seen_at[v], path.end());
        std::reverse(cyc.begin(), cyc.end());  // parent before child
        std::string msg = "the parents form a directed cycle: ";
        for (const std::uint32_t c : cyc) msg += names_[c] + " -> ";
        msg += names_[cyc.front()];
        return finish(fail(error_code::cycle, msg));
      }
    }

    // Undirected cycle: union-find over the edges in their order; the first edge whose ends
    // are already connected closes a cycle, which is that edge and the one path between its
    // ends through the edges before it (a forest), found by a search from both ends at once.
    {
      // Edges are numbered by their place in parent_index_. With parents {0} for 1, {0} for 2 and
      // {1, 2} for 3, edges 0 to 2 join all four variables, so edge 3 closes the cycle with a = 3
      // and b = 2.
      std::vector<std::uint32_t> root(V);
      for (std::size_t v = 0; v < V; ++v) root[v] = static_cast<std::uint32_t>(v);
      auto find_root = [&](std::uint32_t x) {
        while (root[x] != x) {
          root[x] = root[root[x]];  // path halving
          x = root[x];
        }
        return x;
      };
      // All bits set stands for no closing edge; if it stays so, the edges form a forest and
      // cycle_ is left empty.
      std::uint64_t closing = ~std::uint64_t{0};
      std::uint32_t a = 0, b = 0;
      for (std::size_t v = 0; v < V && closing == ~std::uint64_t{0}; ++v) {
        for (std::uint64_t e = net.parent_begin_[v]; e < net.parent_begin_[v + 1]; ++e) {
          const std::uint32_t ru = find_root(net.parent_index_[e]);
          const std::uint32_t rv = find_root(static_cast<std::uint32_t>(v));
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
            // Among the edges before closing, a neighbour already on the same side can only be the
            // one x was reached from, so it is passed over. A neighbour on the other side is where
            // the two trees touch, and x and y are kept as the ends of the joining edge.
            auto visit = [&](std::uint32_t y) {
              if (met) return;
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
              // The closing edge joins a and b directly, so walking it would end the search at
              // once with those two alone. Later edges could offer a path outside the forest.
              if (e < closing) visit(net.parent_index_[e]);
            }
            for (std::uint64_t i2 = net.child_begin_[x]; i2 < net.child_begin_[x + 1]; ++i2) {
              const std::uint32_t c = net.child_index_[i2];
              // Turns the child link back into its edge number, so that the same limit holds in
              // this direction.
              if (net.parent_begin_[c] + net.child_slot_[i2] < closing) visit(c);
            }
          }
          front[s].swap(next);
        }
        // a .. meet on a's side, then meet .. b on b's side.
        if (side[meet_x] == 2) std::swap(meet_x, meet_y);
        std::vector<std::uint32_t> cyc;
        // In the example above, 0 on a's side meets 2: from leads through 0, 1 to 3, which
        // reversed is 3, 1, 0, and then b = 2 is added.
        for (std::uint32_t x = meet_x; x != a; x = from[x]) cyc.push_back(x);
        cyc.push_back(a);
        std::reverse(cyc.begin(), cyc.end());
        for (std::uint32_t y = meet_y; y != b; y = from[y]) cyc.push_back(y);
        cyc.push_back(b);
        // Canonical form: from the least index, towards its lesser neighbour.
        const auto least = std::min_element(cyc.begin(), cyc.end());
        // 3, 1, 0, 2 rotates to 0, 2, 3, 1. Its last entry, 1, is less than 2, so all but the
        // first are reversed, giving 0, 1, 3, 2. The result no longer depends on where the search
        // met.
        std::rotate(cyc.begin(), least, cyc.end());
        if (cyc.size() > 2 && cyc.back() < cyc[1]) std::reverse(cyc.begin() + 1, cyc.end());
        net.cycle_ = std::move(cyc);
      }
    }

    // The name index holds ids, which stay valid as the vector moves.
    net.names_ = std::move(names_);
    net.states_ = std::move(states_);
    net.table_begin_ = std::move(table_begin_);
    net.lower_ = std::move(lower_);
    net.upper_ = std::move(upper_);
    for (std::size_t x = 0; x < net.lower_.size(); ++x) {
      // Counted per table entry, not per variable; an interval no wider than free_width is taken
      // as fixed.
      if (net.upper_[x] - net.lower_[x] > free_width) ++net.free_parameters_;
    }
  } catch (const std::bad_alloc&) {
    // Some arrays may already have moved into the network by now, so the builder is reset instead
    // of being kept for another try.
    return finish(fail(error_code::out_of_memory, "could not allocate the network's storage"));
  }
  *this = network_builder(memory_limit_);
  return out;
}

}  // namespace ipb::net
