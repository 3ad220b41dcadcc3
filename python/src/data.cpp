// The compiled half of ipbounds.data: learning, many records, classification and evaluation on
// records given as codes (records x variables, int8: a state index or -1 for missing), which
// the Python side makes from data frames. Networks come in as their JSON text (exact, and what
// a Network pickles to), so that this file needs nothing of network.cpp. The GIL is released
// while the library computes.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/classify.hpp"
#include "data/learn.hpp"
#include "data/many.hpp"
#include "data/records.hpp"
#include "formats/json.hpp"
#include "python/src/bindings.hpp"
#include "python/src/convert.hpp"

namespace ipb::python {
namespace {

using codes_array = py::array_t<std::int8_t, py::array::c_style | py::array::forcecast>;

// Maps running out of memory and a problem that is too large to MemoryError, and every other code
// to ValueError; the library's own name for the code goes along as the attribute. It creates
// Python objects, so it must run with the GIL held.
[[noreturn]] void raise(const net::error& e) {
  PyObject* type = e.code == net::error_code::out_of_memory || e.code == net::error_code::too_large
                       ? PyExc_MemoryError
                       : PyExc_ValueError;
  throw_error(type, e.message, net::code_name(e.code));
}

// Parses the text anew on every call, so each binding works on its own network and shares no state
// with a Python object or another thread.
net::network network_of(const std::string& json) {
  auto r = formats::read_json_text(json, "<network>");
  if (!r.ok()) raise(r.err);
  return std::move(r.value);
}

data::table table_of(const net::network& net, const codes_array& codes) {
  // The library gets a flat span without a shape, so the column count has to be checked here: six
  // codes could be 2 x 3 or 3 x 2. ndim is tested first because shape(1) exists only from two
  // dimensions on.
  if (codes.ndim() != 2 || static_cast<std::uint64_t>(codes.shape(1)) != net.size()) {
    bad_argument("the codes must be records x " + std::to_string(net.size()) + " variables");
  }
  // codes_array is C-contiguous, so the span runs record by record, with one code per variable in
  // each.
  auto t = data::table_from_codes(
      net, std::span<const std::int8_t>(codes.data(), static_cast<std::size_t>(codes.size())));
  if (!t.ok()) raise(t.err);
  return std::move(t.value);
}

// Gives the vector's storage to a one-dimensional array without copying; the capsule frees it with
// the last reference. Unlike take_over with its default, the array stays writeable.
template <class T>
py::array_t<T> numpy_of(std::vector<T>&& v) {
  auto* keep = new std::vector<T>(std::move(v));
  py::capsule owner(keep, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(keep->size()), keep->data(), owner);
}

py::dict figures_dict(const data::figures& f) {
  // A figure without a value becomes None, which Python can tell apart from a figure of 0.
  auto opt = [](std::optional<double> x) -> py::object {
    return x ? py::object(py::float_(*x)) : py::object(py::none());
  };
  py::dict d;
  d["records"] = f.records;
  d["determinacy"] = opt(f.determinacy);
  d["single_accuracy"] = opt(f.single_accuracy);
  d["set_accuracy"] = opt(f.set_accuracy);
  d["discounted_accuracy"] = opt(f.discounted_accuracy);
  d["u65"] = opt(f.u65);
  d["u80"] = opt(f.u80);
  d["precise_accuracy"] = opt(f.precise_accuracy);
  d["precise_accuracy_decided"] = opt(f.precise_accuracy_decided);
  d["precise_accuracy_undecided"] = opt(f.precise_accuracy_undecided);
  return d;
}

std::string learn(const std::string& structure_json, const codes_array& codes, double s) {
  const net::network structure = network_of(structure_json);
  const data::table t = table_of(structure, codes);
  // Declared outside the block so that the result outlives the release: the GIL is held again at
  // the closing brace, before raise or to_json runs.
  net::result<net::network> r;
  {
    py::gil_scoped_release nogil;
    r = data::learn(structure, t, s);
  }
  if (!r.ok()) raise(r.err);
  return formats::to_json(r.value);
}

py::tuple infer_many(const std::string& net_json, const codes_array& codes,
                     const std::vector<std::uint32_t>& query, const std::string& method,
                     double tolerance, int max_iterations, double damping, double budget,
                     int threads) {
  const net::network net = network_of(net_json);
  const data::table t = table_of(net, codes);
  data::many_options mo;
  // Checked before the mapping below, which would take any unknown word as automatic.
  if (method != "auto" && method != "exact" && method != "loopy") {
    bad_argument("method = '" + method + "': expected 'auto', 'exact' or 'loopy'");
  }
  if (threads < 1 || threads > 256) bad_argument("threads = " + std::to_string(threads) + ": 1 to 256");
  mo.infer.how = method == "exact"   ? infer::method::exact
                 : method == "loopy" ? infer::method::loopy
                                     : infer::method::automatic;
  mo.infer.tolerance = tolerance;
  mo.infer.max_iterations = max_iterations;
  mo.infer.damping = damping;
  mo.infer.budget = budget;
  mo.threads = threads;
  net::result<data::many_result> r;
  {
    py::gil_scoped_release nogil;
    r = data::infer_records(net, t, query, mo);
  }
  if (!r.ok()) raise(r.err);
  std::vector<std::uint8_t> kinds(r.value.kinds.size());
  // The kinds are converted to bytes one by one, so this array is a copy, while the other three
  // take over the library's vectors.
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = static_cast<std::uint8_t>(r.value.kinds[i]);
  return py::make_tuple(numpy_of(std::move(r.value.query)), numpy_of(std::move(r.value.lower)),
                        numpy_of(std::move(r.value.upper)), numpy_of(std::move(kinds)));
}

py::tuple classify(const std::string& net_json, const codes_array& codes, std::uint32_t cls,
                   int threads) {
  const net::network net = network_of(net_json);
  const data::table t = table_of(net, codes);
  // cls is unsigned, so this one comparison covers the whole range of valid indices, 0 to size -
  // 1.
  if (cls >= net.size()) bad_argument("the class variable is out of range");
  data::class_answers a;
  data::tally sums;
  // Carries a failure out of the block below, where the GIL is released and no Python exception
  // may be raised.
  net::error e;
  {
    py::gil_scoped_release nogil;
    auto c = data::classifier::make(net, cls);
    if (!c.ok()) {
      e = c.err;
    } else {
      e = c.value.run(t, {}, threads, a);
      // Scores only after a successful run, since the tally is formed from the answers in a.
      if (e.code == net::error_code::none) data::score(t, cls, {}, a, sums);
    }
  }
  if (e.code != net::error_code::none) raise(e);
  // The arguments may be evaluated in any order, which does no harm here: each vector is moved
  // once, and the figures come from sums, not from a.
  return py::make_tuple(numpy_of(std::move(a.sets)), numpy_of(std::move(a.precise)),
                        numpy_of(std::move(a.lower)), numpy_of(std::move(a.upper)),
                        figures_dict(data::figures_of(sums)));
}

// Runs one evaluation over all values of s. The fold array is returned once, for all of them,
// while the figures, sets and precise classes come as lists with one entry per value, in the order
// of s.
py::tuple evaluate(const std::string& structure_json, const codes_array& codes, std::uint32_t cls,
                   int folds, const std::vector<double>& s, std::uint64_t seed, int threads) {
  const net::network structure = network_of(structure_json);
  const data::table t = table_of(structure, codes);
  data::evaluate_options o;
  o.folds = folds;
  o.s = s;
  o.seed = seed;
  o.threads = threads;
  std::vector<std::uint32_t> fold;
  std::vector<data::class_answers> answers;
  net::result<std::vector<data::figures>> r;
  {
    py::gil_scoped_release nogil;
    // Fills fold and answers through the pointers while the GIL is released; both are plain C++
    // vectors, so no Python object is touched until the block ends.
    r = data::evaluate(structure, t, cls, o, &fold, &answers);
  }
  if (!r.ok()) raise(r.err);
  py::list figs, sets, precise;
  // Indexes r.value and answers by the position in s, so both must hold an entry for every value.
  // That is why errors are raised before this loop.
  for (std::size_t i = 0; i < s.size(); ++i) {
    py::dict d = figures_dict(r.value[i]);
    figs.append(d);
    sets.append(numpy_of(std::move(answers[i].sets)));
    precise.append(numpy_of(std::move(answers[i].precise)));
  }
  return py::make_tuple(figs, numpy_of(std::move(fold)), sets, precise);
}

}  // namespace

// No argument has a default here, so the Python side must pass every one. The "--" line after each
// signature is CPython's marker for a text signature, and the argument names there have to match
// the py::arg names.
void register_data(py::module_& m) {
  m.def("_learn", &learn, py::arg("structure"), py::arg("codes"), py::arg("s"),
        "_learn(structure, codes, s)\n--\n\nThe learnt network's JSON (see ipbounds.learn).");
  m.def("_infer_many", &infer_many, py::arg("network"), py::arg("codes"), py::arg("query"),
        py::arg("method"), py::arg("tolerance"), py::arg("max_iterations"), py::arg("damping"),
        py::arg("budget"), py::arg("threads"),
        "_infer_many(network, codes, query, method, tolerance, max_iterations, damping, budget, "
        "threads)\n--\n\n(query, lower, upper, kinds) for Network.infer_many.");
  m.def("_classify", &classify, py::arg("network"), py::arg("codes"), py::arg("cls"),
        py::arg("threads"),
        "_classify(network, codes, cls, threads)\n--\n\n(sets, precise, lower, upper, figures) "
        "for Network.classify.");
  m.def("_evaluate", &evaluate, py::arg("structure"), py::arg("codes"), py::arg("cls"),
        py::arg("folds"), py::arg("s"), py::arg("seed"), py::arg("threads"),
        "_evaluate(structure, codes, cls, folds, s, seed, threads)\n--\n\n(figures per s, fold "
        "per record, sets per s, precise classes per s) for ipbounds.evaluate.");
}

}  // namespace ipb::python
