/*
 * Runs the caller's fill on one of three targets: stdout, an existing special file, or a temporary
 * file that then replaces the path. An error returned by fill takes precedence over a stream
 * failure, which is looked at only when fill reported none.
 */
#include "cli/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

namespace ipb::cli {

net::error write_output(const std::string& path,
                        const std::function<net::error(std::ostream&)>& fill) {
  auto failed = [&](const std::string& why) {
    return net::error{net::error_code::io, "cannot write '" + path + "': " + why};
  };
  if (path == "-") {
    auto e = fill(std::cout);
    std::cout.flush();
    if (e.code == net::error_code::none && !std::cout) return failed("stdout failed");
    return e;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return failed("it is a directory");
    std::ofstream out(path, std::ios::binary);
    if (!out) return failed(std::strerror(errno));
    return fill(out);
  }
  // The temporary file shares the target's directory, hence its file system, because rename cannot
  // move a file across file systems. mkstemp overwrites the X characters in place, so it needs a
  // writable, null-terminated copy.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return failed(std::strerror(errno));
  // mkstemp makes the file private; give it the mode a newly created file would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  const std::string tmp(name.data());
  net::error e;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      e = failed(std::strerror(errno));
    } else {
      e = fill(out);
      // Closing flushes what is still buffered, so a disk that fills up at the last moment is
      // noticed before the rename.
      out.close();
      if (e.code == net::error_code::none && !out) e = failed("the write failed");
    }
  }
  if (e.code == net::error_code::none && std::rename(tmp.c_str(), path.c_str()) != 0) {
    e = failed(std::strerror(errno));
  }
  if (e.code != net::error_code::none) std::remove(tmp.c_str());
  return e;
}

}  // namespace ipb::cli
