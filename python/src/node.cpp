// pi_bounds and lambda_bounds: the checked API's node routines, with numpy arrays in and out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/checked.hpp"
#include "kernel/cpd.hpp"
#include "python/src/bindings.hpp"
#include "python/src/convert.hpp"

namespace ipb::python {
namespace {

// A table as the C++ API reads it, with the arrays its spans point into kept alive.
struct table_arg {
  // Its data and idx spans point into the arrays below, so it may be used only while this
  // table_arg, or another holder of the same arrays, is alive.
  checked::table t;
  // Read again when an error is reported: it decides which Python name the table's data goes by in
  // the message.
  bool dense = true;
  // Empty for a dense table, whose entries are placed by position alone.
  std::optional<words> idx;
  std::optional<doubles> data;
};

// The parents' intervals: a flat array of 2n ends or an (n, 2) array of [lower, upper] rows.
struct ppa_arg {
  doubles values;
  // Number of parents, half the number of values; ppa_from keeps it within 0 to 30, and table_from
  // relies on that when it shifts by n.
  int n = 0;
};

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, since an empty one matches at
// every position.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Both accepted shapes hold the same sequence in C order: [[0.9, 1.0], [0.2, 0.82]] is read as
// 0.9, 1.0, 0.2, 0.82 and gives n = 2. No copy into a flat array is needed, and n comes from the
// total size rather than from the shape.
ppa_arg ppa_from(py::handle obj) {
  doubles a = real_array(obj, "ppa");
  const bool flat = a.ndim() == 1;
  // The second axis must be the pair of ends. A (2, 3) array is refused, while a (2, 2) array is
  // always read as one row per parent.
  if (!flat && !(a.ndim() == 2 && a.shape(1) == 2)) {
    bad_argument("ppa must be a 1-D array of 2n values or an array of shape (n, 2); got shape " +
                 shape_text(a));
  }
  const auto size = static_cast<std::uint64_t>(a.size());
  // Only the flat form can get here with an odd count, because an (n, 2) array holds an even
  // number of values.
  if (size % 2 != 0) {
    bad_argument("ppa holds " + std::to_string(size) +
                 " values; it needs two per parent (the lower and the upper end of its interval)");
  }
  // Tested before n is narrowed to int and before the table's 2^n is worked out from it. 60 values
  // pass as n = 30 and 62 are refused as n = 31; an empty array passes as n = 0. The error carries
  // the library's own code for a bad parent count.
  if (size / 2 > 30) {
    throw_error(PyExc_ValueError,
                "ppa holds " + std::to_string(size) +
                    " values for n = " + std::to_string(size / 2) +
                    " parents; n = " + std::to_string(size / 2) + " is outside 0 to 30",
                checked::code_name(checked::error_code::parent_count));
  }
  return {std::move(a), static_cast<int>(size / 2)};
}

// A sparse table is a tuple (indices, values, kind); a length-3 tuple of numbers is a (wrongly
// sized) dense table.
bool is_sparse_form(py::handle obj) {
  if (!py::isinstance<py::tuple>(obj) || py::len(obj) != 3) return false;
  const py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
  // A string in third place is enough, even a misspelt one, so that sparse_kind can refuse it by
  // name instead of the tuple being taken for a dense table.
  if (py::isinstance<py::str>(t[2])) return true;
  // An integer in third place is ambiguous, so the first item decides: ([0, 3], [0.2, 0.4], k) is
  // sparse because its first item has a length, while (0, 1, 1) stays a dense table of three
  // numbers.
  return py::isinstance<py::int_>(t[2]) && py::hasattr(t[0], "__len__");
}

std::int32_t sparse_kind(py::handle kind, const std::string& name) {
  if (py::isinstance<py::str>(kind)) {
    const auto s = kind.cast<std::string>();
    if (s == "sparse0") return CPD_SPARSE0;
    if (s == "sparse1") return CPD_SPARSE1;
  } else if (py::isinstance<py::int_>(kind) && !py::isinstance<py::bool_>(kind)) {
    const auto k = kind.cast<long long>();
    if (k == CPD_SPARSE0 || k == CPD_SPARSE1) return static_cast<std::int32_t>(k);
  }
  // Strings and integers that matched neither kind end up here along with other types. The repr
  // keeps the quotes, so a string kind can be told from a number in the message.
  bad_argument(name + ".kind = " + py::repr(kind).cast<std::string>() +
               " is not 'sparse0' or 'sparse1' (a dense table is passed as the array itself)");
}

// Only the form of the arguments is settled here. The length of a 1-D table, the pairing of
// indices with values and the range of the entries are not tested at this point. The name is used
// as the prefix of the messages, and n matters for the dense form only.
table_arg table_from(py::handle obj, const std::string& name, int n) {
  table_arg a;
  if (is_sparse_form(obj)) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(obj);
    a.dense = false;
    a.t.kind = sparse_kind(t[2], name);
    a.idx = index_array(t[0], name + ".indices");
    a.data = real_array(t[1], name + ".values");
    if (a.idx->ndim() != 1) {
      bad_argument(name + ".indices must be one-dimensional; got shape " + shape_text(*a.idx));
    }
    if (a.data->ndim() != 1) {
      bad_argument(name + ".values must be one-dimensional; got shape " + shape_text(*a.data));
    }
    // Taken once the array is stored in the struct. Returning the struct later hands over the
    // array reference, not the buffer, so the span keeps pointing at the same data.
    a.t.idx = span_of(*a.idx);
  } else {
    a.t.kind = CPD_DENSE;
    a.data = real_array(obj, name);
    // One axis of 2^n entries, or one axis of 2 per parent (parent 0 first): in C order both
    // put configuration x at entry x.
    const auto nd = a.data->ndim();
    // A bare number is a table only when n = 0, where 2^0 = 1 entry is wanted. A 1-D array passes
    // whatever its length, and with n = 1 it already covers the shape (2,).
    bool fits = nd == 1 || (nd == 0 && n == 0);
    if (nd == n && n > 1) {
      fits = true;
      // Each axis must have length 2. For n = 3 a (2, 2, 2) array passes, and its element [1, 0,
      // 1] lies at entry 4 + 1 = 5, which is configuration 5.
      for (py::ssize_t d = 0; d < nd; ++d) fits = fits && a.data->shape(d) == 2;
    }
    if (!fits) {
      std::string axes;
      // For n of 0 or 1 the second form would add nothing to the 1-D one, so it is left out. Long
      // shapes are shortened: n = 3 prints (2, 2, 2) and n = 8 prints (2, ..., 2).
      if (n > 1) {
        axes = " or an array of shape (2";
        if (n <= 6) {
          for (int d = 1; d < n; ++d) axes += ", 2";
        } else {
          axes += ", ..., 2";
        }
        axes += ") with one axis per parent";
      }
      bad_argument(name + " must be a 1-D array of 2^n = " + std::to_string(std::uint64_t{1} << n) +
                   " probabilities" + axes + "; got shape " + shape_text(*a.data));
    }
  }
  a.t.data = span_of(*a.data);
  return a;
}

checked::options options_from(const std::string& engine, int threads, std::int64_t memory_limit) {
  checked::options opt;
  opt.eng = choice<checked::engine>("engine", engine,
                                    {{"walk", checked::engine::walk},
                                     {"transform", checked::engine::transform},
                                     {"auto", checked::engine::automatic}});
  check_threads(threads, checked::max_threads);
  opt.threads = threads;
  // Must come before the cast: -1 would turn into 2^64 - 1 and act as an enormous limit.
  if (memory_limit < 0) {
    bad_argument("memory_limit = " + std::to_string(memory_limit) +
                 " is negative (0 means the machine's physical memory)");
  }
  opt.memory_limit = static_cast<std::uint64_t>(memory_limit);
  return opt;
}

// The arguments of one call, converted; the node's spans point into the arrays held here.
struct node_args {
  // Declared first because members are initialised in declaration order and the initialiser of
  // lower reads ppa.n.
  ppa_arg ppa;
  table_arg lower;
  std::optional<table_arg> upper;
  checked::node nd;

  node_args(py::handle ppa_obj, py::handle lower_obj, py::handle upper_obj)
      : ppa(ppa_from(ppa_obj)), lower(table_from(lower_obj, "lower", ppa.n)) {
    // Stored before nd.upper is filled, since that copy takes its spans from the table kept here.
    if (!upper_obj.is_none()) upper = table_from(upper_obj, "upper", ppa.n);
    nd.n = ppa.n;
    nd.ppa = span_of(ppa.values);
    nd.lower = lower.t;
    // With upper None this is false and nd.upper keeps its default value.
    nd.two_tables = upper.has_value();
    if (upper) nd.upper = upper->t;
  }

  // The library's message with the tables' fields under their Python names.
  [[noreturn]] void fail(const checked::error& e) const {
    std::string msg = e.message;
    const auto rename = [&msg](const std::string& role, const table_arg& t) {
      // A dense table is passed as the array itself, so "lower.data" becomes plain "lower"; for a
      // sparse one it becomes "lower.values". The two tables are renamed separately because one
      // may be dense and the other sparse.
      replace_all(msg, role + ".data", t.dense ? role : role + ".values");
      replace_all(msg, role + ".idx", role + ".indices");
    };
    rename("lower", lower);
    if (upper) rename("upper", *upper);
    // Both memory failures, a need above the limit and a failed allocation, become MemoryError,
    // and the remaining codes become ValueError. The code's name goes along in either case.
    const bool memory =
        e.code == checked::error_code::too_large || e.code == checked::error_code::out_of_memory;
    throw_error(memory ? PyExc_MemoryError : PyExc_ValueError, msg, checked::code_name(e.code));
  }
};

// Looks the type up through Python's import system, so the GIL must be held.
py::object extremes_type() { return py::module_::import("ipbounds._types").attr("Extremes"); }

// Empties x: its corner lists are moved into the numpy conversion, so the caller must not read
// them afterwards.
py::object to_python(const py::object& type, checked::extremes&& x) {
  return type(x.min, x.max, to_numpy(std::move(x.min_corners)), to_numpy(std::move(x.max_corners)));
}

py::object pi_bounds(py::handle ppa, py::handle lower, py::handle upper, const std::string& engine,
                     int threads, std::int64_t memory_limit) {
  // Lives until the function returns, which keeps the arrays behind the node's spans alive through
  // the computation. It and the options are built before the GIL is released because their
  // conversion touches Python objects and may raise.
  const node_args args(ppa, lower, upper);
  const checked::options opt = options_from(engine, threads, memory_limit);
  checked::result<checked::extremes> r;
  {
    // Nothing in this block may touch a Python object. The GIL is taken back at the closing brace,
    // before the error or the result is turned into Python objects; r is declared outside so that
    // it outlives the block.
    py::gil_scoped_release nogil;
    r = checked::pi_bounds(args.nd, opt);
  }
  // fail does not return, so the value below is read only after a success.
  if (!r.ok()) args.fail(r.err);
  return to_python(extremes_type(), std::move(r.value));
}

py::list lambda_bounds(py::handle ppa, py::handle lower, py::handle upper, py::handle q_obj,
                       py::handle active_obj, const std::string& engine, int threads,
                       std::int64_t memory_limit) {
  const node_args args(ppa, lower, upper);
  const doubles q = real_array(q_obj, "q");
  // Only the dimension is tested here, not the number of ends.
  if (q.ndim() != 1)
    bad_argument("q must be one-dimensional, two ends; got shape " + shape_text(q));
  // None becomes n flags of 1, for example {1, 1} for two parents and an empty vector for n = 0.
  // The parentheses matter: they give a count and a fill value, where braces would list two
  // elements.
  const std::vector<unsigned> active = active_obj.is_none()
                                           ? std::vector<unsigned>(std::size_t(args.nd.n), 1u)
                                           : flags(active_obj, "active");
  const checked::options opt = options_from(engine, threads, memory_limit);
  checked::result<std::vector<checked::extremes>> r;
  {
    py::gil_scoped_release nogil;
    r = checked::lambda_bounds(args.nd, span_of(q), active, opt);
  }
  if (!r.ok()) args.fail(r.err);
  // Fetched once and shared by the rows, which saves an import lookup for each parent.
  const py::object type = extremes_type();
  py::list rows;
  // Taken by non-const reference so that each row's corner lists can be moved out. The list keeps
  // the order of the library's result.
  for (checked::extremes& x : r.value) rows.append(to_python(type, std::move(x)));
  return rows;
}

// The signature line followed by a line of two dashes is the form CPython parses for a text
// signature; keep its defaults equal to those in register_node. The example's minimum comes from
// the lower table with both parents at their upper ends: 0.18 * 0.5 + 0.82 * 0.1 = 0.172, corner
// word 3.
constexpr const char* pi_doc =
    R"(pi_bounds(ppa, lower, upper=None, *, engine='auto', threads=1, memory_limit=0)
--

The predictive bounds of a binary child with n binary parents: the least and the greatest
P(child = 1) over every corner of the parents' interval box (each parent at the lower or the
upper end of its interval), with the corners that reach them.

Parameters
----------
ppa : array_like of float
    The parents' intervals for P(parent i = 1): 2n values [lo0, hi0, lo1, hi1, ...] or an array
    of shape (n, 2), one [lower, upper] row per parent. n is taken from it (0 to 30).
lower, upper : table
    The lower and the upper conditional table, P(child = 1 | configuration). Configuration x has
    parent i in bit n-1-i (parent 0 the most significant bit). A table is either dense, an array
    of 2^n probabilities (entry x for configuration x) or of shape (2,)*n indexed by the parents'
    states in parent order; or sparse, a tuple ``(indices, values, kind)`` (see SparseTable)
    listing some configurations, every other one being 0 (kind "sparse0") or 1 ("sparse1").
    With upper None the lower table alone gives both bounds.
engine : {"auto", "walk", "transform"}
    "walk" visits the corners one by one, "transform" computes every corner at once, "auto"
    takes whichever is cheaper for the node. All give the same results.
threads : int
    Threads for the transform engine, 1 to 64; the results are the same for every count.
memory_limit : int
    The most working memory in bytes the call may take; 0 means the machine's physical memory.

Returns
-------
Extremes
    (min, max, min_corners, max_corners): the bounds as floats and, as uint32 arrays of corner
    words, the corner that set each bound followed by every later corner within 1e-8 of it. A
    corner word has bit n-1-i set when parent i is at its upper end. With n = 0 the bounds are
    the tables' values and both lists are empty.

Raises
------
ValueError
    Bad input, naming the argument: a shape, dtype or length that does not fit, a value outside
    [0, 1], a sparse index at or above 2^n or listed twice, a lower table above the upper one.
MemoryError
    The working memory needed is above memory_limit, or could not be allocated.

The GIL is released while the bounds are computed. float64 arrays (uint32 for sparse indices)
in C order are read in place; other dtypes are converted.

Examples
--------
>>> lo, hi, min_corners, max_corners = pi_bounds(
...     [0.9, 1.0, 0.2, 0.82], [0.8, 0.5, 0.5, 0.1], [0.9, 0.7, 0.5, 0.4])
>>> round(lo, 6), round(hi, 6), int(min_corners[0]), int(max_corners[0])
(0.172, 0.518, 3, 0)
)";

// The example's first minimum can be checked by hand with parent 1 at 0.82 and q at 0.9. The lower
// table gives 0.172 for parent 0 true and the upper table 0.736 for false, so the weights 0.1 +
// 0.8 * P are 0.2376 and 0.6888, and 0.2376 / 0.9264 = 0.256477.
constexpr const char* lambda_doc =
    R"(lambda_bounds(ppa, lower, upper=None, *, q, active=None, engine='auto', threads=1, memory_limit=0)
--

The diagnostic bounds: for every parent s, the least and the greatest normalised message that
the child sends to s, given the child's likelihood interval q, over the corners of the other
parents, every table between the lower and the upper one and both ends of q.

Parameters
----------
ppa, lower, upper, engine, threads, memory_limit
    As for pi_bounds.
q : array_like of float
    The child's likelihood interval: two ends in [0, 1], in either order.
active : array_like of bool, optional
    One flag per parent; only the parents whose flag is set are computed. None computes all.

Returns
-------
list of Extremes
    One row per parent, (min, max, min_corners, max_corners). A corner word holds the corner of
    the parents in bits n-1 .. 0 (parent s's own bit is 0) and in bits 31-30 which end of q gave
    the value: 0 q[0], 1 q[1], 2 both within 1e-8 (corner_of and tag_of take a word apart). An
    inactive parent, or one whose message is defined at no corner, has NaN bounds and empty
    lists.

Raises
------
ValueError, MemoryError
    As for pi_bounds; also a q that does not hold two values in [0, 1] and an active of other
    than n flags.

Examples
--------
>>> rows = lambda_bounds([0.9, 1.0, 0.2, 0.82], [0.8, 0.5, 0.5, 0.1], [0.9, 0.7, 0.5, 0.4],
...                      q=(0.3, 0.9))
>>> [round(r.min, 6) for r in rows], [round(r.max, 6) for r in rows]
([0.256477, 0.264706], [0.608796, 0.570922])
)";

}  // namespace

void register_node(py::module_& m) {
  // The py::arg entries are matched to the C++ parameters by position, so their order must follow
  // the function's. Those after py::kw_only can be passed by name only.
  m.def("pi_bounds", &pi_bounds, py::arg("ppa"), py::arg("lower"), py::arg("upper") = py::none(),
        py::kw_only(), py::arg("engine") = "auto", py::arg("threads") = 1,
        py::arg("memory_limit") = 0, pi_doc);
  // q has no default although it follows upper, which has one; being keyword-only makes that legal
  // and leaves q required.
  m.def("lambda_bounds", &lambda_bounds, py::arg("ppa"), py::arg("lower"),
        py::arg("upper") = py::none(), py::kw_only(), py::arg("q"), py::arg("active") = py::none(),
        py::arg("engine") = "auto", py::arg("threads") = 1, py::arg("memory_limit") = 0,
        lambda_doc);
}

}  // namespace ipb::python
