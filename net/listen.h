// Opening a listening socket: the one way every listener of the process binds its port.
#pragma once

#include "util/error.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace net {

// Opens acc listening on host:port. An empty host listens on every interface, IPv6 and IPv4 on
// one socket where the system has both, IPv4 alone where it has no IPv6. The error text names
// the step that failed, like "listen tcp 0.0.0.0:1883: bind: Address already in use" (a host
// name is resolved first; "listen tcp :x: invalid port" for a port that is not a number up to
// 65535).
util::Error Listen(boost::asio::ip::tcp::acceptor& acc, const std::string& host, const std::string& port);

}  // namespace net
