/*
 * Turns a Request into the transport's form, runs it through one client built on first use, and
 * maps the result to a body or an error. Do and Exchange share translate and sharedClient: Do logs
 * failures, reduces most of them to the fixed texts and counts them, while Exchange hands back the
 * raw status and failure. The GET and form helpers fill in a Request and end in Do. The options
 * are copied into the client once, at the first request, so SetClientOptions has to run before
 * that.
 */
#include "cloud/httpx.h"

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "log/log.h"
#include "metrics/metrics.h"
#include "net/http_client.h"

namespace orvel::cloud::httpx {
namespace {

// sharedClient takes this lock while holding clientMu; SetClientOptions takes it alone. Keep that
// order, since taking clientMu under optionsMu could deadlock.
std::mutex optionsMu;  // guards below
ClientOptions pendingOptions;
// Set in the same locked step that copies pendingOptions, so a change of options either reaches
// the client or is ignored as too late.
bool clientCreated = false;

std::string_view statusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::mutex clientMu;  // guards below
net::HttpClient* client = nullptr;

net::HttpClient& sharedClient() {
  std::lock_guard lock(clientMu);
  if (client == nullptr) {
    ClientOptions o;
    {
      std::lock_guard optionsLock(optionsMu);
      clientCreated = true;
      o = pendingOptions;
    }
    net::HttpClient::Options n;
    n.connectTimeout = o.connectTimeout;
    n.keepAlive = o.keepAliveInterval;
    // A negative limit becomes 0 first; cast directly, -1 would turn into a huge unsigned count.
    n.maxIdleConnections = static_cast<std::size_t>(std::max(0L, o.maxIdleConnections));
    n.idleTimeout = o.idleConnectionTimeout;
    // Never destroyed: requests may still run while the process exits.
    client = new net::HttpClient(n);
  }
  return *client;
}

// A quoted multipart parameter: quotes and backslashes escaped, line ends refused by stripping.
std::string quoteParam(std::string_view v) {
  // The name a"b comes out as "a\"b", outer quotes included. A line end left in would close the
  // part's header line too early.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
    } else if (c == '\r' || c == '\n') {
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// Sixteen random bytes become 32 hex digits. Part contents are not searched for the boundary, so
// only its randomness keeps it from turning up inside them. The random_device branch covers a
// failure of OpenSSL's generator.
std::string newBoundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) {
      b = static_cast<unsigned char>(rd());
    }
  }
  std::string out;
  for (unsigned char b : raw) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// The request as the transport takes it: the multipart form laid out with its files left on
// disk, to be read while sending.
net::HttpRequest translate(const Request& req) {
  net::HttpRequest r;
  r.method = req.method.empty() ? "GET" : req.method;
  r.url = req.url;
  r.headers = req.headers;
  // A timeout of zero or less leaves the deadline unset. The deadline is a fixed point in time
  // taken here, so laying out the form below already counts against it.
  if (req.timeout.count() > 0) {
    r.deadline = net::Clock::now() + req.timeout;
  }
  r.connectTimeout = req.connectTimeout;
  r.stop = req.stop;
  r.wantBody = [](int status) { return status == 200; };
  r.onData = req.onData;
  r.onProgress = req.onProgress;
  r.maxBodyBytes = req.maxBodyBytes;
  r.lowSpeedBytes = req.lowSpeedBytes;
  r.lowSpeedTime = req.lowSpeedTime;
  if (!req.multipart.empty()) {
    const std::string boundary = newBoundary();
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    // Collects the text between files. A file part flushes it as one body piece and adds a second
    // piece naming the path, so a form with a single file gives three pieces: the part's headers,
    // the file, then the line end with the closing boundary.
    std::string pending;
    for (const auto& part : req.multipart) {
      pending += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoteParam(part.name);
      const bool isFile = !part.filePath.empty() || !part.fileName.empty();
      if (isFile) {
        std::string fileName = part.fileName;
        if (fileName.empty()) {
          fileName = std::filesystem::path(part.filePath).filename().string();
        }
        pending += "; filename=" + quoteParam(fileName);
      }
      pending += "\r\n";
      if (!part.contentType.empty()) {
        pending += "Content-Type: " + part.contentType + "\r\n";
      } else if (isFile) {
        pending += "Content-Type: application/octet-stream\r\n";
      }
      pending += "\r\n";
      if (!part.filePath.empty()) {
        r.body.push_back({std::move(pending), ""});
        // A moved-from string has unspecified content, so it must be cleared before more is
        // appended.
        pending.clear();
        r.body.push_back({"", part.filePath});
      } else {
        pending += part.value;
      }
      pending += "\r\n";
    }
    pending += "--" + boundary + "--\r\n";
    r.body.push_back({std::move(pending), ""});
  } else if (!req.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // A POST, PUT or PATCH with an empty body still gets one empty piece; a GET without a body
    // gets none.
    r.body.push_back({req.body, ""});
  }
  return r;
}

}  // namespace

const Error& ErrTimeout() {
  static const Error e{std::string(kErrTimeoutText)};
  return e;
}
const Error& ErrRequest() {
  static const Error e{std::string(kErrRequestText)};
  return e;
}
const Error& ErrStatus() {
  static const Error e{std::string(kErrStatusText)};
  return e;
}
// Compares texts, not objects, so copies of the error match too. Errors from Exchange carry the
// transport's text; use timedOut there.
bool IsTimeout(const Error& err) { return err && err.message() == kErrTimeoutText; }

void SetClientOptions(const ClientOptions& options) {
  std::lock_guard lock(optionsMu);
  if (!clientCreated) {
    pendingOptions = options;
  }
}

std::string RedactURL(std::string_view url) {
  // Without "?" or "#" cut is npos and substr keeps the whole text; "/p?uuid=1#x" becomes "/p".
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Bytes are taken as unsigned: 0xE4 gives "%E4", while a negative char would index kHex out of
  // range. A literal "+" becomes "%2B", which keeps it apart from an escaped space.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form) {  // std::map: ascending byte order
    std::string k = QueryEscape(key);
    // A key with several values is repeated, so a with 1 and 2 gives "a=1&a=2"; a key with an
    // empty list adds nothing.
    for (const auto& v : values) {
      if (!out.empty()) {
        out += '&';
      }
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Outcome Exchange(const Request& request) {
  net::HttpResponse got = sharedClient().Do(translate(request));
  Outcome out;
  // Status and body are copied even when the transfer failed, so check error first. A completed
  // 404 is no error here.
  out.status = got.status;
  out.body = std::move(got.body);
  if (!got.ok()) {
    out.error = Error(got.error);
    out.timedOut = got.failure == net::HttpFailure::Timeout;
  }
  return out;
}

// Do without the failure count.
static Result<std::string> doRequest(const Request& request) {
  const std::string safeUrl = RedactURL(request.url);
  net::HttpResponse got = sharedClient().Do(translate(request));
  if (!got.ok()) {
    // The transport's texts name hosts and ports, never the URL with its query.
    const std::string& cause = got.error;
    // Once the body has begun, the caller gets the specific cause instead of a fixed text, so a
    // time-out at this stage is not returned as ErrTimeout. A stop by the caller skips this branch
    // and ends as ErrRequest below.
    if (got.bodyStarted && got.failure != net::HttpFailure::Stopped) {
      // The 200 answer began; its body could not be read whole.
      if (got.failure == net::HttpFailure::TooLarge) {
        std::string text = fmt::format("响应超过上限 {} 字节", request.maxBodyBytes);
        LOG_ERROR("{} {} 读取响应失败: {}", request.method, safeUrl, text);
        return Error(text);
      }
      LOG_ERROR("{} {} 读取响应失败: {}", request.method, safeUrl, cause);
      return Error(got.failure == net::HttpFailure::Aborted ? std::string("读取响应被中止") : cause);
    }
    if (got.failure == net::HttpFailure::BadRequest) {
      // The request could not be built from this URL.
      LOG_ERROR("创建请求失败 {} {}: {}", request.method, safeUrl, cause);
      return ErrRequest();
    }
    LOG_ERROR("{} {} 失败: {}", request.method, safeUrl, cause);
    if (got.failure == net::HttpFailure::Timeout) {
      return ErrTimeout();
    }
    return ErrRequest();
  }
  // Other success codes such as 201 and 204 are failures here as well.
  if (got.status != 200) {
    std::string line = got.statusLine;
    // When the status line is only the number, the log gets the usual phrase added: "404" becomes
    // "404 Not Found".
    if (line == std::to_string(got.status) && !statusText(got.status).empty()) {
      line += " " + std::string(statusText(got.status));
    }
    LOG_ERROR("{} {} 失败状态码: {}", request.method, safeUrl, line);
    return ErrStatus();
  }
  // The body is a member of got, so without the move it would be copied.
  return std::move(got.body);
}

Result<std::string> Do(const Request& request) {
  // A stopped transfer can return the same ErrRequest as a broken connection, so the count below
  // asks the stop token and not the error.
  auto result = doRequest(request);
  // A transfer its caller stopped did not fail.
  if (!result.ok() && !request.stop.stop_requested()) {
    metrics::Daemon().cloudRequestFailures.Inc();
  }
  return result;
}

Result<std::string> GetWithTimeout(const std::string& url, std::chrono::milliseconds limit) {
  Request req;
  req.method = "GET";
  req.url = url;
  // A limit of zero or less means no deadline at all here, because translate sets one only for
  // positive timeouts.
  req.timeout = limit;
  return Do(req);
}

Result<std::string> PostFormWithContext(const Context& ctx, const std::string& url, const Form& form) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeForm(form);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The cast drops fractions, so 0.9 ms left counts as 0 and ends here. Passing 0 on would remove
  // the time limit instead of expiring it. This early return does not reach Do and is not counted
  // as a failed request.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    LOG_ERROR("POST {} 失败: {}", RedactURL(url), "deadline exceeded before sending");
    return ErrTimeout();
  }
  req.timeout = left;
  req.stop = ctx.stop;
  return Do(req);
}

Result<std::string> PostFormWithTimeout(const std::string& url, const Form& form, std::chrono::milliseconds limit) {
  Context ctx;
  // A limit of zero is already used up when the form is sent, so it gives ErrTimeout, unlike in
  // GetWithTimeout.
  ctx.deadline = std::chrono::steady_clock::now() + limit;
  return PostFormWithContext(ctx, url, form);
}

}  // namespace orvel::cloud::httpx
