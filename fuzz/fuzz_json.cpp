// libFuzzer target: any bytes as a JSON network file. The reader must return a network or an
// error, never crash; a network it returns must write out and read back bit for bit, and draw.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/dot.hpp"
#include "formats/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ipb::formats::read_options options;
  options.memory_limit = std::uint64_t{1} << 28;
  auto r = ipb::formats::read_json_text(text, "fuzz.json", options);
  if (!r.ok()) {
    if (r.err.message.empty() || r.value.size() != 0) std::abort();
    return 0;
  }
  const std::string json = ipb::formats::to_json(r.value);
  auto back = ipb::formats::read_json_text(json, "again.json", options);
  if (!back.ok() || !ipb::net::identical(r.value, back.value)) std::abort();
  if (ipb::formats::to_json(back.value) != json) std::abort();
  if (!ipb::formats::to_dot(r.value).ok()) std::abort();
  return 0;
}
