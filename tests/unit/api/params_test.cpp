/*
 * Checks how one key is looked up in a request that is already parsed. The cases build their
 * requests by hand and ask FormValue and QueryValue for the same key: the first answers from the
 * merged params or the multipart fields, the second just for what the target's query held. An
 * absent key gives an empty string from both.
 */
#include <gtest/gtest.h>

#include "api/params.h"

namespace orvel::api {
namespace {

// A request as the server hands it over: target as sent, params from query and URL-encoded
// body merged, multipart fields in files.
Request request(std::string target, Params params, FormFiles files = {}) {
  // Nothing here parses target, so a case must give the query's pairs again, already decoded, in
  // params.
  Request req;
  req.target = std::move(target);
  req.params = std::move(params);
  req.files = std::move(files);
  return req;
}

TEST(Params, FormAndQuerySources) {
  struct Case {
    std::string name;
    Request req;
    std::string key;
    std::string wantForm;
    std::string wantQuery;
  };
  FormFiles multipart;
  multipart.emplace("username", FormFile{"username", "bob", "", ""});
  const Case cases[] = {
      {"query only", request("/v1/login?username=alice", {{"username", "alice"}}), "username", "alice", "alice"},
      {"URL-encoded body", request("/v1/login", {{"username", "carol"}}), "username", "carol", ""},
      {"multipart body", request("/v1/login", {}, multipart), "username", "bob", ""},
      {"missing", request("/v1/login?x=1", {{"x", "1"}}), "username", "", ""},
      {"query is decoded", request("/open/v1/client/list?name=Office%20PC&cache=true", {{"name", "Office PC"}, {"cache", "true"}}),
       "name", "Office PC", "Office PC"},
      {"plus is a space", request("/open/v1/client/list?name=a+b", {{"name", "a b"}}), "name", "a b", "a b"},
      {"empty value", request("/open/v1/ping?lanAddr=", {{"lanAddr", ""}}), "lanAddr", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormValue(c.req, c.key), c.wantForm);
    EXPECT_EQ(QueryValue(c.req, c.key), c.wantQuery);
  }
}

}  // namespace
}  // namespace orvel::api
