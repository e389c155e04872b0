/*
 * Reads files through POSIX descriptors into strings. Both readers that take only a path go
 * through readAll, which opens, checks and closes; it shares the loop in readInto with
 * ReadOpenFile. After a read error the bytes gathered so far are dropped and only the Error is
 * returned.
 */
#include "util/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

Error readInto(int fd, const std::string& path, std::string& out, std::size_t max);

namespace {

// Takes errno as an argument because the string work here may change it.
Error sysError(const char* op, const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return Error(std::string(op) + " " + path + ": " + why);
}

Result<std::string> readAll(const std::string& path, bool regularOnly) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (regularOnly && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error("read " + path + ": not a regular file");
    }
    // The size only saves reallocations; readInto goes on to end of file, so a size that has
    // changed since does no harm.
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  Error err = readInto(fd, path, out, SIZE_MAX);
  ::close(fd);
  if (err) return err;
  return out;
}

}  // namespace

Error readInto(int fd, const std::string& path, std::string& out, std::size_t max) {
  char buf[16384];
  while (out.size() < max) {
    // Asks for no more than is left: with max 20000, a full first read takes 16384 bytes and the
    // next at most 3616.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) { return readAll(path, false); }

Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t max) {
  std::string out;
  if (Error err = readInto(fd, path, out, max)) return err;
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path) { return readAll(path, true); }

}  // namespace util
