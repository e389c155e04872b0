// Reading whole files: the configuration file, the providers' settings, TLS material and the
// web application's files.
#pragma once

#include "util/error.h"

#include <string>

namespace util {

// The whole file at path. The error text names the step and the file, with the system's reason
// in lower case: "open data/x.json: no such file or directory", "read dir: is a directory".
Result<std::string> ReadFile(const std::string& path);

// As ReadFile, for a regular file only: opening never waits (a pipe has no writer to wait
// for), and anything but a regular file is the error "read <path>: not a regular file".
Result<std::string> ReadRegularFile(const std::string& path);

}  // namespace util
