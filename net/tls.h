// TLS connections.
#pragma once

#include "net/connection.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace net {

// An accepted connection that performs the TLS handshake of ctx in Start.
std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<boost::asio::ssl::context> ctx,
                                             ConnLimits limits);

}  // namespace net
