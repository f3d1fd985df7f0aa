#include "api/params.h"

namespace orvel::api {
namespace {

// The URL's own query text ("a=1&b=2"), from the request target.
std::string_view queryText(const Request& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

std::string FormValue(const Request& req, const std::string& key) {
  if (req.has_param(key)) {
    return req.get_param_value(key);
  }
  if (req.has_file(key)) {
    return req.get_file_value(key).content;
  }
  return "";
}

std::string QueryValue(const Request& req, const std::string& key) {
  // params also holds the fields of a URL-encoded body, so parse the URL's query on its own.
  Params query = ParseQuery(queryText(req));
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

}  // namespace orvel::api
