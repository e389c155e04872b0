/*
 * Checks how an IPv4 address is taken out of a generic socket address, and that the machine's own
 * address is either non-loopback or one fixed error. The table builds its inputs from text, passes
 * them as sockaddr pointers and compares the result as text, with "none" standing for an empty
 * optional. Loopback, IPv6 that is not IPv4-mapped, a null pointer and a non-IP family must all
 * yield nothing.
 */
#include "util/ip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  // A fatal ASSERT cannot be used here, because it returns without a value and this function
  // returns one.
  EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  return ss;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  return ss;
}

std::string show(const std::optional<util::IPv4>& ip) {
  if (!ip) return "none";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip->data(), buf, sizeof buf);
  return buf;
}

TEST(GetIpFromAddr, Table) {
  struct Case {
    sockaddr_storage addr;
    const char* want;
  };
  const Case cases[] = {
      {v4("192.168.1.20"), "192.168.1.20"},
      {v4("10.0.0.1"), "10.0.0.1"},
      {v4("127.0.0.1"), "none"},
      {v4("127.1.2.3"), "none"},
      {v6("::ffff:172.16.5.4"), "172.16.5.4"},  // IPv4-mapped
      {v6("::ffff:127.0.0.1"), "none"},         // mapped loopback
      {v6("::1"), "none"},
      {v6("fe80::1"), "none"},
      {v6("2001:db8::1"), "none"},
      {v6("::a00:1"), "none"},  // IPv4-compatible (deprecated form), not mapped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(util::getIpFromAddr(reinterpret_cast<const sockaddr*>(&c.addr))), c.want);
  }
  EXPECT_EQ(show(util::getIpFromAddr(nullptr)), "none");
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(show(util::getIpFromAddr(reinterpret_cast<const sockaddr*>(&un))), "none");
}

// Whatever the machine, the result is never a loopback address, and the only error is the
// one for a machine without a usable address.
TEST(ExternalIP, NeverLoopback) {
  auto ip = util::ExternalIP();
  if (ip) {
    EXPECT_NE((*ip)[0], 127);
  } else {
    EXPECT_EQ(ip.error().message(), "connected to the network");
  }
}

}  // namespace
