/*
 * Checks how ParseUrl cuts a URL into the host and port to connect to, the target for the request
 * line and the authority for the Host header. One table feeds it accepted and refused URLs;
 * accepted ones are compared field by field, refused ones need only fail.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"

namespace orvel::net {
namespace {

TEST(ParseUrl, SplitsWhatTheRequestLineAndConnectionNeed) {
  struct Case {
    std::string_view name, url;
    bool ok;
    bool https;
    std::string host;
    std::uint16_t port;
    // The authority leaves out a port that is the scheme's default: http with 80 gives h, while
    // 8080 stays, as in [::1]:8080.
    std::string target, authority;
  };
  // The host loses its IPv6 brackets and the authority keeps them. A missing path becomes /, so
  // h?q=1 asks for /?q=1.
  const Case cases[] = {
      {"plain", "http://127.0.0.1:7725/v1/status?x=1", true, false, "127.0.0.1", 7725, "/v1/status?x=1",
       "127.0.0.1:7725"},
      {"https default port", "https://api.example.com", true, true, "api.example.com", 443, "/", "api.example.com"},
      {"explicit default port left out of Host", "HTTP://h:80/a", true, false, "h", 80, "/a", "h"},
      {"IPv6 literal", "http://[::1]:8080/p", true, false, "::1", 8080, "/p", "[::1]:8080"},
      {"IPv6 literal, default port", "https://[fe80::1]/", true, true, "fe80::1", 443, "/", "[fe80::1]"},
      {"query without path", "http://h?q=1", true, false, "h", 80, "/?q=1", "h"},
      {"fragment dropped", "http://h/p?q#frag", true, false, "h", 80, "/p?q", "h"},
      {"other scheme", "ftp://h/", false, false, "", 0, "", ""},
      {"user information", "http://user:pw@h/", false, false, "", 0, "", ""},
      {"port 0", "http://h:0/", false, false, "", 0, "", ""},
      {"port too large", "http://h:65536/", false, false, "", 0, "", ""},
      {"empty port", "http://h:/", false, false, "", 0, "", ""},
      {"no host", "http:///p", false, false, "", 0, "", ""},
      {"bad IPv6 literal", "http://[::g]/", false, false, "", 0, "", ""},
      {"unclosed IPv6 literal", "http://[::1/", false, false, "", 0, "", ""},
      {"space", "http://h/a b", false, false, "", 0, "", ""},
      {"header injection", "http://h/a\r\nX: y", false, false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUrl(c.url);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    // Refused rows carry filler in the other columns, and got holds no URL to read.
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(got->https, c.https);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->Authority(), c.authority);
  }
}

}  // namespace
}  // namespace orvel::net
