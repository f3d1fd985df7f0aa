#pragma once
// Every HTTP request the program makes as a client goes through here: one shared client (our
// HTTP/1.1 client in net/, with its pool of idle connections), a time limit per request, only
// status 200 accepted, and failures turned into three fixed texts for the user. Log lines
// show the URL without its query (passwords travel there) and never the transport's text
// about the URL.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvel::cloud::httpx {

// URL form values: key to list of values (keys are encoded in ascending byte order).
using Form = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kErrTimeoutText = "网络请求超时，请检查您的网络连接！";
inline constexpr std::string_view kErrRequestText = "网络请求失败，请检查您的网络连接！";
inline constexpr std::string_view kErrStatusText = "返回状态码错误，请检查您的网络连接！";

// The three fixed errors, created once.
const Error& ErrTimeout();
const Error& ErrRequest();
const Error& ErrStatus();
bool IsTimeout(const Error& err);

// Largest body one reply may have when it is kept in memory (every cloud and local-API answer).
// The largest real answer, an account's device list, is a few hundred KB; a longer body aborts
// the transfer as it arrives, with the error "响应超过上限 8388608 字节", instead of growing the
// process. Streamed bodies (onData) are the receiver's to bound.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// The limit for cloud and local-API requests in general.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};

// Settings of the shared client; the defaults are the production values.
struct ClientOptions {
  std::chrono::milliseconds connectTimeout{30000};  // the TCP connect; the TLS handshake has 10 s more
  std::chrono::seconds keepAliveInterval{30};
  long maxIdleConnections = 100;
  std::chrono::seconds idleConnectionTimeout{90};
  std::chrono::milliseconds expectContinueTimeout{1000};  // unused: no Expect: 100-continue is sent
};

struct MultipartPart {
  std::string name;
  std::string value;     // used when filePath is empty
  std::string filePath;  // a file part read from disk while sending; its file name defaults to
                         // the path's last element
  std::string fileName;  // a file part's file name; with filePath empty, value is its content
  std::string contentType;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when non-empty, the body is this multipart form
  std::chrono::milliseconds timeout = kDefaultTimeout;  // covers connect, send and the whole body
                                                        // (zero: none; only with a lowSpeed rule)
  std::chrono::milliseconds connectTimeout{0};          // zero: the client's (ClientOptions)
  // Optional: receives the body of a 200 response piece by piece instead of it being returned;
  // return false to abort. Runs on the calling thread while the transfer waits for it.
  std::function<bool(std::string_view)> onData;
  // Optional: (received so far, total or 0 when unknown) while the body arrives.
  std::function<void(std::int64_t, std::int64_t)> onProgress;
  std::stop_token stop;  // a stop request aborts the transfer (reported as a request failure)
  std::size_t maxBodyBytes = kMaxBodyBytes;  // without onData: a longer body aborts the transfer
  // Optional stall rule for long transfers: fewer than lowSpeedBytes per second over
  // lowSpeedTime aborts the transfer as a time-out. Off unless both are positive.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
};

// Cancellation and deadline of one request.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  std::stop_token stop;
};

// Runs one request through the shared client. Thread-safe.
Result<std::string> Do(const Request& request);

// One request without the fixed texts, for callers that report failures their own way (the
// log upload): the transport's failure (its text never holds the URL), else the status and,
// for status 200, the body. Thread-safe.
struct Outcome {
  Error error;
  bool timedOut = false;
  int status = 0;
  std::string body;
};
Outcome Exchange(const Request& request);

Result<std::string> GetWithTimeout(const std::string& url, std::chrono::milliseconds limit);
Result<std::string> PostFormWithTimeout(const std::string& url, const Form& form, std::chrono::milliseconds limit);
Result<std::string> PostFormWithContext(const Context& ctx, const std::string& url, const Form& form);

// Standard URL form encoding: keys ascending, values percent-encoded, pairs joined by "&".
std::string EncodeForm(const Form& form);
// Percent-encoding of one form value (space as "+").
std::string QueryEscape(std::string_view text);
// The URL without query and fragment, for log lines.
std::string RedactURL(std::string_view url);

// Configures the shared client before its first use (tests, never production). Ignored once
// the client exists.
void SetClientOptions(const ClientOptions& options);

}  // namespace orvel::cloud::httpx
