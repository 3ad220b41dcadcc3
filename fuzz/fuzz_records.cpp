// libFuzzer target: any bytes as a CSV file of records for a small fixed network. The reader
// must return a table or an error, never crash; a table holds only states or gaps, one line
// number per record; and reading in parts on several threads gives the same table or the same
// error as reading whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/records.hpp"
#include "formats/json.hpp"

namespace {

const ipb::net::network& fixed_network() {
  static const ipb::net::network net = [] {
    auto r = ipb::formats::read_json_text(
        R"({"variables": [{"name": "C", "states": ["no", "yes"], "p": [0.5]},
            {"name": "A", "parents": ["C"], "p": [0.5, 0.5]},
            {"name": "B b", "states": ["lo", "hi"], "parents": ["C"], "p": [0.5, 0.5]}]})",
        "fixed.json");
    if (!r.ok()) std::abort();
    return std::move(r.value);
  }();
  return net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& net = fixed_network();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ipb::data::read_options whole;
  whole.require_all = size > 0 && (data[0] & 1);
  auto a = ipb::data::read_records(text, "fuzz.csv", net, whole);
  ipb::data::read_options parts = whole;
  parts.threads = 4;
  parts.split_above = 0;
  auto b = ipb::data::read_records(text, "fuzz.csv", net, parts);
  if (a.ok() != b.ok()) std::abort();
  if (!a.ok()) {
    if (a.err.message.empty() || a.err.message != b.err.message) std::abort();
    return 0;
  }
  const auto& t = a.value;
  if (t.cells.size() != t.rows * t.width || t.line.size() != t.rows) std::abort();
  for (const auto c : t.cells) {
    if (c != ipb::data::missing && (c < 0 || c > 1)) std::abort();
  }
  if (t.cells != b.value.cells || t.line != b.value.line) std::abort();
  return 0;
}
