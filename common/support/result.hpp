/// \file
/// The error and result types of every layer: an error is a code from the layer's own list (its
/// `none` enumerator meaning no error) and a message; a result is a value or an error.
#pragma once

#include <string>

namespace ipb {

/// An error: a code and a message naming what is wrong (empty when code is none).
template <class Code>
struct basic_error {
  Code code = Code::none;
  std::string message;
};

/// Either a value or an error; `value` is left default when !ok().
template <class T, class Code>
struct basic_result {
  T value{};
  basic_error<Code> err{};
  [[nodiscard]] bool ok() const { return err.code == Code::none; }
};

}  // namespace ipb
