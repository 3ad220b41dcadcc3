/// \file
/// What every reader shares: reading a whole file (gzip-compressed or not) within a memory limit,
/// checking that it is text, and naming a place in it as "file:line:column".
///
/// Lines and columns count from 1; a column counts characters (UTF-8 code points), so that it
/// matches what an editor shows for a file with names in any script. A tab is one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "net/network.hpp"

namespace ipb::formats {

/// Options every reader takes.
struct read_options {
  /// Most bytes that reading may take: the file's contents, the parser's working memory and the
  /// model together (0: the machine's physical memory). Checked before each large allocation, so
  /// a small file that would expand into a huge model is refused before it is expanded.
  std::uint64_t memory_limit = 0;
};

/// Bytes kept readable (as zeros) after the end of every buffer that read_file returns, so that
/// vectorised parsers may read past the end.
inline constexpr std::size_t text_padding = 64;

/// The whole contents of `path`, decompressed when it starts with the gzip signature (whatever
/// its name), with text_padding zero bytes allocated beyond size(). Errors: not_found (no such
/// file), io (cannot be read, damaged or truncated gzip data), too_large (contents above the
/// memory limit), out_of_memory.
[[nodiscard]] net::result<std::string> read_file(const std::string& path,
                                                 std::uint64_t memory_limit = 0);

/// The same for bytes already in memory (gzip-compressed or not), named `name` in messages.
[[nodiscard]] net::result<std::string> decompress(std::string_view bytes, std::string_view name,
                                                  std::uint64_t memory_limit = 0);

/// "name:line:column" of byte `offset` of `text`.
[[nodiscard]] std::string place(std::string_view name, std::string_view text, std::size_t offset);

/// Checks that `text` is UTF-8 text: valid UTF-8 and no control characters other than tab, line
/// feed, carriage return and form feed. On failure an `encoding` error naming the first bad byte
/// and its place ("net.json:3:7: not UTF-8 text (byte 0xff)" or "... binary data (byte 0x00)").
/// An empty text (or one of white space alone) is an error too ("net.json: the file is empty"),
/// code syntax.
[[nodiscard]] net::error check_text(std::string_view name, std::string_view text);

/// Bytes of a UTF-8 byte-order mark at the start of `text` (3 or 0).
[[nodiscard]] std::size_t bom_size(std::string_view text);

/// bad_argument "epsilon = E is outside [0, 1]" unless 0 <= epsilon <= 1 (the contamination of the
/// readers of one precise file), else none.
[[nodiscard]] net::error check_epsilon(double epsilon);

/// f(), a reader's whole work, or an out_of_memory error naming `name` when it runs out of memory.
template <class F>
[[nodiscard]] net::result<net::network> guard_memory(std::string_view name, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return {net::network(),
            {net::error_code::out_of_memory, std::string(name) + ": out of memory while reading"}};
  }
}

/// The lower-case file extension of `path` after any ".gz" ("net.bif.gz" -> "bif").
[[nodiscard]] std::string extension(std::string_view path);

}  // namespace ipb::formats
