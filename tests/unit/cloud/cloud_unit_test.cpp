/*
 * Checks the cloud client's parts without a server: messages read from and written to JSON, the
 * hash over a stored configuration, reply parsing, form encoding, endpoint choice, login rules,
 * supernode lookup and an expiring cache. Replies are literal texts, and the resolver and clock
 * are passed in as lambdas, so apart from the closing localhost lookup nothing depends on DNS or
 * waiting. The tests that set ORVEL_API_URL share the process environment and unset it when they
 * finish.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/client_message.h"
#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "cloud/login.h"
#include "cloud/queries.h"
#include "cloud/r.h"
#include "build_config.h"
#include "config/identity.h"

namespace orvel::cloud {
namespace {

using nlohmann::json;

TEST(ClientMessage, ReadsWireKeys) {
  auto msg = ClientMessageFromJson(json::parse(R"({
    "network_name":"office","networking_ip":"10.20.0.5","password":"k","supernode_address":"sn.example:7654",
    "uuid":"u-1","ucID":42,"uID":7,"alliance":[{"address":"a.example:1"},{"address":"b.example:2"}],
    "clientName":"pc","routeMode":true,"routeModeByNetworkCardName":["eth0","br-lan"],
    "routerConfig":[{"via":"10.20.0.9","destination_network_card_name":"eth1","subnet":"192.168.5.0/24","destination_id":9}],
    "forwardList":[{"forward_id":3,"forwarding_address":"192.168.1.2","forwarding_port":"80","listening_port":"8080","name":"web","type":"tcp"}],
    "mac_address":"02:00:00:00:00:01","rateLimit":1024,"unknown":"ignored"})"));
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  const auto& m = msg.value();
  EXPECT_EQ(m.NetworkName, "office");
  EXPECT_EQ(m.NetworkingIp, "10.20.0.5");
  EXPECT_EQ(m.Password, "k");
  EXPECT_EQ(m.SupernodeAddress, "sn.example:7654");
  EXPECT_EQ(m.Uuid, "u-1");
  EXPECT_EQ(m.UcID, 42);
  EXPECT_EQ(m.UID, 7);
  ASSERT_EQ(m.Alliance.size(), 2u);
  EXPECT_EQ(m.Alliance[1].Address, "b.example:2");
  EXPECT_EQ(m.ClientName, "pc");
  EXPECT_TRUE(m.RouteMode);
  EXPECT_EQ(m.RouteModeByNetworkCardName, (std::vector<std::string>{"eth0", "br-lan"}));
  ASSERT_EQ(m.RouterConfig.size(), 1u);
  EXPECT_EQ(m.RouterConfig[0].Via, "10.20.0.9");
  EXPECT_EQ(m.RouterConfig[0].DestinationNetworkCardName, "eth1");
  EXPECT_EQ(m.RouterConfig[0].Subnet, "192.168.5.0/24");
  EXPECT_EQ(m.RouterConfig[0].DestinationID, 9);
  ASSERT_EQ(m.ForwardList.size(), 1u);
  EXPECT_EQ(m.ForwardList[0].ForwardID, 3);
  EXPECT_EQ(m.ForwardList[0].ForwardingAddress, "192.168.1.2");
  EXPECT_EQ(m.ForwardList[0].ForwardingPort, "80");
  EXPECT_EQ(m.ForwardList[0].ListeningPort, "8080");
  EXPECT_EQ(m.ForwardList[0].Name, "web");
  EXPECT_EQ(m.ForwardList[0].Type, "tcp");
  EXPECT_EQ(m.MacAddress, "02:00:00:00:00:01");
  EXPECT_EQ(m.RateLimit, 1024);
}

// Key lookup folds case, and both an absent key and an explicit null leave the field at its zero
// value. A value of the wrong JSON kind fails the whole message instead of becoming zero.
TEST(ClientMessage, KeysIgnoreCaseMissingIsZeroWrongKindFails) {
  auto msg = ClientMessageFromJson(json::parse(R"({"NETWORK_NAME":"x","UcId":5,"networking_ip":null})"));
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->NetworkName, "x");
  EXPECT_EQ(msg->UcID, 5);
  EXPECT_EQ(msg->NetworkingIp, "");
  EXPECT_TRUE(msg->Alliance.IsNull());

  // An exact match wins over a case-insensitive one.
  auto exact = ClientMessageFromJson(json::parse(R"({"UCID":1,"ucID":2})"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->UcID, 2);

  struct Case {
    std::string name, text;
  };
  // Each text is valid JSON, so the refusal has to come from the conversion. Nothing is coerced:
  // "42" is not taken as 42, nor 1.5 cut to 1, and one bad record fails the entire message.
  const Case bad[] = {
      {"number for text", R"({"network_name":5})"},
      {"text for number", R"({"ucID":"42"})"},
      {"fraction for integer", R"({"rateLimit":1.5})"},
      {"text for boolean", R"({"routeMode":"true"})"},
      {"object for list", R"({"routerConfig":{}})"},
      {"number inside a record", R"({"forwardList":[{"forwarding_port":80}]})"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ClientMessageFromJson(json::parse(c.text)).ok());
  }
}

TEST(ClientMessage, WritesEveryKeyAndKeepsNullVersusEmptyLists) {
  // routerConfig is present but empty while forwardList and alliance are absent, so the writer has
  // to give [] for the first and null for the others.
  auto msg = ClientMessageFromJson(json::parse(R"({"routerConfig":[],"ucID":1})")).value();
  msg.CleanupCommands["route"] = {{"ip", "route", "del", "x"}};
  json j = ToJson(msg);
  const char* keys[] = {"network_name", "networking_ip", "password",     "supernode_address",
                        "uuid",         "ucID",          "uID",          "alliance",
                        "clientName",   "routeMode",     "routeModeByNetworkCardName",
                        "routerConfig", "forwardList",   "mac_address",  "rateLimit"};
  // Together with the loop below this pins the exact key set: 15 members with all 15 names found
  // leaves no room for an extra one.
  EXPECT_EQ(j.size(), std::size(keys)) << j.dump();
  for (const char* k : keys) {
    EXPECT_TRUE(j.contains(k)) << "missing " << k;
  }
  EXPECT_EQ(j["routerConfig"], json::array());
  EXPECT_TRUE(j["forwardList"].is_null());
  EXPECT_TRUE(j["alliance"].is_null());
  EXPECT_EQ(j.dump().find("route del"), std::string::npos) << "cleanup commands are never serialised";

  // Round trip keeps everything.
  auto again = ClientMessageFromJson(json::parse(ToJSONText(msg))).value();
  // Compared as JSON, so a reader that turned a null list into an empty one would fail here.
  EXPECT_EQ(ToJson(again), j);
}

TEST(ConfMd5, GoCompatibleEncodingOfTheRememberedConfiguration) {
  ClientMessage m;
  m.NetworkName = "a<b";
  m.NetworkingIp = "10.0.0.2";
  m.UcID = 42;
  m.RateLimit = 3;
  m.RouterConfig.push_back({"10.0.0.1", "", "192.168.1.0/24", 7});
  // Without this flag the list would count as null, as routeModeByNetworkCardName does here, and
  // add null to the text.
  m.ForwardList.present = true;  // an empty list from "[]"
  NodeAlliance a;
  a.Address = "x&y:1";
  m.Alliance.push_back(a);
  // Names sorted byte-wise (upper case first: uID before ucID), texts raw, everything else as
  // Go's encoder writes it: sorted members, no blanks, <>& escaped, integers without fraction.
  std::string want =
      std::string(R"([{"address":"x\u0026y:1"}])") +  // alliance
      "" +                                             // clientName
      "[]" +                                           // forwardList
      "" +                                             // mac_address
      "a<b" +                                          // network_name
      "10.0.0.2" +                                     // networking_ip
      "" +                                             // password
      "3" +                                            // rateLimit
      "false" +                                        // routeMode
      "null" +                                         // routeModeByNetworkCardName
      R"([{"destination_id":7,"destination_network_card_name":"","subnet":"192.168.1.0/24","via":"10.0.0.1"}])" +
      "" +   // supernode_address
      "0" +  // uID
      "42" + // ucID
      "";    // uuid
  auto got = config::GetConfMd5(ToJSONText(m));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), config::MD5(want)) << "text hashed should be " << want;
  EXPECT_EQ(config::GetConfMd5("").value(), "");
}

TEST(R, ChainableOperations) {
  R r;
  r.Success("ok", json{{"a", 1}});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Message, "ok");
  // Error sets code 500; SuccessData then puts the code back to 0 and replaces the data, but
  // leaves the error's message.
  r.Error("坏了").SuccessData(5);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Message, "坏了") << "SuccessData keeps the message";
  EXPECT_EQ(r.Data, 5);
  r.NotLogin();
  EXPECT_EQ(r.Code, 1002);
  EXPECT_EQ(r.Message, "未登录");
  EXPECT_EQ(r.Data, 5) << "NotLogin keeps the data";
  r.Error("x");
  EXPECT_EQ(r.Code, 500);
  EXPECT_EQ(r.Dump(), R"({"code":500,"data":5,"message":"x"})");
  EXPECT_EQ(R().Dump(), R"({"code":0,"data":null,"message":""})");
}

TEST(R, BytesToR) {
  auto empty = BytesToR(std::string("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Code, 0);
  EXPECT_EQ(empty->Message, "");
  EXPECT_TRUE(empty->Data.is_null());

  // Names match in any case and unknown members are skipped. Code 2000 still parses successfully,
  // so callers have to look at Code themselves.
  auto mixed = BytesToR(std::string(R"({"CODE":2000,"Message":"新版本","DATA":[1],"extra":true})"));
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->Code, 2000);
  EXPECT_EQ(mixed->Message, "新版本");
  EXPECT_EQ(mixed->Data, json::array({1}));

  EXPECT_FALSE(BytesToR(std::string("<html>")).ok());
  EXPECT_FALSE(BytesToR(std::string(R"({"code":"0"})")).ok());

  // Given a Result that already holds an error, BytesToR hands it on unchanged, so the user reads
  // about the time-out and not a parse failure.
  auto passed = BytesToR(Result<std::string>(httpx::ErrTimeout()));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().message(), "网络请求超时，请检查您的网络连接！");
}

TEST(Httpx, FormEncodingAndRedaction) {
  httpx::Form form{{"uuid", {"a b"}}, {"password", {"p&=%/é"}}, {"machineID", {"m"}}};
  // Keys come out sorted, not in the order given. A space becomes +, and é is escaped byte by byte
  // from UTF-8 as %C3%A9.
  EXPECT_EQ(httpx::EncodeForm(form), "machineID=m&password=p%26%3D%25%2F%C3%A9&uuid=a+b");
  EXPECT_EQ(httpx::EncodeForm({{"k", {"1", "2"}}}), "k=1&k=2");
  EXPECT_EQ(httpx::RedactURL("http://h:1/open/api/client/status/v2?uuid=a&password=p"),
            "http://h:1/open/api/client/status/v2");
  EXPECT_EQ(httpx::RedactURL("https://h/p#frag"), "https://h/p");
}

// The variable is looked up on each call, so a change takes effect at once. An empty value counts
// as unset and gives the built-in address.
TEST(Endpoint, EnvironmentOverride) {
  ::setenv("ORVEL_API_URL", "", 1);
  EXPECT_EQ(getAPIEndpoint(), build::kApiUrlDefault);
  ::setenv("ORVEL_API_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(getFullAPIUrl(kPathNetworkingConfig), "http://127.0.0.1:9/open/client/v5/networking/config");
  ::unsetenv("ORVEL_API_URL");
  EXPECT_EQ(getAPIEndpoint(), build::kApiUrlDefault);
}

// A mobile number is 11 digits starting with 1. The second digit is free, as 10000000000 shows,
// while 10 or 12 digits, a leading 2 or a trailing letter do not qualify.
TEST(Login, MemberAccountRule) {
  struct Case {
    std::string account;
    bool mobile;
  };
  const Case cases[] = {
      {"13800138000", true}, {"10000000000", true}, {"23800138000", false}, {"138001380001", false},
      {"1380013800", false}, {"1380013800a", false}, {"alice", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(IsMobileAccount(c.account), c.mobile);
  }
  // Refused before anything is sent: no server exists at this address.
  ::setenv("ORVEL_API_URL", "http://127.0.0.1:1", 1);
  // The interface lookup fails and the other two members are null, which does no harm because the
  // account checks answer first. A request to port 1 would end in a different error text.
  ConfigClient client(LoginEnv{[] { return Result<host::Interface>(Error("none")); }, nullptr, nullptr});
  EXPECT_EQ(client.Login("13800138000", "pw").error().message(), "请使用成员账号登陆");
  EXPECT_EQ(client.Login("", "pw").error().message(), "账号或密码不能为空");
  EXPECT_EQ(client.Login("alice", "").error().message(), "账号或密码不能为空");
  EXPECT_EQ(VerificationAccountNumber("", "pw").message(), "账号或密码不能为空");
  ::unsetenv("ORVEL_API_URL");
}

TEST(Login, AnswerIsLoggedWithoutTheNetworkKey) {
  std::string got = RedactConfigAnswer(R"({"code":0,"data":{"password":"netkey","network_name":"n"},"message":"m"})");
  EXPECT_EQ(got.find("netkey"), std::string::npos) << got;
  EXPECT_NE(got.find("\"network_name\":\"n\""), std::string::npos) << got;
  // The redaction has to fold case as the message reader does, or a key spelled PassWord would
  // reach the log.
  EXPECT_EQ(RedactConfigAnswer(R"({"Data":{"PassWord":"netkey"}})").find("netkey"), std::string::npos);
}

TEST(ResolveSupernode, Cases) {
  int lookups = 0;
  // Builds a resolver with a fixed answer that counts its calls. The answer and fail flag are
  // copied into the inner lambda because the parameters are gone once fake returns.
  auto fake = [&lookups](std::vector<std::string> answer, bool fail = false) -> Resolver {
    return [&lookups, answer, fail](const std::string& host) -> Result<std::vector<std::string>> {
      ++lookups;
      if (fail) {
        return Error("lookup " + host + ": no such host");
      }
      return answer;
    };
  };
  struct Case {
    std::string name, address;
    Resolver resolve;
    std::string want;
    int wantLookups;
  };
  // The first answer wins whatever its family, and an IPv6 one gets brackets to keep its colons
  // apart from the port. Literals and names without a port never reach the resolver (0 lookups); a
  // failed or empty lookup (1) falls back to the given address.
  const Case cases[] = {
      {"v6 answer in brackets", "sn.example:7654", fake({"2001:db8::1", "192.0.2.1"}), "[2001:db8::1]:7654", 1},
      {"v4 answer", "sn.example:7654", fake({"192.0.2.1"}), "192.0.2.1:7654", 1},
      {"v4 literal untouched", "192.0.2.9:7654", fake({"198.51.100.1"}), "192.0.2.9:7654", 0},
      {"v6 literal untouched", "[2001:db8::5]:7654", fake({"198.51.100.1"}), "[2001:db8::5]:7654", 0},
      {"bare name untouched", "sn.example", fake({"192.0.2.1"}), "sn.example", 0},
      {"lookup failure untouched", "sn.example:7654", fake({}, true), "sn.example:7654", 1},
      {"empty answer untouched", "sn.example:7654", fake({}), "sn.example:7654", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookups = 0;
    auto got = ResolveSupernodeAddress(c.address, c.resolve);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
    EXPECT_EQ(lookups, c.wantLookups);
  }
  // The system resolver knows localhost.
  auto local = ResolveSupernodeAddress("localhost:7654");
  // Which family comes first depends on the machine, so either loopback address will do.
  EXPECT_TRUE(local == "127.0.0.1:7654" || local == "[::1]:7654") << local;
}

TEST(TTLCache, ExpiryAndCapacity) {
  auto now = std::chrono::steady_clock::time_point{};
  TTLCache cache(16, [&now] { return now; });
  ASSERT_FALSE(cache.Set("GetStatusKEY", "2", std::chrono::seconds(60)));
  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.Get("GetStatusKEY").value_or("none"), "2");
  // 59 + 1 = 60 s: the entry is gone at the very moment its lifetime is reached, not just after
  // it.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.Get("GetStatusKEY").has_value()) << "entry lives 60 s, not longer";
  ASSERT_FALSE(cache.Set("GetStatusKEY", "2", std::chrono::seconds(60)));
  cache.Delete("GetStatusKEY");
  EXPECT_FALSE(cache.Get("GetStatusKEY").has_value());
  // A 15-character key with a 7-character value is refused at capacity 16, while the 12 + 1
  // characters above fitted.
  EXPECT_TRUE(cache.Set("a-very-long-key", "too big", std::chrono::seconds(1))) << "over capacity";
}

}  // namespace
}  // namespace orvel::cloud
