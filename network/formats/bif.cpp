// The two BIF readers: a precise file made into an epsilon-contaminated network, and a pair of
// lower and upper files made into one interval network. Both stand on the shared parser.
#include "formats/bif.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <optional>

#include "formats/bif_parse.hpp"
#include "net/name_index.hpp"

namespace ipb::formats {
namespace {

using net::error;
using net::error_code;

std::string num(double x) { return net::shortest(x); }

// A limit of 0 means none was set, so the machine's physical memory serves as the limit.
std::uint64_t limit_of(const read_options& o) {
  return o.memory_limit ? o.memory_limit : net::physical_memory();
}

// "variable 'X', configuration (a, b)" or "variable 'X'" for a variable without parents.
std::string at_configuration(const bif::file& f, std::uint32_t v, std::uint64_t x) {
  std::string s = "variable '" + std::string(f.vars[v].name) + "'";
  if (f.vars[v].k() > 0) s += ", configuration " + f.configuration(v, x);
  return s;
}

// Reads, decompresses and checks one file's text, counting it against the budget.
error load_text(std::string_view bytes, std::string_view name, bif::budget& memory,
                std::string& text) {
  // The reader may use what is left of the budget. The min keeps the unsigned subtraction from
  // wrapping: with a limit of 100 and 120 used, it gives 100 - 100 = 0 rather than a huge number.
  auto r = decompress(bytes, name, memory.limit - std::min(memory.limit, memory.used));
  if (!r.ok()) return r.err;
  text = std::move(r.value);
  // The text is charged here and stays charged, so the parse and the build that share this budget
  // have that much less to spend.
  if (!memory.take(text.size())) {
    return {error_code::too_large, std::string(name) +
                                       ": the contents are larger than the "
                                       "memory limit of " +
                                       std::to_string(memory.limit) + " bytes"};
  }
  return check_text(name, text);
}

// The counterpart of load_text for a path: the same remaining budget, the same charge for the
// contents, and the same text check at the end.
error load_path(const std::string& path, bif::budget& memory, std::string& text) {
  auto r = read_file(path, memory.limit - std::min(memory.limit, memory.used));
  if (!r.ok()) return r.err;
  text = std::move(r.value);
  if (!memory.take(text.size())) {
    return {error_code::too_large, path + ": the contents are larger than the memory limit of " +
                                       std::to_string(memory.limit) + " bytes"};
  }
  return check_text(path, text);
}

// The rows the readers make: for a binary variable [lower, upper] of state 1 at its table
// offset in `lower` / `upper` (as before), for others k lower ends then k upper ends per
// configuration at its value offset * 2 in `ends`.
struct tables {
  // Indexed by table_begin + configuration. The slots of variables with three or more states stay
  // 0 and are not read by build.
  std::vector<double> lower, upper;  // by configuration (binary variables)
  // With k = 3 and value_begin = 6, configuration 1 starts at 2 * (6 + 3) = 18: lower ends at 18
  // to 20, upper ends at 21 to 23. Slots of binary variables stay 0.
  std::vector<double> ends;          // by value, twice (variables of k >= 3 states)
};

// Hands the parsed structure and the given tables to a builder and builds.
net::result<net::network> build(const bif::file& f, bif::budget& memory, const tables& t) {
  // The charge comes before the builder starts: 16 bytes for each lower/upper pair, 8 for each
  // value in `ends`, and a flat 96 for each variable.
  if (!memory.take(static_cast<std::uint64_t>(t.lower.size()) * 16 + t.ends.size() * 8 +
                   f.vars.size() * 96)) {
    return {net::network(),
            {error_code::too_large, std::string(f.name) +
                                        ": the network needs more than the "
                                        "memory limit of " +
                                        std::to_string(memory.limit) + " bytes"}};
  }
  net::network_builder b(memory.limit);
  b.set_name(std::string(f.network_name));
  std::vector<std::string> states;
  std::vector<net::network_builder::row_input> rows;
  // Variables are added in file order, so index v means the same variable to the builder and to
  // the parsed file. The locator set below depends on this when it looks up f.vars[v].
  for (std::uint32_t v = 0; v < f.vars.size(); ++v) {
    const bif::variable& var = f.vars[v];
    states.assign(f.states.begin() + var.state_begin, f.states.begin() + var.state_end);
    const auto parents = std::span<const std::uint32_t>(f.parents.data() + var.parent_begin,
                                                        f.parents.data() + var.parent_end);
    const std::size_t n = var.configurations;
    if (var.states() == 2) {
      b.add_variable(var.name, states, parents,
                     std::span<const double>(t.lower.data() + var.table_begin, n),
                     std::span<const double>(t.upper.data() + var.table_begin, n));
      continue;
    }
    // One row for each parent configuration, all in interval form; their ends follow in the same
    // order, 2 * k values a row.
    rows.assign(n, {net::network_builder::row_input::form::intervals, 0});
    b.add_states_variable(
        var.name, states, parents, rows,
        std::span<const double>(t.ends.data() + 2 * var.value_begin,
                                2 * n * static_cast<std::size_t>(var.states())));
  }
  // The locator holds f by reference, so f must stay alive and unmoved until build() returns. It
  // turns a variable index into that variable's place in the file.
  b.set_locator([&f](std::uint32_t v) { return f.where(f.vars[v].at); });
  auto out = b.build();
  // A message that already opens with the file's name, as a located one can, is left alone so that
  // the name isn't repeated.
  if (!out.ok() && !out.err.message.starts_with(f.name)) {
    out.err.message = std::string(f.name) + ": " + out.err.message;
  }
  return out;
}

}  // namespace

namespace bif {

// Works in two passes. The first checks every row's sum, so a bad row is reported before any
// interval is made; the second fills the tables. On success f's probabilities are emptied, so the
// file can't be contaminated a second time.
net::result<net::network> contaminate(file& f, double epsilon, budget& memory) {
  for (std::uint32_t v = 0; v < f.vars.size(); ++v) {
    const auto k = static_cast<std::uint64_t>(f.vars[v].states());
    const std::uint64_t n = f.vars[v].configurations;
    for (std::uint64_t x = 0; x < n; ++x) {
      const double* p = f.p.data() + f.vars[v].value_begin + x * k;
      double sum = 0;
      for (std::uint64_t s = 0; s < k; ++s) sum += p[s];
      // Written as a negated <= so that a NaN sum fails too, since comparisons with NaN are false.
      // Three values of 0.3333333 sum to 0.9999999 and pass; 0.3 and 0.69 sum to 0.99 and are an
      // error.
      if (!(std::fabs(sum - 1.0) <= row_sum_tolerance)) {
        std::string values;
        for (std::uint64_t s = 0; s < k; ++s) {
          // Separators depend on the position: nothing before the first value, " and " before the
          // last, a comma otherwise. Three values read "0.2, 0.3 and 0.4", two read "0.3 and 0.6".
          values += s == 0 ? "" : s + 1 == k ? " and " : ", ";
          values += num(p[s]);
        }
        return {net::network(),
                {error_code::row_sum, f.where(static_cast<std::size_t>(
                                          f.source[f.vars[v].table_begin + x])) +
                                          ": " + at_configuration(f, v, x) +
                                          ": the probabilities " + values + " sum to " + num(sum) +
                                          ", not 1 (within 1e-6)"}};
      }
    }
  }
  // P(state s | c) in [(1 - eps) p, (1 - eps) p + eps], the file's own p at eps = 0. A binary
  // variable keeps the interval of state 1 alone, as it always has; a row of more states is
  // scaled to sum to 1 first (its sum is within 1e-6 of it).
  tables t;
  // With epsilon 0.1, keep is 0.9, and p = 0.3 becomes [0.27, 0.37]: the width is epsilon wherever
  // the cap at 1 doesn't cut it.
  const double keep = 1.0 - epsilon;
  for (std::uint32_t v = 0; v < f.vars.size(); ++v) {
    const bif::variable& var = f.vars[v];
    const auto k = static_cast<std::uint64_t>(var.states());
    const std::uint64_t n = var.configurations;
    if (k == 2) {
      // The arrays grow variable by variable. This needs table_begin to rise with v, because a
      // resize to a smaller end would cut off rows already written.
      t.lower.resize(var.table_begin + n);
      t.upper.resize(var.table_begin + n);
      for (std::uint64_t x = 0; x < n; ++x) {
        // Each configuration holds two values, state 0 then state 1, hence 2 * x + 1. State 0's
        // value has done its part in the sum check and isn't stored.
        const double p = f.p[var.value_begin + 2 * x + 1];
        // At epsilon 0 the file's number passes through untouched, without arithmetic or the cap.
        // Otherwise the min on the upper end stops keep * p + epsilon from ending above 1.
        t.lower[var.table_begin + x] = epsilon == 0.0 ? p : keep * p;
        t.upper[var.table_begin + x] = epsilon == 0.0 ? p : std::min(1.0, keep * p + epsilon);
      }
      continue;
    }
    // Twice the value offset, because each value needs a lower and an upper end. As with the
    // binary arrays, value_begin must rise with v.
    t.ends.resize(2 * (var.value_begin + n * k));
    for (std::uint64_t x = 0; x < n; ++x) {
      const double* p = f.p.data() + var.value_begin + x * k;
      double* e = t.ends.data() + 2 * (var.value_begin + x * k);
      double sum = 0;
      for (std::uint64_t s = 0; s < k; ++s) sum += p[s];
      for (std::uint64_t s = 0; s < k; ++s) {
        // A sum of exactly 1 skips the division, so such values keep their exact bits. Otherwise
        // 0.3333333 three times is scaled to about 1/3 each, and epsilon 0.1 then gives about
        // [0.3, 0.4]. The sum can't be 0 here, since the first pass required it to be near 1.
        const double q = sum == 1.0 ? p[s] : p[s] / sum;
        e[s] = epsilon == 0.0 ? q : keep * q;
        e[k + s] = epsilon == 0.0 ? q : std::min(1.0, keep * q + epsilon);
      }
    }
  }
  // If the file ends with variables of the other kind, an array is still short. This brings each
  // to its full length, one entry per configuration or two per value, with zeros in the unused
  // slots.
  t.lower.resize(f.source.size());
  t.upper.resize(f.source.size());
  t.ends.resize(2 * f.p.size());
  // The values are dropped once the tables hold the intervals; build needs just the names,
  // structure and positions in f.
  f.p = {};
  return build(f, memory, t);
}

}  // namespace bif

namespace {

net::result<net::network> precise(std::string_view text, std::string_view name, double epsilon,
                                  bif::budget& memory) {
  // f stays in this frame until contaminate returns, which covers the locator that build points at
  // it.
  bif::file f;
  if (auto e = bif::parse(text, name, memory, f); e.code != error_code::none) {
    return {net::network(), e};
  }
  return bif::contaminate(f, epsilon, memory);
}

// "parents (A, B)" or "no parents".
std::string parents_of(const bif::file& f, std::uint32_t v) {
  if (f.vars[v].k() == 0) return "no parents";
  std::string s = "parents (";
  for (std::uint32_t j = f.vars[v].parent_begin; j < f.vars[v].parent_end; ++j) {
    if (j != f.vars[v].parent_begin) s += ", ";
    s += f.vars[f.parents[j]].name;
  }
  return s + ")";
}

// The first way two parsed files differ in structure, or none.
error compare(const bif::file& lo, const bif::file& up, std::vector<std::uint32_t>& match) {
  // The two files usually declare the variables in one order; the index is for when not.
  std::vector<std::string_view> up_names(up.vars.size()), lo_names(lo.vars.size());
  // The index is given these name lists both when it is filled and when it is searched, so they
  // are made once here and kept for the whole comparison.
  for (std::size_t u = 0; u < up.vars.size(); ++u) up_names[u] = up.vars[u].name;
  for (std::size_t v = 0; v < lo.vars.size(); ++v) lo_names[v] = lo.vars[v].name;
  net::name_index in_up;
  bool indexed = false;
  std::uint32_t first = 0;
  auto find_up = [&](std::uint32_t v) -> std::int64_t {
    // The same position is tried first, with a bounds check because the upper file may have fewer
    // variables. If the files list A, B and B, A, the first lookup misses, builds the index and
    // finds A at 1. Later misses reuse that index.
    if (v < up_names.size() && up_names[v] == lo_names[v]) return v;
    if (!indexed) {
      in_up.reset(up_names.size());
      (void)in_up.insert_all(up_names, first);  // names are distinct: the parser checked
      indexed = true;
    }
    return in_up.find(lo_names[v], up_names);
  };
  auto differ = [&](std::string what) {
    return error{
        error_code::structure_mismatch,
        std::string(lo.name) + " and " + std::string(up.name) + " differ: " + std::move(what)};
  };
  // match[v] will be the upper file's index of the lower file's variable v. It is complete only
  // when no difference is returned.
  match.assign(lo.vars.size(), 0);
  for (std::uint32_t v = 0; v < lo.vars.size(); ++v) {
    const bif::variable& a = lo.vars[v];
    const std::int64_t found = find_up(v);
    if (found < 0) {
      return differ("variable '" + std::string(a.name) + "' (" + lo.where(a.at) + ") is not in " +
                    std::string(up.name));
    }
    const auto u = static_cast<std::uint32_t>(found);
    const bif::variable& b = up.vars[u];
    // States must agree in order as well as in name, because `pair` later sets the two files'
    // values side by side by state number. The loop ends at the first difference.
    bool same_states = a.states() == b.states();
    for (int s = 0; same_states && s < a.states(); ++s) same_states = lo.state(v, s) == up.state(u, s);
    if (!same_states) {
      return differ("variable '" + std::string(a.name) + "' has states " + lo.state_list(v) +
                    " in " + lo.where(a.at) + " but " + up.state_list(u) + " in " +
                    up.where(b.at));
    }
    // Parents are compared by name, since their indices differ when the files order their
    // variables differently. Equal parent order, with equal states for each variable, is what
    // makes configuration x the same combination of parent states in both files.
    bool same = a.k() == b.k();
    for (int j = 0; same && j < a.k(); ++j) {
      same = lo.vars[lo.parents[a.parent_begin + static_cast<std::uint32_t>(j)]].name ==
             up.vars[up.parents[b.parent_begin + static_cast<std::uint32_t>(j)]].name;
    }
    if (!same) {
      return differ("variable '" + std::string(a.name) + "' has " + parents_of(lo, v) + " in " +
                    lo.where(a.block_at) + " but " + parents_of(up, u) + " in " +
                    up.where(b.block_at));
    }
    match[v] = u;
  }
  // Each lower variable has been found by now and names are distinct, so equal counts prove that
  // the upper file has nothing extra. Only unequal counts call for a search: A, B against A, B, C
  // reports C.
  if (up.vars.size() != lo.vars.size()) {
    net::name_index in_lo;
    in_lo.reset(lo_names.size());
    (void)in_lo.insert_all(lo_names, first);
    for (const auto& b : up.vars) {
      if (in_lo.find(b.name, lo_names) < 0) {
        return differ("variable '" + std::string(b.name) + "' (" + up.where(b.at) + ") is not in " +
                      std::string(lo.name));
      }
    }
  }
  return {};
}

// What the tightening did to one file: how many values moved, and the first one.
struct moved {
  std::uint64_t count = 0;
  std::size_t at = 0;
  std::uint32_t var = 0;
  std::uint64_t config = 0;
  int state = 0;
  double from = 0, to = 0;
  void add(std::size_t at_, std::uint32_t v, std::uint64_t x, int s, double a, double b) {
    // The old count is tested, so the first call alone records a place while every call is
    // counted.
    if (count++ == 0) {
      at = at_;
      var = v;
      config = x;
      state = s;
      from = a;
      to = b;
    }
  }
};

// m.var must be an index into f, the file the note is about, because the position, configuration
// and state name are all looked up there. `lower` chooses the wording.
std::string note(const bif::file& f, const bif::file& other, const moved& m, bool lower) {
  const std::string what =
      std::string(lower ? "lower" : "upper") + (m.count == 1 ? " probability" : " probabilities");
  return std::string(f.name) + ": " + std::to_string(m.count) + " " + what + " " +
         (lower ? "raised" : "lowered") + " by more than 1e-12 to agree with " +
         std::string(other.name) + "; the first at " + f.where(m.at) + ": " +
         at_configuration(f, m.var, m.config) + ", state '" + std::string(f.state(m.var, m.state)) +
         "', " + num(m.from) + " -> " + num(m.to);
}

// Parses both files on one budget, checks that their structures match, then combines them row by
// row. The network takes the lower file's variable order, and the upper file's rows are reached
// through `match`.
net::result<net::network> pair(std::string_view lower_text, std::string_view lower_name,
                               std::string_view upper_text, std::string_view upper_name,
                               bif::budget& memory, std::vector<std::string>* notes) {
  bif::file lo, up;
  if (auto e = bif::parse(lower_text, lower_name, memory, lo); e.code != error_code::none) {
    return {net::network(), e};
  }
  if (auto e = bif::parse(upper_text, upper_name, memory, up); e.code != error_code::none) {
    return {net::network(), e};
  }
  std::vector<std::uint32_t> match;
  if (auto e = compare(lo, up, match); e.code != error_code::none) return {net::network(), e};

  tables t;
  // Sized in full from the lower file's layout, so each row can be written straight to its own
  // place.
  t.lower.resize(lo.source.size());
  t.upper.resize(lo.source.size());
  t.ends.resize(2 * lo.p.size());
  moved lo_moved, up_moved;
  std::vector<double> ends;
  for (std::uint32_t v = 0; v < lo.vars.size(); ++v) {
    const bif::variable& a = lo.vars[v];
    const bif::variable& bv = up.vars[match[v]];
    const std::uint64_t n = a.configurations;
    const auto k = static_cast<std::uint64_t>(a.states());
    for (std::uint64_t x = 0; x < n; ++x) {
      // The same x and k serve both files after `compare`, but each file has its own starting
      // offset because variables may be declared in different orders.
      const double* lp = lo.p.data() + a.value_begin + x * k;
      const double* upp = up.p.data() + bv.value_begin + x * k;
      const auto lo_at = static_cast<std::size_t>(lo.source[a.table_begin + x]);
      const auto up_at = static_cast<std::size_t>(up.source[bv.table_begin + x]);
      for (std::uint64_t s = 0; s < k; ++s) {
        const double l = lp[s], u = upp[s];
        // Checked for each state before the binary and larger cases part. A lower value of 0.4
        // over an upper of 0.3 stops the read; one that is above by 1e-13 goes on and is settled
        // below.
        if (l > u + tight_tolerance) {
          return {net::network(),
                  {error_code::interval_order,
                   lo.where(lo_at) + ": " + at_configuration(lo, v, x) +
                       ": the lower probability " + num(l) + " of state '" +
                       std::string(lo.state(v, static_cast<int>(s))) +
                       "' is above its upper probability " + num(u) + " (" + up.where(up_at) +
                       ")"}};
        }
      }
      if (k > 2) {
        // Per-state bounds: the row must admit a distribution; its reachable form is what the
        // files imply, and a file value it moves by more than rounding is noted.
        ends.resize(2 * k);
        double sl = 0, su = 0;
        for (std::uint64_t s = 0; s < k; ++s) {
          // A lower value above its upper by rounding is pulled down to it, so the row goes on
          // with ordered ends.
          ends[s] = std::min(lp[s], upp[s]);
          ends[k + s] = upp[s];
          sl += ends[s];
          su += ends[k + s];
        }
        // Lower values 0.5, 0.4 and 0.3 sum to 1.2, so any distribution that respected them would
        // exceed 1. Upper values that sum to less than 1 fail in the mirrored way.
        if (sl > 1.0 + net::row_tolerance || su < 1.0 - net::row_tolerance) {
          return {net::network(),
                  {error_code::empty_row,
                   lo.where(lo_at) + ": " + at_configuration(lo, v, x) +
                       ": the lower probabilities sum to " + num(sl) +
                       " and the upper probabilities to " + num(su) +
                       ", so no distribution fits (it needs lower sum <= 1 <= upper sum; " +
                       up.where(up_at) + ")"}};
        }
        // Tightens the row in place. By the usual definition of reachable intervals, a state with
        // bounds [0.1, 0.5] beside two capped at 0.3 must have at least 1 - 0.6 = 0.4. The result
        // is compared with the files' own values next, so those must still be at hand in lp and
        // upp.
        net::reachable_row(ends);
        for (std::uint64_t s = 0; s < k; ++s) {
          if (std::fabs(ends[s] - lp[s]) > tight_tolerance) {
            lo_moved.add(lo_at, v, x, static_cast<int>(s), lp[s], ends[s]);
          }
          if (std::fabs(ends[k + s] - upp[s]) > tight_tolerance) {
            up_moved.add(up_at, v, x, static_cast<int>(s), upp[s], ends[k + s]);
          }
        }
        // The k lower ends and k upper ends are copied together, in the layout that build hands to
        // the builder.
        std::copy(ends.begin(), ends.end(), t.ends.begin() + static_cast<std::ptrdiff_t>(
                                                                 2 * (a.value_begin + x * k)));
        continue;
      }
      // In a binary row P(1) = 1 - P(0), so state 0's bounds also limit state 1. With state 0 in
      // [0.2, 0.4] and state 1 in [0.5, 0.9], the interval is [max(0.5, 0.6), min(0.9, 0.8)] =
      // [0.6, 0.8].
      const double l0 = lp[0], l1 = lp[1];
      const double u0 = upp[0], u1 = upp[1];
      // A file's own value stands where the other file moves it by rounding alone.
      double p_lo = std::max(l1, 1.0 - u0), p_up = std::min(u1, 1.0 - l0);
      // In doubles, 1 - 0.7 comes out slightly above 0.3. Without this step, a file that says 0.3
      // and 0.7 would get a lower end that differs from its own 0.3 in the last digits.
      if (p_lo - l1 <= tight_tolerance) p_lo = l1;
      if (u1 - p_up <= tight_tolerance) p_up = u1;
      // Rows can pass the check of each state and still fail here: state 0 in [0.6, 0.9] and state
      // 1 in [0.5, 0.8] give a lower end of 0.5 and an upper end of 0.4.
      if (p_lo > p_up + tight_tolerance) {
        return {net::network(),
                {error_code::contradiction,
                 lo.where(lo_at) + ": " + at_configuration(lo, v, x) +
                     ": the lower and upper files contradict each other: P(" +
                     std::string(lo.state(v, 1)) + ") would lie in [max(" + num(l1) + ", 1 - " +
                     num(u0) + "), min(" + num(u1) + ", 1 - " + num(l0) + ")] = [" + num(p_lo) +
                     ", " + num(p_up) + "], which is empty (" + up.where(up_at) + ")"}};
      }
      if (p_lo > p_up) {
        // Empty by rounding alone: one point, the files' own value for state 1 where it fits.
        const double mid = l1 >= p_up && l1 <= p_lo   ? l1
                           : u1 >= p_up && u1 <= p_lo ? u1
                                                      : 0.5 * (p_lo + p_up);
        // Both ends take the one value, so the builder gets an interval with lower equal to upper
        // rather than a crossed one.
        p_lo = p_up = mid;
      }
      t.lower[a.table_begin + x] = p_lo;
      t.upper[a.table_begin + x] = p_up;
      // The files' four values as the interval implies them.
      if (std::fabs(p_lo - l1) > tight_tolerance) lo_moved.add(lo_at, v, x, 1, l1, p_lo);
      // State 0's bounds follow from the interval by complement: its least value is 1 - p_up and
      // its greatest 1 - p_lo. If the upper end is 0.8, a lower value of 0.1 for state 0 is noted
      // as raised to 0.2. One row can therefore count twice for a file.
      if (std::fabs((1.0 - p_up) - l0) > tight_tolerance) {
        lo_moved.add(lo_at, v, x, 0, l0, 1.0 - p_up);
      }
      // The place is the upper file's but v is the lower file's index; it is translated before the
      // note is written.
      if (std::fabs(p_up - u1) > tight_tolerance) up_moved.add(up_at, v, x, 1, u1, p_up);
      if (std::fabs((1.0 - p_lo) - u0) > tight_tolerance) {
        up_moved.add(up_at, v, x, 0, u0, 1.0 - p_lo);
      }
    }
  }
  // Notes are made now (the upper file's parse is about to go) and handed over on success.
  std::vector<std::string> made;
  if (lo_moved.count) made.push_back(note(lo, up, lo_moved, true));
  if (up_moved.count) {
    // Only the variable index needs translating. The configuration and state numbers already
    // agree, because `compare` required the same states and parent order.
    moved m = up_moved;
    m.var = match[m.var];  // the upper file's index, for its state names
    made.push_back(note(up, lo, m, false));
  }
  lo.p = {};
  // The upper file's parse is released before the network is built, so the two needn't be in
  // memory together. build works from lo and the tables alone.
  up = bif::file();
  auto out = build(lo, memory, t);
  // Notes are added after whatever the caller's list already holds, and a failed build adds none.
  // A null `notes` drops them.
  if (out.ok() && notes) notes->insert(notes->end(), made.begin(), made.end());
  return out;
}

}  // namespace

net::result<net::network> read_bif(const std::string& path, double epsilon,
                                   const read_options& options) {
  // Epsilon is checked before the file is opened, so a bad value is reported even when the path is
  // bad too.
  if (auto e = check_epsilon(epsilon); e.code != error_code::none) return {net::network(), e};
  return guard_memory(path, [&] {
    bif::budget memory{limit_of(options), 0};
    // The text must stay alive through the call to `precise`, since the parser is handed only a
    // view of it.
    std::string text;
    if (auto e = load_path(path, memory, text); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    return precise(text, path, epsilon, memory);
  });
}

net::result<net::network> read_bif_text(std::string_view bytes, std::string_view name,
                                        double epsilon, const read_options& options) {
  // The same order as for a path: epsilon first, then loading, then the parse and build within one
  // budget.
  if (auto e = check_epsilon(epsilon); e.code != error_code::none) return {net::network(), e};
  return guard_memory(name, [&] {
    bif::budget memory{limit_of(options), 0};
    std::string text;
    if (auto e = load_text(bytes, name, memory, text); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    return precise(text, name, epsilon, memory);
  });
}

net::result<net::network> read_bif_pair(const std::string& lower_path,
                                        const std::string& upper_path, const read_options& options,
                                        std::vector<std::string>* notes) {
  return guard_memory(lower_path, [&] {
    // One budget covers both files, so the upper file may use what the lower one left: with a
    // limit of 100 and a lower text of 60, at most 40 remains.
    bif::budget memory{limit_of(options), 0};
    std::string lo, up;
    if (auto e = load_path(lower_path, memory, lo); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    if (auto e = load_path(upper_path, memory, up); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    return pair(lo, lower_path, up, upper_path, memory, notes);
  });
}

net::result<net::network> read_bif_pair_text(
    std::string_view lower_text, std::string_view lower_name, std::string_view upper_text,
    std::string_view upper_name, const read_options& options, std::vector<std::string>* notes) {
  return guard_memory(lower_name, [&] {
    // Both texts are loaded and checked before either is parsed, so a loading error in the upper
    // text is reported ahead of a syntax error in the lower one.
    bif::budget memory{limit_of(options), 0};
    std::string lo, up;
    if (auto e = load_text(lower_text, lower_name, memory, lo); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    if (auto e = load_text(upper_text, upper_name, memory, up); e.code != error_code::none) {
      return net::result<net::network>{net::network(), e};
    }
    return pair(lo, lower_name, up, upper_name, memory, notes);
  });
}

}  // namespace ipb::formats
