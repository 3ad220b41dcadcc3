// The one escaping of strings for JSON that every writer uses: quotes and backslashes escaped,
// control characters as \n, \t, \r or \u00XX, everything else (UTF-8 included) as it is.
#pragma once

#include <string>
#include <string_view>

namespace ipb::formats {

inline void append_json_string(std::string& buf, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  buf.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buf.append(s.substr(from, i - from));
    from = i + 1;
    // The two-character escapes JSON has for the common control characters, \u00XX otherwise.
    const char* two = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n"
                    : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
    if (two != nullptr) {
      buf.append(two);
    } else {
      buf.append("\\u00");
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 15]);
    }
  }
  buf.append(s.substr(from));
  buf.push_back('"');
}

}  // namespace ipb::formats
