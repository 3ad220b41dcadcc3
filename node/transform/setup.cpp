#include "transform/setup.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "bounds/walk.hpp"
#include "kernel/tolerance.hpp"

namespace ipb {
namespace {

double clamp_end(double x) {
  if (near_zero(x)) return 0.0;
  if (near_one(x)) return 1.0;
  return x;
}

}  // namespace

parent_setup make_setup(int n, const double* ppa, std::uint32_t kept_extra) {
  parent_setup ps;
  ps.n = n;
  ps.free = free_mask(n, ppa);
  ps.kept = ps.free | kept_extra;
  ps.k = std::popcount(ps.kept);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t b = parent_bit(n, i);
    ps.cpos[i] = std::popcount(ps.kept & (b - 1));
    ps.lo[i] = clamp_end(ppa[2 * i]);
    ps.hi[i] = (ps.free & b) ? clamp_end(ppa[2 * i + 1]) : ps.lo[i];
  }
  return ps;
}

namespace {

// Whether a dense table has entries below TINY_ENTRY, which count as 0 as in the walk's working
// copies.
bool has_tiny(const table_rec& t, std::uint64_t N) {
  bool tiny = false;
  for (std::uint64_t x = 0; x < N; ++x) tiny |= t.data[x] > 0.0 && t.data[x] < TINY_ENTRY;
  return tiny;
}

}  // namespace

bool kept_as_is(const parent_setup& ps, const table_rec& t, bool complement) {
  const std::uint64_t N = std::uint64_t{1} << ps.n;
  const std::uint32_t all = static_cast<std::uint32_t>(N - 1);
  if (t.kind != CPD_DENSE || ps.kept != all || complement) return false;
  count_traffic(N * sizeof(double));
  return !has_tiny(t, N);
}

const double* kept_table(const parent_setup& ps, const table_rec& t, double* buf, team_rec& tm,
                         bool complement) {
  const int n = ps.n;
  const std::uint64_t N = std::uint64_t{1} << n;
  const std::uint32_t all = static_cast<std::uint32_t>(N - 1);
  // Entries below TINY_ENTRY count as 0, as in the walk's working copies; a dense table without
  // any is mapped as it stands.
  const bool tiny = t.kind == CPD_DENSE && !complement && has_tiny(t, N);
  if (t.kind == CPD_DENSE && !complement) count_traffic(N * sizeof(double));
  if (t.kind == CPD_DENSE && ps.kept == all && !complement && !tiny) return t.data;
  if (t.kind == CPD_DENSE && !complement) {
    team_range(tm, N, [&](std::uint64_t lo, std::uint64_t hi) {
      if (!tiny) {
        std::memcpy(buf + lo, t.data + lo, (hi - lo) * sizeof(double));
        return;
      }
      for (std::uint64_t x = lo; x < hi; ++x) buf[x] = entry_of(t.data[x]);
    });
    count_traffic(2 * N * sizeof(double));
  } else if (t.kind == CPD_DENSE) {
    team_range(tm, N, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t x = lo; x < hi; ++x) buf[x] = 1.0 - t.data[x];
    });
    count_traffic(2 * N * sizeof(double));
  } else {
    const double unlisted = (t.kind == CPD_SPARSE1) ? 1.0 : 0.0;
    const double fill = complement ? 1.0 - unlisted : unlisted;
    team_range(tm, N, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t x = lo; x < hi; ++x) buf[x] = fill;
    });
    for (std::int32_t e = 0; e < t.count; ++e) {
      buf[t.idx[e]] = complement ? 1.0 - t.data[e] : entry_of(t.data[e]);
    }
    count_traffic(N * sizeof(double) +
                  static_cast<std::uint64_t>(t.count) * (sizeof(double) + sizeof(std::uint32_t)));
  }
  // Sum out the parents that are not kept, from the highest index bit down, so that the bits
  // still to come keep their positions; each halves the table in place.
  std::uint64_t size = N;
  for (int i = 0; i < n; ++i) {
    if (ps.kept & parent_bit(n, i)) continue;
    const int p = n - 1 - i;
    const std::uint64_t h = std::uint64_t{1} << p;
    const double w1 = ps.lo[i];
    const double w0 = 1.0 - w1;
    size >>= 1;
    for (std::uint64_t j = 0; j < size; ++j) {
      const std::uint64_t from = ((j >> p) << (p + 1)) | (j & (h - 1));
      buf[j] = w0 * buf[from] + w1 * buf[from + h];
    }
    count_traffic(3 * size * sizeof(double));
  }
  return buf;
}

namespace {

std::atomic<int> plan_tile_bits{0};
std::atomic<int> plan_group_bits{0};
std::atomic<int> forced_team{0};
std::atomic<std::uint64_t> traffic_bytes{0};

}  // namespace

int team_size_for(int k, int threads) {
  // Members that pay for their wake-ups and barriers on maps of 2^k entries, measured on a
  // 15-core machine: none below 2^15 (the units are too few and too short), four at 2^15, then
  // doubling with k. More members than processors never help.
  constexpr int FIRST = 15;
  static const int cores = [] {
    const unsigned c = std::thread::hardware_concurrency();
    return c ? static_cast<int>(c) : 1;
  }();
  const int t = threads < 1 ? 1 : (threads > TEAM_MAX ? TEAM_MAX : threads);
  const int forced = forced_team.load(std::memory_order_relaxed);
  if (forced > 0) return t < forced ? t : forced;
  const int useful = k < FIRST ? 1 : (k - FIRST >= 4 ? TEAM_MAX : 4 << (k - FIRST));
  int m = t < useful ? t : useful;
  if (m > cores) m = cores;
  return m;
}

void count_traffic(std::uint64_t bytes) {
  traffic_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

tile_plan make_plan(int k) {
  // Tiles of 2^12 doubles (32 KB) and super-groups of at most 2^15 (256 KB), up to k = 24; past
  // it the bits are split in halves. The plan depends on k alone: the results must not depend on
  // the team.
  const int tb_set = plan_tile_bits.load(std::memory_order_relaxed);
  const int gb_set = plan_group_bits.load(std::memory_order_relaxed);
  const int TILE_BITS = tb_set > 0 ? tb_set : 12;
  const int GROUP_BITS = gb_set > 0 ? gb_set : 15;
  tile_plan p;
  p.k = k;
  p.tb = k <= TILE_BITS ? k : (k <= 2 * TILE_BITS ? TILE_BITS : (k + 1) / 2);
  p.hb = k - p.tb;
  // At least 16 super-groups where the tiles allow it, so that a team has units to share.
  int jb = GROUP_BITS - p.hb;
  if (jb > p.tb - 4) jb = p.tb - 4;
  p.jb = jb < 0 ? 0 : jb;
  return p;
}

namespace tf_test {

void set_plan(int tile_bits, int group_bits) {
  plan_tile_bits.store(tile_bits);
  plan_group_bits.store(group_bits);
}

void force_team(int members) { forced_team.store(members); }

std::uint64_t traffic() { return traffic_bytes.load(); }

void reset_traffic() { traffic_bytes.store(0); }

}  // namespace tf_test

}  // namespace ipb
