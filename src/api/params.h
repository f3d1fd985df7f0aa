#pragma once
// Reading request parameters. A form parameter comes from the URL query, a URL-encoded body
// or a multipart body, whichever holds it; a query parameter only from the URL. Missing: "".
#include <string>

#include <httplib.h>

namespace orvel::api {

std::string FormValue(const httplib::Request& req, const std::string& key);
std::string QueryValue(const httplib::Request& req, const std::string& key);

}  // namespace orvel::api
