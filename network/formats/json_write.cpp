// Writing the JSON network format: numbers by std::to_chars (the shortest text that reads back
// as the same double), strings escaped as JSON requires, through one buffer flushed in blocks.
#include <charconv>
#include <cstring>
#include <ostream>

#include "formats/json.hpp"
#include "formats/json_text.hpp"

namespace ipb::formats {
namespace {

// Appends to a string and hands full blocks to `sink`, so that a large network streams out
// without its whole text in memory.
template <class Sink>
class writer {
 public:
  // The sink is held by reference and must outlive the writer. The extra 256 bytes leave room for
  // the text that carries the buffer past a full block before it is flushed.
  explicit writer(Sink& sink) : sink_(sink) { buf_.reserve(block + 256); }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= block) flush();
  }
  // Only the string_view overload checks for a full block. Characters, numbers and escaped text
  // just append, and the next put of a string flushes what they added.
  void put(char c) { buf_.push_back(c); }
  void number(double x) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, x);
    buf_.append(b, r.ptr);
  }
  void text(std::string_view s) { append_json_string(buf_, s); }
  void flush() {
    sink_(buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t block = std::size_t{1} << 20;
  Sink& sink_;
  std::string buf_;
};

// Writes one object per variable in index order, naming parents by name. There is no flush on
// destruction, so the call at the end is what delivers the last partial block.
template <class Sink>
void write_all(const net::network& net, Sink& sink) {
  writer<Sink> w(sink);
  w.put('{');
  if (!net.name().empty()) {
    w.put("\"name\": ");
    w.text(net.name());
    w.put(",\n ");
  }
  w.put("\"variables\": [");
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    w.put(v ? ",\n  " : "\n  ");
    w.put("{\"name\": ");
    w.text(net.var_name(v));
    const int k = net.state_count(v);
    // State names are left out when they are exactly "0" and "1" in that order; names in the order
    // "1", "0" are written.
    if (k != 2 || net.state_name(v, 0) != "0" || net.state_name(v, 1) != "1") {
      w.put(", \"states\": [");
      for (int s = 0; s < k; ++s) {
        if (s) w.put(", ");
        w.text(net.state_name(v, s));
      }
      w.put(']');
    }
    w.put(", \"parents\": [");
    const auto pa = net.parents(v);
    for (std::size_t j = 0; j < pa.size(); ++j) {
      if (j) w.put(", ");
      w.text(net.var_name(pa[j]));
    }
    w.put("], \"p\": [");
    // With more than two states each parent configuration is an element of its own: a list of
    // vertices, or a list with one entry per state. Otherwise "p" is a flat list of the entries of
    // lower and upper.
    if (k > 2) {
      for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
        if (x) w.put(", ");
        const net::row_view r = net.row(v, x);
        if (r.kind == net::row_kind::vertices) {
          w.put("{\"vertices\": [");
          for (std::uint32_t i = 0; i < r.vertex_count(); ++i) {
            w.put(i ? ", [" : "[");
            for (int s = 0; s < k; ++s) {
              if (s) w.put(", ");
              w.number(r.vertex(i, s));
            }
            w.put(']');
          }
          w.put("]}");
          continue;
        }
        w.put('[');
        for (int s = 0; s < k; ++s) {
          if (s) w.put(", ");
          const double l = r.lower(s), u = r.upper(s);
          // Compares bits rather than values, so a single number is written only when nothing is
          // lost: -0.0 and 0.0 compare equal but are still written as a pair.
          if (std::memcmp(&l, &u, sizeof(double)) == 0) {
            w.number(l);
          } else {
            w.put('[');
            w.number(l);
            w.put(", ");
            w.number(u);
            w.put(']');
          }
        }
        w.put(']');
      }
      w.put("]}");
      continue;
    }
    const auto lo = net.lower(v), up = net.upper(v);
    for (std::size_t x = 0; x < lo.size(); ++x) {
      if (x) w.put(", ");
      if (std::memcmp(&lo[x], &up[x], sizeof(double)) == 0) {
        w.number(lo[x]);
      } else {
        w.put('[');
        w.number(lo[x]);
        w.put(", ");
        w.number(up[x]);
        w.put(']');
      }
    }
    w.put("]}");
  }
  w.put(net.size() ? "\n ]}\n" : "]}\n");
  w.flush();
}

}  // namespace

net::error write_json(const net::network& net, std::ostream& out) {
  auto sink = [&out](const std::string& s) {
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  };
  write_all(net, sink);
  out.flush();
  // One test at the end is enough, since a stream that failed on an earlier block stays failed.
  if (!out) return {net::error_code::io, "could not write the JSON text"};
  return {};
}

// Same text as write_json, but the sink collects the blocks, so the whole of it is held in memory.
std::string to_json(const net::network& net) {
  std::string all;
  auto sink = [&all](const std::string& s) { all.append(s); };
  write_all(net, sink);
  return all;
}

}  // namespace ipb::formats
