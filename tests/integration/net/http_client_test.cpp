// The HTTP client end to end over loopback: body framing and the cap, HTTPS trust, stop
// requests and connection reuse, all through httpx as the program uses it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/httpx.h"
#include "integration/net/loopback_server.h"
#include "support/temp_dir.h"

namespace orvel::cloud {
namespace {

using testing::LoopbackServer;
using testing::Route;
using namespace std::chrono_literals;

// The tests script exact server bytes on a LoopbackServer, send a request through httpx and
// compare the body or error text. This helper builds the address from the server's port; host and
// scheme vary only for the HTTPS cases. The server's accept and request counts show what the
// result alone cannot: whether a connection was reused, a request was repeated, or a request was
// sent at all. Connections are kept between requests, so the order of calls within the reuse and
// HTTPS tests matters.
std::string url(const LoopbackServer& s, const std::string& path, const std::string& host = "127.0.0.1",
                const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(s.port()) + path;
}

TEST(HttpClientLoopback, ReadsBodiesByLengthChunksOrCloseWithinTheCap) {
  LoopbackServer s;
  // This holds the status line only, without the blank line that ends the headers, so each case
  // can append its own.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string_view name;
    Route route;
    std::size_t cap;
    std::string want;  // the body, or the error text
    bool fails;
  };
  // The pieces split bodies and chunk markers at awkward places: "3", "ab" + "c", then "2", "de"
  // must still join to "abcde". The cap applies to the decoded body: 10 bytes pass and 11 fail,
  // and two chunks of 6 fail at 12 although each would fit alone.
  const Case cases[] = {
      {"content length", {{ok + "Content-Length: 5\r\n\r\nhel", "lo"}}, 100, "hello", false},
      {"chunked in pieces", {{ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n2\r\nde\r", "\n0\r\n\r\n"}}, 100,
       "abcde", false},
      {"until close", {{"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, true}, 100, "all of it", false},
      {"exactly the cap", {{ok + "Content-Length: 10\r\n\r\n0123456789"}}, 10, "0123456789", false},
      {"length over the cap", {{ok + "Content-Length: 11\r\n\r\n0123456789x"}}, 10, "响应超过上限 10 字节", true},
      {"chunks over the cap", {{ok + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n", "6\r\n6789ab\r\n0\r\n\r\n"}},
       10, "响应超过上限 10 字节", true},
      {"close-delimited over the cap", {{"HTTP/1.1 200 OK\r\n\r\n0123456789x"}, true}, 10, "响应超过上限 10 字节",
       true},
      {"not 200", {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"}}, 100,
       std::string(httpx::kErrStatusText), true},
      {"truncated body", {{ok + "Content-Length: 50\r\n\r\nshort"}, true}, 100, "", true},
      {"garbage instead of HTTP", {{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, true}, 100, std::string(httpx::kErrRequestText),
       true},
      {"endless headers", {{ok + "X: " + std::string(20000, 'a') + "\r\n\r\n"}, true}, 100,
       std::string(httpx::kErrRequestText), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference is the case's index, giving "/0" to "/10". It works only because c is
    // a reference into the array; a copy would break it.
    const std::string path = "/" + std::to_string(&c - cases);
    s.Set(path, c.route);
    httpx::Request req;
    req.url = url(s, path);
    req.maxBodyBytes = c.cap;
    req.timeout = 30s;
    auto got = httpx::Do(req);
    if (!c.fails) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << "got body " << got.value();
    // An empty want in a failing case accepts any error text, as for the truncated body.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(HttpClientLoopback, ReusesOneConnectionAndRetriesOnlyWhatIsSafe) {
  LoopbackServer s;
  s.Set("/a", {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}});
  s.Set("/b", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n"}});
  ASSERT_EQ(httpx::GetWithTimeout(url(s, "/a"), 30s).value_or("failed"), "a");
  ASSERT_EQ(httpx::GetWithTimeout(url(s, "/b"), 30s).value_or("failed"), "b");
  // The second request can reuse the connection only if the first body was read to its exact end.
  EXPECT_EQ(s.Accepts(), 1) << "two requests, want one connection";

  // The server drops a reused connection on receiving a GET: sent once more on a new one.
  s.Set("/drop", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, false, 1});
  // The server counts the first request, lowers dropFirst from 1 to 0 and closes. The repeat is
  // then answered, which gives two requests and a second accepted connection.
  ASSERT_EQ(httpx::GetWithTimeout(url(s, "/drop"), 30s).value_or("failed"), "ok");
  EXPECT_EQ(s.Requests("/drop"), 2);
  EXPECT_EQ(s.Accepts(), 2);

  // The same for a POST may have been processed already: it is not sent twice.
  s.Set("/post", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, false, 1});
  // This goes out on the connection kept from the previous GET. A second attempt would be answered
  // with 200, so a client that repeated the POST would succeed and fail the next check.
  auto posted = httpx::PostFormWithTimeout(url(s, "/post"), {{"k", {"v"}}}, 30s);
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message(), httpx::kErrRequestText);
  EXPECT_EQ(s.Requests("/post"), 1);
}

TEST(HttpClientLoopback, StopEndsAStalledDownload) {
  LoopbackServer s;
  // The header promises 1000000 bytes, but only 100 arrive before the server goes silent with the
  // connection open.
  s.Set("/stall", {{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100, 'x')}, false, true});
  std::stop_source stop;
  std::atomic<bool> started{false};
  httpx::Request req;
  req.url = url(s, "/stall");
  req.timeout = 600s;  // only the stop request can end it
  req.stop = stop.get_token();
  // The first data proves the download is under way, so the stop request hits a transfer in
  // progress and not one yet to start.
  req.onData = [&started](std::string_view) {
    started = true;
    started.notify_all();
    return true;
  };
  std::thread stopper([&] {
    // This returns at once if the flag is already true, so a notification sent before the wait is
    // not lost.
    started.wait(false);
    stop.request_stop();
  });
  // The explicit async policy starts a thread now. A deferred call would not run until get(), and
  // the timed wait below could never report ready.
  auto got = std::async(std::launch::async, [&req] { return httpx::Do(req); });
  // A guard against hanging, not a speed check.
  ASSERT_EQ(got.wait_for(120s), std::future_status::ready) << "the stop request did not end the download";
  stopper.join();
  auto result = got.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), httpx::kErrRequestText);
}

// A CA, and a server certificate it signed for the name localhost only.
bool makeCertificates(const std::string& dir, const std::string& ca, const std::string& server) {
  // With -nodes the keys are stored unencrypted, so loading them asks for no passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
  // Three steps joined by &&: a self-signed CA, a server key with its signing request, then the
  // certificate signed by that CA. The first failure ends the chain and gives a nonzero status.
  std::string cmd = "cd " + dir + " && openssl req -x509" + ec + "-keyout " + ca + ".key -out " + ca +
                    ".crt -subj /CN=" + ca + " -days 2 && openssl req" + ec + "-keyout " + server + ".key -out " +
                    server + ".csr -subj /CN=localhost && openssl x509 -req -in " + server + ".csr -CA " + ca +
                    ".crt -CAkey " + ca + ".key -CAcreateserial -out " + server +
                    ".crt -days 2 -extfile ext.cnf 2>/dev/null >/dev/null";
  return std::system((cmd + " 2>/dev/null >/dev/null").c_str()) == 0;
}

// Returns nullptr when the certificate or key cannot be loaded. Otherwise the caller owns the
// context until a LoopbackServer takes it over and frees it.
SSL_CTX* serverContext(const std::string& dir, const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, (dir + "/" + name + ".crt").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (dir + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

TEST(HttpClientLoopback, HttpsTrustsOnlyTheRightCaAndName) {
  testing::TempDir dir;
  ASSERT_TRUE(makeCertificates(dir.path(), "ca", "good")) << "openssl could not make the test certificates";
  ASSERT_TRUE(makeCertificates(dir.path(), "otherca", "foreign"));
  // The client's trust comes from here (read when the first https request needs it).
  testing::ScopedEnv trust("SSL_CERT_FILE", dir / "ca.crt");
  SSL_CTX* goodCtx = serverContext(dir.path(), "good");
  SSL_CTX* foreignCtx = serverContext(dir.path(), "foreign");
  // A null context would make LoopbackServer speak plain HTTP, so both are checked before the
  // servers are built.
  ASSERT_NE(goodCtx, nullptr);
  ASSERT_NE(foreignCtx, nullptr);
  LoopbackServer good(goodCtx);
  LoopbackServer foreign(foreignCtx);
  // Both servers give the same answer, so only certificate verification can make the results
  // differ.
  const Route hello{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}};
  good.Set("/", hello);
  foreign.Set("/", hello);
  struct Case {
    std::string_view name;
    std::string url;
    bool ok;
  };
  // The order matters: the second case relies on the connection left by the first. The last case
  // reaches the same server by address, which the certificate does not list, and must not borrow
  // the connection kept for localhost.
  const Case cases[] = {
      {"signed by the trusted CA for this name", url(good, "/", "localhost", "https"), true},
      {"again, on the kept connection", url(good, "/", "localhost", "https"), true},
      {"signed by another CA", url(foreign, "/", "localhost", "https"), false},
      {"certificate for another name", url(good, "/", "127.0.0.1", "https"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = httpx::GetWithTimeout(c.url, 30s);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), "hello");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), httpx::kErrRequestText);
    }
  }
  // Verification fails during the handshake, before any request is written, so the server's count
  // stays at zero.
  EXPECT_EQ(foreign.Requests("/"), 0) << "a request went to a server that failed verification";
  EXPECT_EQ(good.Requests("/"), 2);
  // One TLS connection kept for both good requests, one more for the wrong name.
  EXPECT_EQ(good.Accepts(), 2);
}

}  // namespace
}  // namespace orvel::cloud
