/*
 * Binds an acceptor to the first usable address of host and port. The candidates, two wildcard
 * addresses or the resolver's results, are tried in order through open, bind and listen. If none
 * passes all three, the acceptor is left closed and the last error is returned.
 */
#include "net/listen.h"

#include <charconv>
#include <vector>

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

util::Error Listen(tcp::acceptor& acc, const std::string& host, const std::string& port) {
  const std::string where = "listen tcp " + host + ":" + port;
  std::vector<tcp::endpoint> eps;
  error_code ec;
  if (host.empty()) {
    unsigned p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // Requiring end at the last character rejects "1883x"; 65536 fails the range check.
    if (port.empty() || perr != std::errc() || end != port.data() + port.size() || p > 65535)
      return util::Error(where + ": invalid port");
    eps.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    eps.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(acc.get_executor());
    auto results = resolver.resolve(host, port, ec);
    if (ec) return util::Error(where + ": " + ec.message());
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  util::Error last(where + ": no address");
  for (const auto& ep : eps) {
    // A candidate that failed at bind or listen left the acceptor open, and open() fails on an
    // open one.
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = util::Error(where + ": socket: " + ec.message());
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    // Lets the IPv6 wildcard socket take IPv4 too; a refusal is not fatal, as bind overwrites ec.
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = util::Error(where + ": bind: " + ec.message());
      // A port taken on IPv6 is taken on IPv4 as well; other failures may be IPv6 missing.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = util::Error(where + ": listen: " + ec.message());
      continue;
    }
    return {};
  }
  if (acc.is_open()) acc.close(ec);
  return last;
}

}  // namespace net
