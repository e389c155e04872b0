#include "httpsvr/signing_key.h"

#include "util/file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace httpsvr {

namespace {

constexpr std::size_t keyBytes = 32;
constexpr std::size_t minKeyLength = 32;
// A key file is a line of hex digits; what lies beyond this is not read.
constexpr std::size_t maxKeyFileBytes = 68 * 1024;

util::Error sysError(const std::string& what, const std::string& path) {
  return util::Error(what + " " + path + ": " + std::strerror(errno));
}

// missing: the file does not exist (and k is left as it is).
util::Error readKey(const std::string& path, SigningKey& k, bool& missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    if (missing) return {};
    return sysError("open", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Error(path + " is not a regular file");
  }
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      auto err = sysError("chmod", path);
      ::close(fd);
      return err;
    }
    k.tightened = true;
  }
  auto text = util::ReadOpenFile(fd, path, maxKeyFileBytes);
  ::close(fd);
  if (!text) return text.error();
  k.key = std::move(*text);
  while (!k.key.empty() && (k.key.back() == '\n' || k.key.back() == '\r' || k.key.back() == ' ')) k.key.pop_back();
  if (k.key.size() < minKeyLength) {
    return util::Error(path + " holds fewer than " + std::to_string(minKeyLength) + " characters");
  }
  return {};
}

// Writes a new key to a file of its own and links it into place, so that the key file is
// either absent or complete; false in created when another process got there first.
util::Error createKey(const std::string& path, SigningKey& k, bool& raced) {
  unsigned char raw[keyBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return util::Error("no random bytes for the signing key");
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : raw) {
    k.key.push_back(hex[b >> 4]);
    k.key.push_back(hex[b & 15]);
  }
  std::memset(raw, 0, sizeof raw);
  const std::string tmp = path + ".new." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create", tmp);
  std::size_t off = 0;
  while (off < k.key.size()) {
    ssize_t n = ::write(fd, k.key.data() + off, k.key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = sysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = sysError("write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErrno == EEXIST) {
      raced = true;
      return {};
    }
    errno = linkErrno;
    return sysError("link", path);
  }
  k.created = true;
  return {};
}

}  // namespace

util::Result<SigningKey> LoadOrCreateSigningKey(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto k = std::make_unique<SigningKey>();
    bool missing = false;
    if (auto err = readKey(path, *k, missing)) return err;
    if (!missing) return std::move(*k);
    bool raced = false;
    if (auto err = createKey(path, *k, raced)) return err;
    if (!raced) return std::move(*k);
  }
  return util::Error("the signing key file " + path + " keeps changing");
}

}  // namespace httpsvr
