/*
 * Picks one IPv4 address for this host from its network interfaces. ExternalIP lists the
 * addresses, drops interfaces that are down or loopback, sorts the rest by interface index and
 * returns the first that getIpFromAddr accepts.
 */
#include "util/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace util {

std::optional<IPv4> getIpFromAddr(const sockaddr* addr) {
  if (!addr) return std::nullopt;
  IPv4 ip{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(ip.data(), &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // Plain IPv6 has no IPv4 form; in a mapped address the IPv4 part is bytes 12 to 15.
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
    std::memcpy(ip.data(), in6->sin6_addr.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  if (ip[0] == 127) return std::nullopt;  // loopback, also when IPv4-mapped
  return ip;
}

util::Result<IPv4> ExternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::Error(std::strerror(errno));
  // Frees the list on every return; the candidates point into it, so it must outlive them.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);

  // getifaddrs lists addresses grouped by family; walk them interface by interface instead,
  // in interface-index order, each interface's addresses in the order listed.
  struct Candidate {
    unsigned index;
    const sockaddr* addr;
  };
  std::vector<Candidate> cands;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // ifa_addr may be null for an interface without an address; getIpFromAddr turns that into
    // nothing.
    cands.push_back({if_nametoindex(a->ifa_name), a->ifa_addr});
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& x, const Candidate& y) { return x.index < y.index; });
  for (const auto& c : cands) {
    if (auto ip = getIpFromAddr(c.addr)) return *ip;
  }
  return util::Error("connected to the network");
}

}  // namespace util
