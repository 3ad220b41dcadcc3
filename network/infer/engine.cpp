/*
 * Lays evidence out by schedule position, sizes each thread's buffers, checks that the widest
 * node's scratch fits in memory, and packs the network's tables in schedule order. The evidence
 * must be built before the lookups by position, which binary-search the sorted likelihoods that
 * build leaves behind.
 */
#include "infer/engine.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace ipb::infer {

// Starts from a clean state, so one object serves run after run. A repeated observation of the
// same state is no conflict; with differing states the later one is kept and the index of the
// first conflict is returned.
std::int64_t position_evidence::build(const evidence& ev, const big_vector<std::uint32_t>& pos) {
  const std::size_t N = pos.size();
  state.assign(N, -1);
  has_soft.assign(N, 0);
  std::int64_t twice = -1;
  for (std::size_t i = 0; i < ev.observed.size(); ++i) {
    const observation& o = ev.observed[i];
    std::int8_t& s = state[pos[o.var]];
    if (s >= 0 && s != o.state && twice < 0) twice = static_cast<std::int64_t>(i);
    s = static_cast<std::int8_t>(o.state);
  }
  std::vector<std::uint32_t> order(ev.soft.size());
  std::iota(order.begin(), order.end(), 0u);
  // soft_count and append binary-search soft_pos, so it must be ascending; stability keeps several
  // likelihoods on one variable in the order they were given.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return pos[ev.soft[a].var] < pos[ev.soft[b].var];
  });
  soft_pos.clear();
  soft_val.clear();
  for (const std::uint32_t i : order) {
    const likelihood& l = ev.soft[i];
    soft_pos.push_back(pos[l.var]);
    soft_val.push_back(odds::from_prob(interval{l.lo, l.hi}));
    has_soft[pos[l.var]] = 1;
  }
  pieces = ev.observed.size() + ev.soft.size();
  return twice;
}

// The flag spares the search at positions without likelihoods; otherwise the count is the length
// of the run of equal positions.
int position_evidence::soft_count(std::uint32_t k) const {
  if (!has_soft[k]) return 0;
  const auto r = std::equal_range(soft_pos.begin(), soft_pos.end(), k);
  return static_cast<int>(r.second - r.first);
}

void position_evidence::append(std::uint32_t k, interval* args, int& count) const {
  // In odds codes certainty of state 1 is infinity and of state 0 is zero. A position observed as
  // 1 with two likelihoods thus adds three entries.
  if (state[k] >= 0) args[count++] = state[k] ? interval{odds::inf, odds::inf} : interval{0.0, 0.0};
  if (!has_soft[k]) return;
  auto it = std::lower_bound(soft_pos.begin(), soft_pos.end(), k);
  for (; it != soft_pos.end() && *it == k; ++it) {
    args[count++] = soft_val[static_cast<std::size_t>(it - soft_pos.begin())];
  }
}

// Buffers grow but never shrink, so a worker kept between runs allocates again only for a larger
// node.
void propagation_worker::reserve(int n, int arg_count) {
  const auto un = static_cast<std::size_t>(n);
  const auto ua = static_cast<std::size_t>(arg_count);
  if (args.size() < ua) args.resize(ua);
  if (each.size() < ua) each.resize(ua);
  if (each_scratch.size() < combine_each_scratch(arg_count)) {
    each_scratch.resize(combine_each_scratch(arg_count));
  }
  if (ppa.size() < 2 * un) ppa.resize(2 * un);
  if (active.size() < un) active.resize(un);
  if (out.size() < un) out.resize(un);
}

// When no node exceeds fast_max_parents, wide_ stays 0 and check passes without looking at the
// sizes.
node_memory::node_memory(const net::network& net) {
  if (net.max_in_degree() <= fast_max_parents) return;
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    if (net.parents(v).size() > net.parents(widest_).size()) widest_ = v;
    wide_ += net.parents(v).size() > std::size_t{fast_max_parents};
  }
  each_ = direct_bytes(static_cast<int>(net.parents(widest_).size()));
  have_ = net::physical_memory();
  model_ = net.bytes();
}

net::error node_memory::check(const net::network& net, int threads) const {
  const std::uint64_t holders = std::min<std::uint64_t>(wide_, static_cast<std::uint64_t>(threads));
  // Testing model_ < have_ first keeps the unsigned subtraction from wrapping, and dividing avoids
  // an overflowing product. With 100 bytes in the machine, 40 in the model and 3 holders, each may
  // take up to 20.
  if (holders == 0 || (model_ < have_ && each_ <= (have_ - model_) / holders)) return {};
  const int n = static_cast<int>(net.parents(widest_).size());
  return {net::error_code::out_of_memory,
          "variable \"" + net.var_name(widest_) + "\" has " + std::to_string(n) +
              " parents: its bounds need " + std::to_string(each_) + " bytes of working memory" +
              (holders > 1 ? " on each of " + std::to_string(holders) + " threads" : "") +
              " beside the network's " + std::to_string(model_) +
              " bytes, more than the machine's " + std::to_string(have_)};
}

void schedule::copy_tables(const net::network& net, std::uint32_t k, std::uint32_t v,
                           std::uint64_t& t_at) {
  // Only the lower table's offset is kept; the upper one starts right after it, at a distance of
  // the lower table's size. tables_ must already have room for both, since std::copy does not grow
  // it.
  tab_[k] = t_at;
  const auto lo = net.lower(v), hi = net.upper(v);
  std::copy(lo.begin(), lo.end(), tables_.begin() + static_cast<std::ptrdiff_t>(t_at));
  t_at += lo.size();
  std::copy(hi.begin(), hi.end(), tables_.begin() + static_cast<std::ptrdiff_t>(t_at));
  t_at += hi.size();
}

std::uint64_t schedule::schedule_bytes() const {
  return held_bytes(tables_, orig_, pos_, tab_, levels_, stages_);
}

}  // namespace ipb::infer
