/// \file
/// Many records at once: each record's observed cells are its evidence, and the bounds of the
/// queried variables are computed for every record. One plan per thread is made once and reused
/// by every record; records are spread over threads, and the results are the same for any count.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data/records.hpp"
#include "infer/infer.hpp"
#include "net/network.hpp"

namespace ipb::data {

/// What a row's bounds are.
enum class kind : std::uint8_t {
  exact = 0,       ///< "exact": the bounds themselves (observed variables too)
  bracket = 1,     ///< "bracket": sound outer bounds of a search that ran out of budget
  estimate = 2,    ///< "estimate": loopy propagation, without a guarantee
  impossible = 3,  ///< "impossible": the record's evidence has probability 0 under every distribution
};

/// The name the outputs use ("exact", "bracket", "estimate", "impossible").
[[nodiscard]] const char* kind_name(kind k);

/// The kind of variable v's bounds in a posterior (v computed).
[[nodiscard]] kind row_kind(const infer::posterior& p, std::uint32_t v);

/// The states a variable's output rows are about: state 1 of a binary variable (the other is its
/// complement); every state once variables have more. Writes them to `out` (sized 2) and
/// returns the count.
int reported_states(const net::network& net, std::uint32_t v, int* out);

struct many_options {
  infer::options infer;  ///< per record (its threads are ignored: records are spread instead)
  int threads = 1;       ///< threads over records
  /// Called now and then with the records done so far and the total (from any thread, one call
  /// at a time).
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

/// Row r * query.size() + i is record r, query[i] (state 1).
struct many_result {
  std::vector<std::uint32_t> query;  ///< the variables, in index order
  std::vector<double> lower, upper;  ///< NaN for an impossible record
  std::vector<kind> kinds;
  std::uint64_t impossible = 0;  ///< records with impossible evidence
};

/// Bounds for every record of `t` (read for `net`) and the variables `query` (empty: all, in
/// index order). Errors: those of infer other than impossible_evidence (which marks the record's
/// rows and goes on), with the record's line in front; bad_argument for a query out of range.
[[nodiscard]] net::result<many_result> infer_records(const net::network& net, const table& t,
                                                     std::span<const std::uint32_t> query,
                                                     const many_options& opt = {});

/// One record's evidence (its observed cells).
void evidence_of(const table& t, std::uint64_t r, infer::evidence& out);

}  // namespace ipb::data
