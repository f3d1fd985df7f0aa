#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/access.h"

namespace orvel::api {
namespace {

host::Interface iface(std::string name, std::string addr, std::string mask) {
  return host::Interface{std::move(name), std::move(addr), "", std::move(mask), ""};
}

// A host with loopback, a LAN address with a /16 mask and a virtual-network address.
std::vector<host::Interface> hostInterfaces() {
  return {iface("lo", "127.0.0.1", "255.0.0.0"), iface("eth0", "192.168.1.5", "255.255.0.0"),
          iface("OrvelNet", "10.20.0.5", "255.255.255.0")};
}

TEST(CallerHost, StripsPortBracketsAndMappedPrefix) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},         {"127.0.0.1:5000", "127.0.0.1"},
      {"::1", "::1"},                     {"[::1]:5000", "::1"},
      {"::ffff:192.168.1.77", "192.168.1.77"}, {"[::ffff:10.0.0.1]:80", "10.0.0.1"},
      {"2001:DB8::1", "2001:db8::1"},     {"::ffff:abcd", "::ffff:abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CallerHost(c.in), c.want) << "got " << CallerHost(c.in) << ", want " << c.want;
  }
}

TEST(SecurityAccess, DecidesByCallerPathHostAndOrigin) {
  struct Case {
    std::string name;
    std::string remote;
    std::string path;
    std::string host;
    std::string origin;
    bool want;
  };
  const Case cases[] = {
      {"IPv4 loopback, any route", "127.0.0.1", "/v1/close", "127.0.0.1:7725", "", true},
      {"IPv4 loopback through the dual-stack listener", "::ffff:127.0.0.1", "/v1/login", "localhost:7725", "", true},
      {"IPv6 loopback", "::1", "/open/v1/settings", "[::1]:7725", "", true},
      {"other loopback address", "127.0.0.2", "/v1/logout", "", "", true},
      {"no Host header (HTTP/1.0)", "127.0.0.1", "/v1/close", "", "", true},
      {"LAN neighbour on the same /24 reaches the version text", "::ffff:192.168.1.77", "/", "192.168.1.5:7725", "",
       true},
      {"LAN neighbour may ask for a subnet route", "192.168.1.77", "/open/v1/addSubnetRoute", "192.168.1.5:7725", "",
       true},
      {"virtual-network peer reaches the version text", "10.20.0.9", "/", "10.20.0.5:7725", "", true},
      {"LAN neighbour may not stop the daemon", "192.168.1.77", "/v1/close", "192.168.1.5:7725", "", false},
      {"LAN neighbour may not log in", "192.168.1.77", "/v1/login", "192.168.1.5:7725", "", false},
      {"LAN neighbour, unknown path: refused, not 404", "192.168.1.77", "/nope", "192.168.1.5:7725", "", false},
      {"another /24 inside the interface's /16", "192.168.2.77", "/", "192.168.1.5:7725", "", false},
      {"global IPv6 caller", "2001:db8::7", "/", "[2001:db8::1]:7725", "", false},
      {"foreign caller, unknown path", "8.8.8.8", "/nope", "", "", false},
      {"DNS rebinding: loopback caller, foreign Host", "127.0.0.1", "/v1/close", "evil.example:7725", "", false},
      {"Host naming a foreign address", "127.0.0.1", "/", "93.184.216.34", "", false},
      {"Host naming an own LAN address", "127.0.0.1", "/v1/close", "192.168.1.5:7725", "", true},
      {"Host localhost in upper case", "127.0.0.1", "/", "LOCALHOST:7725", "", true},
      {"same-origin browser page", "127.0.0.1", "/open/v1/info", "127.0.0.1:7725", "http://127.0.0.1:7725", true},
      {"foreign browser page", "127.0.0.1", "/v1/close", "127.0.0.1:7725", "http://evil.example", false},
      {"Origin null", "127.0.0.1", "/v1/close", "127.0.0.1:7725", "null", false},
      {"Origin without Host", "127.0.0.1", "/v1/close", "", "http://127.0.0.1:7725", false},
  };
  InterfaceLister lister = [] { return Result<std::vector<host::Interface>>(hostInterfaces()); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessDecision d = securityAccess({c.remote, c.path, c.host, c.origin, "", "", false, 0}, lister);
    EXPECT_EQ(d.allowed, c.want) << "got " << d.allowed << ", want " << c.want;
    EXPECT_TRUE(d.listError.empty()) << "got list error " << d.listError;
  }
}

TEST(SecurityAccess, ListFailureRefusesOutsiderButNotLoopback) {
  int calls = 0;
  InterfaceLister broken = [&] {
    ++calls;
    return Result<std::vector<host::Interface>>(Error("route ip+net: netlinkrib: permission denied"));
  };
  AccessDecision outsider = securityAccess({"192.168.1.77", "/", "", "", "", "", false, 0}, broken);
  EXPECT_FALSE(outsider.allowed);
  EXPECT_EQ(outsider.listError, "route ip+net: netlinkrib: permission denied");
  EXPECT_EQ(outsider.callerHost, "192.168.1.77");

  calls = 0;
  AccessDecision local = securityAccess({"127.0.0.1", "/v1/close", "127.0.0.1:7725", "", "", "", false, 0}, broken);
  EXPECT_TRUE(local.allowed);
  EXPECT_EQ(calls, 0) << "a loopback caller with a loopback Host must not list interfaces";
}

TEST(SecurityAccess, RefusedIPv6CallerIsNamedWithoutBrackets) {
  InterfaceLister lister = [] { return Result<std::vector<host::Interface>>(hostInterfaces()); };
  AccessDecision d = securityAccess({"[2001:db8::7]:4242", "/", "", "", "", "", false, 0}, lister);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.callerHost, "2001:db8::7");
}

}  // namespace
}  // namespace orvel::api
