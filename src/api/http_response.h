#pragma once
// Internal: the bytes of an HTTP/1.1 reply of the local API.
#include <string>
#include <string_view>

#include "api/router.h"

namespace orvel::api {

// "OK", "Not Found", ...; "Unknown" for a status this server never sends.
std::string_view ReasonPhrase(int status);

struct ResponseOptions {
  bool head = false;   // HEAD: the headers of the reply, Content-Length included, no body
  bool close = false;  // the connection closes after this reply
  int keepAliveSeconds = 5;
  int keepAliveMax = 1000;
};

// Status line, Content-Type (when the reply has one), Content-Length, the reply's own
// headers, Connection (and Keep-Alive while the connection stays open), blank line, body.
// Header texts holding CR or LF are left out rather than split into two headers.
std::string WriteResponse(const Reply& reply, const ResponseOptions& options);

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace orvel::api
