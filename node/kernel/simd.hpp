// Four-double vectors for the kernel's passes (GCC vector extensions).
//
// The passes are written on these types so that the AVX2 clone works in 256-bit registers and
// the plain x86-64 clone in pairs of 128-bit ones, both with the same element-wise operations in
// the same order. Every helper here and every pass built on them is always inlined, so that it
// is compiled inside each clone of the IPB_HOT entry points (kernel/hot.hpp) rather than once
// for the plain target. No vector so ever crosses a call, and GCC's note that 256-bit vectors
// passed by value change the calling convention without AVX does not apply: sources that
// include this header build with -Wno-psabi (kernel/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <cstring>

#define IPB_INLINE inline __attribute__((always_inline))

namespace ipb::simd {

using vd = double __attribute__((vector_size(32)));         // four doubles
using vu = std::uint64_t __attribute__((vector_size(32)));  // four configurations, widened
using vw = std::uint32_t __attribute__((vector_size(16)));  // four configurations, as stored

inline constexpr std::size_t V = 4;  // doubles per vector

using vd2 = double __attribute__((vector_size(16)));  // two doubles

IPB_INLINE vd load(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

IPB_INLINE void store(double* p, vd v) { std::memcpy(p, &v, sizeof v); }

IPB_INLINE vd2 load2(const double* p) {
  vd2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

IPB_INLINE void store2(double* p, vd2 v) { std::memcpy(p, &v, sizeof v); }

// Four stored configurations, widened to 64-bit lanes (one vpmovzxdq with AVX2; GCC 12 splits
// the same widening written as __builtin_convertvector into four instructions).
IPB_INLINE vu load_idx(const std::uint32_t* p) {
  vw w;
  std::memcpy(&w, p, sizeof w);
  return vu{w[0], w[1], w[2], w[3]};
}

IPB_INLINE vd splat(double x) { return vd{x, x, x, x}; }
IPB_INLINE vu splat_u(std::uint64_t x) { return vu{x, x, x, x}; }

// Lane masks, as comparisons of vu give them: all ones where true, zero where false.
using vm = std::int64_t __attribute__((vector_size(32)));

// True in the lanes whose bit 63 - s is set: shifting the bit to the sign lets the select read
// it straight from the sign (vpsllq and vblendvpd, no compare).
IPB_INLINE vm bit_set(vu x, unsigned s) { return reinterpret_cast<vm>(x << s) < 0; }

// a where `which` is true, b where it is false: an exact select, no arithmetic.
IPB_INLINE vd blend(vm which, vd a, vd b) { return which ? a : b; }

// The lanes of v where `keep` is true, 0.0 elsewhere.
IPB_INLINE vd keep(vm which, vd v) { return which ? v : vd{}; }

}  // namespace ipb::simd
