/*
 * Maps names to ids by probing slots_, whose size is a power of two so that mask_ can wrap an
 * index. The slots keep ids and hash tags only, so a caller passes the same vector of names to
 * each call, with the indexed names unchanged in their places. reset() comes first, sized for
 * every name to follow: the probe loops end only at a match or a free slot.
 */
#include "net/name_index.hpp"

#include <algorithm>
#include <functional>

namespace ipb::net {
namespace {

std::uint64_t hash_of(std::string_view s) {
  // std::hash's bytes mixed once more, so that the low bits (the slot) and the high bits (the
  // tag) are independent.
  std::uint64_t h = std::hash<std::string_view>{}(s);
  // The shifts carry high bits down and the odd multiplier carries low bits up. Each step can be
  // undone, so different std::hash values stay different.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

void name_index::reset(std::size_t n) {
  // For n = 100 the size doubles from 16 to 256, the first one that is at least 200, and mask_
  // becomes 255.
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, slot{empty_id, 0});
  mask_ = size - 1;
}

std::uint32_t name_index::insert(std::uint32_t id, const std::vector<std::string>& names) {
  const std::string_view name = names[id];
  const std::uint64_t h = hash_of(name);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    slot& s = slots_[i];
    if (s.id == empty_id) {
      s = {id, tag};
      return id;
    }
    if (s.tag == tag && names[s.id] == name) return s.id;
  }
}

std::int64_t name_index::insert_all(const std::vector<std::string>& names, std::uint32_t& first) {
  const std::size_t n = names.size();
  constexpr std::size_t ahead = 16;
  // With fewer than 16 names, i % ahead is i itself, so a ring of n entries is enough.
  std::vector<std::uint64_t> h(std::min(n, ahead));
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = hash_of(names[i]);
  for (std::size_t i = 0; i < n; ++i) {
    // A ring of the hashes `ahead` names on, whose slots are fetched while this one is placed.
    const std::uint64_t hi = h[i % ahead];
    if (i + ahead < n) {
      h[i % ahead] = hash_of(names[i + ahead]);
      __builtin_prefetch(&slots_[h[i % ahead] & mask_]);
    }
    const auto tag = static_cast<std::uint32_t>(hi >> 32);
    const auto id = static_cast<std::uint32_t>(i);
    for (std::uint64_t j = hi & mask_;; j = (j + 1) & mask_) {
      slot& s = slots_[j];
      if (s.id == empty_id) {
        s = {id, tag};
        break;
      }
      if (s.tag == tag && names[s.id] == names[i]) {
        first = s.id;
        return static_cast<std::int64_t>(i);
      }
    }
  }
  return -1;
}

std::int64_t name_index::find_hashed(std::string_view name, std::uint64_t h,
                                     const std::vector<std::string>& names) const {
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const slot& s = slots_[i];
    if (s.id == empty_id) return -1;
    if (s.tag == tag && names[s.id] == name) return s.id;
  }
}

std::int64_t name_index::find(std::string_view name, const std::vector<std::string>& names) const {
  // Before a reset() there is no slot to probe, so find_hashed() must not be reached.
  if (slots_.empty()) return -1;
  return find_hashed(name, hash_of(name), names);
}

void name_index::find_all(std::span<const std::string> keys, std::span<std::int64_t> ids,
                          const std::vector<std::string>& names) const {
  const std::size_t n = keys.size();
  if (slots_.empty()) {
    for (auto& id : ids) id = -1;
    return;
  }
  std::vector<std::uint64_t> h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = hash_of(keys[i]);
  // Three stages a few lookups apart: fetch the slot, then the name it points to, then compare.
  constexpr std::size_t ahead = 16;
  // The 16 extra rounds drain the last lookups: keys[0] has its slot fetched at i = 0, its name at
  // i = 8 and its comparison at i = 16.
  for (std::size_t i = 0; i < n + ahead; ++i) {
    if (i < n) __builtin_prefetch(&slots_[h[i] & mask_]);
    if (i >= ahead / 2 && i - ahead / 2 < n) {
      const slot& s = slots_[h[i - ahead / 2] & mask_];
      if (s.id != empty_id) __builtin_prefetch(&names[s.id]);
    }
    if (i >= ahead) ids[i - ahead] = find_hashed(keys[i - ahead], h[i - ahead], names);
  }
}

}  // namespace ipb::net
