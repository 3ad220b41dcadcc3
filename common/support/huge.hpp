// Storage for large arrays that are read out of their own order (the schedules of the network
// passes, the transform's workspace): allocations of 4 MiB and more are placed on 2 MiB
// boundaries and offered transparent huge pages, so that such reads do not miss the TLB once per
// 4 KiB page, and taking the memory fresh costs one fault per 2 MiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace ipb {

// Huge pages are offered from twice their size up: below that, the rounding up to whole pages
// would cost more memory than the faults saved.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// Uninitialised memory of at least `size` bytes (1 for 0), to be released with std::free; throws
// std::bad_alloc when none is left.
inline void* huge_alloc(std::size_t size) {
  void* p = nullptr;
  if (size >= 2 * HUGE_PAGE_BYTES) {
    const std::size_t pages = (size + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES;
    p = std::aligned_alloc(HUGE_PAGE_BYTES, pages * HUGE_PAGE_BYTES);
#if defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, size, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(size > 0 ? size : 1);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <class T>
struct huge_allocator {
  using value_type = T;
  huge_allocator() = default;
  template <class U>
  huge_allocator(const huge_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(huge_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const huge_allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using big_vector = std::vector<T, huge_allocator<T>>;

namespace infer {
using ipb::big_vector;
using ipb::huge_allocator;
}  // namespace infer

}  // namespace ipb
