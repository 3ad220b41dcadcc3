/*
 * Groups level boundaries into the stages that run_stages() walks, and replaces the thread team
 * when its clamped size changes.
 */
#include "infer/stages.hpp"

namespace ipb::infer {

std::vector<stage> make_stages(const std::vector<std::uint32_t>& levels, std::uint32_t min_split) {
  std::vector<stage> out;
  for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
    const std::uint32_t b = levels[l], e = levels[l + 1];
    const bool split = (e - b) >= min_split;
    // Only an unsplit stage can grow: levels {0, 1, 3, 103} with min_split 64 give [0, 3) unsplit,
    // then [3, 103) split.
    if (!split && !out.empty() && !out.back().split) {
      out.back().end = e;
    } else {
      out.push_back({b, e, split});
    }
  }
  return out;
}

void thread_team::resize(int size) {
  if (size < 1) size = 1;
  if (size > TEAM_MAX) size = TEAM_MAX;
  if (this->size() == size) return;
  stop();
  // A team of one holds no record, so size() reports 1 and run() calls f(0) directly.
  if (size == 1) return;
  tm_ = std::make_unique<team_rec>();
  team_open(*tm_, size);
}

void thread_team::stop() {
  if (!tm_) return;
  team_close(*tm_);
  tm_.reset();
}

}  // namespace ipb::infer
