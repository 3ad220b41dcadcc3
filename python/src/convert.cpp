/*
 * Turns Python arguments into typed numpy arrays and strings, and failures into Python exceptions.
 * The array readers let numpy interpret the object first, then check the kind of its dtype, and
 * convert last: the target types carry forcecast, which would otherwise cast unsuitable values
 * without a word. A refused array leaves through bad_argument and throw_error by a C++ exception,
 * so code after a check can rely on it. All of this handles Python objects and needs the GIL.
 */
#include "python/src/convert.hpp"

#include <limits>
#include <type_traits>

namespace ipb::python {
namespace {

// numpy's reading of `obj` as an array, or a null handle when it cannot read it as one.
py::array as_array(py::handle obj) { return py::array::ensure(obj); }

// The kind letter ignores the width, so float32 and int8 pass as well; booleans ('b') and complex
// numbers ('c') do not.
bool is_real_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u'; }
bool is_integer_kind(char kind) { return kind == 'i' || kind == 'u'; }

std::string dtype_name(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

}  // namespace

void throw_error(PyObject* type, const std::string& message, const char* code) {
  // Built through text(), so that a message quoting bytes that are not UTF-8 still becomes an
  // exception.
  py::object exc = py::reinterpret_borrow<py::object>(type)(text(message));
  exc.attr("code") = code;
  // Sets the finished instance, not just its type, so that the code attribute survives.
  // error_already_set takes over the pending Python error, so this has to come before the throw.
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void bad_argument(const std::string& message) {
  throw_error(PyExc_ValueError, message, "bad_argument");
}

void check_threads(int threads, int most) {
  if (threads < 1 || threads > most) {
    bad_argument("threads = " + std::to_string(threads) + " is outside 1 to " +
                 std::to_string(most));
  }
}

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(a.shape(d));
  }
  // One dimension needs the trailing comma, "(4,)"; without it the text would read as a number in
  // brackets.
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

std::string describe(py::handle obj) {
  // None goes first because numpy would read it as an array of dtype object.
  if (obj.is_none()) return "None";
  if (py::isinstance<py::array>(obj)) {
    return "an array of dtype " + dtype_name(py::reinterpret_borrow<py::array>(obj));
  }
  std::string type = py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
  const py::array a = as_array(obj);
  if (!a) return "a " + type;
  return "a " + type + " that numpy reads as dtype " + dtype_name(a);
}

doubles real_array(py::handle obj, const std::string& name) {
  const py::array a = as_array(obj);
  if (!a) bad_argument(name + " is not an array of numbers (" + describe(obj) + ")");
  if (!is_real_kind(a.dtype().kind())) {
    bad_argument(name + " must hold real numbers, not " + describe(obj));
  }
  return doubles::ensure(a);
}

words index_array(py::handle obj, const std::string& name) {
  const py::array a = as_array(obj);
  if (!a) bad_argument(name + " is not an array of integers (" + describe(obj) + ")");
  const char kind = a.dtype().kind();
  // With no entries there is no fraction to lose, so a float dtype is let through here before the
  // integer check refuses it.
  if (a.size() == 0 && is_real_kind(kind)) return words::ensure(a);
  if (!is_integer_kind(kind)) bad_argument(name + " must hold integers, not " + describe(obj));
  if (py::isinstance<words>(a)) return words::ensure(a);

  // Another integer dtype: copy, refusing what uint32 cannot hold.
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  words out(shape);
  std::uint32_t* to = out.mutable_data();
  const auto check = [&](auto values) {
    const auto* from = values.data();
    for (py::ssize_t e = 0; e < values.size(); ++e) {
      const auto v = from[e];
      if constexpr (std::is_signed_v<decltype(v)>) {
        if (v < 0) {
          bad_argument(name + "[" + std::to_string(e) + "] = " + std::to_string(v) +
                       " is negative");
        }
      }
      // Negative values have already been refused, so the cast keeps the value: 4294967295 passes
      // and 4294967296 raises. The position e counts entries in C order, so entry (1, 0) of a 2 x
      // 3 array is reported as [3].
      if (static_cast<std::uint64_t>(v) > std::numeric_limits<std::uint32_t>::max()) {
        bad_argument(name + "[" + std::to_string(e) + "] = " + std::to_string(v) +
                     " is above 2^32 - 1, so no configuration");
      }
      to[e] = static_cast<std::uint32_t>(v);
    }
  };
  // Widening within the same signedness loses nothing, so the range check sees the true values.
  // Reading uint64 as int64 would turn 2^63 into a negative number.
  if (kind == 'i') {
    check(py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a));
  } else {
    check(py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(a));
  }
  return out;
}

std::vector<unsigned> flags(py::handle obj, const std::string& name) {
  const py::array a = as_array(obj);
  if (!a) bad_argument(name + " is not an array of flags (" + describe(obj) + ")");
  const char kind = a.dtype().kind();
  if (kind != 'b' && !is_integer_kind(kind)) {
    bad_argument(name + " must hold booleans or integers, not " + describe(obj));
  }
  if (a.ndim() != 1) {
    bad_argument(name + " must be one-dimensional, one flag per parent; got shape " +
                 shape_text(a));
  }
  // The cast to bool maps every nonzero integer to true, so flags of 2 or -1 come out as 1.
  const auto set = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
  std::vector<unsigned> out(static_cast<std::size_t>(set.size()));
  for (std::size_t s = 0; s < out.size(); ++s) out[s] = set.data()[s] ? 1u : 0u;
  return out;
}

void set_read_only(py::array& a) { a.attr("setflags")(py::arg("write") = false); }

py::str text(std::string_view s) {
  PyObject* str =
      PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "surrogateescape");
  if (!str) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

std::string utf8(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be a str, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  }
  PyObject* bytes = PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  const auto b = py::reinterpret_steal<py::bytes>(bytes);
  // The explicit length keeps embedded zero bytes, where a plain C string would stop.
  return std::string(PyBytes_AS_STRING(b.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

words to_numpy(std::vector<std::uint32_t>&& list) {
  if (list.empty()) return words(0);
  // The vector moves to the heap so that its buffer outlives this call; the capsule, as the
  // array's base, deletes it once no array refers to it.
  auto* owned = new std::vector<std::uint32_t>(std::move(list));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<std::uint32_t>*>(p); });
  return words(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

}  // namespace ipb::python
