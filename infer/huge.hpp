// Storage for the schedules' large arrays: allocations of 4 MiB and more are placed on 2 MiB
// boundaries and offered transparent huge pages, since the passes and the output read some of
// them in an order that is not their own (one 4 KiB page per read would miss the TLB).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace ipb::infer {

template <class T>
struct huge_allocator {
  using value_type = T;
  huge_allocator() = default;
  template <class U>
  huge_allocator(const huge_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t size = n * sizeof(T);
    void* p = nullptr;
    if (size >= 2 * huge) {
      p = std::aligned_alloc(huge, (size + huge - 1) / huge * huge);
#if defined(MADV_HUGEPAGE)
      if (p != nullptr) madvise(p, size, MADV_HUGEPAGE);
#endif
    } else {
      p = std::malloc(size > 0 ? size : 1);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const huge_allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using big_vector = std::vector<T, huge_allocator<T>>;

}  // namespace ipb::infer
