// The cloud client against devcloud on loopback: login, the unchanged-configuration path,
// failures of every kind, the account check, and the two cached queries.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "cloud/login.h"
#include "cloud/queries.h"
#include "cloud/r.h"
#include "devcloud/devcloud.h"
#include "devcloud/testing/devcloud_process.h"
#include "devcloud_suite.h"
#include "log/log.h"
#include "support/net.h"

namespace orvel::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using devcloud::testing::DevcloudProcess;

// Runs the cloud client against a local devcloud and checks both ends: what a call returns, and
// which requests devcloud recorded. Config and State build the account that devcloud serves,
// faults replace its answer for one path, and ORVEL_API_URL decides which server the client talks
// to. The fixture empties the request record before a test, so the expected counts cover that test
// alone. The last test starts a devcloud of its own for uploads, static files, streaming and
// cancellation.
constexpr char kAccount[] = "alice";
// The "@" and the space make the encoded form differ from the plain one: in a query it reads
// Acc0unt-P%40ss+word. The log test searches for both spellings.
constexpr char kPassword[] = "Acc0unt-P@ss word";
// Travels in the configuration's "password" field and is separate from the account password.
constexpr char kNetworkKey[] = "N3twork-K3y-7f1c";

// Only the network name varies, so State("lab") is the same account with a changed configuration
// and therefore another checksum. ucID 42 is also the clientId of the one device in State.
json Config(const std::string& networkName) {
  return json{{"network_name", networkName},
              {"networking_ip", "10.20.0.5"},
              {"password", kNetworkKey},
              {"supernode_address", "127.0.0.1:7654"},
              {"ucID", 42},
              {"uID", 7},
              {"routeMode", false},
              {"routerConfig", json::array({json{{"via", "10.20.0.9"},
                                                 {"destination_network_card_name", "eth1"},
                                                 {"subnet", "192.168.5.0/24"},
                                                 {"destination_id", 9}}})},
              {"forwardList", json::array()},
              {"mac_address", "02:00:00:00:00:01"},
              {"rateLimit", 0}};
}

// The nested braces build objects keyed by account name, with alice as the only account. Other
// names are unknown to devcloud, which the tests use to provoke its refusal.
json State(const std::string& networkName = "office") {
  return json{{"accounts",
               {{kAccount,
                 {{"password", kPassword},
                  {"member", true},
                  {"online", 2},
                  {"config", Config(networkName)},
                  {"devices", json::array({json{{"name", "pc"}, {"networking_ip", "10.20.0.5"}, {"clientId", 42},
                                                {"status", 2}}})}}}}}};
}

// A set compares the field names without regard to their order, and an unexpected extra field
// fails as surely as a missing one.
std::set<std::string> Keys(const json& values) {
  std::set<std::string> out;
  for (auto it = values.begin(); it != values.end(); ++it) {
    out.insert(it.key());
  }
  return out;
}

// A form or query maps each name to a list of values; this takes the first. "<absent>" keeps a
// missing field apart from one sent empty, which matters for conf_md5: the first login must send
// it with an empty value.
std::string Field(const json& values, const std::string& key) {
  if (!values.contains(key) || values[key].empty()) {
    return "<absent>";
  }
  return values[key][0].get<std::string>();
}

// A TCP listener that accepts connections (the kernel does) but never answers.
class SilentServer {
 public:
  // The kernel completes the handshake for sockets in the listen queue, so a client connects and
  // sends, then waits until its own limit. A closed port would give the request error instead of
  // the timeout.
  SilentServer() {
    fd_ = orvel::testing::BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_);
    ::listen(fd_, 16);
  }
  ~SilentServer() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Hands the suite its folder name and starting state; the base gets this class as its template
// argument.
class CloudDevcloudTest : public DevcloudSuite<CloudDevcloudTest> {
 public:
  static constexpr char kFolder[] = "orvel-cloud-it";
  static json StartState() { return State(); }

 protected:
  void SetUp() override {
    DevcloudSuite::SetUp();
    // A failed ASSERT in the base only ends the base's SetUp, and cloud_ may then not be usable.
    if (!HasFatalFailure()) {
      ASSERT_TRUE(cloud_->ClearRequests());
    }
  }
};

TEST_F(CloudDevcloudTest, LoginSendsTheExactFormAndReturnsTheConfiguration) {
  ConfigClient client(FixedHost());
  auto msg = client.Login(kAccount, kPassword);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->NetworkName, "office");
  // This is the network key from the configuration, not the password the account logged in with.
  EXPECT_EQ(msg->Password, kNetworkKey);
  EXPECT_EQ(msg->UcID, 42);
  ASSERT_EQ(msg->RouterConfig.size(), 1u);
  EXPECT_EQ(msg->RouterConfig[0].DestinationID, 9);

  auto reqs = cloud_->RequestsTo("/open/client/v5/networking/config");
  ASSERT_EQ(reqs.size(), 1u);
  const json& form = reqs[0]["form"];
  // The whole set is compared, so adding a field to the login form means changing this list too.
  EXPECT_EQ(Keys(form), (std::set<std::string>{"uuid", "password", "version", "network_card_name", "internal_ip",
                                               "subnet", "hostname", "goos", "conf_md5"}))
      << form.dump();
  EXPECT_EQ(Field(form, "uuid"), kAccount);
  EXPECT_EQ(Field(form, "password"), kPassword);
  EXPECT_EQ(Field(form, "version"), "5.1.5");
  EXPECT_EQ(Field(form, "network_card_name"), "eth0");
  EXPECT_EQ(Field(form, "internal_ip"), "192.168.1.23");
  EXPECT_EQ(Field(form, "subnet"), "192.168.1.0/24");
  EXPECT_EQ(Field(form, "hostname"), "test-host");
  EXPECT_EQ(Field(form, "goos"), "Debian");
  EXPECT_EQ(Field(form, "conf_md5"), "") << "the first request after start sends an empty checksum";
  EXPECT_TRUE(reqs[0]["query"].empty()) << "nothing travels in the query";
  EXPECT_EQ(reqs[0]["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
}

// The client remembers the last configuration and sends its checksum with the next login. If the
// cloud finds it unchanged it answers 30001 without data, and the client returns the remembered
// copy. The steps are: fetch, unchanged, changed in the cloud, fetch again.
TEST_F(CloudDevcloudTest, UnchangedConfigurationReturnsTheRememberedOne) {
  ConfigClient client(FixedHost());
  auto first = client.Login(kAccount, kPassword);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = client.Login(kAccount, kPassword);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Compared as JSON, so a field lost on the way through memory shows up.
  EXPECT_EQ(ToJson(second.value()), ToJson(first.value()));

  auto reqs = cloud_->RequestsTo("/open/client/v5/networking/config");
  ASSERT_EQ(reqs.size(), 2u);
  std::string sent = Field(reqs[1]["form"], "conf_md5");
  // An MD5 in hexadecimal has 32 characters.
  EXPECT_EQ(sent.size(), 32u) << sent;
  EXPECT_EQ(sent, devcloud::Server::ConfMd5For(Config("office")))
      << "the checksum must match what the cloud computes, or it never answers 30001";

  // The configuration changes in the cloud: the old checksum no longer matches.
  ASSERT_TRUE(cloud_->SetState(State("lab")));
  auto third = client.Login(kAccount, kPassword);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->NetworkName, "lab");
  reqs = cloud_->RequestsTo("/open/client/v5/networking/config");
  ASSERT_EQ(reqs.size(), 3u);
  // The new configuration arrives only in the answer to this request, so the request itself still
  // carries the old checksum.
  EXPECT_EQ(Field(reqs[2]["form"], "conf_md5"), sent);
  auto fourth = client.Login(kAccount, kPassword);
  ASSERT_TRUE(fourth.ok());
  // Shows that the third answer replaced the remembered one: a client that kept the old copy could
  // return "office" here.
  EXPECT_EQ(fourth->NetworkName, "lab");
}

TEST_F(CloudDevcloudTest, ForcedUnchangedAnswerIsServedFromMemory) {
  ConfigClient client(FixedHost());
  ASSERT_TRUE(client.Login(kAccount, kPassword).ok());
  // Forces 30001 whatever checksum was sent, so the result can only come from the client's memory.
  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/client/v5/networking/config"},
                                {"body", R"({"code":30001,"message":"配置未变更","data":null})"}}));
  auto again = client.Login(kAccount, kPassword);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->NetworkName, "office");
  EXPECT_EQ(again->Password, kNetworkKey);

  // Nothing remembered yet: the empty remembered answer does not parse.
  ConfigClient fresh(FixedHost());
  auto none = fresh.Login(kAccount, kPassword);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("json"), std::string::npos) << none.error().message();
}

// Failures come in two layers. With a readable envelope the code decides, and a refusal passes on
// the cloud's own message. A bad HTTP status, an unreadable body or a lost connection gives a
// fixed text instead; status 502 does so even though its body is valid JSON.
TEST_F(CloudDevcloudTest, CloudAnswersDecideTheOutcome) {
  struct Case {
    std::string name;
    // Names the path it applies to and what to do there: send this body or status, or drop the
    // connection.
    json fault;             // null: no fault
    std::string account;
    std::string wantError;  // "" for success
    std::string wantNetwork;
  };
  const std::string path = "/open/client/v5/networking/config";
  const Case cases[] = {
      {"plain success", nullptr, kAccount, "", "office"},
      {"unknown account: 500 carries the cloud's message", nullptr, "alice-unknown", "账号不存在", ""},
      {"code 1002 with data is success",
       {{"path", path}, {"body", R"({"code":1002,"message":"x","data":{"network_name":"n1002"}})"}}, kAccount, "",
       "n1002"},
      {"cloud refusal", {{"path", path}, {"body", R"({"code":500,"message":"设备数量超限"})"}}, kAccount,
       "设备数量超限", ""},
      {"status 204", {{"path", path}, {"status", 204}}, kAccount, "返回状态码错误，请检查您的网络连接！", ""},
      {"status 502", {{"path", path}, {"status", 502}, {"body", "{}"}}, kAccount,
       "返回状态码错误，请检查您的网络连接！", ""},
      {"non-JSON body", {{"path", path}, {"body", "<html>busy</html>"}}, kAccount, "解析VPN配置信息失败", ""},
      {"connection dropped", {{"path", path}, {"drop", true}}, kAccount, "网络请求失败，请检查您的网络连接！", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault stays in force until it is cleared, so the one from the previous case must go first.
    ASSERT_TRUE(cloud_->ClearFaults());
    if (!c.fault.is_null()) {
      ASSERT_TRUE(cloud_->AddFault(c.fault));
    }
    // A new client has nothing remembered, so a case cannot be answered from the configuration of
    // an earlier one.
    ConfigClient client(FixedHost());
    auto got = client.Login(c.account, kPassword);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << "got error " << got.error().message();
      EXPECT_EQ(got->NetworkName, c.wantNetwork);
    } else {
      ASSERT_FALSE(got.ok()) << "got success, want " << c.wantError;
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
  // The last case leaves a dropped connection behind, which would hide the answer to the wrong
  // password.
  ASSERT_TRUE(cloud_->ClearFaults());
  ConfigClient client(FixedHost());
  auto wrong = client.Login(kAccount, "not-the-password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "账号或密码错误");
}

TEST_F(CloudDevcloudTest, TimeLimitGivesTheTimeoutText) {
  // A server that accepts the connection and never answers.
  SilentServer silent;
  ::setenv("ORVEL_API_URL", silent.URL().c_str(), 1);
  ConfigClient client(FixedHost(), LoginTimings{std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  auto got = client.Login(kAccount, kPassword);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "网络请求超时，请检查您的网络连接！");
  // Shows that the client really waited and did not fail at once. The bound lies a little under
  // the 300 ms limit to leave room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(250));

  // devcloud answering too late counts the same.
  ::setenv("ORVEL_API_URL", cloud_->BaseURL().c_str(), 1);
  // The delay is ten times the client's limit, so the answer cannot arrive in time even on a slow
  // machine.
  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/client/v5/networking/config"}, {"delay_ms", 3000}}));
  auto late = client.Login(kAccount, kPassword);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "网络请求超时，请检查您的网络连接！");
}

TEST_F(CloudDevcloudTest, RefusedConnectionIsARequestFailure) {
  // Port 1 on loopback: nothing listens there, the connection is refused.
  auto got = httpx::GetWithTimeout("http://127.0.0.1:1/x", std::chrono::seconds(5));
  // A refusal is known at once and has its own text, different from the one for a timeout.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "网络请求失败，请检查您的网络连接！");
}

TEST_F(CloudDevcloudTest, InterfaceFailureSendsOnlyTheAccountFields) {
  LoginEnv env = FixedHost();
  // Replaces the interface lookup with one that fails. The login must go on without the fields
  // that describe the host.
  env.localInterface = [] { return Result<host::Interface>(Error("no localIP")); };
  ConfigClient client(env);
  ASSERT_TRUE(client.Login(kAccount, kPassword).ok());
  auto reqs = cloud_->RequestsTo("/open/client/v5/networking/config");
  ASSERT_EQ(reqs.size(), 1u);
  // Compared with the full form, the card name, address, subnet, hostname and system are gone; the
  // checksum is still sent, even when empty.
  EXPECT_EQ(Keys(reqs[0]["form"]), (std::set<std::string>{"uuid", "password", "version", "conf_md5"}));
}

// A name of eleven digits beginning with 1 counts as a mobile number and is refused before a
// request is made. The two near misses below fail as well, but only because devcloud has no such
// accounts, and the count of two requests proves they were sent.
TEST_F(CloudDevcloudTest, MobileAccountSendsNothing) {
  ConfigClient client(FixedHost());
  EXPECT_EQ(client.Login("13800138000", kPassword).error().message(), "请使用成员账号登陆");
  EXPECT_TRUE(cloud_->Requests().empty());
  // The same digits beginning with 2, and twelve digits beginning with 1, are sent.
  EXPECT_FALSE(client.Login("23800138000", kPassword).ok());
  EXPECT_FALSE(client.Login("138001380001", kPassword).ok());
  EXPECT_EQ(cloud_->RequestsTo("/open/client/v5/networking/config").size(), 2u);
}

// Separates the layers: the plain request checks only the HTTP status and hands over the body
// unread, so text that is not JSON succeeds there and fails in BytesToR.
TEST_F(CloudDevcloudTest, StatusAndParseErrorsOfPlainRequests) {
  auto notFound = httpx::GetWithTimeout(getFullAPIUrl("/no/such/route"), httpx::kDefaultTimeout);
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.error().message(), "返回状态码错误，请检查您的网络连接！");

  ASSERT_TRUE(cloud_->AddFault({{"path", "/plain"}, {"body", "not json"}, {"content_type", "text/plain"}}));
  auto body = httpx::GetWithTimeout(getFullAPIUrl("/plain"), httpx::kDefaultTimeout);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "not json");
  EXPECT_FALSE(BytesToR(body).ok());
}

// The function returns an error object, so false means the account was accepted.
TEST_F(CloudDevcloudTest, VerificationAccountNumber) {
  VerifyEnv env;
  env.machineID = [] { return Result<std::string>(std::string("mid-1")); };
  EXPECT_FALSE(VerificationAccountNumber(kAccount, kPassword, env));
  auto reqs = cloud_->RequestsTo("/open/client/v2/verification/accountNumber");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  // Unlike the login, this check is a GET with its fields in the query. They stand in alphabetical
  // order, "@" becomes %40 and the space a plus sign.
  EXPECT_EQ(reqs[0]["raw_query"], "machineID=mid-1&password=Acc0unt-P%40ss+word&uuid=alice");

  auto refused = VerificationAccountNumber(kAccount, "wrong", env);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "账号或密码错误");

  // The mobile-number rule is not applied here.
  EXPECT_EQ(VerificationAccountNumber("13800138000", "x", env).message(), "账号不存在");

  ASSERT_TRUE(cloud_->ClearRequests());
  // The device is identified in steps: the machine id, then the uuid if that fails, and if both
  // fail the field is left out. The check goes ahead in all three cases.
  env.machineID = [] { return Result<std::string>(Error("no machine id")); };
  env.uuid = [] { return Result<std::string>(std::string("uuid-fallback")); };
  EXPECT_FALSE(VerificationAccountNumber(kAccount, kPassword, env));
  env.uuid = [] { return Result<std::string>(Error("no uuid")); };
  EXPECT_FALSE(VerificationAccountNumber(kAccount, kPassword, env));
  reqs = cloud_->RequestsTo("/open/client/v2/verification/accountNumber");
  // The record was cleared above, so entry 0 is the call with the fallback and entry 1 the call
  // without an id.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Field(reqs[0]["query"], "machineID"), "uuid-fallback");
  EXPECT_FALSE(reqs[1]["query"].contains("machineID")) << reqs[1]["query"].dump();

  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/client/v2/verification/accountNumber"}, {"body", "oops"}}));
  EXPECT_TRUE(VerificationAccountNumber(kAccount, kPassword, env));
}

TEST_F(CloudDevcloudTest, OnlineStatusIsCachedForSixtySeconds) {
  auto now = std::chrono::steady_clock::now();
  // The queries read the time through this pointer, so the test moves the clock by changing now
  // and does not have to sleep. now is declared first and so outlives them.
  CloudQueries queries(AccountEnv(kAccount, kPassword, &now));
  const std::string path = "/open/api/client/status/v2";
  auto a = queries.GetStatusNew2("office", "02:00:00:00:00:01", "10.20.0.5", "127.0.0.1:7654");
  EXPECT_EQ(a.status, 2);
  EXPECT_FALSE(a.error);
  now += std::chrono::seconds(59);
  auto b = queries.GetStatusNew2("office", "02:00:00:00:00:01", "10.20.0.5", "127.0.0.1:7654");
  EXPECT_EQ(b.status, 2);
  auto reqs = cloud_->RequestsTo(path);
  // The second query came 59 s after the first and was answered from memory.
  ASSERT_EQ(reqs.size(), 1u) << "two queries within 60 s send one request";
  EXPECT_EQ(Keys(reqs[0]["query"]),
            (std::set<std::string>{"community", "ip4addr", "macaddr", "nodeaddr", "password", "uuid"}));
  EXPECT_EQ(Field(reqs[0]["query"], "community"), "office");
  EXPECT_EQ(Field(reqs[0]["query"], "nodeaddr"), "127.0.0.1:7654");

  // 59 s plus 1 s is exactly 60, and at that age the entry already counts as expired.
  now += std::chrono::seconds(1);
  queries.GetStatusNew2("office", "m", "i", "n");
  EXPECT_EQ(cloud_->RequestsTo(path).size(), 2u) << "the entry expires after 60 s";
  // Drops the entry by hand: the clock has not moved since the last query, yet the next one goes
  // to the cloud.
  queries.ForgetOnlineStatus();
  queries.GetStatusNew2("office", "m", "i", "n");
  EXPECT_EQ(cloud_->RequestsTo(path).size(), 3u);
}

// When the cloud answers with a refusal, no code or unreadable text, the device counts as offline,
// status 1, without an error. Only the HTTP failure also reports one. None of these results may be
// remembered, or a device that has just come online would look offline for a minute.
TEST_F(CloudDevcloudTest, OnlineStatusRefusalsAndFailures) {
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  const std::string path = "/open/api/client/status/v2";
  struct Case {
    std::string name;
    json fault;
    std::int64_t want;
    bool wantError;
  };
  const Case cases[] = {
      {"offline is not cached", {{"path", path}, {"body", R"({"code":0,"data":1})"}}, 1, false},
      {"cloud refusal", {{"path", path}, {"body", R"({"code":500,"message":"no"})"}}, 1, false},
      {"no code", {{"path", path}, {"body", R"({"data":2})"}}, 1, false},
      {"not JSON", {{"path", path}, {"body", "x"}}, 1, false},
      {"status 404", {{"path", path}, {"status", 404}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearFaults());
    // Cleared for each case, so the count of two below belongs to this case alone.
    ASSERT_TRUE(cloud_->ClearRequests());
    ASSERT_TRUE(cloud_->AddFault(c.fault));
    auto got = queries.GetStatusNew2("c", "m", "i", "n");
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(static_cast<bool>(got.error), c.wantError) << got.error.message();
    // Asks again at once: a second request in the record means the first result was not kept.
    queries.GetStatusNew2("c", "m", "i", "n");
    EXPECT_EQ(cloud_->RequestsTo(path).size(), 2u) << "only an online answer is cached";
  }
}

// The second argument says whether the cache may answer: "true" allows it, while "false" and the
// empty string go to the cloud. A failed fetch, by status or by broken body, leaves the last good
// list in place.
TEST_F(CloudDevcloudTest, DeviceListCache) {
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  const std::string path = "/open/api/client/listMap/v5";
  httpx::Form params{{"uuid", {kAccount}}};
  // Null until the first list has arrived.
  EXPECT_EQ(queries.CachedClientList(), nullptr);
  // With an empty cache even "true" has to fetch, which the single request below confirms.
  auto first = queries.GetResult(params, "true");  // nothing cached yet: asks the cloud
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Message, "获取成功");
  ASSERT_EQ(first->Data.size(), 1u);
  auto reqs = cloud_->RequestsTo(path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["raw_query"], "uuid=alice");

  auto cached = queries.GetResult(params, "true");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Code, 0);
  // The empty message tells a caller that the list came from memory.
  EXPECT_EQ(cached->Message, "") << "a cached answer has an empty message";
  EXPECT_EQ(cached->Data, first->Data);
  EXPECT_EQ(cloud_->RequestsTo(path).size(), 1u);

  // The cloud fails: a fresh fetch fails, the cache still answers.
  ASSERT_TRUE(cloud_->AddFault({{"path", path}, {"status", 503}}));
  // The status error is replaced by a text about the list; an unreadable body further down has a
  // different one.
  auto failed = queries.GetResult(params, "false");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "获取客户端列表失败");
  EXPECT_TRUE(queries.GetResult(params, "true").ok());
  ASSERT_TRUE(cloud_->ClearFaults());
  ASSERT_TRUE(cloud_->AddFault({{"path", path}, {"body", "[broken"}}));
  auto bad = queries.GetResult(params, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "解析客户端列表失败");
  ASSERT_NE(queries.CachedClientList(), nullptr);
  EXPECT_EQ(queries.CachedClientList()->Message, "获取成功") << "the cache keeps the cloud's reply as sent";
}

// Eight threads use one CloudQueries for five rounds each. Rounds 0, 2 and 4 may use the cached
// list and rounds 1 and 3 fetch it anew, so reads and replacements of the cache overlap. Together
// they make 24 calls of the first kind and 16 of the second.
TEST_F(CloudDevcloudTest, ConcurrentQueriesShareTheCaches) {
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  httpx::Form params{{"uuid", {kAccount}}};
  std::vector<std::thread> threads;
  // The threads only count; the check follows after the joins, when the number is final.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (!queries.GetResult(params, k % 2 == 0 ? "true" : "false").ok()) {
          ++failures;
        }
        if (queries.GetStatusNew2("c", "m", "i", "n").status != 2) {
          ++failures;
        }
      }
    });
  }
  // The threads hold references to the locals above, so they must end before the test returns.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// Takes the client through the paths that write to the log, namely success, unchanged, bad status,
// dropped connection and timeout, and then searches the text for the secrets. A new kind of log
// line about a request belongs in this sequence.
TEST_F(CloudDevcloudTest, LogNeverShowsPasswordOrNetworkKey) {
  ConfigClient client(FixedHost(), LoginTimings{std::chrono::milliseconds(300)});
  ASSERT_TRUE(client.Login(kAccount, kPassword).ok());
  ASSERT_TRUE(client.Login(kAccount, kPassword).ok());  // 30001
  CloudQueries queries(AccountEnv(kAccount, kPassword));
  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/api/client/status/v2"}, {"status", 404}}));
  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/client/v2/verification/accountNumber"}, {"drop", true}}));
  // Added after the two successful logins and limited to one use, so only the third login runs
  // into the 300 ms limit.
  ASSERT_TRUE(cloud_->AddFault({{"path", "/open/client/v5/networking/config"}, {"delay_ms", 2000}, {"times", 1}}));
  queries.GetStatusNew2("office", "m", "i", "n");
  EXPECT_TRUE(VerificationAccountNumber(kAccount, kPassword));
  EXPECT_FALSE(client.Login(kAccount, kPassword).ok());

  std::string text = LogText();
  // These first checks show that the log was written at all; with an empty log the searches for
  // secrets would pass without proving anything.
  EXPECT_NE(text.find("登录账号请求结果"), std::string::npos) << "the answer was logged at debug level";
  EXPECT_NE(text.find("失败状态码: 404 Not Found"), std::string::npos) << text;
  EXPECT_NE(text.find("/open/api/client/status/v2"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "account password in the log";
  // A logged URL carries the password in its encoded form, which the search for the plain text
  // would miss.
  EXPECT_EQ(text.find("Acc0unt-P%40ss"), std::string::npos) << "encoded account password in the log";
  EXPECT_EQ(text.find(kNetworkKey), std::string::npos) << "network key in the log";
}

}  // namespace
}  // namespace orvel::cloud

namespace orvel::cloud {
namespace {

// Multipart upload, static files, a body sink with progress and cancellation, through devcloud.
TEST(DevcloudFilesAndUploads, MultipartAndStaticFiles) {
  // The process id keeps parallel runs out of one another's files.
  fs::path dir = fs::temp_directory_path() / ("orvel-cloud-files-" + std::to_string(::getpid()));
  fs::create_directories(dir / "files" / "sub");
  fs::create_directories(dir / "uploads");
  std::string big(300000, 'z');
  // The streams are temporaries, closed at the end of their statement, so the files are complete
  // before devcloud serves them or the upload reads them.
  std::ofstream(dir / "files" / "sub" / "manifest.json") << R"({"version":"5.1.6"})";
  std::ofstream(dir / "files" / "big.bin") << big;
  std::ofstream(dir / "orvel.log") << "line one\nline two\n";
  std::string error;
  auto cloud = DevcloudProcess::Start(ORVEL_BUILD_DIR "/devcloud", "",
                                      {"--files", (dir / "files").string(), "--upload-dir", (dir / "uploads").string()},
                                      error);
  ASSERT_NE(cloud, nullptr) << error;

  httpx::Request upload;
  upload.method = "POST";
  upload.url = cloud->BaseURL() + std::string(kPathUploadLog);
  // A part has either a value or, as the third item, the path of a file whose content is sent. The
  // server sees only the last component of that path, orvel.log, as the file name.
  upload.multipart = {{"username", "alice", "", "", ""},
                      {"content", "日志说明", "", "", ""},
                      {"file", "", (dir / "orvel.log").string(), "", ""}};
  auto answer = BytesToR(httpx::Do(upload));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Code, 0);
  auto reqs = cloud->RequestsTo(std::string(kPathUploadLog));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Field(reqs[0]["form"], "username"), "alice");
  EXPECT_EQ(Field(reqs[0]["form"], "content"), "日志说明");
  ASSERT_EQ(reqs[0]["files"].size(), 1u);
  EXPECT_EQ(reqs[0]["files"][0]["name"], "file");
  EXPECT_EQ(reqs[0]["files"][0]["filename"], "orvel.log");
  EXPECT_EQ(reqs[0]["files"][0]["content"], "line one\nline two\n");
  EXPECT_TRUE(fs::exists(dir / "uploads" / "orvel.log"));

  auto manifest = httpx::GetWithTimeout(cloud->BaseURL() + "/files/sub/manifest.json", std::chrono::seconds(5));
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest.value(), R"({"version":"5.1.6"})");
  // A path that climbs out of the served folder ends in the status error and not in a file.
  EXPECT_EQ(httpx::GetWithTimeout(cloud->BaseURL() + "/files/../state.json", std::chrono::seconds(5)).error().message(),
            "返回状态码错误，请检查您的网络连接！");

  // A sink gets the body instead of the return value; progress ends at the full size.
  httpx::Request download;
  download.url = cloud->BaseURL() + "/files/big.bin";
  std::string sunk;
  std::int64_t lastNow = 0;
  // The view is copied at once into the test's own string. Returning true asks for the next piece.
  download.onData = [&sunk](std::string_view piece) {
    sunk.append(piece);
    return true;
  };
  download.onProgress = [&lastNow](std::int64_t now, std::int64_t) { lastNow = now; };
  auto got = httpx::Do(download);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The body goes either to the sink or into the result, so with a sink the result is empty
  // although the transfer succeeded.
  EXPECT_EQ(got.value(), "");
  EXPECT_EQ(sunk, big);
  EXPECT_EQ(lastNow, static_cast<std::int64_t>(big.size()));

  // A sink that refuses ends the transfer with an error.
  download.onData = [](std::string_view) { return false; };
  EXPECT_FALSE(httpx::Do(download).ok());

  // A stop request before the answer arrives ends the request.
  ASSERT_TRUE(cloud->AddFault({{"path", "/files/big.bin"}, {"delay_ms", 5000}}));
  std::stop_source stop;
  // Without a sink the body would come back as the value, so only the stop request can end this
  // transfer early.
  download.onData = nullptr;
  download.stop = stop.get_token();
  // Stops after 200 ms, while devcloud holds its answer back for 5 s; the request is then waiting.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto stopped = httpx::Do(download);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // process.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "网络请求失败，请检查您的网络连接！");
  // The 4 s bound lies below the 5 s delay, so the stop and not a late answer must have ended the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // devcloud ends before its folders are removed, so it cannot read or write there while they
  // disappear.
  cloud.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::cloud
