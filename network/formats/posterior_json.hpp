// The posterior as JSON, as `ipbounds-net infer --json` prints it: one object with the method,
// the evidence, the counts of each kind and every variable's bounds, kind and bracket, with the
// bounds of every state; numbers to 17 significant digits, so that they read back as the same
// doubles.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "infer/infer.hpp"
#include "infer/multi.hpp"
#include "net/network.hpp"

namespace ipb::formats {

/// Text for a file, collected in one buffer and written out by the megabyte.
class sink {
 public:
  explicit sink(std::FILE* f) : f_(f) { buf_.reserve(chunk + 4096); }
  ~sink() { flush(); }
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= chunk) flush();
  }
  void put(char c) { buf_.push_back(c); }
  /// The buffer, for writers that append to it directly.
  std::string& buffer() { return buf_; }
  void flush() {
    if (buf_.empty()) return;
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) ok_ = false;
    buf_.clear();
  }
  [[nodiscard]] bool ok() {
    flush();
    return ok_ && std::fflush(f_) == 0;
  }

 private:
  static constexpr std::size_t chunk = 1 << 20;
  std::FILE* f_;
  std::string buf_;
  bool ok_ = true;
};

/// A JSON string, escaped.
void put_json_string(sink& out, std::string_view s);

/// A number as JSON: 17 significant digits, always with a point or an exponent; null when not
/// finite. Kept as text so that a value printed twice is formatted once.
struct number_text {
  char buf[48];
  std::size_t len = 0;
  explicit number_text(double x) {
    if (!std::isfinite(x)) {
      std::memcpy(buf, "null", 4);
      len = 4;
      return;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf - 2, x, std::chars_format::general, 17);
    len = static_cast<std::size_t>(r.ptr - buf);
    if (std::string_view(buf, len).find_first_of(".e") == std::string_view::npos) {
      buf[len++] = '.';
      buf[len++] = '0';
    }
  }
  [[nodiscard]] std::string_view view() const { return {buf, len}; }
};

void put_number(sink& out, double x);

/// The posterior of `rows` (variable indices) given `ev`, on a binary network.
void write_posterior_json(sink& out, const net::network& net, const infer::posterior& p,
                          const infer::evidence& ev, const std::vector<std::uint32_t>& rows);

/// Whether every state of `v` is exact (or observed) in a multi-state result.
bool states_exact(const infer::multi_result& m, const net::network& net, std::uint32_t v);
/// Whether some state of `v` is an estimate in a multi-state result.
bool states_estimated(const infer::multi_result& m, const net::network& net, std::uint32_t v);
/// Whether `v` is observed in a multi-state result.
bool states_observed(const infer::multi_result& m, std::uint32_t v);
/// "bracket", "estimate" or "exact" (observed states are exact).
const char* state_kind_name(infer::multi_kind k);

/// A multi-state result in the same form: every state's bounds, binary variables as above. A
/// variable's kind is exact when every state is, else estimate when a state is one, else
/// bracket.
void write_states_json(sink& out, const net::network& net, const infer::multi_result& m,
                       const infer::evidence& ev, const std::vector<std::uint32_t>& rows,
                       bool interrupted);

}  // namespace ipb::formats
