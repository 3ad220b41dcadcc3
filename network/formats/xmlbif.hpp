/// \file
/// XMLBIF (the XML form of the Bayesian Interchange Format), read as one precise file with an
/// optional epsilon, like a BIF file (formats/bif.hpp): P(X = s | c) in [(1 - eps) p, (1 - eps) p
/// + eps] for every state, each row summing to 1 within 1e-6.
///
/// Read: `<NETWORK>` with an optional `<NAME>`, `<VARIABLE>` blocks (`<NAME>`, two or more
/// `<OUTCOME>`s, `<PROPERTY>`s ignored) and `<DEFINITION>` (or the older `<PROBABILITY>`)
/// blocks with `<FOR>`, `<GIVEN>`s in table order and `<TABLE>`: per parent configuration (the
/// first GIVEN slowest) the probabilities of the FOR variable's states, in order. Variables keep
/// the order of their blocks. Errors carry "file:line:column" (of the element concerned, or the
/// XML parser's own message for text that is not well-formed XML).
#pragma once

#include <string>
#include <string_view>

#include "formats/text.hpp"
#include "net/network.hpp"

namespace ipb::formats {

/// The epsilon-contaminated network of one XMLBIF file (gzip-compressed files are read too).
[[nodiscard]] net::result<net::network> read_xmlbif(const std::string& path, double epsilon = 0.0,
                                                    const read_options& options = {});

/// The same for a text in memory, called `name` in messages.
[[nodiscard]] net::result<net::network> read_xmlbif_text(std::string_view text,
                                                         std::string_view name,
                                                         double epsilon = 0.0,
                                                         const read_options& options = {});

}  // namespace ipb::formats
