/// \file
/// A flat hash index from names to the ids of a caller's vector of names: open addressing with
/// linear probing over one array of (id, hash tag) slots. It stores no strings, so copying it is
/// copying one array, and a lookup touches one slot and, when the tags match, one name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipb::net {

class name_index {
 public:
  /// Makes room for `n` names (a load of at most one half) and empties the index.
  void reset(std::size_t n);
  /// Adds `id` under `names[id]` unless that name is present; returns the id the name has.
  std::uint32_t insert(std::uint32_t id, const std::vector<std::string>& names);
  /// insert() of ids 0 .. names.size() - 1 in order; returns the first id whose name was
  /// already present (with the id it has in `first`), or -1 when all names differ.
  std::int64_t insert_all(const std::vector<std::string>& names, std::uint32_t& first);
  /// The id of `name`, or -1.
  [[nodiscard]] std::int64_t find(std::string_view name,
                                  const std::vector<std::string>& names) const;
  /// find() for every name of `keys` into `ids` (same length), with the memory of later lookups
  /// fetched while earlier ones compare, which hides most of their cache misses.
  void find_all(std::span<const std::string> keys, std::span<std::int64_t> ids,
                const std::vector<std::string>& names) const;
  [[nodiscard]] std::size_t bytes() const { return slots_.capacity() * sizeof(slot); }

 private:
  struct slot {
    std::uint32_t id;   // empty_id when free
    std::uint32_t tag;  // high half of the name's hash
  };
  static constexpr std::uint32_t empty_id = 0xffffffffu;
  [[nodiscard]] std::int64_t find_hashed(std::string_view name, std::uint64_t h,
                                         const std::vector<std::string>& names) const;
  std::vector<slot> slots_;
  std::uint64_t mask_ = 0;
};

}  // namespace ipb::net
