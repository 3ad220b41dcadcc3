/*
 * Reads a table of records, infers bounds for the queried variables of each one, and writes them
 * as CSV. Inference and formatting are both given the thread count in opt. The text is built whole
 * in memory before anything is written, so a failure in reading or inference produces no rows.
 */
#include "cli/records.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/data_args.hpp"
#include "data/many.hpp"
#include "support/team.hpp"

namespace ipb::cli {

int run_records(const net::network& net, const std::string& data, const std::string& out,
                const infer::options& opt) {
  data::table t;
  if (!read_data(data, net, {false, opt.threads}, t)) return exit_bad_model;
  data::many_options mo;
  mo.infer = opt;
  mo.threads = opt.threads;
  const auto start = std::chrono::steady_clock::now();
  bool shown = false;
  if (isatty(STDERR_FILENO)) {
    // Nothing is drawn during the first second, so short runs stay quiet; shown remembers whether
    // there is a line to erase afterwards.
    mo.progress = [&](std::uint64_t done, std::uint64_t total) {
      if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return;
      std::fprintf(stderr, "\r%s: %llu of %llu records   ", program,
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
      std::fflush(stderr);
      shown = true;
    };
  }
  auto r = data::infer_records(net, t, opt.query, mo);
  if (shown) std::fputs("\r\033[K", stderr);
  if (!r.ok()) {
    complain(r.err.message);
    return exit_bad_model;
  }
  const data::many_result& m = r.value;
  const std::size_t q = m.query.size();

  // Rows formatted in blocks of records on the team, joined in order.
  const std::uint64_t block = 4096;
  // Rounds up so that a partial last block counts: 10000 rows give 14095 / 4096 = 3 blocks, the
  // last holding 1808 records. No rows give no blocks, and only the header is written.
  const std::uint64_t blocks = (t.rows + block - 1) / block;
  // Each block has its own string, so members append without a lock.
  std::vector<std::string> texts(blocks);
  auto format = [&](std::uint64_t b) {
    std::string& s = texts[b];
    // Room for the 20 digits of the largest 64-bit number, the comma and the terminator.
    char num[24];
    for (std::uint64_t rec = b * block; rec < std::min(t.rows, (b + 1) * block); ++rec) {
      const auto len = std::snprintf(num, sizeof num, "%llu,", static_cast<unsigned long long>(rec + 1));
      for (std::size_t i = 0; i < q; ++i) {
        const std::uint32_t v = m.query[i];
        int states[2];
        const int n = data::reported_states(net, v, states);
        for (int k = 0; k < n; ++k) {
          s.append(num, static_cast<std::size_t>(len));
          s += net.var_name(v);
          s += ',';
          s += net.state_name(v, states[k]);
          s += ',';
          // Results lie record by record, q entries each: with q = 3, record 2 and query position
          // 1 are at index 7.
          const data::kind kd = m.kinds[rec * q + i];
          if (kd != data::kind::impossible) {
            append_shortest(s, m.lower[rec * q + i]);
            s += ',';
            append_shortest(s, m.upper[rec * q + i]);
            s += ',';
          } else {
            // Both bounds stay empty but keep their commas, so the row still has six fields.
            s += ",,";
          }
          s += data::kind_name(kd);
          s += '\n';
        }
      }
    }
  };
  {
    team_rec tm;
    team_open(tm, opt.threads);
    std::atomic<std::uint64_t> next{0};
    team_for_members(tm, static_cast<int>(std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(tm.size))),
                     [&](int, int) {
                       // fetch_add hands out each block index once, so a member that finishes
                       // early takes the next block; an index at or past blocks ends its loop.
                       for (std::uint64_t b; (b = next.fetch_add(1)) < blocks;) format(b);
                     });
    // The helpers hold a pointer to tm, a local, so the team must be closed before this scope
    // ends.
    team_close(tm);
  }
  // Joining by block index restores record order, whichever block was finished first.
  const std::string text = joined("record,variable,state,lower,upper,kind\n", texts);
  if (!write_text(out.empty() ? "-" : out, text)) return exit_bad_model;
  // Impossible records are reported on stderr but do not change the exit code.
  if (m.impossible) {
    complain(std::to_string(m.impossible) + " of " + std::to_string(t.rows) +
             " records have evidence of probability 0 under every distribution (kind "
             "\"impossible\", no bounds)");
  }
  return exit_ok;
}

}  // namespace ipb::cli
