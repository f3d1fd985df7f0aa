// Requests a browser sends on behalf of another site, and the decision taken when a
// connection is accepted, from the caller's address alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/access.h"

namespace orvel::api {
namespace {

InterfaceLister lanHost() {
  return [] {
    return Result<std::vector<host::Interface>>(std::vector<host::Interface>{
        {"lo", "127.0.0.1", "", "255.0.0.0", ""}, {"eth0", "192.168.1.5", "", "255.255.255.0", ""}});
  };
}

TEST(SecurityAccess, RefusesRequestsBrowsersMarkAsCrossSite) {
  struct Case {
    std::string name;
    std::string secFetchSite;
    bool want;
  };
  const Case cases[] = {
      {"no header (CLI, peers, remote channel)", "", true},
      {"typed into the address bar", "none", true},
      {"a page served by the API itself", "same-origin", true},
      {"upper case is the same value", "Same-Origin", true},
      {"an image on another site", "cross-site", false},
      {"a page of another port on this machine", "same-site", false},
      {"an unknown value", "whatever", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRequest r{"127.0.0.1", "/v1/logout", "127.0.0.1:7725", "", c.secFetchSite};
    AccessDecision d = securityAccess(r, lanHost());
    EXPECT_EQ(d.allowed, c.want) << "got " << d.allowed << ", want " << c.want;
  }
}

TEST(SecurityAccess, KeepsItsOwnCopyOfTheHeaders) {
  // The server builds the request from header look-ups that return temporaries; what the
  // decision reads must not change when the source buffer is reused.
  std::string host = "evil.example:7725";
  AccessRequest r{"127.0.0.1", "/", host, "", ""};
  host.replace(0, 14, "localhost:7725");  // same buffer, now naming loopback
  host.resize(14);
  EXPECT_FALSE(securityAccess(r, lanHost()).allowed);
}

TEST(AdmitCaller, DecidesFromTheAddressAlone) {
  struct Case {
    std::string remote;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"::ffff:127.0.0.1", true},     {"::1", true},
      {"127.0.0.9", true},          {"::ffff:192.168.1.77", true},  {"192.168.1.200", true},
      {"192.168.2.77", false},      {"::ffff:172.30.0.3", false},   {"2001:db8::7", false},
      {"fe80::1", false},           {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(AdmitCaller(c.remote, lanHost()).allowed, c.want);
  }
  InterfaceLister broken = [] { return Result<std::vector<host::Interface>>(Error("netlink: denied")); };
  AccessDecision d = AdmitCaller("192.168.1.77", broken);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.listError, "netlink: denied");
  EXPECT_TRUE(AdmitCaller("127.0.0.1", broken).allowed) << "loopback needs no interface list";
}

}  // namespace
}  // namespace orvel::api
