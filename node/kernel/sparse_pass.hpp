// One multiplying and/or summing pass over the stored entries of a sparse table.
//
// Every test on an entry's configuration is a vector compare and every choice an exact select,
// so that the loop has no branch and runs four entries to a vector, eight to an iteration.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernel/simd.hpp"

namespace ipb::sparse {

using simd::vd;

// What a pass does: multiply every entry by r1 when its configuration has bit m set and by r0
// otherwise (scaling passes); add an entry whose configuration x has (x & K) == P0 to sum[0] and
// one with (x & K) == P1 to sum[1] (summing passes).
struct pass_args {
  std::uint32_t m;
  unsigned shift;  // 63 - log2(m): moves bit m of a widened configuration to the sign
  double r0, r1;
  std::uint32_t K, P0, P1;
  bool clamped;       // whether K holds clamp bits; without them only bit tb decides the side
  unsigned tb_shift;  // 63 - log2(tb): moves bit tb to the sign
};

// The summing patterns of split bit tb under the clamp masks: x counts when it has every bit of
// `ones` and none of `zeros`, on the side of its bit tb. A side that the clamps rule out (the
// split parent is itself clamped) gets a pattern with a bit outside K, which no x matches.
inline pass_args make_args(std::uint32_t m, double r0, double r1, std::uint32_t tb,
                           std::uint32_t ones, std::uint32_t zeros) {
  const std::uint32_t K = ones | zeros | tb;
  const std::uint32_t never = ~K;
  const auto shift = static_cast<unsigned>(m ? 63 - std::countr_zero(m) : 0);
  const auto tb_shift = static_cast<unsigned>(63 - std::countr_zero(tb));
  pass_args a{m, shift, r0, r1, K, ones & ~tb, ones | tb, (ones | zeros) != 0, tb_shift};
  if (ones & tb) a.P0 = never;
  if (zeros & tb) a.P1 = never;
  return a;
}

// Eight lane sums per side, and the sums of the entries behind the last full group of eight.
struct lane_sums {
  vd s0[2] = {}, s1[2] = {};
  double tail0 = 0.0, tail1 = 0.0;
};

// The pass over stored entries [begin, end). Without clamps the side of an entry is read from
// the sign of its shifted configuration, which saves two compares and two masks per vector;
// either way the same values are added in the same order.
template <bool Scale, bool Sum, bool Clamped>
IPB_INLINE void pass_loop(double* __restrict e, const std::uint32_t* __restrict idx,
                          std::size_t begin, std::size_t end, const pass_args& p, lane_sums& acc) {
  const simd::vu K = simd::splat_u(p.K);
  const simd::vu P0 = simd::splat_u(p.P0), P1 = simd::splat_u(p.P1);
  const vd r0 = simd::splat(p.r0), r1 = simd::splat(p.r1);
  vd a00 = acc.s0[0], a01 = acc.s0[1], a10 = acc.s1[0], a11 = acc.s1[1];
  std::size_t i = begin;
  for (; i + 2 * simd::V <= end; i += 2 * simd::V) {
    const simd::vu x0 = simd::load_idx(idx + i), x1 = simd::load_idx(idx + i + 4);
    vd v0 = simd::load(e + i), v1 = simd::load(e + i + 4);
    if constexpr (Scale) {
      v0 *= simd::blend(simd::bit_set(x0, p.shift), r1, r0);
      v1 *= simd::blend(simd::bit_set(x1, p.shift), r1, r0);
      simd::store(e + i, v0);
      simd::store(e + i + 4, v1);
    }
    if constexpr (Sum && Clamped) {
      const simd::vu t0 = x0 & K, t1 = x1 & K;
      a00 += simd::keep(t0 == P0, v0);
      a01 += simd::keep(t1 == P0, v1);
      a10 += simd::keep(t0 == P1, v0);
      a11 += simd::keep(t1 == P1, v1);
    } else if constexpr (Sum) {
      const simd::vm side0 = simd::bit_set(x0, p.tb_shift), side1 = simd::bit_set(x1, p.tb_shift);
      a00 += simd::blend(side0, vd{}, v0);
      a01 += simd::blend(side1, vd{}, v1);
      a10 += simd::blend(side0, v0, vd{});
      a11 += simd::blend(side1, v1, vd{});
    }
  }
  for (; i < end; ++i) {
    const std::uint32_t x = idx[i];
    double v = e[i];
    if constexpr (Scale) {
      v *= (x & p.m) ? p.r1 : p.r0;
      e[i] = v;
    }
    if constexpr (Sum) {
      acc.tail0 += ((x & p.K) == p.P0) ? v : 0.0;
      acc.tail1 += ((x & p.K) == p.P1) ? v : 0.0;
    }
  }
  if constexpr (Sum) {
    acc.s0[0] = a00;
    acc.s0[1] = a01;
    acc.s1[0] = a10;
    acc.s1[1] = a11;
  }
}

template <bool Scale, bool Sum>
IPB_INLINE void pass(double* __restrict e, const std::uint32_t* __restrict idx, std::size_t begin,
                     std::size_t end, const pass_args& p, lane_sums& acc) {
  if (Sum && p.clamped) {
    pass_loop<Scale, Sum, true>(e, idx, begin, end, p, acc);
  } else {
    pass_loop<Scale, Sum, false>(e, idx, begin, end, p, acc);
  }
}

IPB_INLINE void reduce(const lane_sums& acc, double sum[2]) {
  const vd s0 = acc.s0[0] + acc.s0[1], s1 = acc.s1[0] + acc.s1[1];
  sum[0] = ((s0[0] + s0[1]) + (s0[2] + s0[3])) + acc.tail0;
  sum[1] = ((s1[0] + s1[1]) + (s1[2] + s1[3])) + acc.tail1;
}

}  // namespace ipb::sparse
