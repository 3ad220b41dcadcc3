/// \file
/// Records: one observation (or none) per variable of a network, read from CSV.
///
///     smoker,cancer,xray
///     yes,,positive
///     0,1,
///
/// The header names the columns; each later line is one record. A cell holds a state name of its
/// column's variable, or its state number ("0", "1"); an empty cell is missing. Lines that are
/// empty are skipped. Fields may be double-quoted ("a,b", "" for a quote inside). A UTF-8 byte
/// order mark and CRLF line ends are accepted. Columns may come in any order and need not cover
/// every variable (a variable without a column is missing in every record).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/network.hpp"

namespace ipb::data {

/// A cell that holds no observation.
inline constexpr std::int8_t missing = -1;

/// Records as state codes: row r, variable v at cells[r * width + v] (v the network's index),
/// the state index or `missing`.
struct table {
  std::uint32_t width = 0;  ///< the network's variable count
  std::uint64_t rows = 0;
  std::vector<std::int8_t> cells;     ///< rows * width codes
  std::vector<std::uint8_t> column;   ///< per variable: 1 where the data had a column for it
  /// Per record: its line in the file (1 for the header), for messages.
  std::vector<std::uint64_t> line;

  [[nodiscard]] const std::int8_t* row(std::uint64_t r) const { return cells.data() + r * width; }
};

struct read_options {
  /// Every variable of the network must have a column (learning needs each family's counts).
  bool require_all = false;
  int threads = 1;  ///< threads for long unquoted files (the same table for any count)
  /// Files longer than this (and without quotes) are read in parts when threads > 1.
  std::size_t split_above = std::size_t{1} << 20;
};

/// Reads records for `net` from CSV text called `name` in messages. Errors (syntax, naming
/// "NAME:LINE:COLUMN"): an unknown or repeated column name, a record with another number of
/// fields than the header, a cell that is no state of its variable, an unterminated quote; with
/// require_all, a variable without a column (naming it). On error the table is empty.
[[nodiscard]] net::result<table> read_records(std::string_view text, std::string_view name,
                                              const net::network& net,
                                              const read_options& opt = {});

/// The same for a file (io or not_found when it cannot be read).
[[nodiscard]] net::result<table> read_records_file(const std::string& path,
                                                   const net::network& net,
                                                   const read_options& opt = {});

/// Records from codes already made (the Python side): `cells` holds rows * net.size() codes,
/// each missing or a state index; bad_argument names the first code out of range.
[[nodiscard]] net::result<table> table_from_codes(const net::network& net,
                                                  std::span<const std::int8_t> cells);

}  // namespace ipb::data
