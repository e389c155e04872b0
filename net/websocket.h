// WebSocket connections (RFC 6455): the HTTP upgrade at the endpoint path, then the payloads of
// the incoming data frames read as one byte stream, and every outgoing packet as one binary
// frame (the framing is Connection's, see ws_frames.h).
#pragma once

#include "net/connection.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Settings of a WebSocket endpoint.
class TlsStream;

struct WsEndpoint {
  std::string path;  // "/mqtt"; ending in "/" covers the paths below it
};

// A WebSocket connection over plain TCP (ctx empty) or TLS; Start reads and answers the upgrade.
std::shared_ptr<Connection> NewWsConnection(Socket socket, std::shared_ptr<boost::asio::ssl::context> ctx,
                                            std::shared_ptr<const WsEndpoint> endpoint, ConnLimits limits);

// Reads the upgrade request on s and answers it (101, or 404 / 400 and conn closed). On success
// leftover holds the bytes read past the request. An error with quiet set was answered on the
// wire and needs no log.
boost::asio::awaitable<util::Error> WsUpgrade(Socket& s, const WsEndpoint& endpoint, Connection& conn, bool& quiet,
                                              std::string& leftover);
boost::asio::awaitable<util::Error> WsUpgrade(TlsStream& s, const WsEndpoint& endpoint, Connection& conn, bool& quiet,
                                              std::string& leftover);

// Whether an upgrade request's target falls under the endpoint path ("/mqtt" exactly; "/a/"
// and everything below it).
bool wsPathMatches(std::string_view endpointPath, std::string_view target);
// The subprotocols offered in the Sec-WebSocket-Protocol header value(s).
std::vector<std::string> wsSubprotocols(std::string_view headerValues);

}  // namespace net
