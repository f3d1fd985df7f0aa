#pragma once
// The HTTP client's private parts, shared by its files: the connection it pools, the request's
// body files and head, and one exchange on one connection (sending under the low-speed rule,
// then reading the answer). Not for use outside net.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/tls_stream.h"
#include "util/result.h"

namespace orvel::net {

// Location resolved against the URL it came from: absolute, scheme-relative or path-absolute.
std::string ResolveLocation(const Url& base, std::string_view location);

HttpFailure FailureOf(IoStatus s);

struct HttpClient::Conn {
  Stream stream;
  std::string origin;
  Clock::time_point idleSince;
};

// A new connection for a request, or why there is none.
struct HttpClient::Dialed {
  std::unique_ptr<Conn> conn;
  HttpFailure failure = HttpFailure::None;
  std::string error;
};

// The files of a request body, opened before the request starts so their sizes go into
// Content-Length; closed together.
struct RequestBody {
  std::vector<int> fds;              // the file parts', in order
  std::vector<std::uint64_t> sizes;  // taken when opened
  std::uint64_t length = 0;          // of all parts

  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody();

  // Opens the file parts of `parts` and adds up the length; the error names the file.
  Error Open(const std::vector<BodyPart>& parts);
  // Back to the files' start, for sending again.
  void Rewind() const;
};

// The request line and headers: Host, Content-Length and Connection are ours to set, and an
// Accept is added when the request has none.
std::string RequestHead(const Url& url, const HttpRequest& req, const std::string& method, bool sendBody,
                        std::uint64_t length);

// One request on one connection, with the low-speed rule over everything sent and received.
struct HttpClient::Exchange {
  const HttpRequest& req;
  int wakeFd;
  Clock::time_point windowEnd = Clock::time_point::max();
  std::uint64_t windowBytes = 0;

  Exchange(const HttpRequest& r, int wake);

  // Writes the head, then with a body every part of req.body (the files from `body`). An
  // error when a body file cannot be read; otherwise how the sending went.
  Result<IoResult> Send(Stream& s, std::string_view head, const RequestBody* body);

  // What reading the answer came to.
  struct Reply {
    HttpResponse response;
    bool retry = false;     // nothing came back on a connection that may be tried again
    bool reusable = false;  // the connection may carry another request
  };
  // Reads the answer to `method`. sent: how sending went (Ok, or Failed when the server may
  // have answered early and closed). mayRetry: a connection that fails or closes before the
  // first byte of the answer is to be replaced rather than reported.
  Reply Receive(Stream& s, const std::string& method, const IoResult& sent, bool mayRetry);

 private:
  Waiter waiter() const;
  // After a wait ran out: true to go on (only the low-speed window ended and was fast enough).
  bool windowPassed(IoResult& r);
  bool checkWindow(IoResult& r);
  IoResult write(Stream& s, std::string_view data);
  IoResult read(Stream& s, char* buf, std::size_t size);
};

}  // namespace orvel::net
