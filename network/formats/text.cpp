/*
 * Turns a path or a block of bytes into text ready for a parser, and says where in that text
 * something is wrong. read_file loads the raw bytes and hands them to decompress when they open
 * with the gzip signature; decompress can also be called directly on bytes in memory. Both report
 * failure through the result's err, turn a failed allocation into an out_of_memory error, and
 * leave zeroed padding after the contents they return. check_text is a separate step for the
 * caller, and names a bad byte through place, which turns a byte offset into a line and a column.
 */
#include "formats/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace ipb::formats {
namespace {

using net::error;
using net::error_code;

error fail(error_code code, std::string message) { return error{code, std::move(message)}; }

std::uint64_t limit_of(std::uint64_t memory_limit) {
  return memory_limit ? memory_limit : net::physical_memory();
}

std::string too_large(std::string_view name, std::uint64_t limit) {
  return std::string(name) + ": the contents are larger than the memory limit of " +
         std::to_string(limit) + " bytes";
}

bool is_gzip(std::string_view b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b;
}

// Grows `s` to hold at least `n` bytes plus the padding, doubling so that appends stay linear,
// but never beyond `cap` bytes of contents (the memory limit), so that text growing towards the
// limit takes no more than the limit.
void reserve_padded(std::string& s, std::size_t n,
                    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) {
  if (s.capacity() >= n + text_padding) return;
  std::uint64_t want = std::max<std::uint64_t>(n, 2 * static_cast<std::uint64_t>(s.capacity()));
  // The cap limits the doubling, not the request: n wins when it is larger. With capacity 1000, n
  // 1001 and cap 1500, doubling asks for 2000, the cap cuts it to 1500 and 1564 bytes are
  // reserved.
  want = std::max<std::uint64_t>(n, std::min(want, cap));
  s.reserve(static_cast<std::size_t>(want) + text_padding);
}

// Zeros the padding beyond size(): the bytes exist (capacity), their values are then defined.
void zero_padding(std::string& s) {
  reserve_padded(s, s.size());
  const std::size_t n = s.size();
  // Room is already reserved, so the append does not move the buffer, and shrinking back to n
  // leaves the zeros in place. The padding belongs to this buffer: a copy of the string need not
  // have it, while a move hands it on.
  s.append(text_padding, '\0');
  s.resize(n);
}

}  // namespace

net::result<std::string> decompress(std::string_view bytes, std::string_view name,
                                    std::uint64_t memory_limit) {
  net::result<std::string> out;
  const std::uint64_t limit = limit_of(memory_limit);
  try {
    if (!is_gzip(bytes)) {
      if (bytes.size() > limit) {
        out.err = fail(error_code::too_large, too_large(name, limit));
        return out;
      }
      out.value.reserve(bytes.size() + text_padding);
      out.value.assign(bytes);
      zero_padding(out.value);
      return out;
    }
    z_stream z{};
    // 15 + 32: a window of 2^15 and automatic detection of the gzip header.
    if (inflateInit2(&z, 15 + 32) != Z_OK) {
      out.err = fail(error_code::out_of_memory, std::string(name) + ": cannot start zlib");
      return out;
    }
    struct closer {
      z_stream* z;
      ~closer() { inflateEnd(z); }
    } close_at_end{&z};
    std::string& s = out.value;
    reserve_padded(s, std::min<std::uint64_t>(limit, 4 * bytes.size()));
    std::size_t in_at = 0;
    std::string chunk(std::size_t{1} << 18, '\0');
    for (;;) {
      // avail_in is a 32-bit count, so larger input is fed in slices of at most 2^30 bytes.
      const std::size_t in_room = std::min<std::size_t>(bytes.size() - in_at, std::size_t{1} << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_at));
      z.avail_in = static_cast<uInt>(in_room);
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      in_at += in_room - z.avail_in;
      const std::size_t made = chunk.size() - z.avail_out;
      if (s.size() + made > limit) {
        // A fresh string, not clear(), frees the memory and leaves no partial text beside the
        // error.
        s = std::string();
        out.err = fail(error_code::too_large,
                       std::string(name) +
                           ": the decompressed contents are larger than the memory limit of " +
                           std::to_string(limit) + " bytes");
        return out;
      }
      reserve_padded(s, s.size() + made, limit);
      s.append(chunk.data(), made);
      if (rc == Z_STREAM_END) {
        // Concatenated gzip members form one file, as gunzip reads them; anything else after
        // the end of the data is damage (or a second file glued on), never silently dropped.
        if (in_at < bytes.size() && is_gzip(bytes.substr(in_at))) {
          inflateReset(&z);
          continue;
        }
        if (in_at < bytes.size()) {
          s = std::string();
          out.err = fail(error_code::io, std::string(name) + ": " +
                                             std::to_string(bytes.size() - in_at) +
                                             " bytes after the end of the gzip data");
          return out;
        }
        break;
      }
      if (rc == Z_MEM_ERROR) {
        s = std::string();
        out.err = fail(error_code::out_of_memory, std::string(name) + ": zlib ran out of memory");
        return out;
      }
      // Z_BUF_ERROR only says that this call could make no progress; the truncation test below
      // decides what that means.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        s = std::string();
        out.err = fail(error_code::io, std::string(name) + ": the gzip data is damaged (" +
                                           (z.msg ? z.msg : "inflate failed") + ")");
        return out;
      }
      // Running out of input is not enough to call the data cut short, since zlib may still hold
      // output that did not fit in chunk. Only a round that also makes nothing shows that the end
      // of the stream is not coming.
      if (made == 0 && in_at == bytes.size()) {
        s = std::string();
        out.err = fail(error_code::io, std::string(name) + ": the gzip data is truncated");
        return out;
      }
    }
    zero_padding(s);
  } catch (const std::bad_alloc&) {
    out.value = std::string();
    out.err = fail(error_code::out_of_memory, std::string(name) + ": out of memory while reading");
  }
  return out;
}

net::result<std::string> read_file(const std::string& path, std::uint64_t memory_limit) {
  net::result<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    out.err = fail(e == ENOENT ? error_code::not_found : error_code::io,
                   "cannot open '" + path + "': " + std::strerror(e));
    return out;
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_at_end{fd};
  // Zeroed, so that when fstat fails the mode matches neither a directory nor a regular file and
  // reading goes on with the default hint.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    out.err = fail(error_code::io, "cannot read '" + path + "': it is a directory");
    return out;
  }
  const std::uint64_t limit = limit_of(memory_limit);
  std::string raw;
  try {
    std::size_t hint = 1 << 16;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.err = fail(error_code::too_large, "'" + path + "' is " + std::to_string(st.st_size) +
                                                  " bytes, more than the memory limit of " +
                                                  std::to_string(limit) + " bytes");
        return out;
      }
      // The extra byte lets the last read, the one that returns 0, happen without growing the
      // buffer: a 1000-byte file fills 1000 of at least 1001 places.
      hint = static_cast<std::size_t>(st.st_size) + 1;
    }
    reserve_padded(raw, hint);
    for (;;) {
      // Full means that only the padding is left. Inside the loop the limit is tested only at this
      // point, so a pipe may end above it; the check after the loop catches that.
      if (raw.size() + text_padding == raw.capacity()) {
        if (raw.size() >= limit) {
          out.err =
              fail(error_code::too_large, "'" + path + "' is larger than the memory limit of " +
                                              std::to_string(limit) + " bytes");
          return out;
        }
        reserve_padded(raw, 2 * raw.size());
      }
      const std::size_t old = raw.size();
      raw.resize(raw.capacity() - text_padding);
      const ssize_t got = ::read(fd, raw.data() + old, raw.size() - old);
      if (got < 0) {
        if (errno == EINTR) {
          raw.resize(old);
          continue;
        }
        const int e = errno;
        out.err = fail(error_code::io, "cannot read '" + path + "': " + std::strerror(e));
        return out;
      }
      raw.resize(old + static_cast<std::size_t>(got));
      if (got == 0) break;
    }
  } catch (const std::bad_alloc&) {
    out.err = fail(error_code::out_of_memory, "out of memory while reading '" + path + "'");
    return out;
  }
  if (!is_gzip(raw)) {
    if (raw.size() > limit) {
      out.err = fail(error_code::too_large, too_large(path, limit));
      return out;
    }
    zero_padding(raw);
    out.value = std::move(raw);
    return out;
  }
  // The compressed bytes count against the limit while the text is made.
  const std::uint64_t left = raw.size() < limit ? limit - raw.size() : 1;
  // `left` is at least 1 because decompress takes 0 to mean all physical memory. With a limit of
  // 1000, 300 compressed bytes leave 700 for the text.
  return decompress(raw, path, left);
}

std::string place(std::string_view name, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // Each newline before the offset moves start to the byte after it. For offset 4 in "ab\ncd" the
  // line is 2 and start is 3, so one character precedes the place and the answer is 2:2.
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  // A byte-order mark takes no column, so the first character after it is column 1; min keeps
  // start from passing an offset that falls inside the mark.
  if (line == 1) start = std::min(bom_size(text), offset);
  std::size_t column = 1;
  for (std::size_t i = start; i < offset; ++i) {
    // Continuation bytes (10xxxxxx) do not start a character.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++column;
  }
  return std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::size_t bom_size(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII; they and
  // stray continuation bytes end in the 0 below.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads that follow, which would otherwise run past the end on a sequence
  // cut off there.
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t j = 2; j < n; ++j) {
    if ((at(i + j) & 0xc0) != 0x80) return 0;
  }
  return n;
}

char hex_digit(unsigned d) { return static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10)); }

}  // namespace

net::error check_text(std::string_view name, std::string_view text) {
  {
    // The mark is stepped over first, so a file with nothing but a byte-order mark and white space
    // also counts as empty.
    std::size_t i = bom_size(text);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f')) {
      ++i;
    }
    if (i == text.size()) {
      return fail(error_code::syntax, std::string(name) + ": the file is empty");
    }
  }
  // A branch-free pass first: almost every file is plain text, and this runs at memory speed.
  unsigned high = 0, control = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    high |= c & 0x80u;
    control |= static_cast<unsigned>(c < 0x20) & static_cast<unsigned>(c != '\t') &
               static_cast<unsigned>(c != '\n') & static_cast<unsigned>(c != '\r') &
               static_cast<unsigned>(c != '\f');
    control |= static_cast<unsigned>(c == 0x7f);
  }
  if (!high && !control) return {};
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    const bool bad_control =
        c == 0x7f || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f');
    if (n == 0 || bad_control) {
      const std::string byte = std::string("byte 0x") + hex_digit(c >> 4) + hex_digit(c & 15);
      return fail(error_code::encoding, place(name, text, i) + ": " +
                                            (n == 0 ? "not UTF-8 text (" : "binary data (") + byte +
                                            ")");
    }
    i += n;
  }
  return {};
}

std::string extension(std::string_view path) {
  std::string p(path);
  for (char& c : p) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Directories are cut off first, or the dot in "a.d/net" would yield "d/net".
  const std::size_t slash = p.find_last_of('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // A file called just ".gz" keeps its name, and its leading dot then gives no extension, as for
  // ".bif".
  if (base.size() > 3 && base.ends_with(".gz")) base.resize(base.size() - 3);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1);
}

net::error check_epsilon(double epsilon) {
  // Written as the range that passes, so that a NaN, which fails both comparisons, is refused.
  if (epsilon >= 0.0 && epsilon <= 1.0) return {};
  return {error_code::bad_argument, "epsilon = " + net::shortest(epsilon) + " is outside [0, 1]"};
}

}  // namespace ipb::formats
