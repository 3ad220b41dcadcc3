// What every binding file shares: turning Python arguments into the spans the C++ API reads, and
// the library's errors into Python exceptions.
//
// Arrays come in as anything numpy can read (arrays, lists, tuples, scalars). An array whose dtype
// and layout already fit (C-contiguous float64 for probabilities, uint32 for indices) is used in
// place; anything else is converted once. A problem with an argument raises ValueError naming it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipb::python {

namespace py = pybind11;

/// The arrays the C++ API reads: C-contiguous, converted from other dtypes and layouts.
using doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using words = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

/// Raises `type`(message) with the attribute `code` set to `code` (the library's error name).
[[noreturn]] void throw_error(PyObject* type, const std::string& message, const char* code);

/// Raises ValueError(message) with `code` "bad_argument": an argument the library never saw.
[[noreturn]] void bad_argument(const std::string& message);

/// The value that `given` names among `choices`, for the argument `name`; raises ValueError
/// listing every choice when it names none.
template <class E>
[[nodiscard]] E choice(const std::string& name, const std::string& given,
                       std::initializer_list<std::pair<const char*, E>> choices) {
  std::string all;
  for (const auto& [word, value] : choices) {
    if (given == word) return value;
    all += (all.empty() ? "'" : ", '") + std::string(word) + "'";
  }
  bad_argument(name + " = '" + given + "' is not one of " + all);
}

/// Raises ValueError unless 1 <= threads <= most.
void check_threads(int threads, int most);

/// `shape` as Python prints a tuple: "(2, 3)", "(4,)", "()".
[[nodiscard]] std::string shape_text(const py::array& a);

/// What `obj` is, for a message: "an array of dtype complex128", "str", "None".
[[nodiscard]] std::string describe(py::handle obj);

/// A real-valued array argument as C-contiguous float64, with any number of dimensions. Accepts
/// float and integer dtypes (booleans, complex numbers, strings and objects raise ValueError
/// naming `name`). Used in place when it is already C-contiguous float64.
[[nodiscard]] doubles real_array(py::handle obj, const std::string& name);

/// An integer-valued array argument as C-contiguous uint32, with any number of dimensions. Used
/// in place when it already is one; otherwise copied, and a negative entry or one above
/// 2^32 - 1 raises ValueError naming `name` and the position. An empty array of any numeric
/// dtype is accepted (numpy gives [] the dtype float64).
[[nodiscard]] words index_array(py::handle obj, const std::string& name);

/// A flag per entry (bool or integer dtype), nonzero meaning set; raises ValueError naming `name`
/// otherwise, or when the flags are not one-dimensional.
[[nodiscard]] std::vector<unsigned> flags(py::handle obj, const std::string& name);

/// The values of a C-contiguous array as a span.
template <class T, int Flags>
[[nodiscard]] std::span<const T> span_of(const py::array_t<T, Flags>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

/// A new uint32 numpy array that takes over `words` without copying them.
[[nodiscard]] words to_numpy(std::vector<std::uint32_t>&& words);

/// Makes numpy refuse writes into `a`.
void set_read_only(py::array& a);

/// A new numpy array of `shape` that takes over the storage of `values` without copying it; the
/// elements of `values` are read as `Elem` (so that a vector of std::array<double, 4> becomes an
/// (n, 4) float64 array). With `writeable` false numpy refuses writes into it.
template <class Elem, class T>
[[nodiscard]] py::array_t<Elem> take_over(std::vector<T>&& values, std::vector<py::ssize_t> shape,
                                          bool writeable = false) {
  static_assert(sizeof(T) % sizeof(Elem) == 0 && alignof(T) >= alignof(Elem));
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  py::array_t<Elem> a(std::move(shape), reinterpret_cast<const Elem*>(owned->data()), owner);
  if (!writeable) set_read_only(a);
  return a;
}

/// Text from the library (a message, a name read from a file) as a Python str. Bytes that are
/// not UTF-8 are kept as surrogate escapes (as os.fsdecode keeps them), so that the text never
/// fails to convert and goes back to the same bytes.
[[nodiscard]] py::str text(std::string_view s);

/// The UTF-8 bytes of a str argument (surrogate escapes back to their bytes); raises TypeError
/// naming `what` when `obj` is not a str.
[[nodiscard]] std::string utf8(py::handle obj, const char* what);

}  // namespace ipb::python
