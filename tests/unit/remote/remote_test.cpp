// Message parsing, the upload description, the web-log line and the Redis settings.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "remote/internal.h"
#include "remote/remote.h"
#include "support/temp_dir.h"

namespace orvel::remote {
namespace {

// Parsing and describing are tested together: whatever ParseMessage accepts must also be fit for
// UploadDescription, including messages that have no params.
TEST(ParseMessage, Table) {
  struct Case {
    std::string_view name;
    std::string payload;
    bool ok;
    std::string command;
    std::string description;  // UploadDescription of the message
  };
  // Fixed text that UploadDescription puts before the content; with no usable content it stands
  // alone.
  const std::string prefix = "官网后台通知上传：";
  // Strictness depends on the place. A top level that is neither object nor null, or a command
  // that is not text, fails the message, while params or content of the wrong type only count as
  // absent, so 12 as content leaves the bare prefix.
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
    // A refused payload must say why, and there is no message to compare.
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
  // POSIX counts zone offsets westward, so UTC-8 means eight hours ahead of UTC and is written as
  // +08:00.
  testing::ScopedEnv tz("TZ", std::string("UTC-8"));
  // Makes the C library take up the changed TZ, which not every time conversion does by itself.
  tzset();
  // 02:20:30 UTC becomes 10:20:30 in the zone set above. The 123400000 nanoseconds must print as
  // .1234, with the trailing zeros dropped.
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(2) +
              std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::nanoseconds(123400000);
  // Compared as raw text, because parsing would hide the order of the keys and the closing
  // newline. The line number goes in as the integer 42 and comes out as a string, and the Chinese
  // text stays unescaped.
  std::string line = WebLogLine(when, "INFO", "commands.cpp", 42, "Socket模块 | 重启");
  EXPECT_EQ(line,
            R"({"time":"2024-05-01T10:20:30.1234+08:00","level":"INFO","prefix":"-","file":"commands.cpp","line":"42",)"
            R"("message":"Socket模块 | 重启"})"
            "\n");
  // Whole seconds carry no fraction; UTC is written as Z.
  testing::ScopedEnv utc("TZ", std::string("UTC"));
  tzset();
  auto whole = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(2);
  // Parsed this time, as only the values matter; the newline at the end is whitespace to the
  // parser.
  auto j = nlohmann::json::parse(WebLogLine(whole, "ERROR", "f.cpp", 1, "上传日志失败:x"));
  EXPECT_EQ(j["time"], "2024-05-01T02:00:00Z");
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["message"], "上传日志失败:x");
}

// Each setting is decided on its own: a variable with text wins, while an unset or empty one
// leaves the built-in default.
TEST(RedisSettings, EnvironmentOverridesBuiltInDefaults) {
  struct Case {
    std::string_view name;
    std::optional<std::string> addr, password;
    std::string wantAddr, wantPassword;
    // The defaults let rows about address and password stop after five columns and expect TLS off
    // with no CA file.
    std::optional<std::string> tls = std::nullopt, caFile = std::nullopt;
    bool wantTls = false;
    std::string wantCaFile = "";
  };
  // TLS takes the exact value 1, so yes leaves it off.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, build::kRedisAddrDefault, build::kRedisPasswordDefault},
      {"empty reads as unset", std::string(""), std::string(""), build::kRedisAddrDefault,
       build::kRedisPasswordDefault, std::string(""), std::string("")},
      {"both set", std::string("10.0.0.1:6380"), std::string("0123456789"), "10.0.0.1:6380", "0123456789"},
      {"TLS with a CA file", std::nullopt, std::nullopt, build::kRedisAddrDefault, build::kRedisPasswordDefault,
       std::string("1"), std::string("/etc/orvel/redis-ca.pem"), true, "/etc/orvel/redis-ca.pem"},
      {"TLS only with 1", std::nullopt, std::nullopt, build::kRedisAddrDefault, build::kRedisPasswordDefault,
       std::string("yes"), std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables are set up for each row, nullopt included, so neither the previous row
    // nor the shell that started the test decides the result. They have to last until
    // FromEnvironment() has read them.
    testing::ScopedEnv a("ORVEL_REDIS_ADDR", c.addr);
    testing::ScopedEnv p("ORVEL_REDIS_PASSWORD", c.password);
    testing::ScopedEnv t("ORVEL_REDIS_TLS", c.tls);
    testing::ScopedEnv ca("ORVEL_REDIS_CA_FILE", c.caFile);
    auto s = RedisSettings::FromEnvironment();
    EXPECT_EQ(s.addr, c.wantAddr);
    EXPECT_EQ(s.password, c.wantPassword);
    EXPECT_EQ(s.tls, c.wantTls);
    EXPECT_EQ(s.caFile, c.wantCaFile);
  }
}

// The reply stream as hiredis' reader gets it: bounded whatever the server sends, fed in any
// chunking.
TEST(RespFilter, BoundsTheReplyStream) {
  // Small limits keep the table readable: the longest bulk let through is 8 bytes, and a whole
  // reply may take 64.
  constexpr std::size_t kBulk = 8;
  constexpr std::size_t kReply = 64;
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;    // what the reader sees; ignored when an error is expected
    std::string error;  // part of the error text; empty: none
    // Replies are numbered from 0, whole replies and not their elements. In the row that counts
    // per reply, +OK is 0 and the two messages are 1 and 2, so the 20-byte payload of the second
    // is listed as {2, 20}.
    std::vector<std::pair<std::uint64_t, std::int64_t>> dropped;  // reply number, declared length
  };
  // Two of three elements, so a row ends the reply by adding the payload. One of exactly 8 bytes
  // passes; with 9 the reader gets $-1 instead, which keeps the array at three elements.
  const std::string msg = "*3\r\n$7\r\nmessage\r\n$3\r\nchn\r\n";
  const Case cases[] = {
      {"message passes unchanged", msg + "$8\r\n{\"a\":1}x\r\n", msg + "$8\r\n{\"a\":1}x\r\n", "", {}},
      {"status, error, integer, nil", "+OK\r\n-ERR no\r\n:5\r\n$-1\r\n*-1\r\n*0\r\n",
       "+OK\r\n-ERR no\r\n:5\r\n$-1\r\n*-1\r\n*0\r\n", "", {}},
      {"bulk over the limit becomes nil", msg + "$9\r\n123456789\r\n", msg + "$-1\r\n", "", {{0, 9}}},
      {"dropped bulk counted per reply", "+OK\r\n" + msg + "$2\r\nab\r\n" + msg + "$20\r\n" + std::string(20, 'x') +
           "\r\n:1\r\n",
       "+OK\r\n" + msg + "$2\r\nab\r\n" + msg + "$-1\r\n:1\r\n", "", {{2, 20}}},
      {"nested arrays end where they should", "*2\r\n*1\r\n:1\r\n$12\r\n" + std::string(12, 'y') + "\r\n+OK\r\n",
       "*2\r\n*1\r\n:1\r\n$-1\r\n+OK\r\n", "", {{0, 12}}},
      {"header line without end", "+" + std::string(RespFilter::kMaxLine, 'a'), "", "line longer", {}},
      {"too many elements", "*65\r\n", "", "array of", {}},
      {"negative element count", "*-2\r\n", "", "array of", {}},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n", "", "nested too deep", {}},
      {"one reply too large", "*10\r\n" + [] {
         std::string s;
         // Each bulk has 8 bytes, just within its own limit, but ten of them carry 80 bytes of
         // payload, so the limit of 64 on the whole reply must stop them.
         for (int i = 0; i < 10; ++i) {
           s += "$8\r\n12345678\r\n";
         }
         return s;
       }(), "", "reply larger than 64", {}},
      {"bad bulk length", "$12a\r\n", "", "bad bulk length", {}},
      {"absurd bulk length", "$99999999999999999\r\n", "", "bad bulk length", {}},
      {"unknown type", "%2\r\n", "", "unexpected reply type", {}},
      {"line without CR", "+OK\n", "", "malformed", {}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 bytes split headers, payloads and CRLF pairs at different points; the full
    // size feeds the row in one go. The outcome must be the same for all three.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.in.size()}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", chunks of " << chunk);
      // A new filter for each pass, because it keeps the reply count and any half-read element
      // between calls to Feed.
      RespFilter f(kBulk, kReply);
      std::string out, error;
      bool ok = true;
      for (std::size_t i = 0; i < c.in.size() && ok; i += chunk) {
        // substr shortens the last piece when the input does not divide evenly. out is not cleared
        // between calls, so Feed has to append to it for the comparison below to hold.
        ok = f.Feed(std::string_view(c.in).substr(i, chunk), out, error);
      }
      // What reached out before the error is not compared, as the amount may vary with the chunk
      // size.
      if (!c.error.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        continue;
      }
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(out, c.out);
      std::vector<std::pair<std::uint64_t, std::int64_t>> dropped;
      for (std::uint64_t r = 0; r < 5; ++r) {
        // Gives a value just for a reply that lost a bulk, so asking in rising order builds the
        // list in the order the table uses.
        if (auto n = f.TakeDropped(r)) {
          dropped.emplace_back(r, *n);
        }
      }
      EXPECT_EQ(dropped, c.dropped);
    }
  }
}

}  // namespace
}  // namespace orvel::remote
