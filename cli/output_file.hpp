/// \file
/// Writing an output file whole or not at all: into a temporary file beside it, renamed over it
/// once complete, so that a failure (a full disk, an error while writing) never leaves half a
/// file behind. "-" writes to stdout; an existing special file (/dev/null, a pipe) is written
/// directly.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "net/network.hpp"

namespace ipb::cli {

/// Runs `fill` on a stream for `path`; returns none or an io error naming the file.
[[nodiscard]] net::error write_output(const std::string& path,
                                      const std::function<net::error(std::ostream&)>& fill);

}  // namespace ipb::cli
