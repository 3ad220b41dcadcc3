/// \file
/// A flat hash index from names to the ids of a caller's array of names: open addressing with
/// linear probing over one array of (id, hash tag) slots. It stores no strings, so copying it is
/// copying one array, and a lookup touches one slot and, when the tags match, one name.
///
/// `Names` is any random-access container whose elements compare equal to a std::string_view
/// (std::vector<std::string>, std::vector<std::string_view>, ...); the index only stays right
/// while the names it was built from do not change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipb::net {

class name_index {
 public:
  /// Makes room for `n` names (a load of at most one half) and empties the index.
  void reset(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, slot{empty_id, 0});
    mask_ = size - 1;
  }

  /// Adds `id` under `names[id]` unless that name is present; returns the id the name has.
  template <class Names>
  std::uint32_t insert(std::uint32_t id, const Names& names) {
    const std::string_view name = names[id];
    const std::uint64_t h = hash_of(name);
    return place(id, h, names);
  }

  /// insert() for ids added one after another (0, 1, 2, ...), growing the index as needed:
  /// `id` is names.size() - 1 and every earlier id is in the index already.
  template <class Names>
  std::uint32_t push(std::uint32_t id, const Names& names) {
    if (2 * (std::size_t{id} + 1) > slots_.size()) {
      reset(std::max<std::size_t>(2 * (std::size_t{id} + 1), 64));
      for (std::uint32_t j = 0; j < id; ++j) place(j, hash_of(names[j]), names);
    }
    return insert(id, names);
  }

  /// insert() of ids 0 .. names.size() - 1 in order, with the slots of later names fetched
  /// while earlier ones are placed. Returns the first id whose name was already present (with
  /// the id that name has in `first`), or -1 when all names differ.
  template <class Names>
  std::int64_t insert_all(const Names& names, std::uint32_t& first) {
    const std::size_t n = names.size();
    constexpr std::size_t ahead = 16;
    std::uint64_t h[ahead];
    for (std::size_t i = 0; i < std::min(n, ahead); ++i) h[i] = hash_of(names[i]);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t hi = h[i % ahead];
      if (i + ahead < n) {
        h[i % ahead] = hash_of(names[i + ahead]);
        __builtin_prefetch(&slots_[h[i % ahead] & mask_]);
      }
      const auto id = static_cast<std::uint32_t>(i);
      const std::uint32_t got = place(id, hi, names);
      if (got != id) {
        first = got;
        return static_cast<std::int64_t>(i);
      }
    }
    return -1;
  }

  /// The id of `name`, or -1.
  template <class Names>
  [[nodiscard]] std::int64_t find(std::string_view name, const Names& names) const {
    if (slots_.empty()) return -1;
    return find_hashed(name, hash_of(name), names);
  }

  /// find() for every name of `keys` into `ids` (same length), with the memory of later lookups
  /// fetched while earlier ones compare, which hides most of their cache misses.
  template <class Keys, class Names>
  void find_all(const Keys& keys, std::span<std::int64_t> ids, const Names& names) const {
    const std::size_t n = keys.size();
    if (slots_.empty()) {
      std::fill(ids.begin(), ids.end(), -1);
      return;
    }
    std::vector<std::uint64_t> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = hash_of(keys[i]);
    // Three stages some lookups apart: fetch the slot, then the name it holds, then compare.
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < n + ahead; ++i) {
      if (i < n) __builtin_prefetch(&slots_[h[i] & mask_]);
      if (i >= ahead / 2 && i - ahead / 2 < n) {
        const slot& s = slots_[h[i - ahead / 2] & mask_];
        if (s.id != empty_id) __builtin_prefetch(&names[s.id]);
      }
      if (i >= ahead) ids[i - ahead] = find_hashed(keys[i - ahead], h[i - ahead], names);
    }
  }

  [[nodiscard]] std::size_t bytes() const { return slots_.capacity() * sizeof(slot); }

  /// The hash the index uses.
  [[nodiscard]] static std::uint64_t hash_of(std::string_view s) {
    // std::hash's value mixed once more, so that the low bits (the slot) and the high bits (the
    // tag) are independent.
    std::uint64_t h = std::hash<std::string_view>{}(s);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }

 private:
  struct slot {
    std::uint32_t id;   // empty_id when free
    std::uint32_t tag;  // high half of the name's hash
  };
  static constexpr std::uint32_t empty_id = 0xffffffffu;

  template <class Names>
  std::uint32_t place(std::uint32_t id, std::uint64_t h, const Names& names) {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::string_view name = names[id];
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.id == empty_id) {
        s = {id, tag};
        return id;
      }
      if (s.tag == tag && std::string_view(names[s.id]) == name) return s.id;
    }
  }

  template <class Names>
  [[nodiscard]] std::int64_t find_hashed(std::string_view name, std::uint64_t h,
                                         const Names& names) const {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.id == empty_id) return -1;
      if (s.tag == tag && std::string_view(names[s.id]) == name) return s.id;
    }
  }

  std::vector<slot> slots_;
  std::uint64_t mask_ = 0;
};

}  // namespace ipb::net
