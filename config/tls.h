// The TLS configuration of the TLS listener and of the secure WebSocket endpoint.
#pragma once

#include "config/config.h"
#include "util/error.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace config {

// A TLS server configuration from the certificate chain and key of tlsInfo: TLS 1.2 at least,
// no compression, no renegotiation. With Verify, a client certificate is required and verified
// against the authorities of CaFile, or the system's trusted roots when CaFile is empty.
util::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSConfig(const TLSInfo& tlsInfo);

}  // namespace config
