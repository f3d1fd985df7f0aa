// Request bodies on the local API over real loopback connections: how each framing is read
// (Content-Length, chunked, none), the caps on it, and "Expect: 100-continue".
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/api.h"
#include "integration/api/raw_http.h"
#include "integration/api/serving.h"

namespace orvel::api {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::ConnectIPv4;
using testing::Exchange;
using testing::SendText;
using testing::StatusOf;

ApiOptions baseOptions() {
  ApiOptions o = ServerOptions("127.0.0.1", 4);
  o.maxBody = 64u << 10;
  return o;
}

// One reply head (up to its blank line), read a byte at a time so nothing after it is taken.
std::string readHead(int fd, std::chrono::milliseconds limit) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + limit;
  while (data.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char c;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::recv(fd, &c, 1, 0) != 1) {
      return data;
    }
    data += c;
  }
  return data;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// forcedTransfer=3 fails validation before anything is stored: the reply proves which
// parameters the server read, and from where.
constexpr std::string_view kInvalidForced = "强制中转参数错误";

TEST(ApiBodies, EachFramingIsReadAndCapped) {
  Serving s(baseOptions());
  const std::string head = "POST /open/v1/advancedSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Past the 8 KiB the previous server allowed a URL-encoded body; still under maxBody.
  const std::string longForm = "pad=" + std::string(20000, 'x') + "&forcedTransfer=3";
  struct Case {
    std::string name;
    std::string request;
    int want;
    bool wantInvalidForced;  // the handler saw forcedTransfer=3
  };
  const Case cases[] = {
      {"chunked form body", head + form + "Transfer-Encoding: chunked\r\n\r\n" + chunked("override=n&forcedTransfer=3", 5),
       200, true},
      {"long URL-encoded body",
       head + form + "Content-Length: " + std::to_string(longForm.size()) + "\r\n\r\n" + longForm, 200, true},
      // No length and no chunking: no body, answered at once instead of waiting for the
      // caller to close its side.
      {"no length means no body", "POST /open/v1/advancedSettings?forcedTransfer=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Connection: close\r\n\r\n",
       200, true},
      {"chunked body over the cap", head + form + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(70000, 'a'), 8192),
       413, false},
      {"length over the cap", head + form + "Content-Length: 70000\r\n\r\n", 413, false},
      {"malformed length", head + form + "Content-Length: 12abc\r\n\r\n", 400, false},
      {"malformed chunk size", head + form + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange("127.0.0.1", s.Port(), c.request, "", 10s);
    EXPECT_EQ(StatusOf(answer), c.want) << answer.substr(0, 300);
    EXPECT_EQ(BodyOf(answer).find(kInvalidForced) != std::string::npos, c.wantInvalidForced) << BodyOf(answer);
  }
}

TEST(ApiBodies, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  Serving s(baseOptions());
  const std::string body = "forcedTransfer=3";
  auto request = [&](const std::string& extra) {
    return "POST /open/v1/advancedSettings HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + extra +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n";
  };

  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, request("")));
  std::string interim = readHead(fd, 10s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendText(fd, body));
  std::string answer = testing::ReadAll(fd, 10s);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(BodyOf(answer).find(kInvalidForced), std::string::npos) << answer;
  ::close(fd);

  // A refused request gets its final answer at once: no invitation to send the body first.
  for (const std::string extra : {"Origin: http://evil.example\r\n", ""}) {
    SCOPED_TRACE(extra);
    std::string target = extra.empty() ? "/nowhere" : "/open/v1/advancedSettings";
    std::string req = request(extra);
    req.replace(5, std::string("/open/v1/advancedSettings").size(), target);
    fd = ConnectIPv4("127.0.0.1", s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, req));
    std::string first = readHead(fd, 10s);
    EXPECT_EQ(StatusOf(first), extra.empty() ? 404 : 403) << first;
    EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
    ::close(fd);
  }
}

}  // namespace
}  // namespace orvel::api
