/*
 * Checks one node's parent intervals and tables, then runs a bounds engine on buffers allocated
 * here and copies the bounds and corner lists into a result the caller owns. The checks run in a
 * fixed order, field checks, then the memory limit, then the checks on sorted indices, and the
 * first failure becomes the returned error with its message. The order matters, because shifts by
 * n, table lookups and size sums rely on the ranges that the field checks establish. The engines
 * receive pointers into the node's own arrays, so these must stay alive and unchanged during a
 * call. A failed allocation in the later steps is also turned into an error.
 */
#include "api/checked.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "kernel/cpd.hpp"
#include "transform/transform.hpp"

namespace ipb::checked {
namespace {

// Keeps 2^n within the integer types used below: 2^30 = 1073741824 fits the int32 entry count of a
// cpd_rec, while 2^31 is one past its maximum. The message in check_parent_count spells the 30
// out, so the two must change together.
constexpr int max_parents = 30;

// ---- Messages -------------------------------------------------------------------------------

// The shortest decimal that reads back as x.
std::string num(double x) {
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // here. It writes no terminator, which is why the string ends at r.ptr.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}
std::string num(std::uint64_t x) { return std::to_string(x); }
std::string num(int x) { return std::to_string(x); }

// A byte count with its size in the nearest binary unit: "3221225472 bytes (3.0 GiB)".
std::string bytes(std::uint64_t b) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  std::string s = num(b) + " bytes";
  if (b < 1024) return s;
  double v = static_cast<double>(b);
  // Sizes below 1024 have already returned, so the loop runs at least once and u is a valid index
  // afterwards. For 3221225472 it divides three times, leaving v = 3.0 and u = 2, "GiB". Stopping
  // at u = 3 makes larger sizes print as a big number of TiB.
  int u = -1;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, " (%.1f %s)", v, units[u]);
  return s + buf;
}

error fail(error_code code, std::string message) { return error{code, std::move(message)}; }
// The checks return an empty error for success, which is read here as "no failure"; this is what
// lets them be chained with if (error e = ...; failed(e)).
bool failed(const error& e) { return e.code != error_code::none; }

// `what` = x must be a probability; `what` names the argument and its position.
error check_probability(const std::string& what, double x) {
  if (std::isnan(x)) return fail(error_code::probability, what + " is not a number");
  // Both ends are allowed, and infinities fail here. NaN has been handled above so that it gets
  // its own wording.
  if (!(x >= 0.0 && x <= 1.0)) {
    return fail(error_code::probability, what + " = " + num(x) + " is outside [0, 1]");
  }
  return {};
}

std::string at(std::string_view name, std::size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// ---- Node checks ----------------------------------------------------------------------------

error check_parent_count(int n) {
  if (n < 0 || n > max_parents) {
    return fail(error_code::parent_count, "n = " + num(n) + " is outside 0 to 30");
  }
  return {};
}

error check_engine(engine e) {
  // An enum can hold a cast integer that matches no enumerator. Refusing it here guarantees that
  // the engine switches in pi_bounds and lambda_bounds take one of their cases; otherwise they
  // would read results that no engine wrote.
  if (e != engine::walk && e != engine::transform && e != engine::automatic) {
    return fail(error_code::unknown_engine,
                "options.eng = " + num(static_cast<int>(e)) +
                    " is not an engine of this build (0 walk, 1 transform, 2 automatic)");
  }
  return {};
}

// The transform engine's options for a checked call: full list rows, as the walk writes them.
tf_options transform_options(const options& opt) {
  // A thread count of 0 or below becomes 1, and one above 64 becomes 64. work_entries and the
  // engine calls both take their options from here, so the workspace is sized for the same
  // settings that the engine runs with.
  return tf_options{std::clamp(opt.threads, 1, 64), TF_ROWS, 1};
}

// `rule` supplies the reason in the message: five ppa values with n = 3 give "ppa holds 5 values;
// n = 3 (2n values) needs 6".
error check_length(std::string_view name, std::size_t have, std::uint64_t need,
                   const std::string& rule) {
  if (have != need) {
    return fail(error_code::array_size, std::string(name) + " holds " + num(std::uint64_t{have}) +
                                            (have == 1 ? " value" : " values") + "; " + rule +
                                            " needs " + num(need));
  }
  return {};
}

// The intervals are interleaved, with parent i at ppa[2i] and ppa[2i + 1], so a bad ppa[5] is
// reported as the upper end of parent 2.
error check_ppa_values(std::span<const double> ppa) {
  for (std::size_t j = 0; j < ppa.size(); ++j) {
    const std::string what = at("ppa", j) + " (" + (j % 2 == 0 ? "lower" : "upper") +
                             " end of parent " + std::to_string(j / 2) + ")";
    if (error e = check_probability(what, ppa[j]); failed(e)) return e;
  }
  return {};
}

bool is_sparse(std::int32_t kind) { return kind == CPD_SPARSE0 || kind == CPD_SPARSE1; }

// Kind, size, index range and entries of one table; nothing allocated.
error check_table(const table& t, std::string_view name, int n) {
  // The shift is defined because check_parent_count has already limited n to 0 to 30. With n = 0
  // there is one configuration, so a dense table holds one entry.
  const std::uint64_t N = std::uint64_t{1} << n;
  const std::string nm(name);
  if (t.kind != CPD_DENSE && !is_sparse(t.kind)) {
    return fail(
        error_code::unknown_kind,
        nm + ".kind = " + num(int{t.kind}) + " is not a kind code (0 sparse0, 1 sparse1, 2 dense)");
  }
  if (t.kind == CPD_DENSE) {
    if (t.data.size() != N) {
      return fail(error_code::table_size, nm + ".data holds " + num(std::uint64_t{t.data.size()}) +
                                              " entries; a dense table for n = " + num(n) +
                                              " needs 2^n = " + num(N));
    }
  } else {
    if (t.idx.size() != t.data.size()) {
      return fail(error_code::table_size, nm + ".idx holds " + num(std::uint64_t{t.idx.size()}) +
                                              " entries and " + nm + ".data " +
                                              num(std::uint64_t{t.data.size()}) +
                                              "; a sparse table needs one index per entry");
    }
    // A longer list would have to repeat a configuration, so it is refused before anything is
    // sorted. The bound also lets entry positions fit the 32 bits of listed::pos and keeps the
    // sums in bytes_needed small.
    if (t.data.size() > N) {
      return fail(error_code::table_size, nm + " lists " + num(std::uint64_t{t.data.size()}) +
                                              " entries; n = " + num(n) +
                                              " has only 2^n = " + num(N) + " configurations");
    }
    for (std::size_t e = 0; e < t.idx.size(); ++e) {
      if (t.idx[e] >= N) {
        return fail(error_code::index_range, at(nm + ".idx", e) + " = " +
                                                 num(std::uint64_t{t.idx[e]}) +
                                                 " is not below 2^n = " + num(N));
      }
    }
  }
  for (std::size_t e = 0; e < t.data.size(); ++e) {
    if (error r = check_probability(at(nm + ".data", e), t.data[e]); failed(r)) {
      return r;
    }
  }
  return {};
}

// ---- Checks that need the sorted indices of sparse tables ------------------------------------

struct listed {
  std::uint32_t x;    // configuration
  std::uint32_t pos;  // its position in idx and data
};

// Sorts a copy and leaves the caller's table in its own order; pos leads back to the entry. Equal
// configurations are ordered by position, so idx = {5, 2, 5} gives (2, 1), (5, 0), (5, 2) and
// check_repeats names idx[0] and idx[2].
std::vector<listed> sorted_list(const table& t) {
  std::vector<listed> l(t.idx.size());
  for (std::size_t e = 0; e < l.size(); ++e) l[e] = {t.idx[e], static_cast<std::uint32_t>(e)};
  std::sort(l.begin(), l.end(), [](const listed& a, const listed& b) {
    return a.x != b.x ? a.x < b.x : a.pos < b.pos;
  });
  return l;
}

error check_repeats(const std::vector<listed>& l, std::string_view name) {
  // Sorting puts equal configurations side by side, so comparing neighbours finds any repeat. The
  // loop starts at 1, so lists of zero or one entry pass.
  for (std::size_t e = 1; e < l.size(); ++e) {
    if (l[e].x == l[e - 1].x) {
      const std::string nm = std::string(name) + ".idx";
      return fail(error_code::index_repeated, at(nm, l[e - 1].pos) + " and " + at(nm, l[e].pos) +
                                                  " both list configuration " +
                                                  num(std::uint64_t{l[e].x}));
    }
  }
  return {};
}

// What a table means at each configuration, read in increasing order of configuration.
struct meaning {
  const table& t;
  const std::vector<listed>& list;  // sorted; empty for a dense table
  // The cursor moves forward and never back, so configurations must be asked for in non-decreasing
  // order. In return, a whole pass over the list costs its length once.
  std::size_t cur = 0;              // first list entry not below the configuration last asked

  bool dense() const { return t.kind == CPD_DENSE; }
  // The value of a configuration that a sparse table does not list: 1 for CPD_SPARSE1, 0 for
  // CPD_SPARSE0. A dense table has no such configuration, and check_order does not reach this for
  // one.
  double fallback() const { return t.kind == CPD_SPARSE1 ? 1.0 : 0.0; }
  void seek(std::uint64_t x) {
    while (cur < list.size() && list[cur].x < x) ++cur;
  }
  // The smallest configuration from x on at which the table stores an entry (N when none).
  std::uint64_t next_stored(std::uint64_t x, std::uint64_t N) {
    // A dense table stores every configuration, so the answer is x itself. This makes check_order
    // advance one configuration at a time as soon as either table is dense.
    if (dense()) return x;
    seek(x);
    return cur < list.size() ? list[cur].x : N;
  }
  double value(std::uint64_t x) {
    if (dense()) return t.data[x];
    seek(x);
    // After seek the cursor is at the first entry not below x, so one comparison tells whether x
    // is listed. The value is fetched through pos because data is still in the caller's order.
    return (cur < list.size() && list[cur].x == x) ? t.data[list[cur].pos] : fallback();
  }
};

// The lower table must be nowhere above the upper one. Runs of configurations that neither table
// lists are judged at once, so that two sparse tables cost their lengths, not 2^n.
error check_order(int n, const table& lo, const std::vector<listed>& lo_list, const table& up,
                  const std::vector<listed>& up_list) {
  const std::uint64_t N = std::uint64_t{1} << n;
  meaning a{lo, lo_list}, b{up, up_list};
  std::uint64_t x = 0;
  while (x < N) {
    // For n = 3, with the lower table listing configuration 2 and the upper one 5, the rounds
    // judge 0 to 1, 2, 3 to 4, 5 and 6 to 7: five rounds for eight configurations. Once both lists
    // are used up, c is N and the last run ends the loop.
    const std::uint64_t c = std::min(a.next_stored(x, N), b.next_stored(x, N));
    double va, vb;
    std::uint64_t skip_to = x + 1;
    if (c > x) {  // x to c - 1 take both defaults
      va = a.fallback();
      vb = b.fallback();
      skip_to = c;
    } else {
      va = a.value(x);
      vb = b.value(x);
    }
    // Equal values pass. Within a run both defaults are constant, so x, the start of the run, is
    // the smallest configuration at fault. A sparse1 lower table over a sparse0 upper one fails at
    // the first configuration that neither lists.
    if (va > vb) {
      return fail(error_code::table_order, "at configuration " + num(x) + " the lower table (" +
                                               num(va) + ") is above the upper one (" + num(vb) +
                                               ")");
    }
    x = skip_to;
  }
  return {};
}

// ---- Memory ---------------------------------------------------------------------------------

std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell. The function then falls through to UINT64_MAX, which
  // check_memory can never find exceeded.
  if (pages > 0 && size > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
  }
#endif
  return UINT64_MAX;
}

// The sparse tables that a call validates and uses.
std::uint64_t sparse_entries(const node& nd) {
  std::uint64_t c = is_sparse(nd.lower.kind) ? nd.lower.idx.size() : 0;
  // The upper table counts just when two_tables is set, as in check_node_fields and
  // check_tables_sorted; otherwise its contents are ignored. Dense tables need no sorted list and
  // add nothing.
  if (nd.two_tables && is_sparse(nd.upper.kind)) c += nd.upper.idx.size();
  return c;
}

std::uint64_t scratch_entries(const node& nd) {
  return nd.lower.data.size() + (nd.two_tables ? nd.upper.data.size() : 0);
}

// The doubles of scratch or workspace that the engine needs; the automatic choice may take
// either engine, so it is given room for both.
std::uint64_t work_entries(const node& nd, bool diagnostic, const options& opt) {
  const int ntab = nd.two_tables ? 2 : 1;
  const tf_options tf = transform_options(opt);
  // The size queries take nd.n and the table count, so this must run after the parent count has
  // been checked.
  const std::uint64_t transform =
      diagnostic ? lambda_transform_work(nd.n, ntab, &tf) : pi_transform_work(nd.n, ntab);
  switch (opt.eng) {
    case engine::transform:
      return transform;
    case engine::automatic:
      return std::max(transform, scratch_entries(nd));
    default:
      return scratch_entries(nd);
  }
}

// Peak working memory: the sorted indices of validation are released before the computation
// takes its scratch, raw output and result lists. Sizes are bounded (n <= 30, counts <= 2^n), so
// nothing overflows 64 bits.
std::uint64_t bytes_needed(const node& nd, bool diagnostic, const options& opt) {
  const std::uint64_t N = std::uint64_t{1} << nd.n;
  const std::uint64_t n = static_cast<std::uint64_t>(nd.n);
  const std::uint64_t validate = sparse_entries(nd) * sizeof(listed);
  std::uint64_t compute = work_entries(nd, diagnostic, opt) * sizeof(double);
  if (diagnostic) {
    // Each of the n parents has a row of N corners, counted twice: once in the raw output and once
    // in the result lists, for the worst case in which every slot is filled. The rest is two
    // bounds and two tie counts per parent.
    compute += 2 * n * N * sizeof(std::uint32_t) + 2 * n * (sizeof(double) + sizeof(unsigned));
  } else {
    // Two rows of N corners, minimum and maximum, in the raw output and again in the result. With
    // n = 20, two dense tables and the walk engine, scratch takes 16 MiB and the lists another 16
    // MiB, 32 MiB together.
    compute += 2 * 2 * N * sizeof(std::uint32_t);
  }
  // The larger of the two phases, not their sum, because the sorted lists are gone before the
  // computation allocates.
  return std::max(validate, compute);
}

error check_memory(const node& nd, bool diagnostic, const options& opt) {
  const std::uint64_t need = bytes_needed(nd, diagnostic, opt);
  // A limit of 0 stands for the machine's total physical memory, not the part that is free, so an
  // allocation can still fail later and is caught where it happens. A need equal to the limit
  // passes.
  const std::uint64_t limit = opt.memory_limit != 0 ? opt.memory_limit : physical_memory();
  if (need > limit) {
    return fail(error_code::too_large, "the model needs " + bytes(need) +
                                           " of working memory, more than the limit of " +
                                           bytes(limit));
  }
  return {};
}

error out_of_memory(const node& nd, bool diagnostic, const options& opt) {
  return fail(error_code::out_of_memory, "could not allocate the " +
                                             bytes(bytes_needed(nd, diagnostic, opt)) +
                                             " of working memory that the model needs");
}

// ---- Whole checks ---------------------------------------------------------------------------

// Everything that needs no allocation, in the documented order.
error check_node_fields(const node& nd, const options& opt, const std::span<const double>* q,
                        const std::span<const unsigned>* active) {
  // Must come first: a negative n would turn into a huge unsigned count below, and check_table
  // shifts by n.
  if (error e = check_parent_count(nd.n); failed(e)) return e;
  if (error e = check_engine(opt.eng); failed(e)) return e;
  const std::uint64_t n = static_cast<std::uint64_t>(nd.n);
  const std::string for_n = "n = " + num(nd.n);
  if (error e = check_length("ppa", nd.ppa.size(), 2 * n, for_n + " (2n values)"); failed(e)) {
    return e;
  }
  if (q != nullptr) {
    if (error e = check_length("q", q->size(), 2, "the child's interval"); failed(e)) return e;
  }
  if (active != nullptr) {
    if (error e = check_length("active", active->size(), n, for_n); failed(e)) return e;
  }
  if (error e = check_ppa_values(nd.ppa); failed(e)) return e;
  if (q != nullptr) {
    for (std::size_t j = 0; j < 2; ++j) {
      if (error e = check_probability(at("q", j), (*q)[j]); failed(e)) return e;
    }
  }
  if (error e = check_table(nd.lower, "lower", nd.n); failed(e)) return e;
  if (nd.two_tables) {
    if (error e = check_table(nd.upper, "upper", nd.n); failed(e)) return e;
  }
  return {};
}

// Repeated indices and the order of the two tables; allocates the sorted indices.
error check_tables_sorted(const node& nd) {
  const std::vector<listed> none;
  // A list stays empty for a dense table, which is what `meaning` expects.
  std::vector<listed> lo, up;
  if (is_sparse(nd.lower.kind)) {
    lo = sorted_list(nd.lower);
    if (error e = check_repeats(lo, "lower"); failed(e)) return e;
  }
  // With a single table there is no order to check, and the upper table is not looked at.
  if (!nd.two_tables) return {};
  if (is_sparse(nd.upper.kind)) {
    up = sorted_list(nd.upper);
    if (error e = check_repeats(up, "upper"); failed(e)) return e;
  }
  // Runs after both repeat checks, so each listed configuration has exactly one value to compare.
  return check_order(nd.n, nd.lower, lo, nd.upper, up);
}

error check_all(const node& nd, const options& opt, bool diagnostic,
                const std::span<const double>* q, const std::span<const unsigned>* active) {
  if (error e = check_node_fields(nd, opt, q, active); failed(e)) return e;
  // Sits between the other two steps on purpose: its size sums need the validated n and table
  // sizes, and a model over the limit is refused before the sorted lists are allocated.
  if (error e = check_memory(nd, diagnostic, opt); failed(e)) return e;
  try {
    return check_tables_sorted(nd);
  } catch (const std::bad_alloc&) {
    return out_of_memory(nd, diagnostic, opt);
  }
}

// The core's record of a validated table. The core never writes through `data` (it copies the
// entries into its scratch), so the const_cast only adapts the record's type.
cpd_rec record(const table& t) {
  // The record borrows the table's pointers and owns nothing. The entry count fits int32 because
  // check_table limits it to 2^30. A dense table is indexed by configuration and passes no index
  // array.
  return cpd_rec{t.kind, static_cast<std::int32_t>(t.data.size()),
                 t.kind == CPD_DENSE ? nullptr : t.idx.data(), const_cast<double*>(t.data.data())};
}

}  // namespace

// Returns string literals, so the pointer stays valid and must not be freed. A value outside the
// enumerators leaves the switch and gives "unknown".
const char* code_name(error_code code) {
  switch (code) {
    case error_code::none:
      return "none";
    case error_code::parent_count:
      return "parent_count";
    case error_code::unknown_engine:
      return "unknown_engine";
    case error_code::array_size:
      return "array_size";
    case error_code::probability:
      return "probability";
    case error_code::unknown_kind:
      return "unknown_kind";
    case error_code::table_size:
      return "table_size";
    case error_code::index_range:
      return "index_range";
    case error_code::too_large:
      return "too_large";
    case error_code::out_of_memory:
      return "out_of_memory";
    case error_code::index_repeated:
      return "index_repeated";
    case error_code::table_order:
      return "table_order";
  }
  return "unknown";
}

error check(const node& nd) {
  // No engine runs here and check_memory is not called. These options satisfy check_engine and
  // give out_of_memory a size to report, that of a predictive walk.
  const options unlimited{engine::walk, 1, UINT64_MAX};
  if (error e = check_node_fields(nd, unlimited, nullptr, nullptr); failed(e)) return e;
  try {
    return check_tables_sorted(nd);
  } catch (const std::bad_alloc&) {
    return out_of_memory(nd, false, unlimited);
  }
}

result<extremes> pi_bounds(const node& nd, const options& opt) {
  result<extremes> r;
  r.err = check_all(nd, opt, false, nullptr, nullptr);
  if (!r.ok()) return r;
  try {
    const std::size_t N = std::size_t{1} << nd.n;
    const cpd_rec lower = record(nd.lower);
    // With one table both slots refer to the lower one, and the engine is told that there is a
    // single table.
    cpt_rec cpt = {lower, nd.two_tables ? record(nd.upper) : lower};
    // A sparse table may list no entries and then needs no scratch; one element is still allocated
    // so that data() points at real storage.
    std::vector<double> scratch(std::max<std::size_t>(1, work_entries(nd, false, opt)));
    std::vector<std::uint32_t> vlist(2 * N);
    const tf_options tf = transform_options(opt);
    double bounds[2];
    int nties[2];
    switch (opt.eng) {
      case engine::walk:
        // The ipb:: prefix selects the core routine; the plain name would find this wrapper, which
        // shares it.
        ipb::pi_bounds(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds, nties, vlist.data(),
                       scratch.data());
        break;
      case engine::transform:
        pi_transform(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds, nties, vlist.data(),
                     scratch.data(), &tf);
        break;
      case engine::automatic:
        pi_bounds_auto(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds, nties, vlist.data(),
                       scratch.data(), &tf);
        break;
    }
    r.value.min = bounds[0];
    r.value.max = bounds[1];
    // The core keeps each count within its row; the clamps only make that visible here.
    const auto count = [&](int t) {
      return std::min<std::size_t>(static_cast<std::size_t>(nties[t]), N);
    };
    // The raw buffer holds two rows of N corners, of which only the first nties entries count.
    // With n = 3 the maximum's corners start at vlist[8], and a count of 2 copies vlist[8] and
    // vlist[9].
    r.value.min_corners.assign(vlist.begin(),
                               vlist.begin() + static_cast<std::ptrdiff_t>(count(0)));
    r.value.max_corners.assign(vlist.begin() + static_cast<std::ptrdiff_t>(N),
                               vlist.begin() + static_cast<std::ptrdiff_t>(N + count(1)));
  } catch (const std::bad_alloc&) {
    // Copying the corners can fail after some fields are set, so the value is reset and an error
    // never comes with a partial result. The length_error that a vector throws for an impossible
    // size is treated alike.
    r.value = {};
    r.err = out_of_memory(nd, false, opt);
  } catch (const std::length_error&) {
    r.value = {};
    r.err = out_of_memory(nd, false, opt);
  }
  return r;
}

result<std::vector<extremes>> lambda_bounds(const node& nd, std::span<const double> q,
                                            std::span<const unsigned> active, const options& opt) {
  result<std::vector<extremes>> r;
  r.err = check_all(nd, opt, true, &q, &active);
  if (!r.ok()) return r;
  try {
    const std::size_t n = static_cast<std::size_t>(nd.n);
    const std::size_t N = std::size_t{1} << nd.n;
    const cpd_rec lower = record(nd.lower);
    cpt_rec cpt = {lower, nd.two_tables ? record(nd.upper) : lower};
    std::vector<double> scratch(std::max<std::size_t>(1, work_entries(nd, true, opt)));
    // One row of N corners per parent. With n = 0 there are no rows, the minimum of one element
    // keeps data() usable, and the result is an empty vector.
    std::vector<std::uint32_t> vlists(std::max<std::size_t>(1, n * N));
    const tf_options tf = transform_options(opt);
    // Starting from NaN and zero ties means that an entry the engine leaves unwritten shows up as
    // not a number with no corners, not as a believable bound.
    std::vector<double> bounds(2 * n, std::numeric_limits<double>::quiet_NaN());
    std::vector<unsigned> nties(2 * n, 0);
    switch (opt.eng) {
      case engine::walk:
        ipb::lambda_bounds(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds.data(), q.data(),
                           nties.data(), vlists.data(), scratch.data(), active.data());
        break;
      case engine::transform:
        lambda_transform(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds.data(), q.data(),
                         nties.data(), vlists.data(), scratch.data(), active.data(), &tf);
        break;
      case engine::automatic:
        lambda_bounds_auto(nd.n, nd.two_tables ? 2 : 1, cpt, nd.ppa.data(), bounds.data(), q.data(),
                           nties.data(), vlists.data(), scratch.data(), active.data(), &tf);
        break;
    }
    r.value.resize(n);
    for (std::size_t s = 0; s < n; ++s) {
      // The result keeps one element per parent so that positions match; an inactive parent's
      // element stays as resize made it.
      if (active[s] == 0) continue;
      extremes& x = r.value[s];
      x.min = bounds[2 * s];
      x.max = bounds[2 * s + 1];
      // Each row is split in half, minimum corners first. With n = 3 and s = 1 the row starts at
      // 8, its minimum corners lie in 8 to 11 and its maximum corners in 12 to 15, while the
      // bounds are bounds[2] and bounds[3].
      const auto row = vlists.begin() + static_cast<std::ptrdiff_t>(s * N);
      const auto half = static_cast<std::ptrdiff_t>(N / 2);
      const auto len = [&](std::size_t t) {
        // Limiting the count to N / 2 keeps the copy inside its half, so corners of the other
        // bound or of the next parent cannot slip in.
        return static_cast<std::ptrdiff_t>(std::min<std::size_t>(nties[2 * s + t], N / 2));
      };
      x.min_corners.assign(row, row + len(0));
      x.max_corners.assign(row + half, row + half + len(1));
    }
  } catch (const std::bad_alloc&) {
    r.value = {};
    r.err = out_of_memory(nd, true, opt);
  } catch (const std::length_error&) {
    r.value = {};
    r.err = out_of_memory(nd, true, opt);
  }
  return r;
}

}  // namespace ipb::checked
