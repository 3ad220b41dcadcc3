// Network, load and loads: the network model, its readers and writers, and inference on it.
//
// A Network owns an immutable ipb::net::network. Its tables are handed out as read-only numpy
// views into the network's own storage, each keeping the Network alive; a posterior's arrays take
// over the library's vectors. Loading, writing and inference run without the GIL.
#include "net/network.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "formats/bif.hpp"
#include "formats/dot.hpp"
#include "formats/json.hpp"
#include "formats/load.hpp"
#include "formats/text.hpp"
#include "formats/xmlbif.hpp"
#include "infer/infer.hpp"
#include "infer/multi.hpp"
#include "python/src/bindings.hpp"
#include "python/src/convert.hpp"

namespace ipb::python {
namespace {

namespace fmt = ipb::formats;

// Most threads the library's teams run.
constexpr int most_threads = infer::MAX_THREADS;

// The object behind a Python Network. It is filled once, by wrap or by unpickling, and the bound
// functions then reach it through const references. Code that drops the GIL relies on this: it
// reads `net` without a lock or a copy while other Python threads may be using the same Network.
struct network_handle {
  net::network net;
  std::vector<std::string> notes;  // the BIF pair reader's notes, when it read the network
};

// The returned pointer is a borrowed reference to a built-in exception class, so nobody has to
// release it. Codes without a case, such as syntax, bad_argument, unknown_variable and
// unknown_state, become ValueError. infer_on picks out too_large before it gets here, to raise its
// own class instead of MemoryError.
PyObject* exception_for(net::error_code code) {
  switch (code) {
    case net::error_code::not_found:
      return PyExc_FileNotFoundError;
    case net::error_code::io:
      return PyExc_OSError;
    case net::error_code::too_large:
    case net::error_code::out_of_memory:
      return PyExc_MemoryError;
    default:
      return PyExc_ValueError;
  }
}

// Needs the GIL, since it builds a Python exception. That is why the functions that release it
// keep a failed result in a local variable and call this only after the releasing block has
// closed.
[[noreturn]] void raise(const net::error& e) {
  throw_error(exception_for(e.code), e.message, net::code_name(e.code));
}

// For errors found in this file instead of by the library: going through raise gives them the same
// exception class and code name as the library's own errors of that code.
[[noreturn]] void fail(net::error_code code, const std::string& message) { raise({code, message}); }

// Quotes inside `s` are not escaped, so the result suits messages and not text that is parsed
// again.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Python's repr gives the shortest text that reads back as the same double: 1e-09 stays 1e-09,
// where std::to_string would print 0.000000. NaN and infinity come out as nan and inf.
std::string number_text(double x) { return py::repr(py::float_(x)).cast<std::string>(); }

// The bare class name without its module, so a numpy scalar shows as float64 and not as
// numpy.float64.
std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// The import happens at the call and not while _core is being loaded, so ipbounds._network has to
// be importable only once a function that uses it runs. Later calls find the module in Python's
// table of loaded modules. A failed import or lookup leaves as a Python exception.
py::object module_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// Warns EstimateWarning once when `post` holds estimates: "N of M result(s)<one|many><rest>".
void warn_estimates(const py::object& post, const char* one, const char* many, const char* rest) {
  // The count comes from the finished Python object, so the warning agrees with what the caller
  // can read there. The wording follows the total and not the number of estimates: 1 of 8 gives "1
  // of 8 results are estimates", and 1 of 1 gives "1 of 1 result is an estimate".
  const std::size_t estimates = post.attr("counts")["estimate"].cast<std::size_t>();
  if (estimates == 0) return;
  const std::size_t total = py::len(post);
  // Under a warnings filter that turns this category into an error, warn raises, and the exception
  // leaves infer in place of the posterior.
  module_attr("warnings", "warn")(
      text(std::to_string(estimates) + " of " + std::to_string(total) +
           (total == 1 ? " result" : " results") + (total == 1 ? one : many) + rest),
      module_attr("ipbounds._network", "EstimateWarning"), 1);
}

// A file argument (str, bytes or os.PathLike) as the bytes the file system takes.
std::string path_arg(py::handle obj) {
  // os.fsencode accepts exactly the three documented kinds of argument and raises TypeError for
  // others. It encodes a str with the file system's encoding, and undecodable bytes that Python
  // carries as surrogates turn back into the original bytes.
  std::string path = module_attr("os", "fsencode")(obj).cast<std::string>();
  // As Python's open: the system would read the name only up to the null byte.
  if (path.find('\0') != std::string::npos) {
    bad_argument("the file name " + py::repr(obj).cast<std::string>() + " holds a null byte");
  }
  return path;
}

// The parameter is signed so that a negative number from Python gets this message. Cast without
// the check, -1 would become 2^64 - 1, in effect no limit at all. Zero passes through unchanged,
// with the meaning the message gives it.
std::uint64_t memory_limit_arg(std::int64_t limit) {
  if (limit < 0) {
    bad_argument("memory_limit = " + std::to_string(limit) +
                 " is negative (0 means the machine's physical memory)");
  }
  return static_cast<std::uint64_t>(limit);
}

// Returns before looking up the category, so loading without notes touches no Python module here.
// If a filter turns the warning into an error, the loop ends at the first note.
void warn_notes(const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  const py::object category = module_attr("ipbounds._network", "TighteningWarning");
  for (const auto& note : notes) {
    // stacklevel 1: the line of Python that called load (a C function has no frame).
    module_attr("warnings", "warn")(text(note), category, 1);
  }
}

// Takes over both arguments and needs the GIL. The warnings come before the cast: if one of them
// raises, the unique_ptr frees the handle and Python never sees the Network. On success ownership
// passes to the new Python object, which keeps the notes for Network.notes.
py::object wrap(net::network&& n, std::vector<std::string>&& notes) {
  auto h = std::make_unique<network_handle>();
  h->net = std::move(n);
  h->notes = std::move(notes);
  warn_notes(h->notes);
  return py::cast(std::move(h));
}

// --- reading -----------------------------------------------------------------------------------

py::object load(py::handle path, py::handle upper, std::optional<double> epsilon,
                std::int64_t memory_limit) {
  // The Python arguments are turned into C++ values first, because the block that runs without the
  // GIL may not touch Python objects. Inside it only `source`, `notes` and `r` are used, and these
  // belong to this call.
  fmt::model_source source;
  source.files.push_back(path_arg(path));
  // The order carries meaning: the first file is the single model or the lower file of a pair, the
  // second is the upper file.
  if (!upper.is_none()) source.files.push_back(path_arg(upper));
  // Handed on as given, so an absent epsilon stays distinct from 0.0. Nothing is checked against
  // the number of files at this point, unlike in loads.
  source.epsilon = epsilon;
  source.memory_limit = memory_limit_arg(memory_limit);
  std::vector<std::string> notes;
  net::result<net::network> r;
  {
    // `r` is declared outside this block so that it outlives it. The GIL is back at the closing
    // brace, which the raise and wrap below depend on.
    py::gil_scoped_release nogil;
    r = fmt::load_model(source, &notes);
  }
  if (!r.ok()) raise(r.err);
  return wrap(std::move(r.value), std::move(notes));
}

// A text argument of loads: the UTF-8 of a str, or the bytes themselves (gzip-compressed or not).
std::string text_arg(py::handle obj, const char* name) {
  // The result is always a std::string of its own. loads goes on to read it without the GIL, when
  // another Python thread could be changing a bytearray that was passed in. Objects with the
  // buffer interface, such as a memoryview, are accepted like bytes.
  if (PyUnicode_Check(obj.ptr())) return utf8(obj, name);
  if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) || PyObject_CheckBuffer(obj.ptr())) {
    // PyBytes_FromObject returns a new reference, or null with a Python error set. Hence the
    // check, and the steal, which takes over that reference without adding another.
    PyObject* b = PyBytes_FromObject(obj.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
  }
  throw py::type_error(std::string(name) + " must be a str or bytes, not " + type_name(obj));
}

// Judges by the first character after a byte order mark and JSON's four kinds of white space. A
// '[' counts too, so that such a text is handed to the JSON reader and not to the BIF one. Empty
// or blank text gives false.
bool looks_like_json(std::string_view t) {
  std::size_t i = fmt::bom_size(t);
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i < t.size() && (t[i] == '{' || t[i] == '[');
}

// Skips the same leading characters as looks_like_json and then asks for '<'. A text cannot
// satisfy both tests, so the order in which loads tries them does not change the outcome.
bool looks_like_xml(std::string_view t) {
  std::size_t i = fmt::bom_size(t);
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i < t.size() && t[i] == '<';
}

py::object loads(py::handle text_obj, py::handle upper_obj, std::optional<double> epsilon,
                 std::int64_t memory_limit) {
  // Both texts are copied out of their Python objects here, before the GIL is released further
  // down.
  const std::string first = text_arg(text_obj, "text");
  const std::optional<std::string> second =
      upper_obj.is_none() ? std::nullopt : std::optional(text_arg(upper_obj, "upper"));
  fmt::read_options opt;
  opt.memory_limit = memory_limit_arg(memory_limit);
  // Tests whether an epsilon was given and not its value, so epsilon=0.0 with a pair is refused as
  // well.
  if (epsilon && second) {
    bad_argument("an epsilon applies to one precise BIF text, not to a pair");
  }
  std::vector<std::string> notes;
  net::result<net::network> r;
  {
    // Failures inside this block are stored in r.err and not thrown, because making a Python
    // exception needs the GIL. The one raise after the block serves all the branches.
    py::gil_scoped_release nogil;
    // Each text passes through here before its format is judged, so that the tests below see the
    // plain text and not gzip bytes. `name` is what error messages call the text.
    const auto plain = [&](const std::string& t, std::string_view name) {
      return fmt::decompress(t, name, opt.memory_limit);
    };
    if (second) {
      // The upper text is unpacked only if the lower one succeeded. Otherwise `up` is an empty
      // result that is not looked at, since the error of `lo` is tested first. With two faulty
      // texts the caller therefore hears about the lower one.
      auto lo = plain(first, "<lower>");
      auto up = lo.ok() ? plain(*second, "<upper>") : net::result<std::string>{};
      if (!lo.ok()) {
        r.err = std::move(lo.err);
      } else if (!up.ok()) {
        r.err = std::move(up.err);
      } else {
        r = fmt::read_bif_pair_text(lo.value, "<lower>", up.value, "<upper>", opt, &notes);
      }
    } else if (auto t = plain(first, "<string>"); !t.ok()) {
      // `t` is declared in the condition of this else-if and stays in scope for the branches after
      // it, which all read t.value. Reaching them means that unpacking succeeded.
      r.err = std::move(t.err);
    } else if (const char* other = fmt::foreign_format(t.value)) {
      // Asked before the guesses below, so that a recognised foreign format is reported by its
      // name instead of as a syntax error from a reader that was never meant for it.
      r.err = {net::error_code::syntax, "<string> is " + std::string(other) +
                                            ", which is not a supported format (models are read "
                                            "from the JSON format, BIF or XMLBIF)"};
    } else if (looks_like_xml(t.value)) {
      // A missing epsilon counts as 0.0, which widens nothing: with p = 0.3 the interval [(1 - 0)
      // p, (1 - 0) p + 0] is [0.3, 0.3]. With epsilon = 0.1 it would be [0.27, 0.37].
      r = fmt::read_xmlbif_text(t.value, "<string>", epsilon.value_or(0.0), opt);
    } else if (looks_like_json(t.value)) {
      if (epsilon) {
        // Refused even for epsilon=0.0, since only its presence is tested. The error goes through
        // `r` like the others here, as bad_argument would throw without the GIL.
        r.err = {net::error_code::bad_argument,
                 "an epsilon applies to one precise BIF text; this one holds JSON"};
      } else {
        r = fmt::read_json_text(t.value, "<string>", opt);
      }
    } else {
      // BIF has no telling first character, so it is the fallback. Text that fits none of the
      // tests above, the empty text included, gets its error message from this reader.
      r = fmt::read_bif_text(t.value, "<string>", epsilon.value_or(0.0), opt);
    }
  }
  if (!r.ok()) raise(r.err);
  return wrap(std::move(r.value), std::move(notes));
}

// --- the network -------------------------------------------------------------------------------

std::uint32_t var_of(const net::network& n, py::handle name, const char* what = nullptr) {
  // Turns a Python name into the index that the network's functions take. find answers with a
  // negative number for an unknown name, so the cast to unsigned has to follow the test. `what`
  // puts the argument at fault in front, as in: likelihood: unknown variable "X". The error
  // reaches Python as ValueError, not KeyError.
  const std::string s = utf8(name, "a variable name");
  const std::int64_t v = n.find(s);
  if (v < 0) {
    fail(net::error_code::unknown_variable,
         (what ? std::string(what) + ": " : std::string()) + "unknown variable " + quoted(s));
  }
  return static_cast<std::uint32_t>(v);
}

// Keeps the order of `vars`. A py::list made with a size starts with empty slots, so each one has
// to be filled before the list is handed out; the loop does this by index.
py::list names_of(const net::network& n, std::span<const std::uint32_t> vars) {
  py::list out(vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i) out[i] = text(n.var_name(vars[i]));
  return out;
}

// Index order is file order, so the position of a name in this list is the number that
// Network.index returns for it.
py::list variables(const network_handle& h) {
  py::list out(h.net.size());
  for (std::uint32_t v = 0; v < h.net.size(); ++v) out[v] = text(h.net.var_name(v));
  return out;
}

py::list edges(const network_handle& h) {
  const net::network& n = h.net;
  // The list gets its full length up front and `e` runs over it, one slot per entry in a parent
  // list. This relies on n.edges() being the sum of the parent counts: with parent lists of length
  // 0, 1 and 2 there are 3 slots, and `e` ends at 3.
  py::list out(n.edges());
  std::size_t e = 0;
  for (std::uint32_t v = 0; v < n.size(); ++v) {
    // Made once per variable and shared by the pairs of all its parents, which saves a new str for
    // each edge.
    const py::str child = text(n.var_name(v));
    for (const auto u : n.parents(v)) out[e++] = py::make_tuple(text(n.var_name(u)), child);
  }
  return out;
}

// A read-only view of one of the network's tables, keeping the Network alive.
py::array table_view(const py::object& self, bool upper, py::handle name) {
  // `self` arrives as a Python object and not as a network_handle, because the array below needs
  // the object itself as its owner.
  const net::network& n = self.cast<const network_handle&>().net;
  const std::uint32_t v = var_of(n, name);
  const std::span<const double> t = upper ? n.upper(v) : n.lower(v);
  // Giving an owner makes pybind11 wrap the memory at t.data() instead of copying it. The array
  // holds a reference to `self`, so the table outlives each view of it, even when the caller has
  // dropped the Network.
  py::array_t<double> a(static_cast<py::ssize_t>(t.size()), t.data(), self);
  // Needed because the array shares the network's memory: a write through numpy would change a
  // model that equality, pickling and inference without the GIL take to be fixed.
  set_read_only(a);
  return a;
}

std::string describe_network(const network_handle& h) {
  const net::network& n = h.net;
  std::string s = "<ipbounds.Network";
  // The name goes through Python's repr, which quotes it and escapes control characters. A network
  // named demo with 3 variables and 2 edges reads <ipbounds.Network 'demo': 3 variables, 2 edges,
  // a polytree>. An unnamed one leaves that part out.
  if (!n.name().empty()) s += " " + py::repr(text(n.name())).cast<std::string>();
  s += ": " + std::to_string(n.size()) + (n.size() == 1 ? " variable, " : " variables, ") +
       std::to_string(n.edges()) + (n.edges() == 1 ? " edge, " : " edges, ") +
       (n.is_polytree() ? "a polytree>" : "with loops>");
  return s;
}

// --- writing -----------------------------------------------------------------------------------

// The text itself when `target` is None; otherwise None after writing it to the file or the
// stream `target`.
py::object deliver(const std::string& out, py::handle target) {
  // Shared by to_json and to_dot, and called with the GIL held. The Python helper receives the
  // text as bytes, so the encoding is settled here, and it has to sort out whether the target is a
  // file name or a stream.
  if (target.is_none()) return text(out);
  module_attr("ipbounds._network", "_write")(target, py::bytes(out));
  return py::none();
}

py::object to_json(const network_handle& h, py::handle target) {
  std::string out;
  {
    // Building the text reads only the immutable network, so other Python threads may run
    // meanwhile. The caller's reference keeps the Network alive until the call returns.
    py::gil_scoped_release nogil;
    out = fmt::to_json(h.net);
  }
  return deliver(out, target);
}

// A contiguous array attribute of a posterior, checked to hold one entry per variable.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> posterior_array(py::handle post,
                                                                          const char* attr,
                                                                          std::size_t size) {
  // ensure hands back the array itself if type and layout already fit, and a converted copy
  // otherwise; the bool flags become bytes this way. On failure it clears the Python error and
  // gives a null object, which the next line has to test before anything else.
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(post.attr(attr));
  // The drawing code gets bare spans and runs without the GIL, so the length is settled here. An
  // array shorter than the number of variables would otherwise be read past its end.
  if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.size()) != size) {
    bad_argument(std::string("the posterior's ") + attr + " does not hold one entry per variable");
  }
  return a;
}

py::object to_dot(const py::object& self, py::handle target, py::handle posterior) {
  const network_handle& h = self.cast<const network_handle&>();
  // `drawn` holds spans that point into the arrays declared next to it. They are therefore
  // declared outside the if and stay alive until fmt::to_dot has returned; inside it, the
  // converted copies would be freed too early.
  std::optional<fmt::dot_posterior> drawn;
  py::array_t<double, py::array::c_style | py::array::forcecast> lower, upper;
  py::array_t<double, py::array::c_style | py::array::forcecast> state_lower, state_upper;
  py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> observed, kinds;
  if (!posterior.is_none()) {
    if (!py::isinstance(posterior, module_attr("ipbounds._network", "Posterior"))) {
      throw py::type_error("posterior must be a Posterior (from Network.infer), not " +
                           type_name(posterior));
    }
    const py::object of = posterior.attr("network");
    // The same object is accepted at once. Another object has to hold an identical network, so a
    // posterior still fits after its network was pickled and restored. The comparison matters
    // because the bounds are matched to variables by index alone.
    if (!of.is(self) && !net::identical(of.cast<const network_handle&>().net, h.net)) {
      bad_argument("the posterior was computed on another network");
    }
    const std::size_t n = h.net.size();
    lower = posterior_array<double>(posterior, "lower", n);
    upper = posterior_array<double>(posterior, "upper", n);
    observed = posterior_array<std::uint8_t>(posterior, "_flags", n);
    kinds = posterior_array<std::uint8_t>(posterior, "_kinds", n);
    drawn = fmt::dot_posterior{span_of(lower), span_of(upper), span_of(observed), span_of(kinds)};
    // The tuple that make_states_posterior builds, or None. It is an extra beside the per-variable
    // arrays, which have already been read.
    if (const py::object states = posterior.attr("_states"); !states.is_none()) {
      // The state arrays lie end to end over all variables, so their length is the sum of the
      // state counts: variables with 2, 3 and 2 states give 7 entries.
      std::size_t total = 0;
      for (std::uint32_t v = 0; v < n; ++v) total += static_cast<std::size_t>(h.net.state_count(v));
      const auto ensure = [&](py::handle a) {
        // The same conversion and check as in posterior_array, but on a tuple entry and against
        // the number of states instead of the number of variables.
        auto out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!out || out.ndim() != 1 || static_cast<std::size_t>(out.size()) != total) {
          bad_argument("the posterior's state bounds do not hold one entry per state");
        }
        return out;
      };
      // Entries 1 and 2 are the lower and upper bounds in the order make_states_posterior uses;
      // entry 0 holds the offsets. The two places have to change together.
      state_lower = ensure(states[py::int_(1)]);
      state_upper = ensure(states[py::int_(2)]);
      drawn->state_lower = span_of(state_lower);
      drawn->state_upper = span_of(state_upper);
    }
  }
  net::result<std::string> r;
  {
    py::gil_scoped_release nogil;
    // A null pointer asks for the plain drawing without bounds.
    r = fmt::to_dot(h.net, drawn ? &*drawn : nullptr);
  }
  if (!r.ok()) raise(r.err);
  return deliver(r.value, target);
}

// --- inference ---------------------------------------------------------------------------------

bool is_bool(py::handle obj) {
  // Python's bool is a subclass of int and would pass an integer test, and numpy's bool is a
  // separate type that the first check does not see. Both callers ask this before they test for an
  // index, or True would quietly count as state 1.
  if (PyBool_Check(obj.ptr())) return true;
  return py::isinstance(obj, module_attr("numpy", "bool_"));
}

// An observed state as the program takes it: a state name, or the number 0 or 1 (as "0", "1").
std::string state_arg(const net::network& n, const std::string& name, py::handle value) {
  // A str is passed on without a check, because infer::evidence_from_names matches it to the
  // variable's states later, in evidence_arg. The code below only turns a number into the text
  // that function takes, or explains why the value does not fit.
  if (PyUnicode_Check(value.ptr())) return utf8(value, "a state");
  const std::string where =
      "evidence[" + quoted(name) + "] = " + py::repr(value).cast<std::string>();
  if (is_bool(value)) {
    std::string states = "the state's name";
    // An unknown variable is not reported at this point. The message then just leaves out the two
    // state names, as the error being raised is about the bool.
    if (const std::int64_t v = n.find(name); v >= 0) {
      const auto u = static_cast<std::uint32_t>(v);
      states += " (" + quoted(n.state_name(u, 0)) + " or " + quoted(n.state_name(u, 1)) + ")";
    }
    bad_argument(where + " is a bool, which names no state: give " + states +
                 " or its number, 0 or 1");
  }
  // Stands for "neither 0 nor 1". An integer such as 2 leaves it at -1 and is refused by the range
  // test after the branches.
  double x = -1.0;
  if (PyIndex_Check(value.ptr())) {
    // PyNumber_Index also turns numpy integers into a Python int, returned as a new reference. The
    // comparison is then made in Python, so an integer too large for a C type, such as 10**30, is
    // found unequal and does not overflow.
    const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!i) throw py::error_already_set();
    if (i.equal(py::int_(0))) x = 0.0;
    if (i.equal(py::int_(1))) x = 1.0;
  } else if (PyFloat_Check(value.ptr()) || py::hasattr(value, "__float__")) {
    // As a bool: 1.0 may be a probability as well as a state's number.
    bad_argument(where + " is a " + type_name(value) +
                 ", which names no state: give the state's name or its number, 0 or 1 (an int)");
  } else {
    bad_argument(where + ": a state is a state name (str), 0 or 1");
  }
  if (x != 0.0 && x != 1.0) bad_argument(where + " is not a state: a state is a name, 0 or 1");
  return x == 0.0 ? "0" : "1";
}

// The (key, value) pairs of a mapping argument.
std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping, const char* what) {
  // Asks for an items method and not for a dict, so other mapping classes work too. The pairs are
  // collected in full, with a reference to each key and value, before the callers convert any of
  // them; Python code run by a conversion thus cannot disturb the iteration.
  if (!py::hasattr(mapping, "items")) {
    throw py::type_error(std::string(what) + " must be a mapping (a dict), not " +
                         type_name(mapping));
  }
  std::vector<std::pair<py::object, py::object>> out;
  for (const py::handle item : mapping.attr("items")()) {
    // This constructor converts other sequences to a tuple, so a pair given as a list is accepted.
    // The size test has to come before kv[0] and kv[1] are read.
    const py::tuple kv(py::reinterpret_borrow<py::object>(item));
    if (kv.size() != 2) {
      throw py::type_error(std::string(what) + ".items() gives pairs (key, value)");
    }
    out.emplace_back(kv[0], kv[1]);
  }
  return out;
}

// Evidence for the binary engine. Observations go to the library as names and states in text form,
// and it reports the unknown or contradictory ones. Likelihoods are resolved here and appended to
// the result. None for either argument means there is none of that sort.
infer::evidence evidence_arg(const net::network& n, py::handle evidence, py::handle likelihood) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!evidence.is_none()) {
    for (const auto& [key, value] : items_of(evidence, "evidence")) {
      std::string name = utf8(key, "a variable name in evidence");
      // Has to run before the next line, which moves `name` away.
      std::string state = state_arg(n, name, value);
      pairs.emplace_back(std::move(name), std::move(state));
    }
  }
  auto ev = infer::evidence_from_names(n, pairs);
  if (!ev.ok()) raise(ev.err);
  if (!likelihood.is_none()) {
    for (const auto& [key, value] : items_of(likelihood, "likelihood")) {
      const std::uint32_t v = var_of(n, key, "likelihood");
      const std::string arg = "likelihood[" + quoted(n.var_name(v)) + "]";
      // The value may be whatever real_array can turn into an array of doubles, a tuple as well as
      // a numpy array. Only its shape is tested here: one axis with two entries, read as lo and
      // then hi.
      const doubles ends = real_array(value, arg);
      if (ends.ndim() != 1 || ends.size() != 2) {
        bad_argument(arg + " must be a pair (lo, hi); got shape " + shape_text(ends));
      }
      ev.value.soft.push_back({v, ends.data()[0], ends.data()[1]});
    }
  }
  // ev.value is a member of a local variable, which a plain return would copy; the explicit move
  // avoids that.
  return std::move(ev.value);
}

// The queried variables, sorted; `none` says whether any were named (query=[] names none).
std::vector<std::uint32_t> query_arg(const net::network& n, py::handle query, bool& none) {
  // An empty result has two meanings that `none` keeps apart. With query=None it is empty and
  // `none` is false: all variables are wanted. With query=[] it is empty and `none` is true: no
  // variable is. Callers have to deal with `none` before they read an empty list as "all".
  std::vector<std::uint32_t> rows;
  none = false;
  if (query.is_none()) return rows;
  // A str is iterable too, so it is tested first. Otherwise query="abc" would ask for the three
  // variables a, b and c.
  if (PyUnicode_Check(query.ptr())) {
    rows.push_back(var_of(n, query, "query"));
  } else {
    for (const py::handle name : py::iter(query)) rows.push_back(var_of(n, name, "query"));
    none = rows.empty();
  }
  // Brings the indices into file order and drops repeats, which unique can do only on sorted
  // input. Names at positions 2, 0 and 2 give {0, 2}. The lookup errors above still come in the
  // order in which the caller wrote the names.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Checks every option whatever the method, so a bad damping is refused even where it would have no
// effect. infer_states_on calls this for the checks alone and drops the result.
infer::options options_arg(const std::string& method, double tolerance, int max_iterations,
                           double damping, int threads, double budget, std::int64_t max_nodes) {
  infer::options opt;
  opt.how = choice<infer::method>("method", method,
                                  {{"auto", infer::method::automatic},
                                   {"exact", infer::method::exact},
                                   {"loopy", infer::method::loopy}});
  // Written as a negated comparison so that NaN fails as well: each comparison with NaN is false,
  // and `tolerance < 0.0` would let it through. The damping and budget tests below use the same
  // form.
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
    bad_argument("tolerance = " + number_text(tolerance) + " is not a finite number of at least 0");
  }
  if (max_iterations < 1) {
    bad_argument("max_iterations = " + std::to_string(max_iterations) + " is below 1");
  }
  // 1 itself is excluded, because new = (1 - damping) new + damping old would then keep the old
  // value for ever and no message could move.
  if (!(damping >= 0.0 && damping < 1.0)) {
    bad_argument("damping = " + number_text(damping) + " is outside [0, 1)");
  }
  check_threads(threads, most_threads);
  // NaN is refused by the negation, while infinity passes. Zero passes too, with the meaning the
  // message gives.
  if (!(budget >= 0.0)) {
    bad_argument("budget = " + number_text(budget) + " is below 0 (0 means no limit)");
  }
  if (max_nodes < 0) {
    bad_argument("max_nodes = " + std::to_string(max_nodes) + " is below 0 (0 means no cap)");
  }
  // The cast to unsigned comes after the sign test; -1 would otherwise turn into an enormous cap.
  opt.max_nodes = static_cast<std::uint64_t>(max_nodes);
  opt.tolerance = tolerance;
  opt.max_iterations = max_iterations;
  opt.damping = damping;
  opt.threads = threads;
  opt.budget = budget;
  return opt;
}

// The library's per-variable vectors, made one entry per variable where an engine left one out.
void complete(infer::posterior& p, std::size_t size) {
  // resize only appends, so entries an engine did deliver keep their values. A default-made
  // posterior, as for query=[], comes out as NaN bounds and "none" marks throughout.
  // make_posterior depends on the common length, since it gives numpy these vectors with the shape
  // {len}.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  p.lower.resize(size, nan);
  p.upper.resize(size, nan);
  p.observed.resize(size, 0);
  p.how.resize(size, infer::used::none);
  p.exact.resize(size, 0);
  p.bracket.resize(size, {nan, nan, nan, nan});
  p.kind.resize(size, infer::result_kind::none);
  p.why.resize(size, infer::open_reason::none);
  p.estimate.resize(size, {nan, nan});
}

py::object make_posterior(const py::object& self, const net::network& n, infer::posterior&& p,
                          const infer::evidence& ev, std::vector<std::uint32_t>&& rows, bool all) {
  // Consumes `p` and `rows`: their vectors become the storage of the numpy arrays instead of being
  // copied. Needs the GIL. complete has to run first, because the loop below reads p.how at every
  // index.
  const std::size_t size = n.size();
  complete(p, size);
  const auto len = static_cast<py::ssize_t>(size);

  // One str per method, shared by every variable computed by it.
  std::vector<std::pair<infer::used, py::str>> method_names;
  py::tuple methods(len);
  for (std::size_t v = 0; v < size; ++v) {
    const infer::used u = p.how[v];
    // A linear search is enough, as the list grows by one entry per distinct method and not per
    // variable.
    auto it = std::find_if(method_names.begin(), method_names.end(),
                           [u](const auto& m) { return m.first == u; });
    if (it == method_names.end()) {
      method_names.emplace_back(u, py::str(infer::used_name(u)));
      it = method_names.end() - 1;
    }
    methods[v] = it->second;
  }

  // Sorted on a copy, since `ev` is const. The observations are thus listed in file order whatever
  // the order of the caller's dict, while the likelihoods below keep the order they were given in.
  std::vector<infer::observation> obs = ev.observed;
  std::sort(obs.begin(), obs.end(), [](auto a, auto b) { return a.var < b.var; });
  py::list observed;
  for (const auto& o : obs) {
    observed.append(py::make_tuple(text(n.var_name(o.var)), text(n.state_name(o.var, o.state))));
  }
  py::list likelihoods;
  for (const auto& l : ev.soft)
    likelihoods.append(py::make_tuple(text(n.var_name(l.var)), l.lo, l.hi));

  // The vector of four-element arrays is handed to numpy as a flat run of doubles with the shape
  // {len, 4}, which is right only if the arrays have no padding. The next line guards the same
  // kind of reuse for the two enums, whose vectors numpy reads as bytes.
  static_assert(sizeof(std::array<double, 4>) == 4 * sizeof(double));
  static_assert(sizeof(infer::result_kind) == 1 && sizeof(infer::open_reason) == 1);
  // Read before the call below, which moves `rows` away. C++ does not fix the order in which
  // arguments are evaluated, so asking for rows.size() among them could see a vector that is
  // already empty.
  const auto reported = static_cast<py::ssize_t>(rows.size());
  // The keywords have to match the parameters of the Python class. `rows` is None when all
  // variables were asked for, else the sorted indices, which may be an empty array. A run whose
  // overall method is "none" is shown as "exact", and one marked mixed as "mixed".
  return module_attr("ipbounds._network", "Posterior")(
      py::arg("network") = self, py::arg("lower") = take_over<double>(std::move(p.lower), {len}),
      py::arg("upper") = take_over<double>(std::move(p.upper), {len}),
      py::arg("flags") = take_over<bool>(std::move(p.observed), {len}),
      py::arg("methods") = methods, py::arg("exact") = take_over<bool>(std::move(p.exact), {len}),
      py::arg("bracket") = take_over<double>(std::move(p.bracket), {len, 4}),
      py::arg("kinds") = take_over<std::uint8_t>(std::move(p.kind), {len}),
      py::arg("reasons") = take_over<std::uint8_t>(std::move(p.why), {len}),
      py::arg("estimate") = take_over<double>(std::move(p.estimate), {len, 2}),
      py::arg("interrupted") = p.cancelled,
      py::arg("rows") = all ? py::object(py::none())
                            : py::object(take_over<std::uint32_t>(std::move(rows), {reported})),
      py::arg("method") = p.mixed                          ? "mixed"
                          : p.overall == infer::used::none ? "exact"
                                                           : infer::used_name(p.overall),
      py::arg("converged") = p.converged, py::arg("iterations") = p.iterations,
      py::arg("max_change") = p.max_change,
      py::arg("zero_probability_possible") = p.zero_probability_possible,
      py::arg("observed") = observed, py::arg("likelihoods") = likelihoods);
}

// Runs `work` on a thread of its own while the calling thread waits without the GIL, looking
// every 20 ms for a signal (Ctrl-C) and calling `poll` (with the GIL; it may call Python). A
// signal, or an exception from `poll`, sets `cancel` so that the work ends within milliseconds,
// and is returned once it has; an exception from `work` is rethrown.
std::optional<py::error_already_set> run_cancellable(const std::function<void()>& work,
                                                     std::atomic<bool>& cancel,
                                                     const std::function<void()>& poll) {
  // Shared with the worker by reference, so the worker has to be joined before this frame ends on
  // any path. `done` is guarded by `m`. `thrown` needs no lock: it is written before the worker
  // ends and read after the join.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr thrown;
  std::thread worker;
  {
    py::gil_scoped_release nogil;
    // `work` runs on a thread that does not hold the GIL, so it may not touch Python objects. Both
    // callers pass a lambda that only fills a C++ result.
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        // An exception that left the thread's function would end the whole process. It is kept
        // here and rethrown on the calling thread after the join.
        thrown = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
  }
  std::optional<py::error_already_set> stopped;
  for (;;) {
    bool finished = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(m);
      // The predicate covers a worker that finished before the wait began as well as a wake-up
      // without cause. `done` is copied while the lock is held. The lock is declared after `nogil`
      // and so released before it, which means `m` is not held while waiting to get the GIL back.
      cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; });
      finished = done;
    }
    // Comes before the signal check, so a finished run is not turned into a stopped one by a later
    // signal. After a stop the loop waits at most one more round of 20 ms and leaves the rest to
    // the join, without polling again.
    if (finished || stopped) break;
    try {
      // Runs the Python handlers of signals that have arrived and returns nonzero if one raised,
      // as the default handler for Ctrl-C does with KeyboardInterrupt. Python runs handlers only
      // on its main thread, so a call from another thread is not stopped this way.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (poll) poll();
    } catch (py::error_already_set& e) {
      // The exception is kept and not rethrown at once: the worker still uses this frame and the
      // caller's result, and the partial result is worth waiting for.
      stopped.emplace(std::move(e));
      cancel.store(true);
    } catch (...) {  // the worker must be joined before anything leaves this frame
      cancel.store(true);
      py::gil_scoped_release nogil;
      worker.join();
      throw;
    }
  }
  {
    py::gil_scoped_release nogil;
    // Needed even when `done` has been seen, as the worker may still be inside notify_all and a
    // thread object may not be destroyed unjoined. After it the caller may read what `work` wrote
    // without a lock.
    worker.join();
  }
  // An exception from `work` wins over a stop, because there is no result to go with the stop
  // then.
  if (thrown) std::rethrow_exception(thrown);
  return stopped;
}

// Puts the partial posterior on the exception that stopped a run, then raises it.
[[noreturn]] void raise_stopped(py::error_already_set&& stopped, const py::object& partial) {
  // `partial` is a null object when the run left no usable result, and the exception is then
  // raised without the attribute. Otherwise the posterior is set on the exception instance itself,
  // so its type and traceback stay those of the signal or callback.
  if (partial) {
    py::object value = stopped.value();
    if (value && !value.is_none()) PyObject_SetAttrString(value.ptr(), "posterior", partial.ptr());
  }
  throw std::move(stopped);
}

// --- inference with variables of more than two states ---------------------------------------

// An observed state of a variable of any number of states: its name (or its number as text,
// when no state has that name), or its number as an int.
int any_state_arg(const net::network& n, std::uint32_t v, py::handle value) {
  // The counterpart of state_arg for any number of states. It returns the index itself and so has
  // to report unknown states too, with the list of names that states_text builds only when a
  // message needs it.
  const std::string& name = n.var_name(v);
  const int k = n.state_count(v);
  const std::string where =
      "evidence[" + quoted(name) + "] = " + py::repr(value).cast<std::string>();
  const auto states_text = [&] {
    std::string out;
    for (int s = 0; s < k; ++s) out += (s == 0 ? "" : ", ") + quoted(n.state_name(v, s));
    return out;
  };
  if (PyUnicode_Check(value.ptr())) {
    const std::string state = utf8(value, "a state");
    // Names come before numbers. If a variable's states are named "1" and "0" in that order, the
    // text "1" means state 0, while the int 1 means state 1.
    for (int s = 0; s < k; ++s) {
      if (n.state_name(v, s) == state) return s;
    }
    // With at most three characters, all of them digits, std::stoi can neither throw nor overflow.
    // "02" is read as 2. A number of k or more falls through to the error below, as does any
    // longer text.
    if (!state.empty() && state.size() <= 3 &&
        std::all_of(state.begin(), state.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int s = std::stoi(state);
      if (s < k) return s;
    }
    fail(net::error_code::unknown_state, "variable " + quoted(name) + " has no state " +
                                             quoted(state) + " (its states are " + states_text() +
                                             ")");
  }
  const std::string numbers = "its number, 0 to " + std::to_string(k - 1);
  if (is_bool(value)) {
    bad_argument(where + " is a bool, which names no state: give the state's name (" +
                 states_text() + ") or " + numbers);
  }
  if (!PyIndex_Check(value.ptr())) {
    bad_argument(where + " is a " + type_name(value) +
                 ", which names no state: give the state's name or " + numbers + " (an int)");
  }
  // From here on the value is an integer and not a bool. It is compared in Python with each valid
  // number instead of being converted to a C int, so negative and very large values match nothing
  // and end in the error after the loop.
  const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!i) throw py::error_already_set();
  for (int s = 0; s < k; ++s) {
    if (i.equal(py::int_(s))) return s;
  }
  fail(net::error_code::unknown_state, where + " is not a state: variable " + quoted(name) +
                                           " has " + std::to_string(k) + " states, numbered 0 to " +
                                           std::to_string(k - 1));
}

// Resolves names and states to indices at once, unlike evidence_arg, which leaves the states to
// the library. The observations keep the caller's order, and repeated variables are not filtered
// out here.
std::vector<infer::observation> states_evidence_arg(const net::network& n, py::handle evidence) {
  std::vector<infer::observation> out;
  if (evidence.is_none()) return out;
  for (const auto& [key, value] : items_of(evidence, "evidence")) {
    const std::uint32_t v = var_of(n, key, "evidence");
    out.push_back({v, any_state_arg(n, v, value)});
  }
  return out;
}

// The Posterior of infer_states: every state's bounds (per state arrays, NaN where not
// computed), and per variable what a binary variable's bounds are (state 1's) so that the
// binary accessors keep working on a network that also holds larger variables.
py::object make_states_posterior(const py::object& self, const net::network& n,
                                 infer::multi_result&& r, std::vector<infer::observation> obs,
                                 std::vector<std::uint32_t>&& rows, bool all,
                                 infer::open_reason why) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t size = n.size();
  const auto len = static_cast<py::ssize_t>(size);
  // r.begin holds size + 1 offsets, and the states of variable v are the entries from begin[v] up
  // to but not including begin[v + 1]. State counts 2, 3 and 2 give 0, 2, 5, 7. A result without
  // offsets gets them here, since the loops below and the Python object rely on them.
  if (r.begin.size() != size + 1) {  // nothing computed (query=[]): every state left out
    r.begin.assign(size + 1, 0);
    for (std::uint32_t v = 0; v < size; ++v) {
      r.begin[v + 1] = r.begin[v] + static_cast<std::uint64_t>(n.state_count(v));
    }
    r.states.assign(r.begin[size], infer::state_bounds{});
  }
  const std::size_t total = r.states.size();
  std::vector<double> state_lower(total), state_upper(total);
  std::vector<std::array<double, 4>> state_bracket(total);
  std::vector<std::uint8_t> state_kind(total);
  std::vector<double> lower(size, nan), upper(size, nan);
  std::vector<std::array<double, 4>> bracket(size, {nan, nan, nan, nan});
  std::vector<std::uint8_t> observed(size, 0), exact(size, 0), kind(size, 0), reason(size, 0);
  const py::str search("search"), none("none");
  py::tuple methods(len);
  for (std::uint32_t v = 0; v < size; ++v) {
    bool computed = false, all_exact = true, estimated = false;
    if (n.state_count(v) == 2) {
      // As on a binary network, state 0 mirrors state 1, so that both say the same.
      const infer::state_bounds& one = r.states[r.begin[v] + 1];
      infer::state_bounds& zero = r.states[r.begin[v]];
      const auto& [a, b, c, d] = one.bracket;
      zero = {1.0 - one.upper, 1.0 - one.lower, one.kind, {1.0 - d, 1.0 - c, 1.0 - b, 1.0 - a}};
    }
    for (auto i = r.begin[v]; i < r.begin[v + 1]; ++i) {
      // A copy, so that NaN and the observed bracket can be put in without changing `r`. A state
      // that was not computed loses whatever numbers it held, including those the mirroring has
      // just produced.
      infer::state_bounds b = r.states[i];
      if (b.kind == infer::multi_kind::none) {
        b.lower = b.upper = nan;
        b.bracket = {nan, nan, nan, nan};
      } else {
        computed = true;
        if (b.kind == infer::multi_kind::observed) {
          observed[v] = 1;
          b.bracket = {b.lower, b.lower, b.upper, b.upper};
        }
        // States of the kinds exact and observed leave all_exact set, so an observed variable
        // counts as exact below.
        if (b.kind == infer::multi_kind::bracket || b.kind == infer::multi_kind::estimate) {
          all_exact = false;
        }
        estimated = estimated || b.kind == infer::multi_kind::estimate;
      }
      state_lower[i] = b.lower;
      state_upper[i] = b.upper;
      state_bracket[i] = b.bracket;
      state_kind[i] = static_cast<std::uint8_t>(b.kind);
    }
    methods[v] = computed ? search : none;
    // Such a variable keeps the starting values of its arrays: NaN for the bounds and 0 for the
    // kind and the reason.
    if (!computed) continue;
    // The weakest state decides: one estimated state makes the whole variable an estimate, even
    // beside bracketed ones. Kinds exact, bracket, exact give bracket; exact, bracket, estimate
    // give estimate.
    kind[v] = static_cast<std::uint8_t>(all_exact   ? infer::result_kind::exact
                                        : estimated ? infer::result_kind::estimate
                                                    : infer::result_kind::bracket);
    exact[v] = all_exact ? 1 : 0;
    // One reason serves every open variable, because the caller derives it for the run as a whole.
    if (!all_exact) reason[v] = static_cast<std::uint8_t>(why);
    // A variable with more states keeps NaN in these three arrays although its kind is set, as one
    // pair of bounds cannot stand for all its states. Its values are found only in the state
    // arrays.
    if (n.state_count(v) == 2) {
      const std::uint64_t one = r.begin[v] + 1;
      lower[v] = state_lower[one];
      upper[v] = state_upper[one];
      bracket[v] = state_bracket[one];
    }
  }

  // `obs` is taken by value because it is sorted here. unique compares the variable alone, so one
  // that was observed twice is listed once.
  std::sort(obs.begin(), obs.end(), [](auto a, auto b) { return a.var < b.var; });
  obs.erase(std::unique(obs.begin(), obs.end(), [](auto a, auto b) { return a.var == b.var; }),
            obs.end());
  py::list observations;
  for (const auto& o : obs) {
    observations.append(
        py::make_tuple(text(n.var_name(o.var)), text(n.state_name(o.var, o.state))));
  }
  // Both lengths are taken before the moves below empty the vectors they describe.
  const auto reported = static_cast<py::ssize_t>(rows.size());
  const auto states_len = static_cast<py::ssize_t>(total);
  // The order of the five entries is relied on elsewhere: to_dot picks the bounds by position. The
  // offsets have one entry more than there are variables, hence len + 1.
  const py::tuple states =
      py::make_tuple(take_over<std::uint64_t>(std::move(r.begin), {len + 1}),
                     take_over<double>(std::move(state_lower), {states_len}),
                     take_over<double>(std::move(state_upper), {states_len}),
                     take_over<std::uint8_t>(std::move(state_kind), {states_len}),
                     take_over<double>(std::move(state_bracket), {states_len, 4}));
  // Builds the same Python class as make_posterior. The values that describe loopy propagation are
  // constants, since only the search runs here. `zero_probability_possible` is set when the lower
  // bound on the probability of the evidence is exactly 0.
  return module_attr("ipbounds._network", "Posterior")(
      py::arg("network") = self, py::arg("lower") = take_over<double>(std::move(lower), {len}),
      py::arg("upper") = take_over<double>(std::move(upper), {len}),
      py::arg("flags") = take_over<bool>(std::move(observed), {len}), py::arg("methods") = methods,
      py::arg("exact") = take_over<bool>(std::move(exact), {len}),
      py::arg("bracket") = take_over<double>(std::move(bracket), {len, 4}),
      py::arg("kinds") = take_over<std::uint8_t>(std::move(kind), {len}),
      py::arg("reasons") = take_over<std::uint8_t>(std::move(reason), {len}),
      py::arg("interrupted") = why == infer::open_reason::cancelled,
      py::arg("rows") = all ? py::object(py::none())
                            : py::object(take_over<std::uint32_t>(std::move(rows), {reported})),
      py::arg("method") = "search", py::arg("converged") = true, py::arg("iterations") = 0,
      py::arg("max_change") = 0.0, py::arg("zero_probability_possible") = r.evidence_lower == 0.0,
      py::arg("observed") = observations, py::arg("likelihoods") = py::list(),
      py::arg("states") = states);
}

// Network.infer on a network with a variable of more than two states: infer_states, with the
// binary search's budget rule and Ctrl-C handling.
py::object infer_states_on(const py::object& self, py::handle evidence, py::handle likelihood,
                           py::handle query, const std::string& method, double tolerance,
                           int max_iterations, double damping, int threads,
                           std::optional<double> budget, std::int64_t max_nodes,
                           py::handle progress) {
  // The reference stays valid while the GIL is released, because the caller's `self` keeps the
  // Network alive for the whole call.
  const net::network& n = self.cast<const network_handle&>().net;
  if (!likelihood.is_none()) {
    bad_argument(
        "likelihood (uncertain evidence) is not available on a network with variables of more "
        "than two states");
  }
  // Has to be tested here, since options_arg below accepts "loopy" as a valid method. Unknown
  // names are left to it.
  if (method == "loopy") {
    bad_argument(
        "method = 'loopy' is not available on a network with variables of more than two states "
        "(use 'auto' or 'exact')");
  }
  // With neither limit given the search gets 10 seconds. max_nodes=5000 alone gives 0, no time
  // limit, so that the node cap decides where it ends. budget=3 with max_nodes=5000 applies both.
  // A negative max_nodes lands in the 10 second case and is refused by the next call.
  const double seconds = budget ? *budget : max_nodes > 0 ? 0.0 : 10.0;
  // Checks every option as on a binary network (the loopy ones are unused here).
  (void)options_arg(method, tolerance, max_iterations, damping, threads, seconds, max_nodes);
  const std::vector<infer::observation> obs = states_evidence_arg(n, evidence);
  bool none = false;
  std::vector<std::uint32_t> rows = query_arg(n, query, none);
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error("progress must be callable, not " + type_name(progress));
  }
  // Comes after the conversions above, so a bad option, state or name is reported even with
  // query=[]. The search itself does not start.
  if (none) {
    return make_states_posterior(self, n, infer::multi_result{}, obs, std::move(rows), false,
                                 infer::open_reason::none);
  }
  infer::multi_options opt;
  opt.estimate = method != "exact";  // as on binary networks: exact gives no estimate
  opt.budget = seconds;
  opt.max_nodes = static_cast<std::uint64_t>(max_nodes);
  opt.threads = threads;
  // Copied and not moved, because `rows` is needed again for the posterior. An empty list asks for
  // all variables; query=[] has already returned.
  opt.query = rows;
  std::atomic<bool> cancel{false};
  // Points to a local variable. This is sound because run_cancellable returns or throws only after
  // joining the worker, which may read the flag until then.
  opt.cancel = &cancel;
  net::result<infer::multi_result> r;
  // The worker writes `r`, which is read only after run_cancellable has joined it. The empty
  // function in place of `poll` means that just signals are looked for; `progress` is checked
  // above but not called.
  std::optional<py::error_already_set> stopped =
      run_cancellable([&] { r = infer::infer_states(n, obs, opt); }, cancel, {});
  const bool all = rows.empty();
  // Ordered by precedence: a stop explains open bounds before the node cap does, and time is what
  // remains. make_states_posterior applies the answer only to variables that are not exact.
  const auto why_open = [&] {
    if (stopped || cancel.load()) return infer::open_reason::cancelled;
    if (r.value.capped) return infer::open_reason::nodes;
    return infer::open_reason::budget;
  };
  if (stopped) {
    // Stays null when the library returned an error, and raise_stopped then adds no attribute.
    py::object partial;
    if (r.ok()) {
      partial = make_states_posterior(self, n, std::move(r.value), obs, std::move(rows), all,
                                      infer::open_reason::cancelled);
    }
    raise_stopped(std::move(*stopped), partial);
  }
  if (!r.ok()) raise(r.err);
  // Worked out before the next statement, since it reads r.value.capped and r.value is moved
  // there.
  const infer::open_reason why = why_open();
  py::object post =
      make_states_posterior(self, n, std::move(r.value), obs, std::move(rows), all, why);
  warn_estimates(post, " is an estimate", " are estimates",
                 " where the search did not close: values reached by distributions, inside the "
                 "true bounds, without a certificate (to_dict()'s kinds say which)");
  return post;
}

// Runs the inference on a thread of its own (run_cancellable), passing progress on to
// `progress`. A signal, or an exception from `progress`, stops the run within milliseconds and
// its partial posterior rides on the exception as `.posterior`.
py::object infer_on(const py::object& self, py::handle evidence, py::handle likelihood,
                    py::handle query, const std::string& method, double tolerance,
                    int max_iterations, double damping, int threads, std::optional<double> budget,
                    std::int64_t max_nodes, py::handle progress) {
  const net::network& n = self.cast<const network_handle&>().net;
  // The engine and the evidence type differ for larger variables, so the whole call is handed over
  // before any argument has been converted.
  if (!n.is_binary()) {
    return infer_states_on(self, evidence, likelihood, query, method, tolerance, max_iterations,
                           damping, threads, budget, max_nodes, progress);
  }
  const infer::evidence ev = evidence_arg(n, evidence, likelihood);
  // A node cap alone makes the run reproducible: no time limit then, unless one is given.
  const double seconds = budget ? *budget : max_nodes > 0 ? 0.0 : 10.0;
  infer::options opt =
      options_arg(method, tolerance, max_iterations, damping, threads, seconds, max_nodes);
  bool none = false;
  std::vector<std::uint32_t> rows = query_arg(n, query, none);
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error("progress must be callable, not " + type_name(progress));
  }
  if (none) return make_posterior(self, n, infer::posterior{}, ev, std::move(rows), false);
  // Copied for the same reason as on the other path: `rows` goes into the posterior later. An
  // empty list stands for all variables here.
  opt.query = rows;

  std::atomic<bool> cancel{false};
  opt.cancel = &cancel;
  // `m`, `fresh` and `last` form a mailbox with room for one report between the search and the
  // calling thread. A new report overwrites an unread one, so `progress` sees the latest state and
  // may miss some in between.
  std::mutex m;
  bool fresh = false;
  infer::search_progress last;
  std::function<void()> poll;
  if (!progress.is_none()) {
    // Called by the search, away from the thread that holds the GIL, so it only copies a struct
    // under the lock and touches no Python object. A slow `progress` therefore does not hold up
    // the search.
    opt.on_progress = [&](const infer::search_progress& p) {
      const std::lock_guard<std::mutex> lock(m);
      last = p;
      fresh = true;
    };
    poll = [&] {
      infer::search_progress now;
      {
        // The GIL is dropped before `m` is asked for, so this thread does not block Python while
        // it waits for the lock. The reverse order of destruction frees `m` before the GIL is
        // taken back.
        py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(m);
        // Leaves without calling Python if no report has come since the last look, so the callback
        // does not get the same report twice.
        if (!fresh) return;
        fresh = false;
        now = last;
      }
      // Runs with the GIL and without `m`, on a private copy of the report. An exception from it
      // travels through run_cancellable, which stops the search and hands it back as `stopped`.
      progress(now.done, now.total, now.widest, now.seconds);
    };
  }
  net::result<infer::posterior> r;
  std::optional<py::error_already_set> stopped =
      run_cancellable([&] { r = infer::infer(n, ev, opt); }, cancel, poll);
  // Read before `rows` is moved into the posterior. It tells "all" from a named selection, since
  // the case query=[] returned earlier.
  const bool all = rows.empty();
  if (stopped) {
    py::object partial;
    // A cancelled run may still come back as a success that holds partial bounds; only then is
    // there a posterior to attach.
    if (r.ok()) partial = make_posterior(self, n, std::move(r.value), ev, std::move(rows), all);
    raise_stopped(std::move(*stopped), partial);
  }
  if (!r.ok()) {
    // Singled out before the general raise, which would turn this code into a plain MemoryError.
    // Here it concerns the search and has its own exception class in the Python package.
    if (r.err.code == net::error_code::too_large) {
      throw_error(module_attr("ipbounds._network", "SearchTooLargeError").ptr(), r.err.message,
                  "too_large");
    }
    raise(r.err);
  }
  py::object post = make_posterior(self, n, std::move(r.value), ev, std::move(rows), all);
  warn_estimates(post, " is a loopy estimate", " are loopy estimates",
                 ", without guarantee (Posterior.detail(name).kind says which)");
  return post;
}

// --- docstrings --------------------------------------------------------------------------------

constexpr const char* load_doc =
    R"(load(path, upper=None, *, epsilon=None, memory_limit=0)
--

Reads a network from files, as the ipbounds-net program does.

- ``load("net.json")``: the project's JSON format.
- ``load("lower.bif", "upper.bif")``: a pair of BIF files, one with the lower and one with the
  upper probability of every state (the same variables, states and parents in both).
- ``load("net.bif", epsilon=0.05)``: one precise BIF file, each P(X = state 1 | parents) = p
  widened to [(1 - epsilon) p, (1 - epsilon) p + epsilon]; without epsilon, the precise network.

Any of the files may be gzip-compressed. A single file's format is taken from its name
(``.json``, ``.bif``, either with ``.gz``), else from its first character.

Parameters
----------
path : str or os.PathLike
    The model file, or the lower file of a BIF pair.
upper : str or os.PathLike, optional
    The upper file of a BIF pair.
epsilon : float, optional
    With one BIF file: the contamination, in [0, 1].
memory_limit : int
    The most bytes that loading may take; 0 means the machine's physical memory.

Returns
-------
Network

Raises
------
FileNotFoundError
    A file does not exist.
OSError
    A file cannot be read (a folder, no permission, damaged gzip data).
ValueError
    The content is wrong: a syntax error (with "file:line:column"), a variable with fewer than
    two states, a cycle, a probability outside [0, 1], a pair that does not match, ...; or the
    request is (an epsilon with JSON or a pair, an epsilon outside [0, 1]).
MemoryError
    The model would take more than memory_limit, or memory ran out.

Warns
-----
TighteningWarning
    A BIF pair's files disagree by more than rounding, so that some values were moved to agree
    (one warning per file; the texts are kept in Network.notes).

The GIL is released while the files are read.
)";

// The signature in the first line is plain text that nothing compares with the binding. Its names
// and defaults have to be kept in step by hand with the py::arg list in register_network.
constexpr const char* loads_doc =
    R"(loads(text, upper=None, *, epsilon=None, memory_limit=0)
--

Reads a network from text in memory: the JSON format (a text starting with '{'), one precise BIF
text (with an optional epsilon, as for load) or, with upper, a pair of BIF texts (lower, upper).
Bytes may be gzip-compressed. Messages name the texts "<string>", or "<lower>" and "<upper>".

Raises ValueError, MemoryError and warns as load does.
)";

constexpr const char* network_doc =
    R"(A network of discrete variables with credal conditional probabilities, made by load or loads.

Network.infer takes variables of any number of states (see Network.states); the rest of this
text, the tables (lower, upper) and the node routines are about binary variables.

Each variable has a name, two state names and an ordered list of parents; for each of the 2^k
configurations of its k parents an interval [lower, upper] bounds P(variable = state 1 |
configuration). Configuration x has parent i in bit k-1-i (parent 0 the most significant bit),
as pi_bounds and lambda_bounds index their tables, so a variable's tables go to them unchanged.

A Network is immutable. ``len(net)`` is its number of variables, ``name in net`` tells whether
it has a variable of that name, and iterating over it gives the names in file order. Networks
compare equal when they are the same bit for bit (name, variables, states, parents, every table
entry). They can be pickled (as their JSON text).

Methods that take a variable's name raise ValueError for a name the network does not have.
)";

// The defaults in this signature appear a second time in the def of infer in register_network.
// Changing one means changing the other, or help() will show values that the call does not use.
constexpr const char* infer_doc =
    R"(infer(self, evidence=None, *, likelihood=None, query=None, method='auto', tolerance=1e-09, max_iterations=1000, damping=0.0, threads=1, budget=None, max_nodes=0, progress=None)
--

The least and the greatest posterior probability of state 1 of every variable (or of the
queried ones) given the evidence, over every distribution of the network (each P(X = 1 |
configuration) anywhere in its interval, independently). Each result is of one kind
(Posterior.detail(name).kind, counted by Posterior.counts): "exact"; "bracket" (the search
stopped early: lower and upper are certified outer bounds, always valid, and detail's bracket
holds the inner ends); "estimate" (loopy propagation: no guarantee, may be too narrow).

Parameters
----------
evidence : mapping of str to str or int, optional
    Observations {variable: state}: a state is its name, or its number 0 or 1 as an int (a
    bool or a float is refused, as it would not say which state it means).
likelihood : mapping of str to (float, float), optional
    Uncertain evidence {variable: (lo, hi)}: the normalised likelihood of state 1 of an
    unreliable observation lies in [lo, hi].
query : str or iterable of str, optional
    The variables whose bounds are wanted (None: all; an empty list: none, an empty
    Posterior, without running inference). Parts of the network that cannot change them are
    skipped; the whole evidence is still judged.
method : {"auto", "exact", "loopy"}
    "auto": exact propagation on a polytree; with loops, per variable the search's exact
    bounds, else its certified bracket (loopy's estimate beside it in detail().estimate), else,
    where the bracket is still [0, 1] when the budget ends, loopy's estimate; "exact": never an
    estimate (with loops the search, a bracket where it stops early, [0, 1] at worst); "loopy":
    loopy propagation, estimates on a network with loops.
tolerance : float
    Loopy: stop when no message bound moves by more than this.
max_iterations : int
    Loopy: the iteration cap. Not converging is no error: see Posterior.converged.
damping : float
    Loopy: new = (1 - damping) new + damping old, in [0, 1).
threads : int
    Threads, 1 to 64; the results are the same for any count unless a time budget cuts a search
    short.
budget : float, optional
    Seconds the search on a network with loops may take in all (0: no limit). Default 10, or 0
    when max_nodes is given. Brackets cut short by time are sound, but their width depends on
    the machine and its load.
max_nodes : int
    The most branch-and-bound nodes per bound of each variable (0: no cap). With max_nodes and
    no budget, the results are the same bit for bit on every run, thread count and machine.
progress : callable, optional
    Called from the calling thread as progress(done, total, widest, seconds) while the search
    runs (see SearchProgress): variables finished, variables in all, the widest open bracket,
    seconds since the start. An exception it raises stops the run and reaches the caller.

Returns
-------
Posterior
    A read-only mapping {variable: (lower, upper)} over the queried variables (all without a
    query), in file order, with the run's method, convergence and per-variable details.

Raises
------
ValueError
    An unknown variable or state, a variable observed as two states, evidence that has
    probability 0 under every distribution of the network, an option out of its range.
MemoryError
    Memory ran out.
KeyboardInterrupt
    Ctrl-C (or another signal whose handler raises) ends the run within milliseconds; the
    exception's .posterior holds every queried variable with what it had (finished ones as
    they are, the others their current certified bracket), its .interrupted True.

Warns
-----
EstimateWarning
    Once per call that returns estimates.

The GIL is released while the bounds are computed (on a thread of the library's, while the
calling thread waits for it and for signals).

On a network with a variable of more than two states the search bounds every state of every
variable (Posterior.states(name), post[name, state]): each state exact, else with "auto" an
estimate (values reached by distributions, inside the true bounds, the certified bracket beside
them), with "exact" a certified bracket. Evidence then gives a state by name or by number (0 to
k - 1); likelihood and
method="loopy" raise ValueError (not available for variables of more than two states); budget
and max_nodes (the most branch-and-bound nodes for the whole call) are as above; tolerance,
max_iterations, damping and progress are not used; threads share the search; Ctrl-C is as above.
)";

constexpr const char* to_json_doc =
    R"(to_json(self, path=None)
--

The network in the JSON format, one variable per line in file order. Reading it back (load or
loads) gives the same network bit for bit.

path may be None (the text is returned), a file name (written whole or not at all: into a
temporary file beside it, renamed over it once complete) or a file object (text or binary).
)";

constexpr const char* to_dot_doc =
    R"(to_dot(self, path=None, *, posterior=None)
--

The network as a Graphviz DOT digraph (for example ``dot -Tsvg net.dot -o net.svg``): one box
per variable in file order, one edge per parent. With a posterior of this network each box also
shows "P(STATE1) = [lower, upper]" to 6 decimals (followed by "bracket" or "estimate" where
the bounds are one), or "observed: STATE" (filled), as ``ipbounds-net infer --dot`` draws it.

path is as for to_json.
)";

}  // namespace

// No constructor is bound, so Python gets a Network only from load, loads or unpickling, each of
// which delivers a complete one. The class has to be registered before wrap first casts a handle,
// which holds because registration runs while the module is being imported.
void register_network(py::module_& m) {
  py::class_<network_handle> cls(m, "Network", network_doc);
  cls.def_property_readonly(
         "name", [](const network_handle& h) { return text(h.net.name()); },
         "The network's name (a BIF file's network block, a JSON file's \"name\"); may be empty.")
      .def_property_readonly("variables", &variables,
                             "The names of the variables, in file order (a new list).")
      .def("__len__", [](const network_handle& h) { return h.net.size(); })
      .def("__iter__", [](const network_handle& h) { return py::iter(variables(h)); })
      .def("__contains__",
           [](const network_handle& h, py::handle name) {
             // A key that is not a str gives False and not an error, as it does with a dict. The
             // type test has to come first, because utf8 is meant for names.
             return PyUnicode_Check(name.ptr()) && h.net.find(utf8(name, "a variable name")) >= 0;
           })
      .def(
          "index", [](const network_handle& h, py::handle name) { return var_of(h.net, name); },
          py::arg("name"),
          "index(self, name)\n--\n\nThe position of the variable in file order (0-based).")
      .def(
          "states",
          [](const network_handle& h, py::handle name) {
            const std::uint32_t v = var_of(h.net, name);
            const int k = h.net.state_count(v);
            py::tuple out(k);
            for (int s = 0; s < k; ++s) {
              out[static_cast<std::size_t>(s)] = text(h.net.state_name(v, s));
            }
            return out;
          },
          py::arg("name"),
          "states(self, name)\n--\n\nThe variable's state names in order (state 0, state 1, "
          "...): two for a binary variable, whose bounds (Posterior[name]) are about state 1.")
      .def(
          "parents",
          [](const network_handle& h, py::handle name) {
            // var_of raises for an unknown name before parents is reached, so that function only
            // sees valid indices. The children and table bindings follow the same pattern.
            return names_of(h.net, h.net.parents(var_of(h.net, name)));
          },
          py::arg("name"),
          "parents(self, name)\n--\n\nThe names of the variable's parents, in table order "
          "(parent 0, the most significant configuration bit, first).")
      .def(
          "children",
          [](const network_handle& h, py::handle name) {
            return names_of(h.net, h.net.children(var_of(h.net, name)));
          },
          py::arg("name"),
          "children(self, name)\n--\n\nThe names of the variable's children, in file order.")
      .def(
          "lower",
          [](const py::object& self, py::handle name) { return table_view(self, false, name); },
          py::arg("name"),
          "lower(self, name)\n--\n\nThe 2^k lower ends of P(variable = state 1 | configuration), "
          "in "
          "configuration order: a read-only float64 view into the network (no copy), which keeps "
          "the network alive.")
      .def(
          "upper",
          [](const py::object& self, py::handle name) { return table_view(self, true, name); },
          py::arg("name"),
          "upper(self, name)\n--\n\nThe 2^k upper ends, as lower gives the lower ones.")
      .def_property_readonly(
          "edges", &edges,
          "Every edge as a pair (parent, child): the children in file order, each one's parents in "
          "table order.")
      .def_property_readonly(
          "is_polytree", [](const network_handle& h) { return h.net.is_polytree(); },
          "Whether the network has no loop (its undirected skeleton is a forest), so that "
          "inference is exact.")
      .def_property_readonly(
          "cycle", [](const network_handle& h) { return names_of(h.net, h.net.cycle()); },
          "One loop of the undirected skeleton, each variable once, consecutive ones (and the last "
          "and the first) adjacent; empty on a polytree. The same network always gives the same "
          "loop.")
      .def_property_readonly(
          "topological_order",
          [](const network_handle& h) { return names_of(h.net, h.net.topological_order()); },
          "Every variable once, each after all its parents.")
      .def_property_readonly(
          "free_parameters", [](const network_handle& h) { return h.net.free_parameters(); },
          "The number of intervals wider than 1e-8.")
      .def_property_readonly(
          "max_in_degree", [](const network_handle& h) { return h.net.max_in_degree(); },
          "The most parents any variable has.")
      .def_property_readonly(
          "nbytes", [](const network_handle& h) { return h.net.bytes(); },
          "The bytes the network's storage takes.")
      .def_property_readonly(
          "notes",
          [](const network_handle& h) {
            py::list out;
            for (const auto& s : h.notes) out.append(text(s));
            return out;
          },
          "What reading a BIF pair noted (values moved to make the files agree), one sentence per "
          "file; empty otherwise. load warns with each as a TighteningWarning.")
      .def("infer", &infer_on, py::arg("evidence") = py::none(), py::kw_only(),
           py::arg("likelihood") = py::none(), py::arg("query") = py::none(),
           py::arg("method") = "auto", py::arg("tolerance") = 1e-9,
           py::arg("max_iterations") = 1000, py::arg("damping") = 0.0, py::arg("threads") = 1,
           py::arg("budget") = py::none(), py::arg("max_nodes") = 0,
           py::arg("progress") = py::none(), infer_doc)
      .def("to_json", &to_json, py::arg("path") = py::none(), to_json_doc)
      .def("to_dot", &to_dot, py::arg("path") = py::none(), py::kw_only(),
           py::arg("posterior") = py::none(), to_dot_doc)
      .def(
          "__eq__",
          [](const network_handle& h, py::handle other) -> py::object {
            // NotImplemented lets Python try the other operand and then fall back to identity, so
            // comparing with an unrelated object gives False and does not raise.
            if (!py::isinstance<network_handle>(other))
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Only the networks are compared. Two that are identical but were loaded with
            // different notes are equal.
            return py::bool_(net::identical(h.net, other.cast<const network_handle&>().net));
          },
          py::is_operator())
      .def("__repr__", &describe_network)
      .def(py::pickle(
          [](const network_handle& h) {
            // The notes are stored as bytes, so their exact bytes come back whatever they hold.
            // The network itself travels as the text that to_json writes, which is why unpickling
            // goes through the JSON reader.
            py::list notes;
            for (const auto& s : h.notes) notes.append(py::bytes(s));
            return py::make_tuple(py::bytes(fmt::to_json(h.net)), notes);
          },
          [](const py::tuple& state) {
            // The state comes from outside this process's control, so its shape is tested before
            // the entries are read. pybind11 turns the runtime_error into Python's RuntimeError.
            if (state.size() != 2) throw std::runtime_error("a Network's state is (json, notes)");
            const std::string json = state[0].cast<std::string>();
            auto r = fmt::read_json_text(json, "<pickle>");
            if (!r.ok()) raise(r.err);
            auto h = std::make_unique<network_handle>();
            h->net = std::move(r.value);
            // The notes are put back without going through wrap, so unpickling does not repeat the
            // warnings that load gave.
            for (const py::handle s : state[1]) h->notes.push_back(s.cast<std::string>());
            return h;
          }));
  // Networks compare by content, so hashing by identity would let two equal ones have different
  // hashes. With None here, hash(net) raises TypeError, and a Network cannot be a dict key or a
  // set member.
  cls.attr("__hash__") = py::none();

  // The argument after the two paths that follows kw_only has to be given by name, so a call such
  // as load("net.bif", 0.05) takes the number for the upper file and fails instead of using it as
  // an epsilon.
  m.def("load", &load, py::arg("path"), py::arg("upper") = py::none(), py::kw_only(),
        py::arg("epsilon") = py::none(), py::arg("memory_limit") = 0, load_doc);
  m.def("loads", &loads, py::arg("text"), py::arg("upper") = py::none(), py::kw_only(),
        py::arg("epsilon") = py::none(), py::arg("memory_limit") = 0, loads_doc);
}

}  // namespace ipb::python
