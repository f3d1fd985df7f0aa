#pragma once
// Reading request parameters. A form parameter comes from the URL query, a URL-encoded body
// or a multipart body, whichever holds it; a query parameter only from the URL. Missing: "".
#include <string>

#include "api/http_request.h"

namespace orvel::api {

std::string FormValue(const Request& req, const std::string& key);
std::string QueryValue(const Request& req, const std::string& key);

}  // namespace orvel::api
