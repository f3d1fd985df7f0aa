#pragma once
// A small HTTP/1.1 client over our own sockets and OpenSSL: GET/POST to the cloud, the local
// API, update downloads and log uploads. No HTTP/2, no proxies (the environment's proxy
// variables are never read), certificate verification always on. Every exchange has a
// deadline, every read is bounded before anything is kept, and a stop request wakes any
// wait at once. Idle connections are kept for reuse.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_response.h"
#include "net/tls_stream.h"
#include "util/result.h"

namespace orvel::net {

// http://host[:port]/path?query or https://...; host may be an IPv6 literal in brackets.
struct Url {
  bool https = false;
  std::string host;  // without brackets
  std::uint16_t port = 80;
  std::string target = "/";  // path and query, as sent in the request line

  // The Host header: the port only when not the scheme's own, IPv6 literals in brackets.
  std::string Authority() const;
  // "https://host:port": which pooled connections fit.
  std::string Origin() const;
};
// Fails on other schemes, user information, a bad port, and spaces or control characters
// anywhere (they would end up in the request line). The fragment is dropped.
Result<Url> ParseUrl(std::string_view url);

// A piece of the request body: bytes, or a file's contents read from disk as they are sent.
struct BodyPart {
  std::string data;
  std::string filePath;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent in order with a Content-Length (file sizes taken when the request starts).
  std::vector<BodyPart> body;
  Clock::time_point deadline = Clock::time_point::max();  // the whole exchange, body included
  std::stop_token stop;
  // Which statuses' bodies are wanted (to onData or the result); others are read and
  // dropped. Unset: every status.
  std::function<bool(int status)> wantBody;
  // Receives the wanted body piece by piece instead of the result; false aborts.
  std::function<bool(std::string_view)> onData;
  // (received so far, announced total or 0) as the wanted body arrives.
  std::function<void(std::int64_t, std::int64_t)> onProgress;
  std::size_t maxBodyBytes = 8 * 1024 * 1024;  // a longer kept body aborts the exchange
  // Fewer than lowSpeedBytes a second over lowSpeedTime ends the exchange as a time-out.
  // Off unless both are positive.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // 0: the client's connect limit.
  std::chrono::milliseconds connectTimeout{0};
  int maxRedirects = 10;
};

enum class HttpFailure {
  None,
  BadRequest,  // the URL or request could not be used
  Timeout,     // a deadline, the connect or handshake limit, or the low-speed rule
  Stopped,     // the stop token
  Network,     // resolution, connection, TLS or I/O failed
  Protocol,    // the answer was not valid HTTP/1.x
  TooLarge,    // the kept body passed maxBodyBytes
  Aborted,     // onData refused a piece
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  std::string error;     // what went wrong, never holding the URL's query
  int status = 0;        // 0 when no answer arrived
  std::string statusLine;
  // The answer's headers (names in lower case, in order), once its head has arrived.
  std::vector<std::pair<std::string, std::string>> headers;
  bool bodyStarted = false;  // a wanted body had begun to arrive when it failed
  std::string body;          // the wanted body when there is no onData
  std::string location;      // a redirect left unfollowed (internal to the client)

  bool ok() const { return failure == HttpFailure::None; }
  // The first value of a header (name in lower case), "" when absent.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::chrono::seconds keepAlive{30};
    std::size_t maxIdleConnections = 100;
    std::chrono::seconds idleTimeout{90};
    std::string caFile;  // "": the system's bundle (see ca_bundle.h)
  };
  explicit HttpClient(Options options);
  HttpClient() : HttpClient(Options{}) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one exchange, following up to maxRedirects redirects. Thread-safe.
  HttpResponse Do(const HttpRequest& request);

  std::size_t IdleConnections() const;

 private:
  struct Conn;
  struct Dialed;
  struct Exchange;

  HttpResponse once(const Url& url, const HttpRequest& req, const std::string& method, bool sendBody, int wakeFd);
  // A new connection to url's origin, TLS set up for https, within the connect and handshake limits.
  Dialed dial(const Url& url, const HttpRequest& req, int wakeFd);
  std::unique_ptr<Conn> takeIdle(const std::string& origin);
  void putIdle(std::unique_ptr<Conn> conn);
  Result<SSL_CTX*> tlsContext();

  Options options_;
  mutable std::mutex mu_;  // guards below
  std::deque<std::unique_ptr<Conn>> idle_;
  SSL_CTX* ctx_ = nullptr;
  std::string ctxError_;
};

}  // namespace orvel::net
