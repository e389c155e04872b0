// TLS connections.
#pragma once

#include "net/connection.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace net {

struct WsEndpoint;

// An accepted connection that performs the TLS handshake of ctx in Start; with ws, the
// WebSocket upgrade follows and the stream is framed as WebSocket (kind WebSocket).
std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<boost::asio::ssl::context> ctx,
                                             ConnLimits limits, std::shared_ptr<const WsEndpoint> ws = nullptr);

}  // namespace net
