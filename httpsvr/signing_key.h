// The key that signs the API's tokens when none is configured: 32 random bytes (as 64 hex
// digits) made at first start and kept in a file that only the owner may read, so that every
// installation has a key of its own and keeps it across restarts.
#pragma once

#include "util/error.h"

#include <string>

namespace httpsvr {

struct SigningKey {
  std::string key;
  bool created = false;    // made now
  bool tightened = false;  // the file was readable or writable by others and is 0600 now
};

// Reads the key from path, or makes it there when the file does not exist. A key of fewer than
// 32 characters, a path that is not a regular file or one that cannot be read is an error.
util::Result<SigningKey> LoadOrCreateSigningKey(const std::string& path);

}  // namespace httpsvr
