#include "api/checked.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bounds/lambda_bounds.hpp"
#include "bounds/pi_bounds.hpp"
#include "kernel/cpd.hpp"
#include "support/huge.hpp"
#include "support/names.hpp"
#include "support/team.hpp"
#include "transform/transform.hpp"

namespace ipb::checked {
namespace {

constexpr int max_parents = 30;
static_assert(max_threads == TEAM_MAX, "a call takes as many threads as a team has");

// ---- Messages -------------------------------------------------------------------------------

// The shortest decimal that reads back as x.
std::string num(double x) {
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
bool failed(const error& e) { return e.code != error_code::none; }

std::string at(std::string_view name, std::size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// ---- Value tests ----------------------------------------------------------------------------
//
// Each test runs over its array a block at a time without a branch, at the speed of reading the
// entries; only the entry that fails gets a message.

bool is_probability(double x) { return x >= 0.0 && x <= 1.0; }  // false for NaN

// The error for a value x that is not a probability; `what` names the argument and position.
error not_probability(const std::string& what, double x) {
  if (std::isnan(x)) return fail(error_code::probability, what + " is not a number");
  return fail(error_code::probability, what + " = " + num(x) + " is outside [0, 1]");
}

constexpr std::size_t test_block = 256;

// The first i below count with bad(i), or count.
template <class Bad>
std::size_t first_bad(std::size_t count, Bad&& bad) {
  for (std::size_t b = 0; b < count; b += test_block) {
    const std::size_t e = std::min(count, b + test_block);
    bool any = false;
    for (std::size_t i = b; i < e; ++i) any |= bad(i);
    if (!any) continue;
    for (std::size_t i = b; i < e; ++i) {
      if (bad(i)) return i;
    }
  }
  return count;
}

std::size_t first_non_probability(std::span<const double> v) {
  return first_bad(v.size(), [&](std::size_t i) { return !is_probability(v[i]); });
}

// ---- Node checks ----------------------------------------------------------------------------

error check_parent_count(int n) {
  if (n < 0 || n > max_parents) {
    return fail(error_code::parent_count, "n = " + num(n) + " is outside 0 to 30");
  }
  return {};
}

error check_engine(engine e) {
  if (e != engine::walk && e != engine::transform && e != engine::automatic) {
    return fail(error_code::unknown_engine,
                "options.eng = " + num(static_cast<int>(e)) +
                    " is not an engine of this build (0 walk, 1 transform, 2 automatic)");
  }
  return {};
}

error check_threads(int threads) {
  if (threads < 1 || threads > max_threads) {
    return fail(error_code::thread_count,
                "options.threads = " + num(threads) + " is outside 1 to " + num(max_threads));
  }
  return {};
}

error check_length(std::string_view name, std::size_t have, std::uint64_t need,
                   const std::string& rule) {
  if (have != need) {
    return fail(error_code::array_size, std::string(name) + " holds " + num(std::uint64_t{have}) +
                                            (have == 1 ? " value" : " values") + "; " + rule +
                                            " needs " + num(need));
  }
  return {};
}

// Every end a probability, then every parent's lower end at or below its upper end.
error check_ppa_values(std::span<const double> ppa) {
  if (const std::size_t j = first_non_probability(ppa); j < ppa.size()) {
    const std::string what = at("ppa", j) + " (" + (j % 2 == 0 ? "lower" : "upper") +
                             " end of parent " + std::to_string(j / 2) + ")";
    return not_probability(what, ppa[j]);
  }
  const std::size_t i =
      first_bad(ppa.size() / 2, [&](std::size_t k) { return ppa[2 * k] > ppa[2 * k + 1]; });
  if (i < ppa.size() / 2) {
    return fail(error_code::interval_order, "parent " + std::to_string(i) + ": lower end " +
                                                num(ppa[2 * i]) + " is above its upper end " +
                                                num(ppa[2 * i + 1]));
  }
  return {};
}

bool is_sparse(std::int32_t kind) { return kind == CPD_SPARSE0 || kind == CPD_SPARSE1; }

// Kind and sizes of one table; reads no entry.
error check_table_shape(const table& t, std::string_view name, int n) {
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
    if (t.data.size() > N) {
      return fail(error_code::table_size, nm + " lists " + num(std::uint64_t{t.data.size()}) +
                                              " entries; n = " + num(n) +
                                              " has only 2^n = " + num(N) + " configurations");
    }
  }
  return {};
}

// Index range and entries of a table whose shape is valid.
error check_table_values(const table& t, std::string_view name, int n) {
  const std::uint64_t N = std::uint64_t{1} << n;
  if (is_sparse(t.kind)) {
    const std::size_t e = first_bad(t.idx.size(), [&](std::size_t i) { return t.idx[i] >= N; });
    if (e < t.idx.size()) {
      return fail(error_code::index_range, at(std::string(name) + ".idx", e) + " = " +
                                               num(std::uint64_t{t.idx[e]}) +
                                               " is not below 2^n = " + num(N));
    }
  }
  if (const std::size_t e = first_non_probability(t.data); e < t.data.size()) {
    return not_probability(at(std::string(name) + ".data", e), t.data[e]);
  }
  return {};
}

// ---- Checks that need the sorted indices of sparse tables ------------------------------------

struct listed {
  std::uint32_t x;    // configuration
  std::uint32_t pos;  // its position in idx and data
};

// The entries of a sparse table in increasing order of configuration, entries of one
// configuration in the order of their positions. A list already in order (as most callers build
// them) is taken as it is; any other is sorted by its configurations' bytes, lowest first, each
// pass stable, in time proportional to its length.
std::vector<listed> sorted_list(const table& t) {
  const std::size_t count = t.idx.size();
  std::vector<listed> l(count);
  for (std::size_t e = 0; e < count; ++e) l[e] = {t.idx[e], static_cast<std::uint32_t>(e)};
  bool ordered = true;
  for (std::size_t e = 1; e < count; ++e) ordered &= t.idx[e - 1] < t.idx[e];
  if (ordered) return l;
  std::vector<listed> tmp(count);
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::size_t start[257] = {};
    for (const listed& x : l) ++start[((x.x >> shift) & 0xffu) + 1];
    for (std::size_t d = 1; d <= 256; ++d) start[d] += start[d - 1];
    for (const listed& x : l) tmp[start[(x.x >> shift) & 0xffu]++] = x;
    l.swap(tmp);
  }
  return l;
}

error check_repeats(const std::vector<listed>& l, std::string_view name) {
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
  std::size_t cur = 0;              // first list entry not below the configuration last asked

  bool dense() const { return t.kind == CPD_DENSE; }
  double fallback() const { return t.kind == CPD_SPARSE1 ? 1.0 : 0.0; }
  void seek(std::uint64_t x) {
    while (cur < list.size() && list[cur].x < x) ++cur;
  }
  // The smallest configuration from x on at which the table stores an entry (N when none).
  std::uint64_t next_stored(std::uint64_t x, std::uint64_t N) {
    if (dense()) return x;
    seek(x);
    return cur < list.size() ? list[cur].x : N;
  }
  double value(std::uint64_t x) {
    if (dense()) return t.data[x];
    seek(x);
    return (cur < list.size() && list[cur].x == x) ? t.data[list[cur].pos] : fallback();
  }
};

error order_error(std::uint64_t x, double lower, double upper) {
  return fail(error_code::table_order, "at configuration " + num(x) + " the lower table (" +
                                           num(lower) + ") is above the upper one (" + num(upper) +
                                           ")");
}

// The lower table must be nowhere above the upper one. Two dense tables are compared entry by
// entry; otherwise runs of configurations that neither table lists are judged at once, so that
// two sparse tables cost their lengths, not 2^n.
error check_order(int n, const table& lo, const std::vector<listed>& lo_list, const table& up,
                  const std::vector<listed>& up_list) {
  const std::uint64_t N = std::uint64_t{1} << n;
  if (lo.kind == CPD_DENSE && up.kind == CPD_DENSE) {
    const std::size_t x = first_bad(N, [&](std::size_t i) { return lo.data[i] > up.data[i]; });
    return x < N ? order_error(x, lo.data[x], up.data[x]) : error{};
  }
  meaning a{lo, lo_list}, b{up, up_list};
  std::uint64_t x = 0;
  while (x < N) {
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
    if (va > vb) return order_error(x, va, vb);
    x = skip_to;
  }
  return {};
}

// ---- The core call and its memory ------------------------------------------------------------

// The core's record of a table whose shape is valid. The core never writes through `data` (it
// copies the entries into its scratch), so the const_cast only adapts the record's type.
table_rec record(const table& t) {
  return table_rec{t.kind, static_cast<std::int32_t>(t.data.size()),
                   t.kind == CPD_DENSE ? nullptr : t.idx.data(),
                   const_cast<double*>(t.data.data())};
}

// What a checked call hands the core. q and active are null for the predictive bounds.
struct core_call {
  table_pair cpt;
  int ntab = 2;
  int n = 0;
  std::uint64_t N = 1;
  const double* ppa = nullptr;
  const double* q = nullptr;
  const unsigned* active = nullptr;
  std::uint64_t selected = 0;  // parents computed (diagnostic)
  tf_options tf{};
};

// The core's options for a checked call: lists long enough for every corner (half a row for a
// diagnostic list, which never holds more), packed for the parents computed alone, so that the
// core touches nothing but the entries it writes.
core_call make_call(const node& nd, const options& opt, const std::span<const double>* q,
                    const std::span<const unsigned>* active) {
  core_call c;
  c.cpt[0] = record(nd.lower);
  c.cpt[1] = nd.two_tables ? record(nd.upper) : c.cpt[0];
  c.ntab = nd.two_tables ? 2 : 1;
  c.n = nd.n;
  c.N = std::uint64_t{1} << nd.n;
  c.ppa = nd.ppa.data();
  if (q != nullptr) c.q = q->data();
  if (active != nullptr) {
    c.active = active->data();
    for (unsigned a : *active) c.selected += a != 0 ? 1 : 0;
  }
  const auto N = static_cast<std::uint32_t>(c.N);
  c.tf = tf_options{opt.threads, c.q ? N / 2 : N, 1, 1};
  return c;
}

// The doubles of scratch or workspace that the engine needs; for the automatic choice, those of
// the engine it takes. Reads the shapes, q and the parent ends, no table entry.
std::uint64_t work_entries(const core_call& c, engine eng) {
  if (c.q == nullptr) {
    switch (eng) {
      case engine::transform:
        return pi_transform_work(c.n, c.ntab);
      case engine::automatic:
        return pi_auto_work(c.n, c.ntab, c.cpt, c.ppa);
      default:
        return pi_walk_work(c.ntab, c.cpt);
    }
  }
  switch (eng) {
    case engine::transform:
      return lambda_transform_work(c.n, c.ntab, c.q, &c.tf);
    case engine::automatic:
      return lambda_auto_work(c.n, c.ntab, c.cpt, c.ppa, c.q, c.active, &c.tf);
    default:
      return lambda_scratch(c.n, c.ntab, c.cpt, c.q);
  }
}

std::uint64_t physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
  }
#endif
  return UINT64_MAX;
}

// The sorted copies of the sparse tables that a call validates, and the room that sorting one of
// them takes besides, at their largest: entries of `listed`.
std::uint64_t sorted_entries(const node& nd) {
  const std::uint64_t lo = is_sparse(nd.lower.kind) ? nd.lower.idx.size() : 0;
  const std::uint64_t up = nd.two_tables && is_sparse(nd.upper.kind) ? nd.upper.idx.size() : 0;
  return lo + up + std::max(lo, up);
}

// Peak working memory: the sorted indices of validation are released before the computation
// takes its scratch, the core's lists (a pair per parent computed) and the result lists. Sizes
// are bounded (n <= 30, counts <= 2^n), so nothing overflows 64 bits.
std::uint64_t bytes_needed(const node& nd, const core_call& c, engine eng) {
  const std::uint64_t validate = sorted_entries(nd) * sizeof(listed);
  std::uint64_t compute = work_entries(c, eng) * sizeof(double);
  if (c.q != nullptr) {
    const std::uint64_t n = static_cast<std::uint64_t>(nd.n);
    compute +=
        2 * c.selected * c.N * sizeof(std::uint32_t) + 2 * n * (sizeof(double) + sizeof(unsigned));
  } else {
    compute += 2 * 2 * c.N * sizeof(std::uint32_t);
  }
  return std::max(validate, compute);
}

error check_memory(std::uint64_t need, const options& opt) {
  const std::uint64_t limit = opt.memory_limit != 0 ? opt.memory_limit : physical_memory();
  if (need > limit) {
    return fail(error_code::too_large, "the model needs " + bytes(need) +
                                           " of working memory, more than the limit of " +
                                           bytes(limit));
  }
  return {};
}

error out_of_memory(std::uint64_t need) {
  return fail(error_code::out_of_memory,
              "could not allocate the " + bytes(need) + " of working memory that the model needs");
}

// Validation builds messages and small buffers; memory that runs out there is reported, not
// thrown. The message is a literal, which needs no allocation of its own to build.
template <class Check>
error guarded(Check&& check) {
  try {
    return check();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error e;
  e.code = error_code::out_of_memory;
  try {
    e.message = "could not allocate the memory that checking the node needs";
  } catch (const std::bad_alloc&) {
  }
  return e;
}

// ---- Whole checks ---------------------------------------------------------------------------

// n, the options and every size: all that the memory check needs, without reading any entry.
error check_shapes(const node& nd, const options& opt, const std::span<const double>* q,
                   const std::span<const unsigned>* active) {
  if (error e = check_parent_count(nd.n); failed(e)) return e;
  if (error e = check_engine(opt.eng); failed(e)) return e;
  if (error e = check_threads(opt.threads); failed(e)) return e;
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
  if (error e = check_table_shape(nd.lower, "lower", nd.n); failed(e)) return e;
  if (nd.two_tables) {
    if (error e = check_table_shape(nd.upper, "upper", nd.n); failed(e)) return e;
  }
  return {};
}

// The values that need no allocation: the parent ends, q, the index ranges and the entries.
error check_values(const node& nd, const std::span<const double>* q) {
  if (error e = check_ppa_values(nd.ppa); failed(e)) return e;
  if (q != nullptr) {
    for (std::size_t j = 0; j < 2; ++j) {
      if (!is_probability((*q)[j])) return not_probability(at("q", j), (*q)[j]);
    }
  }
  if (error e = check_table_values(nd.lower, "lower", nd.n); failed(e)) return e;
  if (nd.two_tables) {
    if (error e = check_table_values(nd.upper, "upper", nd.n); failed(e)) return e;
  }
  return {};
}

// Repeated indices and the order of the two tables; allocates the sorted indices.
error check_tables_sorted(const node& nd) {
  std::vector<listed> lo, up;
  if (is_sparse(nd.lower.kind)) {
    lo = sorted_list(nd.lower);
    if (error e = check_repeats(lo, "lower"); failed(e)) return e;
  }
  if (!nd.two_tables) return {};
  if (is_sparse(nd.upper.kind)) {
    up = sorted_list(nd.upper);
    if (error e = check_repeats(up, "upper"); failed(e)) return e;
  }
  return check_order(nd.n, nd.lower, lo, nd.upper, up);
}

// Every check in the documented order. On success `need` holds the bytes the call will take.
error check_all(const node& nd, const options& opt, const std::span<const double>* q,
                const std::span<const unsigned>* active, std::uint64_t& need) {
  if (error e = check_shapes(nd, opt, q, active); failed(e)) return e;
  need = bytes_needed(nd, make_call(nd, opt, q, active), opt.eng);
  if (error e = check_memory(need, opt); failed(e)) return e;
  if (error e = check_values(nd, q); failed(e)) return e;
  try {
    return check_tables_sorted(nd);
  } catch (const std::bad_alloc&) {
    return out_of_memory(need);
  }
}

// An array the core fills: left uninitialised, so that only the entries written are touched, and
// on huge pages when large: the transform writes all of its workspace, and taking that memory
// fresh a 4 KiB page at a time costs about as much as the map over it does (three quarters of a
// millisecond per MiB on the build machines).
struct freer {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using buffer = std::unique_ptr<T[], freer>;

template <class T>
buffer<T> uninitialised(std::uint64_t count) {
  return buffer<T>(
      static_cast<T*>(huge_alloc(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(T))));
}

// The tables are ordered (validated), so the exact minimum is never above the exact maximum;
// rounding that leaves the computed pair inverted is closed here.
void close_order(double& lo, double& hi) {
  if (lo > hi) lo = hi;
}

}  // namespace

const char* code_name(error_code code) {
  static constexpr const char* names[] = {
      "none",           "parent_count", "unknown_engine", "array_size",  "probability",
      "unknown_kind",   "table_size",   "index_range",    "too_large",   "out_of_memory",
      "index_repeated", "table_order",  "interval_order", "thread_count"};
  static_assert(std::size(names) == static_cast<std::size_t>(error_code::thread_count) + 1,
                "a name for every code");
  return name_in(names, code, "unknown");
}

error check(const node& nd) {
  const options unlimited{engine::walk, 1, UINT64_MAX};
  return guarded([&]() -> error {
    if (error e = check_shapes(nd, unlimited, nullptr, nullptr); failed(e)) return e;
    if (error e = check_values(nd, nullptr); failed(e)) return e;
    try {
      return check_tables_sorted(nd);
    } catch (const std::bad_alloc&) {
      return out_of_memory(sorted_entries(nd) * sizeof(listed));
    }
  });
}

namespace {

// Runs `body`, which fills r.value; when an allocation fails r holds nothing and out_of_memory.
template <class T, class F>
void fill_or_out_of_memory(result<T>& r, std::uint64_t need, F&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    r = {};
    r.err = out_of_memory(need);
  } catch (const std::length_error&) {
    r = {};
    r.err = out_of_memory(need);
  }
}

}  // namespace

result<extremes> pi_bounds(const node& nd, const options& opt) {
  result<extremes> r;
  std::uint64_t need = 0;
  r.err = guarded([&] { return check_all(nd, opt, nullptr, nullptr, need); });
  if (!r.ok()) return r;
  fill_or_out_of_memory(r, need, [&] {
    const core_call c = make_call(nd, opt, nullptr, nullptr);
    auto work = uninitialised<double>(work_entries(c, opt.eng));
    // Packed lists: the minimisers at 0 and the maximisers at N, N entries each.
    auto vlist = uninitialised<std::uint32_t>(2 * c.N);
    double bounds[2];
    int nties[2];
    switch (opt.eng) {
      case engine::walk:
        pi_bounds_walk(c.n, c.ntab, c.cpt, c.ppa, bounds, nties, vlist.get(), work.get(), &c.tf);
        break;
      case engine::transform:
        pi_transform(c.n, c.ntab, c.cpt, c.ppa, bounds, nties, vlist.get(), work.get(), &c.tf);
        break;
      case engine::automatic:
        pi_bounds_auto(c.n, c.ntab, c.cpt, c.ppa, bounds, nties, vlist.get(), work.get(), &c.tf);
        break;
    }
    if (nd.two_tables) close_order(bounds[0], bounds[1]);
    r.value.min = bounds[0];
    r.value.max = bounds[1];
    // The core keeps each count within its list; the clamps only make that visible here.
    const auto count = [&](int t) {
      return std::min<std::uint64_t>(static_cast<std::uint64_t>(nties[t]), c.N);
    };
    if (c.n > 0) {
      r.value.min_corners.assign(vlist.get(), vlist.get() + count(0));
      r.value.max_corners.assign(vlist.get() + c.N, vlist.get() + c.N + count(1));
    }
  });
  return r;
}

result<std::vector<extremes>> lambda_bounds(const node& nd, std::span<const double> q,
                                            std::span<const unsigned> active, const options& opt) {
  result<std::vector<extremes>> r;
  std::uint64_t need = 0;
  r.err = guarded([&] { return check_all(nd, opt, &q, &active, need); });
  if (!r.ok()) return r;
  fill_or_out_of_memory(r, need, [&] {
    const std::size_t n = static_cast<std::size_t>(nd.n);
    const core_call c = make_call(nd, opt, &q, &active);
    auto work = uninitialised<double>(work_entries(c, opt.eng));
    // Packed lists: the j-th parent computed has its minimisers at j N and its maximisers at
    // j N + N/2, N/2 entries each, which no list exceeds.
    auto vlists = uninitialised<std::uint32_t>(c.selected * c.N);
    std::vector<double> bounds(2 * n, std::numeric_limits<double>::quiet_NaN());
    std::vector<unsigned> nties(2 * n, 0);
    switch (opt.eng) {
      case engine::walk:
        lambda_bounds_walk(c.n, c.ntab, c.cpt, c.ppa, bounds.data(), c.q, nties.data(),
                           vlists.get(), work.get(), c.active, &c.tf);
        break;
      case engine::transform:
        lambda_transform(c.n, c.ntab, c.cpt, c.ppa, bounds.data(), c.q, nties.data(), vlists.get(),
                         work.get(), c.active, &c.tf);
        break;
      case engine::automatic:
        lambda_bounds_auto(c.n, c.ntab, c.cpt, c.ppa, bounds.data(), c.q, nties.data(),
                           vlists.get(), work.get(), c.active, &c.tf);
        break;
    }
    r.value.resize(n);
    std::uint64_t slot = 0;
    for (std::size_t s = 0; s < n; ++s) {
      if (active[s] == 0) continue;
      extremes& x = r.value[s];
      x.min = bounds[2 * s];
      x.max = bounds[2 * s + 1];
      if (nd.two_tables) close_order(x.min, x.max);
      const std::uint32_t* row = vlists.get() + slot * c.N;
      ++slot;
      const auto len = [&](std::size_t t) {
        return std::min<std::uint64_t>(nties[2 * s + t], c.N / 2);
      };
      x.min_corners.assign(row, row + len(0));
      x.max_corners.assign(row + c.N / 2, row + c.N / 2 + len(1));
    }
  });
  return r;
}

}  // namespace ipb::checked
