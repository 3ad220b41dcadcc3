/*
 * Runs inference once per record, with the records shared out among threads in blocks. Each thread
 * claims the next block from an atomic counter and works with its own plan, evidence and
 * posterior, so inference itself shares nothing that changes. The result arrays are sized and
 * filled with the answer for impossible evidence beforehand, and each record writes only its own
 * slots, which needs no lock. The lock guards just the failure and the progress call. When a
 * record fails, later blocks are no longer started, and the whole result is dropped in favour of
 * the error.
 */
#include "data/many.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "support/team.hpp"
#include "support/names.hpp"

namespace ipb::data {

const char* kind_name(kind k) {
  static constexpr const char* names[] = {"exact", "bracket", "estimate", "impossible"};
  return name_in(names, k, "exact");
}

kind row_kind(const infer::posterior& p, std::uint32_t v) {
  switch (p.kind[v]) {
    case infer::result_kind::exact:
      return kind::exact;
    case infer::result_kind::estimate:
      return kind::estimate;
    default:
      return kind::bracket;
  }
}

// Writes only the first entry of `out`; the second is left as it was.
int reported_states(const net::network&, std::uint32_t, int* out) {
  out[0] = 1;
  return 1;
}

void evidence_of(const table& t, std::uint64_t r, infer::evidence& out) {
  // The caller reuses `out` from record to record, so what the previous one left must go first.
  out.observed.clear();
  out.soft.clear();
  const std::int8_t* row = t.row(r);
  for (std::uint32_t v = 0; v < t.width; ++v) {
    if (row[v] != missing) out.observed.push_back({v, row[v]});
  }
}

net::result<many_result> infer_records(const net::network& net, const table& t,
                                       std::span<const std::uint32_t> query,
                                       const many_options& opt) {
  net::result<many_result> r;
  many_result& m = r.value;
  m.query.assign(query.begin(), query.end());
  for (const auto v : m.query) {
    if (v >= net.size()) {
      r.err = {net::error_code::bad_argument, "a query variable out of range"};
      return r;
    }
  }
  // Sorting comes before `unique`, which drops only neighbouring duplicates: {4, 1, 4} becomes {1,
  // 4}.
  std::sort(m.query.begin(), m.query.end());
  m.query.erase(std::unique(m.query.begin(), m.query.end()), m.query.end());
  if (m.query.empty()) {
    m.query.resize(net.size());
    for (std::uint32_t v = 0; v < net.size(); ++v) m.query[v] = v;
  }
  const std::size_t q = m.query.size();
  m.lower.assign(t.rows * q, std::numeric_limits<double>::quiet_NaN());
  m.upper.assign(t.rows * q, std::numeric_limits<double>::quiet_NaN());
  m.kinds.assign(t.rows * q, kind::impossible);

  infer::options base = opt.infer;
  // The threads are already spent on records, so each run stays on its own member; progress is
  // reported here per block and not by the single runs.
  base.threads = 1;
  base.query = m.query;
  base.progress = nullptr;

  team_rec tm;
  team_open(tm, std::max(1, opt.threads));
  const int members = tm.size;
  // One plan per member, each made once and reused by all the member's records.
  std::vector<infer::plan> plans;
  plans.reserve(static_cast<std::size_t>(members));
  for (int i = 0; i < members; ++i) {
    auto p = infer::plan::make(net);
    if (!p.ok()) {
      // The team is open by now, so every way out from here on has to close it.
      team_close(tm);
      r.err = p.err;
      return r;
    }
    plans.push_back(std::move(p.value));
  }
  struct scratch {
    infer::evidence ev;
    infer::posterior post;
  };
  std::vector<scratch> work(static_cast<std::size_t>(members));

  // Blocks of records claimed in turn; the first failing record in file order wins.
  const std::uint64_t block = 256;
  // Rounded up so that a short last block counts: 600 records make 3 blocks, the last of 88.
  const std::uint64_t blocks = (t.rows + block - 1) / block;
  std::atomic<std::uint64_t> next{0}, done{0}, impossible{0};
  std::atomic<std::uint64_t> failed_at{std::numeric_limits<std::uint64_t>::max()};
  std::mutex lock;
  net::error failure;
  auto last = std::chrono::steady_clock::now();
  auto job = [&](int, int member) {
    auto& w = work[static_cast<std::size_t>(member)];
    auto& pl = plans[static_cast<std::size_t>(member)];
    for (;;) {
      const std::uint64_t b = next.fetch_add(1);
      // Only blocks that begin after the failed record are skipped. With a failure at record 700,
      // the block at 768 is not started, but those at 0 and 256 still run and may find an earlier
      // one. This makes the reported record the same for any number of threads.
      if (b >= blocks || b * block > failed_at.load()) return;
      const std::uint64_t end = std::min(t.rows, (b + 1) * block);
      std::uint64_t bad = 0;
      for (std::uint64_t rec = b * block; rec < end; ++rec) {
        evidence_of(t, rec, w.ev);
        const net::error e = pl.run(w.ev, base, w.post);
        // The slots already hold NaN and `impossible`, so the record is only counted.
        if (e.code == net::error_code::impossible_evidence) {
          ++bad;
          continue;
        }
        if (e.code != net::error_code::none) {
          std::lock_guard<std::mutex> g(lock);
          // Compared under the lock, so that two members failing together cannot put the later
          // record over the earlier one.
          if (rec < failed_at.load()) {
            failed_at.store(rec);
            failure = {e.code, "record " + std::to_string(rec + 1) + " (line " +
                                   std::to_string(t.line[rec]) + "): " + e.message};
          }
          return;
        }
        for (std::size_t i = 0; i < q; ++i) {
          const std::uint32_t v = m.query[i];
          // The posterior is indexed by variable, the result by position in the query.
          m.lower[rec * q + i] = w.post.lower[v];
          m.upper[rec * q + i] = w.post.upper[v];
          m.kinds[rec * q + i] = row_kind(w.post, v);
        }
      }
      impossible.fetch_add(bad);
      // `fetch_add` returns the value before the addition, so the block's size is added once more
      // to get the total so far.
      const std::uint64_t d = done.fetch_add(end - b * block) + (end - b * block);
      if (opt.progress) {
        std::lock_guard<std::mutex> g(lock);
        const auto now = std::chrono::steady_clock::now();
        // At most about five calls a second, but the block that completes the table is reported
        // regardless.
        if (now - last > std::chrono::milliseconds(200) || d == t.rows) {
          last = now;
          opt.progress(d, t.rows);
        }
      }
    }
  };
  // This is the number of workers, not of blocks: each one loops until no block is left. It is 0
  // for a table without records, and then no job is run.
  const int parts = std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(members)) > 0
                        ? static_cast<int>(std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(members)))
                        : 0;
  if (parts > 0) team_for_members(tm, parts, job);
  team_close(tm);
  if (failure.code != net::error_code::none) {
    r.err = failure;
    r.value = {};
    return r;
  }
  m.impossible = impossible.load();
  return r;
}

}  // namespace ipb::data
