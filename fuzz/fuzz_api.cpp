// Local API parameters and the settings validators: the input is a request's query text.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/params.h"
#include "api/validate.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  req.method = "GET";
  req.target = "/v1/settings?" + query;
  httplib::detail::parse_query_text(query, req.params);
  for (const char* key : {"forcedTransfer", "localUDPPort", "localIP", "autoStart", "serviceRun", "upnp", "lanAddr"}) {
    const std::string form = api::FormValue(req, key);
    const std::string plain = api::QueryValue(req, key);
    for (const std::string* v : {&form, &plain}) {
      (void)api::validateForcedTransfer(*v);
      (void)api::validatePort(*v);
      (void)api::validateIP(*v);
      (void)api::validateBoolString(*v);
    }
  }
  (void)api::validatePort(query);
  return 0;
}
