#pragma once

#include "util/error.h"

#include <array>
#include <cstdint>
#include <optional>

struct sockaddr;

namespace util {

using IPv4 = std::array<std::uint8_t, 4>;

// The first IPv4 address of an interface that is up and not loopback; "connected to the
// network" when there is none.
util::Result<IPv4> ExternalIP();

// The IPv4 address of one interface address: a 4-byte address, or the last four bytes of an
// IPv4-mapped IPv6 address; nothing for loopback or any other address.
std::optional<IPv4> getIpFromAddr(const sockaddr* addr);

}  // namespace util
