// Nodes whose every array is a heap allocation of exactly its documented length, so that
// AddressSanitizer stops at the first element read or written past it: shared by the test of the
// documented sizes and the fuzz target of the core routines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bounds/message.hpp"
#include "kernel/cpd.hpp"

namespace ipb::exact_room {

template <class T>
std::unique_ptr<T[]> exactly(std::size_t count, T fill) {
  std::unique_ptr<T[]> p(new T[count]);
  std::fill_n(p.get(), count, fill);
  return p;
}

// One table's storage, exactly as long as its record says.
struct table_store {
  std::unique_ptr<std::uint32_t[]> idx;
  std::unique_ptr<double[]> data;

  // Stores a table over N configurations as `kind`: dense, or listing each configuration x for
  // which listed(x) holds (asked in order of x); then the entries, each a call of entry().
  template <class Listed, class Entry>
  table_rec make(std::int32_t kind, std::size_t N, Listed listed, Entry entry) {
    if (kind == CPD_DENSE) {
      data = exactly<double>(N, 0.0);
      for (std::size_t x = 0; x < N; ++x) data[x] = entry();
      return table_rec{CPD_DENSE, static_cast<std::int32_t>(N), nullptr, data.get()};
    }
    std::unique_ptr<std::uint32_t[]> all(new std::uint32_t[N]);
    std::size_t count = 0;
    for (std::uint32_t x = 0; x < N; ++x) {
      if (listed(x)) all[count++] = x;
    }
    idx = exactly<std::uint32_t>(count, 0u);
    data = exactly<double>(count, 0.0);
    std::copy_n(all.get(), count, idx.get());
    for (std::size_t e = 0; e < count; ++e) data[e] = entry();
    return table_rec{kind, static_cast<std::int32_t>(count), idx.get(), data.get()};
  }
};

// Ends of q at, just inside and just outside EXACT_BAND of 0 and 1, and between.
inline constexpr double Q_ENDS[] = {
    0.0,   1e-12,       0.01,  EXACT_BAND - 1e-12,       EXACT_BAND,       EXACT_BAND + 1e-12,
    0.108, 0.5,         0.715, 1.0 - EXACT_BAND - 1e-12, 1.0 - EXACT_BAND, 1.0 - EXACT_BAND + 1e-12,
    0.99,  1.0 - 1e-12, 1.0};

}  // namespace ipb::exact_room
