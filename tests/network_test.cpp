// The network model: construction, structure queries and the errors of build().
#include "net/network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using ipb::net::error_code;
using ipb::net::network_builder;

// One variable as a row of test data. Parents are given by name, so a row can refer to a later
// variable or to none at all. Both tables hold one entry per parent configuration, 2^parents in
// total, and an empty states list leaves the default state names such as "1".
struct var_spec {
  std::string name;
  std::vector<std::string> parents;
  std::vector<double> lower, upper;
  std::vector<std::string> states;
};

// Returns the result unchecked, so that a test can look at either the network or the error. Rows
// are added in order, and a row's position becomes its variable's index.
ipb::net::result<ipb::net::network> build(const std::vector<var_spec>& vars) {
  network_builder b;
  for (const auto& v : vars) b.add_variable(v.name, v.states, v.parents, v.lower, v.upper);
  return b.build();
}

// k is the number of parents: a root takes fill(0, x), which is one entry, and two parents take
// fill(2, x), which is four.
std::vector<double> fill(int k, double x) { return std::vector<double>(std::size_t{1} << k, x); }

// asia's structure: one undirected loop smoke - lung - either - bronc... (via dysp).
std::vector<var_spec> asia() {
  // The tests below rely on this order: either is variable 5 and dysp variable 7. The table of
  // either is 0 only at configuration 0, where both parents are in state 0, and its equal ends add
  // no free parameters.
  return {
      {"asia", {}, fill(0, 0.01), fill(0, 0.01), {"yes", "no"}},
      {"tub", {"asia"}, fill(1, 0.1), fill(1, 0.2), {}},
      {"smoke", {}, fill(0, 0.5), fill(0, 0.5), {}},
      {"lung", {"smoke"}, fill(1, 0.1), fill(1, 0.1), {}},
      {"bronc", {"smoke"}, fill(1, 0.3), fill(1, 0.6), {}},
      {"either", {"lung", "tub"}, {0, 1, 1, 1}, {0, 1, 1, 1}, {}},
      {"xray", {"either"}, fill(1, 0.05), fill(1, 0.98), {}},
      {"dysp", {"bronc", "either"}, fill(2, 0.1), fill(2, 0.9), {}},
  };
}

// Eight edges on eight connected variables are one more than a tree has, so the skeleton holds
// exactly one loop.
TEST(Network, StructureOfAsia) {
  auto r = build(asia());
  ASSERT_TRUE(r.ok()) << r.err.message;
  const auto& net = r.value;
  EXPECT_EQ(net.size(), 8u);
  EXPECT_EQ(net.edges(), 8u);
  EXPECT_EQ(net.max_in_degree(), 2);
  EXPECT_EQ(net.find("either"), 5);
  EXPECT_EQ(net.find("nobody"), -1);
  EXPECT_EQ(net.state_name(0, 1), "no");
  EXPECT_EQ(net.state_name(1, 1), "1");
  // Free parameters: tub's 2, bronc's 2, xray's 2, dysp's 4.
  EXPECT_EQ(net.free_parameters(), 10u);
  // Every variable after its parents.
  std::vector<int> pos(net.size());
  const auto topo = net.topological_order();
  ASSERT_EQ(topo.size(), net.size());
  // Inverts the order: pos[v] is the place of v in topo, so a parent must have the smaller pos.
  for (std::size_t i = 0; i < topo.size(); ++i) pos[topo[i]] = static_cast<int>(i);
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    for (const auto u : net.parents(v)) EXPECT_LT(pos[u], pos[v]);
    for (std::size_t i = 0; i < net.children(v).size(); ++i) {
      const auto c = net.children(v)[i];
      // child_slot(v) runs parallel to children(v) and gives the place of v in that child's parent
      // list. For tub and its child either, whose parents are lung and tub, the slot is 1.
      EXPECT_EQ(net.parents(c)[net.child_slot(v)[i]], v);
    }
  }
  // The loop: smoke, lung, either, dysp, bronc in some rotation and direction.
  ASSERT_FALSE(net.is_polytree());
  const auto cyc = net.cycle();
  ASSERT_EQ(cyc.size(), 5u);
  std::vector<std::string> names;
  for (const auto v : cyc) names.push_back(net.var_name(v));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"bronc", "dysp", "either", "lung", "smoke"}));
  // The loop ignores edge directions: it runs along smoke -> lung -> either -> dysp and then
  // against the arrows to bronc and smoke. An edge either way therefore counts.
  auto adjacent = [&](std::uint32_t a, std::uint32_t b) {
    for (const auto u : net.parents(a))
      if (u == b) return true;
    for (const auto u : net.parents(b))
      if (u == a) return true;
    return false;
  };
  for (std::size_t i = 0; i < cyc.size(); ++i) {
    // The modulus also checks the step that closes the loop, from the last variable back to the
    // first.
    EXPECT_TRUE(adjacent(cyc[i], cyc[(i + 1) % cyc.size()]));
  }
  // A copy keeps a working name index.
  const ipb::net::network copy = net;
  EXPECT_EQ(copy.find("dysp"), 7);
}

TEST(Network, PolytreeWithoutLoop) {
  auto vars = asia();
  // Dropping bronc as a parent leaves 7 edges on 8 variables, still connected through smoke, so
  // the skeleton is a tree. The tables must shrink from 4 entries to 2 with the parent list, or
  // build() would report table_size.
  vars[7].parents = {"either"};
  vars[7].lower = vars[7].upper = fill(1, 0.5);
  auto r = build(vars);
  ASSERT_TRUE(r.ok()) << r.err.message;
  EXPECT_TRUE(r.value.is_polytree());
  EXPECT_TRUE(r.value.cycle().empty());
}

TEST(Network, TwoParentsSharingBothChildrenIsALoop) {
  // a -> c, a -> d, b -> c, b -> d: a loop of four.
  auto r = build({{"a", {}, fill(0, 0.5), fill(0, 0.5), {}},
                  {"b", {}, fill(0, 0.5), fill(0, 0.5), {}},
                  {"c", {"a", "b"}, fill(2, 0.5), fill(2, 0.5), {}},
                  {"d", {"a", "b"}, fill(2, 0.5), fill(2, 0.5), {}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.cycle().size(), 4u);
}

// A skeleton is a forest exactly when edges = variables - components (the components counted
// here by a plain search, independently of the model's own test).
TEST(Network, PolytreeAgainstTheForestCount) {
  // With a fixed seed and plain remainders of the generator's output, a trial number printed on
  // failure names the same network on each run.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const auto n = static_cast<std::uint32_t>(1 + rng() % 40);
    const int density = static_cast<int>(rng() % 4);  // parents per variable, about
    network_builder b;
    std::vector<std::vector<std::uint32_t>> adj(n);
    std::uint64_t edges = 0;
    std::vector<std::string> names(n);
    for (std::uint32_t v = 0; v < n; ++v) {
      names[v] = std::to_string(rng() % 100000);
      names[v] += '_';
      // The index after the underscore keeps names distinct even when two random numbers agree.
      names[v] += std::to_string(v);
    }
    for (std::uint32_t v = 0; v < n; ++v) {
      std::vector<std::string> parents;
      for (std::uint32_t u = 0; u < v; ++u) {
        // Each earlier variable becomes a parent with probability about density / (v + 1): for v =
        // 9 and density 3 that is 3/10 for each of 9 candidates, 2.7 parents on average. Drawing
        // only from u < v rules out directed cycles, and no pair is joined twice.
        if (static_cast<int>(rng() % (v + 1)) < density) {
          parents.push_back(names[u]);
          adj[u].push_back(v);
          adj[v].push_back(u);
          ++edges;
        }
      }
      const auto t = fill(static_cast<int>(parents.size()), 0.5);
      b.add_variable(names[v], {}, parents, t, t);
    }
    auto r = b.build();
    ASSERT_TRUE(r.ok()) << r.err.message;
    const auto& net = r.value;
    std::vector<int> seen(n, 0);
    std::uint64_t components = 0;
    for (std::uint32_t s0 = 0; s0 < n; ++s0) {
      if (seen[s0]) continue;
      ++components;
      std::vector<std::uint32_t> stack{s0};
      // Marked when pushed, not when popped, so a variable reached along two edges enters the
      // stack once.
      seen[s0] = 1;
      while (!stack.empty()) {
        const auto x = stack.back();
        stack.pop_back();
        for (const auto y : adj[x]) {
          if (!seen[y]) {
            seen[y] = 1;
            stack.push_back(y);
          }
        }
      }
    }
    // For example, 5 variables in 2 components form a forest with exactly 3 edges; a fourth edge
    // would close a loop.
    EXPECT_EQ(net.is_polytree(), edges == n - components) << trial;
    for (std::uint32_t v = 0; v < n; ++v) EXPECT_EQ(net.find(names[v]), v);
    const auto cyc = net.cycle();
    if (cyc.empty()) continue;
    // Two variables share at most one edge here, so the shortest possible loop has three.
    ASSERT_GE(cyc.size(), 3u);
    // Distinct, each adjacent to the next, and in canonical form.
    std::vector<std::uint32_t> sorted(cyc.begin(), cyc.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    for (std::size_t i = 0; i < cyc.size(); ++i) {
      const auto& a = adj[cyc[i]];
      EXPECT_TRUE(std::find(a.begin(), a.end(), cyc[(i + 1) % cyc.size()]) != a.end()) << trial;
    }
    // Canonical form starts at the smallest index and leaves in the direction of its smaller
    // neighbour. Of the two ways round a loop of 0, 2 and 5, this accepts 0, 2, 5 and rejects 0,
    // 5, 2.
    EXPECT_EQ(cyc[0], sorted[0]);
    EXPECT_LT(cyc[1], cyc.back());
  }
}

// A model that build() must refuse. The message is only the expected beginning, so the cycle case
// can stop before the variables are listed; what labels the case in failure output.
struct bad_case {
  const char* what;
  std::vector<var_spec> vars;
  error_code code;
  const char* message;
};

TEST(Network, BadModels) {
  // NaN has its own case because it compares false with everything: a check for x < 0 or x > 1
  // alone would let it pass.
  const std::vector<bad_case> cases = {
      {"unknown parent",
       {{"a", {"zz"}, fill(1, 0.5), fill(1, 0.5), {}}},
       error_code::unknown_parent,
       "variable 'a': parent 'zz' is not a variable"},
      {"duplicate",
       {{"a", {}, fill(0, 0.5), fill(0, 0.5), {}}, {"a", {}, fill(0, 0.5), fill(0, 0.5), {}}},
       error_code::duplicate_name,
       "variable 'a' is defined twice (first as variable 0)"},
      {"self parent",
       {{"a", {"a"}, fill(1, 0.5), fill(1, 0.5), {}}},
       error_code::self_parent,
       "variable 'a' is listed as its own parent"},
      {"parent twice",
       {{"a", {}, fill(0, 0.5), fill(0, 0.5), {}},
        {"b", {"a", "a"}, fill(2, 0.5), fill(2, 0.5), {}}},
       error_code::repeated_parent,
       "variable 'b' lists parent 'a' twice"},
      {"cycle",
       {{"a", {"c"}, fill(1, 0.5), fill(1, 0.5), {}},
        {"b", {"a"}, fill(1, 0.5), fill(1, 0.5), {}},
        {"c", {"b"}, fill(1, 0.5), fill(1, 0.5), {}}},
       error_code::cycle,
       "the parents form a directed cycle: "},
      {"three states",
       {{"a", {}, fill(0, 0.5), fill(0, 0.5), {"x", "y", "z"}}},
       error_code::not_binary,
       "variable 'a' has 3 states; only binary variables (2 states) are supported"},
      {"table size",
       {{"a", {}, fill(1, 0.5), fill(1, 0.5), {}}},
       error_code::table_size,
       "variable 'a' has 0 parents, so its lower table needs 2^0 = 1 entries, not 2"},
      {"lower above upper",
       {{"a", {}, {0.6}, {0.4}, {}}},
       error_code::interval_order,
       "variable 'a': at configuration 0 the lower end 0.6 is above the upper end 0.4"},
      {"outside",
       {{"a", {}, {0.1}, {1.5}, {}}},
       error_code::probability,
       "variable 'a': upper end at configuration 0 = 1.5 is outside [0, 1]"},
      {"nan",
       {{"a", {}, {std::nan("")}, {0.5}, {}}},
       error_code::probability,
       "variable 'a': lower end at configuration 0 is not a number"},
  };
  for (const auto& c : cases) {
    auto r = build(c.vars);
    EXPECT_EQ(r.err.code, c.code) << c.what << ": " << r.err.message;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.err.message.rfind(c.message, 0), 0u) << c.what << ": " << r.err.message;
    // A failed build must hand back an empty network, not a partly built one.
    EXPECT_EQ(r.value.size(), 0u) << c.what;
  }
}

TEST(Network, TooManyParentsBeforeAnyTable) {
  network_builder b;
  std::vector<std::string> parents;
  for (int i = 0; i < 31; ++i) {
    parents.push_back(std::string(1, 'p').append(std::to_string(i)));
    // Each parent is a valid root with a one-entry table, which leaves x as the only variable at
    // fault.
    b.add_variable(parents.back(), {}, std::vector<std::string>{}, std::vector<double>{0.5},
                   std::vector<double>{0.5});
  }
  // The empty tables are also the wrong size for 31 parents. Getting too_many_parents and not
  // table_size shows that the count is judged first, so the test need not allocate 2^31 entries.
  b.add_variable("x", {}, parents, std::vector<double>{}, std::vector<double>{});
  auto r = b.build();
  EXPECT_EQ(r.err.code, error_code::too_many_parents) << r.err.message;
  EXPECT_EQ(ipb::net::check_table_memory(31, 0, "x").code, error_code::too_many_parents);
  // 30 parents pass the limit on the count, but a table of 2^30 entries is refused for its size;
  // 10 parents, with 1024 entries, pass both.
  EXPECT_EQ(ipb::net::check_table_memory(30, 1 << 20, "x").code, error_code::too_large);
  EXPECT_EQ(ipb::net::check_table_memory(10, 0, "x").code, error_code::none);
}

}  // namespace
