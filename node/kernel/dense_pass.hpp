// One multiplying and/or summing pass over a dense table, by blocks of the bits it looks at.
//
// Entries are taken sixteen at a time (four vectors). Within such a chunk the factor, the lanes
// that a clamp leaves out and the side of the split follow fixed lane patterns of the low four
// configuration bits; above the chunk they are constant over runs whose length is the lowest
// higher bit the pass looks at. The inner loop so carries no branch and no mask test: it
// multiplies by a lane pattern and adds into sixteen lane sums, and the lanes that do not count
// are dropped, and the split taken, once at the end (the counted entries form a sub-cube).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/simd.hpp"

namespace ipb::dense {

using simd::vd;

inline constexpr std::uint32_t W = 16;       // configurations per chunk
inline constexpr std::uint32_t LOW = W - 1;  // the configuration bits within a chunk

struct chunk {
  vd v[W / simd::V];
};

// What a pass does: multiply every entry by r1 when its configuration has bit m set and by r0
// otherwise (scaling passes), and add the entries whose configuration agrees with the clamp
// masks (x has every bit of `ones` and none of `zeros`) into the side of bit tb (summing passes).
struct pass_args {
  std::uint32_t m;
  double r0, r1;
  std::uint32_t tb, ones, zeros;
};

// Lane sums: lanes[b] gathers the runs whose bits above the chunk put them on side b of the
// split; when the split bit lies within the chunk only lanes[0] is used.
struct lane_sums {
  chunk lanes[2];
};

// Multiplies (Scale) and/or sums (Sum) len entries, len a multiple of W, with the lane factors
// f into the lane sums a.
template <bool Scale, bool Sum>
IPB_INLINE void run(double* __restrict e, std::size_t len, const chunk& f, chunk& a) {
  const vd f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3];
  vd a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  for (std::size_t i = 0; i < len; i += W) {
    double* p = e + i;
    vd x0 = simd::load(p), x1 = simd::load(p + 4), x2 = simd::load(p + 8), x3 = simd::load(p + 12);
    if constexpr (Scale) {
      x0 *= f0;
      x1 *= f1;
      x2 *= f2;
      x3 *= f3;
      simd::store(p, x0);
      simd::store(p + 4, x1);
      simd::store(p + 8, x2);
      simd::store(p + 12, x3);
    }
    if constexpr (Sum) {
      a0 += x0;
      a1 += x1;
      a2 += x2;
      a3 += x3;
    }
  }
  if constexpr (Sum) {
    a.v[0] = a0;
    a.v[1] = a1;
    a.v[2] = a2;
    a.v[3] = a3;
  }
}

// The same run over entries that sit 16 bytes past a 32-byte boundary, as the heap often
// places them: a 32-byte access at every other position would straddle two cache lines, which
// costs about a third more. Each chunk is taken as two entries, three aligned vectors and two
// entries instead, with the lane factors and lane sums regrouped the same way, so that every
// lane sees the same operations in the same order as in run().
template <bool Scale, bool Sum>
IPB_INLINE void run_offset(double* __restrict e, std::size_t len, const chunk& f, chunk& a) {
  using simd::vd2;
  const auto* fl = reinterpret_cast<const double*>(f.v);
  const vd2 fh = simd::load2(fl), ft = simd::load2(fl + 14);
  const vd f0 = simd::load(fl + 2), f1 = simd::load(fl + 6), f2 = simd::load(fl + 10);
  auto* al = reinterpret_cast<double*>(a.v);
  vd2 ah = simd::load2(al), at = simd::load2(al + 14);
  vd a0 = simd::load(al + 2), a1 = simd::load(al + 6), a2 = simd::load(al + 10);
  for (std::size_t i = 0; i < len; i += W) {
    double* p = e + i;
    vd2 xh = simd::load2(p), xt = simd::load2(p + 14);
    vd x0 = simd::load(p + 2), x1 = simd::load(p + 6), x2 = simd::load(p + 10);
    if constexpr (Scale) {
      xh *= fh;
      x0 *= f0;
      x1 *= f1;
      x2 *= f2;
      xt *= ft;
      simd::store2(p, xh);
      simd::store(p + 2, x0);
      simd::store(p + 6, x1);
      simd::store(p + 10, x2);
      simd::store2(p + 14, xt);
    }
    if constexpr (Sum) {
      ah += xh;
      a0 += x0;
      a1 += x1;
      a2 += x2;
      at += xt;
    }
  }
  if constexpr (Sum) {
    simd::store2(al, ah);
    simd::store(al + 2, a0);
    simd::store(al + 6, a1);
    simd::store(al + 10, a2);
    simd::store2(al + 14, at);
  }
}

template <bool Scale, bool Sum, bool Offset>
IPB_INLINE void run_at(double* __restrict e, std::size_t len, const chunk& f, chunk& a) {
  if constexpr (Offset) {
    run_offset<Scale, Sum>(e, len, f, a);
  } else {
    run<Scale, Sum>(e, len, f, a);
  }
}

// The pass over entries [begin, begin + len) of a table of at least W entries: len is a power
// of two, at least W, and begin a multiple of len. Summing passes add into `acc`.
//
// The runs of each side of the split are visited together, so that the lane sums stay in
// registers from run to run even when the runs are short.
template <bool Scale, bool Sum, bool Offset>
IPB_INLINE void pass_at(double* __restrict e, std::uint32_t begin, std::uint32_t len,
                        const pass_args& p, lane_sums& acc) {
  chunk f[2];  // f[h]: the lane factors of runs whose bit m (above the chunk) is h
  for (std::uint32_t j = 0; j < W; ++j) {
    const double low = (j & p.m) ? p.r1 : p.r0;
    f[0].v[j / 4][j % 4] = (p.m & LOW) ? low : p.r0;
    f[1].v[j / 4][j % 4] = (p.m & LOW) ? low : p.r1;
  }
  const std::uint32_t clamp = p.ones | p.zeros;
  std::uint32_t looked_at = 0;
  if constexpr (Scale) looked_at |= p.m;
  if constexpr (Sum) looked_at |= clamp | p.tb;
  looked_at &= ~LOW & (len - 1);
  const std::uint32_t step = looked_at ? (looked_at & (0u - looked_at)) : len;
  const std::uint32_t clamp_hi = clamp & ~LOW, ones_hi = p.ones & ~LOW;
  // A split bit above the chunk but within the range divides it into blocks of one side each;
  // one within the chunk is taken by lane in reduce(), one above the range is constant.
  const std::uint32_t side_bit = Sum ? (p.tb & ~LOW & (len - 1)) : 0;
  const std::uint32_t block = side_bit ? side_bit : len;
  const int sides = side_bit ? 2 : 1;
  for (int h = 0; h < sides; ++h) {
    const int set = side_bit ? h : ((begin & p.tb & ~LOW) != 0);
    chunk a = acc.lanes[set];
    for (std::uint32_t b = begin + static_cast<std::uint32_t>(h) * block; b < begin + len;
         b += 2 * block) {
      for (std::uint32_t c = b; c < b + block; c += step) {
        const chunk& fc = f[(c & p.m) != 0];
        if constexpr (Sum) {
          if ((c & clamp_hi) == ones_hi) {
            run_at<Scale, true, Offset>(e + c, step, fc, a);
            continue;
          }
        }
        if constexpr (Scale) run_at<true, false, Offset>(e + c, step, fc, a);
      }
    }
    acc.lanes[set] = a;
  }
}

template <bool Scale, bool Sum>
IPB_INLINE void pass(double* __restrict e, std::uint32_t begin, std::uint32_t len,
                     const pass_args& p, lane_sums& acc) {
  if ((reinterpret_cast<std::uintptr_t>(e) & 31) == 16) {
    pass_at<Scale, Sum, true>(e, begin, len, p, acc);
  } else {
    pass_at<Scale, Sum, false>(e, begin, len, p, acc);
  }
}

// The split sums of the lane sums: lanes whose low bits contradict a clamp are dropped, and a
// split bit within the chunk takes each lane's side from the lane.
IPB_INLINE void reduce(const lane_sums& acc, std::uint32_t tb, std::uint32_t ones,
                       std::uint32_t zeros, double sum[2]) {
  const std::uint32_t clamp = ones | zeros;
  double s[2] = {0.0, 0.0};
  for (int h = 0; h < 2; ++h) {
    for (std::uint32_t j = 0; j < W; ++j) {
      if ((j & clamp & LOW) != (ones & LOW)) continue;
      const int b = (tb & LOW) ? ((j & tb) != 0) : h;
      s[b] += acc.lanes[h].v[j / 4][j % 4];
    }
  }
  sum[0] = s[0];
  sum[1] = s[1];
}

}  // namespace ipb::dense
