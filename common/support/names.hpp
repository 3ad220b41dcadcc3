// The name of an enumerator from a table in the enumeration's order, for enumerations numbered
// 0, 1, 2, ...: one line a name instead of a switch case.
#pragma once

#include <cstddef>

namespace ipb {

/// names[e], or `other` for a value beyond the table (a code cast from an outside integer).
template <class E, std::size_t N>
constexpr const char* name_in(const char* const (&names)[N], E e, const char* other) {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : other;
}

}  // namespace ipb
