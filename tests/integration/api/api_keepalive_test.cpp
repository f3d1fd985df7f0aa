// The local API on kept-alive connections: many requests on one connection, pipelined
// requests, the idle timeout between requests, the header deadline of a later request, and
// connections that must close after their reply.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "integration/api/raw_http.h"
#include "integration/api/serving.h"

namespace orvel::api {
namespace {

using namespace std::chrono_literals;
using testing::ClosedWithin;
using testing::ConnectIPv4;
using testing::ReadAll;
using testing::SendText;
using testing::StatusOf;

std::string getRoot(int port, const std::string& extra = "") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// Reads one whole reply (header and Content-Length body) within limit; "" when the
// connection closed or the time ran out first.
std::string readReply(int fd, std::chrono::milliseconds limit) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + limit;
  char c;
  auto more = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    return ::recv(fd, &c, 1, 0) == 1;  // a byte at a time: never read into the next reply
  };
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!more()) {
      return "";
    }
    data += c;
  }
  std::size_t length = 0;
  auto at = data.find("Content-Length: ");
  if (at != std::string::npos) {
    length = std::stoul(data.substr(at + 16));
  }
  std::size_t headerSize = data.size();
  while (data.size() < headerSize + length) {
    if (!more()) {
      return "";
    }
    data += c;
  }
  return data;
}

TEST(ApiKeepAlive, AHundredRequestsOnOneConnectionAreAnswered) {
  Serving s(LoopbackOptions());
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendText(fd, getRoot(s.Port())));
    std::string reply = readReply(fd, 10s);
    ASSERT_EQ(StatusOf(reply), 200) << "got " << reply;
    EXPECT_NE(reply.find("Keep-Alive"), std::string::npos) << reply;
  }
  ::close(fd);
}

TEST(ApiKeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  Serving s(LoopbackOptions());
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, getRoot(s.Port()) + "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + getRoot(s.Port())));
  EXPECT_EQ(StatusOf(readReply(fd, 10s)), 200);
  EXPECT_EQ(StatusOf(readReply(fd, 10s)), 404);
  EXPECT_EQ(StatusOf(readReply(fd, 10s)), 200);
  ::close(fd);
}

TEST(ApiKeepAlive, AnIdleConnectionIsClosedAfterItsTimeout) {
  ApiOptions o = LoopbackOptions();
  o.keepAliveIdle = 300ms;
  Serving s(o);
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, getRoot(s.Port())));
  ASSERT_EQ(StatusOf(readReply(fd, 10s)), 200);
  // Nothing more is sent: the server closes without a reply.
  std::string rest = ReadAll(fd, 10s);
  EXPECT_EQ(rest, "") << "an idle connection gets no reply, got " << rest;
  EXPECT_TRUE(ClosedWithin(fd, 1s));
  ::close(fd);
}

TEST(ApiKeepAlive, ASlowHeaderOnAKeptConnectionGets408) {
  ApiOptions o = LoopbackOptions();
  o.keepAliveIdle = 30s;  // far beyond the header deadline: the 408 must come from that
  o.headerDeadline = 500ms;
  Serving s(o);
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, getRoot(s.Port())));
  ASSERT_EQ(StatusOf(readReply(fd, 10s)), 200);
  ASSERT_TRUE(SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // and never the blank line
  std::string answer = ReadAll(fd, 20s);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  ::close(fd);
}

TEST(ApiKeepAlive, ConnectionsThatMustNotCarryAnotherRequestAreClosed) {
  struct Case {
    std::string_view name;
    std::string first;  // the request whose reply must end the connection
    int want;
  };
  // Each first request is followed on the same connection by a request for "/", which must
  // never be answered.
  const Case cases[] = {
      {"the caller asked to close", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", 200},
      // A refused request's body is never read: it must not run as a request of its own.
      {"refused request with a body",
       "POST /v1/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 35\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       403},
      {"request with a body", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab", 404},
      {"malformed request line", "BROKEN\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  Serving s(LoopbackOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectIPv4("127.0.0.1", s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, c.first));
    std::string reply = readReply(fd, 10s);
    EXPECT_EQ(StatusOf(reply), c.want) << "got " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << "the reply must say so: " << reply;
    SendText(fd, getRoot(s.Port()));  // may fail once the server closed
    std::string rest = ReadAll(fd, 10s);
    EXPECT_EQ(rest.find("HTTP/1."), std::string::npos) << "a second reply came: " << rest;
    ::close(fd);
  }
}

TEST(ApiKeepAlive, TheLastAllowedRequestClosesTheConnection) {
  ApiOptions o = LoopbackOptions();
  o.keepAliveMaxRequests = 3;
  Serving s(o);
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendText(fd, getRoot(s.Port())));
    std::string reply = readReply(fd, 10s);
    ASSERT_EQ(StatusOf(reply), 200);
    EXPECT_EQ(reply.find("Connection: close") != std::string::npos, i == 2) << reply;
  }
  EXPECT_TRUE(ClosedWithin(fd, 10s));
  ::close(fd);
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(ApiWorkers, StartOnDemandAndEndWhenIdle) {
  ApiOptions o = LoopbackOptions();
  o.threads = 8;
  o.workerIdle = 200ms;
  int before = threadCount();
  Serving s(o);
  // Several callers at once, so several workers start.
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&s] {
      EXPECT_EQ(StatusOf(testing::Exchange("127.0.0.1", s.Port(), getRoot(s.Port(), "Connection: close\r\n"))), 200);
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  // Left: the serving thread and the gate's; every worker has ended.
  int left = 0;
  for (int i = 0; i < 200; ++i) {
    left = threadCount() - before;
    if (left <= 2) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(left, 2) << "threads beyond the server's two, got " << left - 2;
  // And a later request still gets a worker.
  EXPECT_EQ(StatusOf(testing::Exchange("127.0.0.1", s.Port(), getRoot(s.Port(), "Connection: close\r\n"))), 200);
}

}  // namespace
}  // namespace orvel::api
