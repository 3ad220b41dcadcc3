/// \file
/// `ipbounds-net infer MODEL --records DATA.csv`: the bounds of the queried variables for every
/// record of a CSV file, each record's observed cells its evidence. The infer subcommand calls
/// it when --records is given.
#pragma once

#include <string>

#include "infer/infer.hpp"
#include "net/network.hpp"

namespace ipb::cli {

/// Writes `record,variable,state,lower,upper,kind` rows to `out` ("-" or empty: stdout) for
/// the records in `data` and the variables opt.query (empty: all), threads over records;
/// progress on a terminal's stderr. Returns the exit code.
[[nodiscard]] int run_records(const net::network& net, const std::string& data,
                              const std::string& out, const infer::options& opt);

}  // namespace ipb::cli
