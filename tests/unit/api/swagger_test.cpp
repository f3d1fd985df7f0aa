/*
 * Checks the API description in its three forms: the JSON document, its YAML text and the HTML
 * page. The JSON is the reference, with its routes, tags and parameters compared to fixed lists,
 * so a change to the documented API must be made here too. The YAML is parsed again and compared
 * with that JSON, and the page is searched for text it must or must not hold.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "api/swagger.h"

namespace orvel::api {
namespace {

using ojson = nlohmann::ordered_json;

TEST(Swagger, DocumentsTheTwentyTwoRoutes) {
  const ojson& doc = SwaggerDoc();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Orvel组网 API");
  EXPECT_EQ(doc["info"]["description"], "Orvel组网客户端API文档");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["host"], "localhost:7725");
  EXPECT_EQ(doc["basePath"], "/");

  int count = 0;
  std::set<std::string> tags;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      // Counts pairs of path and method, so a path documented for two methods adds two.
      ++count;
      SCOPED_TRACE(method + " " + path);
      // Stops the test before the element access below, which needs a first tag to exist.
      ASSERT_EQ(op["tags"].size(), 1u);
      tags.insert(op["tags"][0].get<std::string>());
      EXPECT_FALSE(op["summary"].get<std::string>().empty());
      EXPECT_FALSE(op["description"].get<std::string>().empty());
      EXPECT_EQ(op["produces"], ojson::array({"application/json"}));
      // These routes take their parameters from a form body; another documented form route has to
      // be added here, or the check expects JSON for it.
      bool form = path == "/v1/login" || path == "/open/v1/addSubnetRoute" || path == "/open/v1/autostart/set";
      EXPECT_EQ(op["consumes"][0], form ? "application/x-www-form-urlencoded" : "application/json");
      EXPECT_TRUE(op["responses"].contains("200"));
    }
  }
  EXPECT_EQ(count, 22);
  EXPECT_EQ(tags, (std::set<std::string>{"network", "autostart", "interfaces", "client", "网卡管理", "settings",
                                         "version", "system", "auth"}));
  EXPECT_TRUE(doc["definitions"].contains("entity.R"));
  EXPECT_TRUE(doc["definitions"].contains("app.AutostartStatus"));
}

TEST(Swagger, ParametersAndSummaries) {
  const ojson& paths = SwaggerDoc()["paths"];
  struct Case {
    std::string path;
    std::string method;
    std::string summary;
    std::string params;  // name:in:required, comma-joined
  };
  const Case cases[] = {
      {"/v1/login", "post", "登录", "username:formData:1,password:formData:1"},
      {"/open/v1/client/list", "get", "获取客户端列表", "name:query:0,cache:query:0"},
      {"/open/v1/ping", "get", "Ping测试", "lanAddr:query:1"},
      {"/open/v1/addSubnetRoute", "post", "添加子网路由", "source_id:formData:1,source_subnet:formData:1"},
      {"/open/v1/autostart/set", "post", "设置开机自启动", "mode:formData:1"},
      {"/v1/close", "get", "关闭API", ""},
      {"/open/v1/reset/interfaces", "get", "重置虚拟网卡", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // paths is const, and nlohmann's const operator[] must not be used with a missing key, so a
    // missing path has to end the test here.
    ASSERT_TRUE(paths.contains(c.path));
    const auto& op = paths[c.path][c.method];
    EXPECT_EQ(op["summary"], c.summary);
    std::string got;
    // An operation without parameters may lack the key; the empty default then leaves got empty.
    // Otherwise the entries join in document order, such as name:query:0,cache:query:0.
    for (const auto& p : op.value("parameters", ojson::array())) {
      got += (got.empty() ? "" : ",") + p["name"].get<std::string>() + ":" + p["in"].get<std::string>() + ":" +
             (p["required"].get<bool>() ? "1" : "0");
    }
    EXPECT_EQ(got, c.params) << "got " << got << ", want " << c.params;
  }
  for (const char* hidden : {"/", "/v1/is/login", "/v1/boot", "/api/upload", "/open/v1/advancedSettings",
                             "/open/v1/manual/close", "/open/v1/manual/open"}) {
    EXPECT_FALSE(paths.contains(hidden)) << hidden << " must not be documented";
  }
}

// Reads YAML back into JSON with the scalar types YAML gives them.
ojson yamlToJson(const YAML::Node& n) {
  if (n.IsMap()) {
    ojson o = ojson::object();
    for (const auto& kv : n) {
      o[kv.first.as<std::string>()] = yamlToJson(kv.second);
    }
    return o;
  }
  if (n.IsSequence()) {
    ojson a = ojson::array();
    for (const auto& x : n) {
      a.push_back(yamlToJson(x));
    }
    return a;
  }
  if (n.IsNull()) {
    return nullptr;
  }
  bool b = false;
  // yaml-cpp tags a quoted scalar "!", so a quoted "true" stays a string and a plain true becomes
  // a bool. Words such as yes or on decode as bool too when unquoted. There is no branch for
  // numbers: a plain 5 comes back as the string "5" and would not equal a JSON number.
  if (n.Tag() != "!" && YAML::convert<bool>::decode(n, b)) {
    return b;
  }
  return n.as<std::string>();
}

TEST(Swagger, YamlReadsBackAsTheSameDocument) {
  YAML::Node y = YAML::Load(SwaggerYAML());
  // ordered_json compares members in order, so the YAML has to keep the order of the keys as well
  // as their values.
  EXPECT_EQ(yamlToJson(y), SwaggerDoc());
}

TEST(Swagger, YamlQuotesRiskyStrings) {
  // All the values are strings, but unquoted most would read back as something else: true as a
  // bool, 123 and 0x1F as numbers, null and the empty one as null.
  ojson v = {{"a", "true"}, {"b", "123"}, {"c", ""}, {"d", "null"}, {"e", "plain"}, {"f", "0x1F"}};
  YAML::Node y = YAML::Load(JsonToYaml(v));
  for (const char* k : {"a", "b", "c", "d", "f"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(y[k].Tag(), "!") << "got an unquoted scalar for " << v[k];
    EXPECT_EQ(y[k].as<std::string>(), v[k].get<std::string>());
  }
  // "?" is the tag of an unquoted scalar, so quoting everything would fail here.
  EXPECT_EQ(y["e"].Tag(), "?");
}

TEST(Swagger, PageIsSelfContained) {
  std::string page = SwaggerPage();
  EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(page.find("获取客户端列表"), std::string::npos) << "the document is inline";
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos) << "nothing is fetched from the network";
}

}  // namespace
}  // namespace orvel::api
