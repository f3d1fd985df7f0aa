// Hostile cloud answers served by devcloud over real HTTP: nesting that used to overflow the
// stack, numbers no integer holds, replies beyond the size bound, and the device-list cache.
#include <gtest/gtest.h>

#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "cloud/login.h"
#include "cloud/queries.h"
#include "devcloud_suite.h"

namespace orvel::cloud {
namespace {

using nlohmann::json;

// Feeds the cloud clients scripted HTTP answers and checks the exact error, the log text and what
// stays cached afterwards. Tests arm a fault on the suite's shared devcloud process, call a
// client, and compare the outcome. A fault limited to one use lets the following request fall
// through to the normal state, which shows whether the client recovers. State and faults are reset
// before each test, but the log file grows across the whole suite.
constexpr char kAccount[] = "alice";
constexpr char kPassword[] = "Acc0unt-P@ss";
constexpr char kNetworkKey[] = "N3twork-K3y-hostile";
constexpr char kListPath[] = "/open/api/client/listMap/v5";
constexpr char kConfigPath[] = "/open/client/v5/networking/config";

// This state answers whenever no fault is armed, so it must stay good enough for the follow-up
// calls to succeed.
json State() {
  json config = {{"network_name", "office"}, {"networking_ip", "10.20.0.5"}, {"password", kNetworkKey},
                 {"supernode_address", "127.0.0.1:7654"}, {"mac_address", "02:00:00:00:00:01"}};
  return json{{"accounts",
               {{kAccount,
                 {{"password", kPassword},
                  {"member", true},
                  {"online", 2},
                  {"config", config},
                  {"devices", json::array({json{{"name", "pc"}, {"networking_ip", "10.20.0.5"}}})}}}}}};
}

// For example, deep(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and only
// its depth can be the reason for refusal.
std::string deep(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

class CloudHostileTest : public DevcloudSuite<CloudHostileTest> {
 public:
  static constexpr char kFolder[] = "orvel-cloud-hostile";
  static json StartState() { return State(); }
};

TEST_F(CloudHostileTest, HostileAnswersAreErrorsAndTheNextGoodOneWorks) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string wantErr;
  };
  // A complete object, so the cases that embed it can fail only because of what surrounds it.
  const std::string validData =
      R"({"network_name":"office","password":")" + std::string(kNetworkKey) + R"(","mac_address":"02:00:00:00:00:01"})";
  // 1e300 fits a double but no integer type, while 1e400 exceeds even the largest double, about
  // 1.8e308.
  const Case cases[] = {
      {"device list nested 200000 levels", kListPath, R"({"code":0,"message":"ok","data":)" + deep(200000) + "}",
       std::string(kErrParseClientList)},
      {"configuration with a deep key beside valid data", kConfigPath,
       R"({"code":0,"message":"ok","data":)" + validData + R"(,"extra":)" + deep(100000) + "}",
       std::string(kErrParseConfig)},
      {"configuration code 1e300", kConfigPath, R"({"code":1e300,"message":"ok","data":)" + validData + "}",
       std::string(kErrParseConfig)},
      {"configuration number overflow", kConfigPath, R"({"code":0,"data":{"rateLimit":1e400}})",
       std::string(kErrParseConfig)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears faults once per test, not per case, so a fault left unused by one case would
    // otherwise reach the next.
    ASSERT_TRUE(cloud_->ClearFaults());
    ASSERT_TRUE(cloud_->AddFault({{"path", c.path}, {"body", c.body}, {"times", 1}}));
    Error err;
    if (c.path == kListPath) {
      CloudQueries queries(AccountEnv(kAccount, kPassword));
      auto got = queries.GetResult({{"uuid", {kAccount}}}, "false");
      // An unexpected success leaves err empty, which the assertion after the branches reports.
      err = got.ok() ? Error() : got.error();
      auto next = queries.GetResult({{"uuid", {kAccount}}}, "false");
      EXPECT_TRUE(next.ok()) << "the next good answer: " << next.error().message();
    } else {
      ConfigClient client(FixedHost());
      auto got = client.Login(kAccount, kPassword);
      err = got.ok() ? Error() : got.error();
      auto next = client.Login(kAccount, kPassword);
      EXPECT_TRUE(next.ok()) << "the next good answer: " << next.error().message();
    }
    ASSERT_TRUE(err) << "got success, want " << c.wantErr;
    EXPECT_EQ(err.message(), c.wantErr);
  }
  EXPECT_EQ(LogText().find(kNetworkKey), std::string::npos) << "network key in the log";
}

TEST_F(CloudHostileTest, RepliesBeyondTheSizeBoundAreRefusedWhileArriving) {
  // A device list just over the bound, as one long string inside a valid envelope.
  const std::string big = R"({"code":0,"message":"ok","data":[")" + std::string(httpx::kMaxBodyBytes, 'x') + "\"]}";
  // The envelope adds 34 bytes before the string and 3 after it, so the body exceeds the bound by
  // 37 bytes.
  ASSERT_TRUE(cloud_->AddFault({{"path", kListPath}, {"body", big}, {"times", 1}}));
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  auto got = queries.GetResult({{"uuid", {kAccount}}}, "false");
  ASSERT_FALSE(got.ok()) << "a reply of " << big.size() << " bytes was accepted";
  // The caller sees only the general list error; the size limit is named in the log.
  EXPECT_EQ(got.error().message(), kErrClientList);
  EXPECT_NE(LogText().find("响应超过上限 8388608 字节"), std::string::npos);
  EXPECT_EQ(queries.CachedClientList(), nullptr) << "nothing of the refused reply is cached";

  // Per request: a body of exactly the bound passes, one byte more does not.
  ASSERT_TRUE(cloud_->AddFault({{"path", "/sized"}, {"body", std::string(1000, 'a')}, {"content_type", "text/plain"}}));
  // The "/sized" fault has no use count, as both requests below need it.
  httpx::Request req;
  req.url = getFullAPIUrl("/sized");
  req.maxBodyBytes = 1000;
  auto exact = httpx::Do(req);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), 1000u);
  req.maxBodyBytes = 999;
  auto over = httpx::Do(req);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "响应超过上限 999 字节");
}

TEST_F(CloudHostileTest, NewDeviceListReplacesTheCachedOne) {
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  ASSERT_TRUE(queries.GetResult({{"uuid", {kAccount}}}, "false").ok());
  // A weak pointer watches the cached reply without keeping it alive; a shared one would make the
  // later expiry check fail.
  std::weak_ptr<const R> first = queries.CachedClientList();
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(queries.GetResult({{"uuid", {kAccount}}}, "false").ok());
  EXPECT_TRUE(first.expired()) << "the previous reply is still held after a new one arrived";
  EXPECT_NE(queries.CachedClientList(), nullptr);
}

}  // namespace
}  // namespace orvel::cloud
