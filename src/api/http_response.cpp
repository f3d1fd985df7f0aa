/*
 * Turns a Reply into one string holding the complete response, keeping no state and touching no
 * socket. Header texts are checked one header at a time, so an unusable one costs only itself and
 * the rest of the reply still goes out.
 */
#include "api/http_response.h"

#include <fmt/format.h>

namespace orvel::api {
namespace {

bool safeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

std::string WriteResponse(const Reply& reply, const ResponseOptions& options) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, ReasonPhrase(reply.status));
  if (!reply.contentType.empty() && safeHeaderText(reply.contentType)) {
    out += fmt::format("Content-Type: {}\r\n", reply.contentType);
  }
  // Written for an empty body too, as 0: on a connection that stays open this tells the client
  // where the reply ends.
  out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  for (const auto& [k, v] : reply.headers) {
    // A colon in the name would move the split between name and value: "a:b" with value "c" would
    // be read as header a with value "b: c".
    if (safeHeaderText(k) && safeHeaderText(v) && k.find(':') == std::string::npos) {
      out += fmt::format("{}: {}\r\n", k, v);
    }
  }
  if (options.close) {
    out += "Connection: close\r\n";
  } else {
    out += fmt::format("Connection: Keep-Alive\r\nKeep-Alive: timeout={}, max={}\r\n", options.keepAliveSeconds,
                       options.keepAliveMax);
  }
  out += "\r\n";
  if (!options.head) {
    out += reply.body;
  }
  return out;
}

}  // namespace orvel::api
