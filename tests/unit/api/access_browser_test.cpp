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
    AccessRequest r{"127.0.0.1", "/v1/logout", "127.0.0.1:7725", "", c.secFetchSite, "", true, 7725};
    AccessDecision d = securityAccess(r, lanHost());
    EXPECT_EQ(d.allowed, c.want) << "got " << d.allowed << ", want " << c.want;
  }
}

// Browsers without Sec-Fetch-* headers (older ones, some web views) still say which page
// made the request.
TEST(SecurityAccess, RefusesForeignRefererOnControlRoutes) {
  struct Case {
    std::string name;
    std::string path;
    bool control;
    std::string referer;
    bool want;
  };
  const Case cases[] = {
      {"no Referer (CLI, scripts, remote channel)", "/v1/logout", true, "", true},
      {"own page by address", "/v1/logout", true, "http://127.0.0.1:7725/swagger/index.html", true},
      {"own page by name", "/v1/logout", true, "http://localhost:7725/swagger/index.html", true},
      {"own page, upper case", "/v1/logout", true, "HTTP://LOCALHOST:7725/", true},
      {"own page over IPv6 loopback", "/v1/close", true, "http://[::1]:7725/", true},
      {"own page through a LAN address of this host", "/v1/logout", true, "http://192.168.1.5:7725/x", true},
      {"own origin without a path", "/v1/logout", true, "http://127.0.0.1:7725", true},
      {"a page elsewhere on the LAN", "/v1/logout", true, "http://192.168.77.20:8000/x.html", false},
      {"a page on another port of this machine", "/v1/logout", true, "http://127.0.0.1:8000/x.html", false},
      {"own name on the default port", "/v1/logout", true, "http://localhost/x", false},
      {"https is not this API", "/v1/logout", true, "https://127.0.0.1:7725/", false},
      {"a foreign name on our port", "/v1/close", true, "http://evil.example:7725/", false},
      {"loopback as user info", "/v1/close", true, "http://127.0.0.1:7725@evil.example/", false},
      {"loopback as a name prefix", "/v1/close", true, "http://127.0.0.1.evil.example:7725/", false},
      {"a LAN neighbour's address", "/v1/close", true, "http://192.168.1.9:7725/", false},
      {"a port that is no number", "/v1/close", true, "http://127.0.0.1:7725x/", false},
      {"not a URL", "/v1/close", true, "about:blank", false},
      {"a POST route counts as control", "/v1/login", true, "http://evil.example/form.html", false},
      {"a read-only route: following a link is fine", "/open/v1/settings", false, "http://evil.example/docs.html",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRequest r{"127.0.0.1", c.path, "127.0.0.1:7725", "", "", c.referer, c.control, 7725};
    AccessDecision d = securityAccess(r, lanHost());
    EXPECT_EQ(d.allowed, c.want) << "got " << d.allowed << ", want " << c.want;
    if (!c.want) {
      EXPECT_NE(d.reason.find("Referer"), std::string::npos) << "got reason " << d.reason;
      EXPECT_NE(d.reason.find(c.referer), std::string::npos) << "the reason quotes the value: " << d.reason;
    }
  }
}

// The server logs the reason of a header refusal; a refusal by address has none, so its log
// line names the caller as an outside address.
TEST(SecurityAccess, NamesTheHeaderThatRefused) {
  struct Case {
    std::string name;
    AccessRequest request;
    std::string wantReason;  // a part of it; "" = refused by address, no reason
  };
  const Case cases[] = {
      {"foreign Host", {"127.0.0.1", "/", "evil.example:7725", "", "", "", false, 7725}, "Host"},
      {"foreign Origin", {"127.0.0.1", "/", "127.0.0.1:7725", "http://evil.example", "", "", false, 7725}, "Origin"},
      {"cross-site fetch", {"127.0.0.1", "/", "127.0.0.1:7725", "", "cross-site", "", false, 7725}, "Sec-Fetch-Site"},
      {"foreign Referer", {"::1", "/v1/close", "[::1]:7725", "", "", "http://evil.example/", true, 7725}, "Referer"},
      {"LAN neighbour on a control route", {"192.168.1.77", "/v1/close", "", "", "", "", true, 7725}, ""},
      {"caller on no shared /24", {"10.9.9.9", "/", "", "", "", "", false, 7725}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessDecision d = securityAccess(c.request, lanHost());
    EXPECT_FALSE(d.allowed);
    if (c.wantReason.empty()) {
      EXPECT_EQ(d.reason, "");
    } else {
      EXPECT_NE(d.reason.find(c.wantReason), std::string::npos) << "got " << d.reason << ", want it to name "
                                                                 << c.wantReason;
    }
  }
}

TEST(SecurityAccess, KeepsItsOwnCopyOfTheHeaders) {
  // The server builds the request from header look-ups that return temporaries; what the
  // decision reads must not change when the source buffer is reused.
  std::string host = "evil.example:7725";
  AccessRequest r{"127.0.0.1", "/", host, "", "", "", false, 0};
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
