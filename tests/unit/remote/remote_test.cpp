// Message parsing, the upload description, the web-log line and the Redis settings.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "remote/remote.h"
#include "support/temp_dir.h"

namespace orvel::remote {
namespace {

TEST(ParseMessage, Table) {
  struct Case {
    std::string_view name;
    std::string payload;
    bool ok;
    std::string command;
    std::string description;  // UploadDescription of the message
  };
  const std::string prefix = "官网后台通知上传：";
  const Case cases[] = {
      {"restart", R"({"command":"restart"})", true, "restart", prefix},
      {"capital letter kept", R"({"command":"Restart"})", true, "Restart", prefix},
      {"upload without params", R"({"command":"uploadLog"})", true, "uploadLog", prefix},
      {"upload with content", R"({"command":"uploadLog","params":{"content":"abc"}})", true, "uploadLog", prefix + "abc"},
      {"empty content", R"({"command":"uploadLog","params":{"content":""}})", true, "uploadLog", prefix},
      {"content not text reads as absent", R"({"command":"uploadLog","params":{"content":12}})", true, "uploadLog",
       prefix},
      {"content object reads as absent", R"({"command":"uploadLog","params":{"content":{"a":1}}})", true, "uploadLog",
       prefix},
      {"params not an object", R"({"command":"uploadLog","params":"x"})", true, "uploadLog", prefix},
      {"unknown keys ignored", R"({"command":"logout","extra":[1,2]})", true, "logout", prefix},
      {"null is an empty message", "null", true, "", prefix},
      {"not JSON", "restart please", false, "", ""},
      {"truncated", R"({"command":"restart")", false, "", ""},
      {"array", R"(["restart"])", false, "", ""},
      {"command not text", R"({"command":5})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.payload);
    ASSERT_EQ(m.ok(), c.ok) << m.error().message();
    if (!c.ok) {
      EXPECT_FALSE(m.error().message().empty());
      continue;
    }
    EXPECT_EQ(m->Command, c.command);
    EXPECT_EQ(UploadDescription(*m), c.description);
  }
}

TEST(ChannelName, PrefixThenAccount) { EXPECT_EQ(ChannelName("13800000000"), "RemoteClient_13800000000"); }

TEST(WebLogLine, KeysInOrderAndRfc3339Time) {
  testing::ScopedEnv tz("TZ", std::string("UTC-8"));
  tzset();
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(2) +
              std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::nanoseconds(123400000);
  std::string line = WebLogLine(when, "INFO", "commands.cpp", 42, "Socket模块 | 重启");
  EXPECT_EQ(line,
            R"({"time":"2024-05-01T10:20:30.1234+08:00","level":"INFO","prefix":"-","file":"commands.cpp","line":"42",)"
            R"("message":"Socket模块 | 重启"})"
            "\n");
  // Whole seconds carry no fraction; UTC is written as Z.
  testing::ScopedEnv utc("TZ", std::string("UTC"));
  tzset();
  auto whole = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(2);
  auto j = nlohmann::json::parse(WebLogLine(whole, "ERROR", "f.cpp", 1, "上传日志失败:x"));
  EXPECT_EQ(j["time"], "2024-05-01T02:00:00Z");
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["message"], "上传日志失败:x");
}

TEST(RedisSettings, EnvironmentOverridesBuiltInDefaults) {
  struct Case {
    std::string_view name;
    std::optional<std::string> addr, password;
    std::string wantAddr, wantPassword;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, build::kRedisAddrDefault, build::kRedisPasswordDefault},
      {"empty reads as unset", std::string(""), std::string(""), build::kRedisAddrDefault,
       build::kRedisPasswordDefault},
      {"both set", std::string("10.0.0.1:6380"), std::string("0123456789"), "10.0.0.1:6380", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv a("ORVEL_REDIS_ADDR", c.addr);
    testing::ScopedEnv p("ORVEL_REDIS_PASSWORD", c.password);
    auto s = RedisSettings::FromEnvironment();
    EXPECT_EQ(s.addr, c.wantAddr);
    EXPECT_EQ(s.password, c.wantPassword);
  }
}

}  // namespace
}  // namespace orvel::remote
