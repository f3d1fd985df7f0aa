// The local API's request parser, parameters and settings validators: the input is the bytes
// of a request (header, then whatever body follows).
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/http_request.h"
#include "api/params.h"
#include "api/validate.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  api::ParsedRequest parsed = api::ParseRequest(bytes, 1u << 20);
  // The same bytes as a query text, as the settings routes read them.
  api::Request query;
  query.method = "GET";
  query.target = "/v1/settings?" + bytes;
  query.params = api::ParseQuery(bytes);
  for (const api::Request* req : {&parsed.request, &query}) {
    for (const char* key : {"forcedTransfer", "localUDPPort", "localIP", "autoStart", "serviceRun", "upnp", "lanAddr"}) {
      const std::string form = api::FormValue(*req, key);
      const std::string plain = api::QueryValue(*req, key);
      for (const std::string* v : {&form, &plain}) {
        (void)api::validateForcedTransfer(*v);
        (void)api::validatePort(*v);
        (void)api::validateIP(*v);
        (void)api::validateBoolString(*v);
      }
    }
  }
  // Fed in two pieces, a chunked body must decode as it does whole.
  api::ChunkedDecoder whole(1u << 20);
  api::ChunkedDecoder split(1u << 20);
  std::size_t usedWhole = whole.Feed(bytes);
  std::size_t half = size / 2;
  std::size_t usedSplit = split.Feed(std::string_view(bytes).substr(0, half));
  if (usedSplit == half && !split.Done() && split.Status() == 0) {
    usedSplit += split.Feed(std::string_view(bytes).substr(half));
  }
  if (whole.Status() != split.Status() || whole.Done() != split.Done() ||
      (whole.Done() && (whole.Body() != split.Body() || usedWhole != usedSplit))) {
    __builtin_trap();
  }
  (void)api::validatePort(bytes);
  return 0;
}
