// Reading whole files: the configuration file, the providers' settings, TLS material and the
// web application's files.
#pragma once

#include "util/error.h"

#include <cstddef>
#include <string>

namespace util {

// The whole file at path. The error text names the step and the file, with the system's reason
// in lower case: "open data/x.json: no such file or directory", "read dir: is a directory".
Result<std::string> ReadFile(const std::string& path);

// As ReadFile, for a regular file only: opening never waits (a pipe has no writer to wait
// for), and anything but a regular file is the error "read <path>: not a regular file".
Result<std::string> ReadRegularFile(const std::string& path);

// What is left to read of the open file fd, at most max bytes; path names it in the error. The
// caller keeps fd (it is not closed).
Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t max);

}  // namespace util
