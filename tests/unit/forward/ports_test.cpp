/*
 * Checks that port text and forwarding rules turn into the expected proxies, and that bad input is
 * refused with an exact message. The tests cover a chain: a single port, a list of ports and
 * ranges, a rule whose listen and target lists are paired for its types, and a rule built from a
 * JSON configuration entry. Error texts are compared word for word, so a changed wording breaks
 * these tests. The log test stands apart: it relies on a buffer that rules share through their
 * Key.
 */
#include "forward/ports.h"

#include <gtest/gtest.h>

#include "forward/forward.h"

namespace orvel::forward {
namespace {

TEST(PortsStrToIListTest, ExpandsListsAndReportsEveryError) {
  struct Case {
    std::string_view text;
    std::vector<int> want;
    std::string wantErr;
  };
  // Errors inside a comma list gain an outer prefix, so "0" and "80,0" fail with different texts
  // for the same port. The position of an empty item counts from 1: in "80,,443" the gap is at
  // character 4. Order and duplicates survive, as "443,80,80,1-2" shows, and a range must start
  // below its end, so 8080-8080 is refused.
  const Case cases[] = {
      {"", {}, ""},
      {"80", {80}, ""},
      {"+81", {81}, ""},
      {"8000-8002", {8000, 8001, 8002}, ""},
      {"80,,443", {}, "端口字符串处理出错:端口列表中有空项(第4个字符处)"},
      {"443,80,80,1-2", {443, 80, 80, 1, 2}, ""},
      {"65535", {65535}, ""},
      {"0", {}, "端口格式有误!端口[0]超出范围"},
      {"65536", {}, "端口格式有误!端口[65536]超出范围"},
      {"-1", {}, "端口格式有误!-1: 缺少起始端口"},  // splits at "-" into an empty and a valid end
      {"abc", {}, "端口格式有误!端口格式有误:parsing \"abc\": invalid syntax"},
      {" 80", {}, "端口格式有误!端口格式有误:parsing \" 80\": invalid syntax"},
      {"99999999999999999999", {}, "端口格式有误!端口格式有误:parsing \"99999999999999999999\": value out of range"},
      {"65536-65537", {}, "端口格式有误!65536"},
      {"80-x", {}, "端口格式有误!x"},
      {"8080-8080", {}, "前一个端口[8080]要小于后一个端口[8080]"},
      {"9000-8000", {}, "前一个端口[9000]要小于后一个端口[8000]"},
      {"1-2-3", {}, "端口1-2-3格式有误"},
      {"80,1-2-3", {}, "端口字符串处理出错:端口1-2-3格式有误"},
      {"80,0", {}, "端口字符串处理出错:端口格式有误!端口[0]超出范围"},
      {"80,90-85", {}, "端口字符串处理出错:前一个端口[90]要小于后一个端口[85]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = PortsStrToIList(c.text);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << "got a list, want error " << c.wantErr;
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << "got error " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// "-5" parses as an integer and so fails on range, while "8o" fails on syntax. value_or(0) gives a
// failed parse a number that differs from the wanted 1.
TEST(PortStrToiTest, RangeAndSyntax) {
  EXPECT_EQ(portStrToi("1").value_or(0), 1);
  EXPECT_EQ(portStrToi("-5").error().message(), "端口[-5]超出范围");
  EXPECT_EQ(portStrToi("").error().message(), "端口格式有误:parsing \"\": invalid syntax");
  EXPECT_EQ(portStrToi("8o").error().message(), "端口格式有误:parsing \"8o\": invalid syntax");
}

TEST(InitProxyListTest, ExpandsTypesTimesPortPairsTcpFirst) {
  auto rule = std::make_shared<PortForwardsRule>();
  rule->ForwardTypes = {"tcp", "udp"};
  rule->ListenPorts = "8000-8002";
  rule->TargetPorts = "9000,9001,9002";
  rule->TargetAddressList = {"127.0.0.1"};
  ASSERT_FALSE(rule->InitProxyList());
  struct Want {
    std::string type;
    int listen;
    int target;
  };
  const Want want[] = {{"tcp", 8000, 9000}, {"tcp", 8001, 9001}, {"tcp", 8002, 9002},
                       {"udp", 8000, 9000}, {"udp", 8001, 9001}, {"udp", 8002, 9002}};
  // Two types times three port pairs times one address make 6. Pairs go by position, 8000 with
  // 9000 and so on, and the type is the outer step, so index 3 is udp on 8000. The loop below
  // indexes up to 5, so a wrong count must end the test here.
  ASSERT_EQ(rule->ProxyCount(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = rule->ReverseProxyList[i];
    SCOPED_TRACE(p->String());
    EXPECT_EQ(p->GetProxyType(), want[i].type);
    EXPECT_EQ(p->GetListenPort(), want[i].listen);
    EXPECT_EQ(p->String(), want[i].type + "@:" + std::to_string(want[i].listen) + " ===> [127.0.0.1]:" +
                               std::to_string(want[i].target));
  }
}

TEST(InitProxyListTest, RejectsWholeRule) {
  struct Case {
    std::string_view name;
    std::vector<std::string> types;
    std::string listen, target, wantErr;
  };
  const Case cases[] = {
      {"port counts differ", {"tcp"}, "80", "80,81", "端口个数不一致"},
      {"unknown type", {"tcp", "sctp"}, "80", "81", "未支持的类型:sctp"},
      {"bad listen list", {"tcp"}, "0", "81", "端口格式有误!端口[0]超出范围"},
      {"bad target list", {"tcp"}, "80", "1-2-3", "端口1-2-3格式有误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = std::make_shared<PortForwardsRule>();
    rule->ForwardTypes = c.types;
    rule->ListenPorts = c.listen;
    rule->TargetPorts = c.target;
    auto err = rule->InitProxyList();
    ASSERT_TRUE(err) << "got success, want " << c.wantErr;
    EXPECT_EQ(err.message(), c.wantErr);
    // In the sctp case the valid tcp type comes first, yet the count must still be 0: a rule is
    // taken whole or not at all.
    EXPECT_EQ(rule->ProxyCount(), 0u) << "nothing may be kept";
  }
  // Empty port texts expand to two empty lists, so the counts match and the rule succeeds with no
  // proxies.
  auto empty = std::make_shared<PortForwardsRule>();
  empty->ForwardTypes = {"tcp"};
  EXPECT_FALSE(empty->InitProxyList());
  EXPECT_EQ(empty->ProxyCount(), 0u);
}

TEST(NewServerTest, BuildsRuleFromConfigurationEntry) {
  auto entry = ForwardListEntryFromJson(nlohmann::json::parse(
      R"({"forward_id":7,"forwarding_address":"192.168.1.20","forwarding_port":"80","listening_port":"8080",
          "name":"web","type":"tcp"})"));
  EXPECT_EQ(entry.ForwardID, 7);
  auto rule = NewServer(entry.ForwardingAddress, entry.ForwardingPort, entry.ListeningPort, entry.Name, entry.Type);
  EXPECT_EQ(rule->Name, "web");
  EXPECT_TRUE(rule->Enable);
  EXPECT_EQ(rule->ForwardTypes, std::vector<std::string>{"tcp"});
  EXPECT_EQ(rule->ListenPorts, "8080");
  EXPECT_EQ(rule->TargetAddressList, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(rule->TargetPorts, "80");
  EXPECT_EQ(rule->Key, "");
  EXPECT_EQ(rule->LogLevel, 0);
  ASSERT_FALSE(rule->InitProxyList());
  EXPECT_EQ(rule->ReverseProxyList[0]->GetKey(), "tcp@:8080");
  EXPECT_EQ(rule->ReverseProxyList[0]->GetStatus(), "tcp@:8080 ===> [192.168.1.20]:80\nactivity connections:[0]");

  // Missing or mistyped keys fall back to defaults instead of failing.
  auto loose = ForwardListEntryFromJson(nlohmann::json::parse(R"({"forwarding_port":8080,"type":null})"));
  EXPECT_EQ(loose.ForwardingPort, "8080");
  EXPECT_EQ(loose.Type, "");
}

TEST(RuleLoggerTest, PanicThresholdFiltersRelayLinesAndSharesBufferByKey) {
  auto a = NewServer("127.0.0.1", "1", "2", "a", "tcp");
  a->Key = "logger-test";
  auto b = std::make_shared<PortForwardsRule>();
  b->Key = "logger-test";
  b->LogLevel = 4;
  b->AccessLogMaxNum = 5;
  // Rule a is left at LogLevel 0, which drops a warning; b sets 4, which lets an info line
  // through.
  a->GetLogger()->Warnf("filtered by level 0");
  // Counted before b logs, since b's entry lands in the same buffer.
  EXPECT_EQ(a->GetLogsBuffer()->GetLogCount(), 0u);
  b->GetLogger()->Infof("entry {}", 1);
  EXPECT_EQ(a->GetLogsBuffer(), b->GetLogsBuffer());
  // 10 is an upper bound: one entry exists, so one comes back.
  auto last = b->GetLastLogs(10);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].LogContent, R"({"ExtInfo":{},"level":"info","msg":"entry 1"})");
}

}  // namespace
}  // namespace orvel::forward
