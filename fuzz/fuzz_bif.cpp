// libFuzzer target: any bytes as BIF. An input holding the line "%%" is a pair (lower file
// before it, upper after); any other is one precise file, read with an epsilon taken from its
// length. The readers must return a network or an error, never crash; a network they return
// must hold valid intervals and survive the JSON round trip bit for bit.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "formats/bif.hpp"
#include "formats/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ipb::formats::read_options options;
  options.memory_limit = std::uint64_t{1} << 28;
  std::vector<std::string> notes;
  ipb::net::result<ipb::net::network> r;
  const std::size_t split = text.find("\n%%\n");
  if (split != std::string_view::npos) {
    r = ipb::formats::read_bif_pair_text(text.substr(0, split + 1), "lower.bif",
                                         text.substr(split + 4), "upper.bif", options, &notes);
    if (!r.ok() && !notes.empty()) std::abort();  // notes only with a network
    if (notes.size() > 2) std::abort();           // once per file
  } else {
    r = ipb::formats::read_bif_text(text, "net.bif", static_cast<double>(size % 11) / 10.0,
                                    options);
  }
  if (!r.ok()) {
    if (r.err.message.empty() || r.value.size() != 0) std::abort();
    return 0;
  }
  const auto lo = r.value.all_lower(), up = r.value.all_upper();
  for (std::size_t i = 0; i < lo.size(); ++i) {
    if (!(lo[i] >= 0.0 && lo[i] <= up[i] && up[i] <= 1.0)) std::abort();
  }
  auto back = ipb::formats::read_json_text(ipb::formats::to_json(r.value), "again.json", options);
  if (!back.ok() || !ipb::net::identical(r.value, back.value)) std::abort();
  return 0;
}
