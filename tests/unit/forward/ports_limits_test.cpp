// Port lists from the cloud that ask for too much: counted and refused before expansion.
#include <gtest/gtest.h>

#include <string>

#include "forward/forward.h"
#include "forward/ports.h"

namespace orvel::forward {
namespace {

// The pieces are joined as they are, so a list built from "1-65535," ends with a comma.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// CountPorts and PortsStrToIList get the same text and must agree: the same number of ports, or
// the same error message word for word.
TEST(PortListLimitsTest, RefusesBeforeExpanding) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t wantCount;  // when no error
    std::string wantErr;    // prefix of the error
  };
  // Ports are added up without looking for repeats: 80 already lies in 1-65535, yet "1-65535,80"
  // counts as 65536 and is refused. The list of 500 ranges would be over 32 million ports. It also
  // ends in a comma, but the limit is reported and not the empty item, so counting stops as soon
  // as the sum is too high.
  const Case cases[] = {
      {"whole range once", "1-65535", 65535, ""},
      {"whole range 500 times (4 KB)", repeat("1-65535,", 500), 0, "端口数量超过上限65535"},
      {"whole range twice", "1-65535,1-65535", 0, "端口数量超过上限65535"},
      {"one port past the limit", "1-65535,80", 0, "端口数量超过上限65535"},
      {"trailing comma", "80,", 0, "端口字符串处理出错:端口列表中有空项"},
      {"leading comma", ",80", 0, "端口字符串处理出错:端口列表中有空项"},
      {"only a comma", ",", 0, "端口字符串处理出错:端口列表中有空项"},
      {"missing start", "-80", 0, "端口格式有误!-80: 缺少起始端口"},
      {"missing end", "80-", 0, "端口格式有误!80-: 缺少结束端口"},
      {"missing start in a list", "443,-80", 0, "端口字符串处理出错:端口格式有误!-80: 缺少起始端口"},
      {"two signs", "--80", 0, "端口--80格式有误"},
      {"two plus signs", "++80", 0, "端口格式有误!端口格式有误:parsing \"++80\": invalid syntax"},
      {"plus then minus", "+-80", 0, "端口格式有误!+"},
      {"small list", "80,443,8000-8002", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = CountPorts(c.text);
    auto list = PortsStrToIList(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(count.ok()) << "got error " << count.error().message();
      EXPECT_EQ(*count, c.wantCount);
      ASSERT_TRUE(list.ok()) << "got error " << list.error().message();
      EXPECT_EQ(list->size(), c.wantCount);
      continue;
    }
    ASSERT_FALSE(count.ok()) << "got " << *count << " ports, want error " << c.wantErr;
    // Only the beginning is compared with the table, but the comparison of both messages below is
    // exact.
    EXPECT_TRUE(count.error().message().starts_with(c.wantErr)) << "got " << count.error().message();
    ASSERT_FALSE(list.ok()) << "got " << list->size() << " ports, want error " << c.wantErr;
    EXPECT_EQ(list.error().message(), count.error().message());
  }
}

// The port limit comes before the comparison of both sides: 500 whole ranges against one target
// report the limit, not the mismatch. Then both sides must have equally many ports, and last the
// pairs times the protocols may not exceed 1024 relays.
TEST(PortListLimitsTest, RulePairsCheckCountsAndRelayLimit) {
  struct Case {
    std::string name;
    std::string listen, target;
    std::size_t protocols;
    std::size_t wantPairs;
    std::string wantErr;
  };
  // 600 pairs would fit alone, but two protocols make 1200 relays. 512 pairs with two protocols
  // make exactly 1024 and are allowed; the result still lists 512 pairs, not one per protocol.
  const Case cases[] = {
      {"more listening ports than targets", repeat("1-65535,", 500), "80", 1, 0, "端口数量超过上限65535"},
      {"more target ports than listening", "80", "1-65535", 1, 0, "端口个数不一致"},
      {"thousands of relays", "1-5000", "1-5000", 1, 0, "转发规则需要5000个转发，超过上限1024"},
      {"limit counts protocols", "1-600", "1001-1600", 2, 0, "转发规则需要1200个转发，超过上限1024"},
      {"at the limit", "1-1024", "2001-3024", 1, 1024, ""},
      {"two protocols within", "1-512", "2001-2512", 2, 512, ""},
      {"empty rule", "", "", 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pairs = RulePortPairs(c.listen, c.target, c.protocols);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(pairs.ok()) << "got error " << pairs.error().message();
      ASSERT_EQ(pairs->size(), c.wantPairs);
      // An empty rule succeeds with no pairs, so there is no front to look at. The other
      // successful cases all begin with 1 and 2001.
      if (!pairs->empty()) {
        EXPECT_EQ(pairs->front().listen, 1);
        EXPECT_EQ(pairs->front().target, 2001);
      }
      continue;
    }
    ASSERT_FALSE(pairs.ok()) << "got " << pairs->size() << " pairs, want error " << c.wantErr;
    EXPECT_TRUE(pairs.error().message().starts_with(c.wantErr)) << "got " << pairs.error().message();
  }
}

// Goes through a whole rule instead of the helper: 10001-15000 is 5000 ports, and udp alone makes
// that 5000 relays.
TEST(PortListLimitsTest, RuleAskingForThousandsOfRelaysBuildsNone) {
  auto rule = NewServer("127.0.0.1", "10001-15000", "20001-25000", "many", "udp");
  auto err = rule->InitProxyList();
  ASSERT_TRUE(err) << "got success, want the relay-limit error";
  EXPECT_EQ(err.message(), "转发规则需要5000个转发，超过上限1024");
  // The refusal comes before any relay is built, so the rule is not left with the first 1024 of
  // them.
  EXPECT_EQ(rule->ProxyCount(), 0u);
}

}  // namespace
}  // namespace orvel::forward
