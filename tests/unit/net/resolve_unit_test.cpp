// Numeric addresses never reach a look-up; names honour stop and deadline before any query.
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/resolve.h"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;

// ParseNumeric takes the port as a separate argument, so a host that carries its own port is
// refused. Accepted rows are checked through ToString(), which puts IPv6 in brackets whether or
// not the input had them.
TEST(ResolveNumeric, FormsTable) {
  // Builds the zone from the interface's index on this machine. With index 1 the host becomes
  // [fe80::1%1], and ToString() has to turn the number back into the name, %lo.
  const std::string lo = "%" + std::to_string(::if_nametoindex("lo"));
  struct Case {
    std::string_view name;
    std::string host;
    bool ok;
    int family;
    std::string want;  // ToString() with port 80
  };
  // Brackets belong to IPv6 alone and must come as a pair. The embedded NUL row passes its length,
  // 11, because a plain literal would end at the NUL and leave the valid 192.0.2.7.
  const Case cases[] = {
      {"ipv4", "192.0.2.7", true, AF_INET, "192.0.2.7:80"},
      {"ipv6", "2001:db8::1", true, AF_INET6, "[2001:db8::1]:80"},
      {"bracketed ipv6", "[2001:db8::1]", true, AF_INET6, "[2001:db8::1]:80"},
      {"ipv4-mapped ipv6", "::ffff:192.0.2.7", true, AF_INET6, "[::ffff:192.0.2.7]:80"},
      {"link-local with zone name", "fe80::1%lo", true, AF_INET6, "[fe80::1%lo]:80"},
      {"bracketed zone index", "[fe80::1" + lo + "]", true, AF_INET6, "[fe80::1%lo]:80"},
      {"empty", "", false, 0, ""},
      {"name", "example.com", false, 0, ""},
      {"short ipv4", "192.0.2", false, 0, ""},
      {"octet too large", "192.0.2.256", false, 0, ""},
      {"bracketed ipv4", "[192.0.2.7]", false, 0, ""},
      {"open bracket", "[2001:db8::1", false, 0, ""},
      {"close bracket only", "2001:db8::1]", false, 0, ""},
      {"trailing blank", "192.0.2.7 ", false, 0, ""},
      {"with port", "192.0.2.7:80", false, 0, ""},
      {"unknown zone", "fe80::1%nosuchif0", false, 0, ""},
      {"empty zone", "fe80::1%", false, 0, ""},
      {"embedded nul", std::string("192.0.2.7\0x", 11), false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e;
    bool ok = ParseNumeric(c.host, 80, e);
    ASSERT_EQ(ok, c.ok) << "host \"" << c.host << "\"";
    if (!ok) {
      continue;
    }
    EXPECT_EQ(e.family(), c.family);
    EXPECT_EQ(e.ToString(), c.want) << "got " << e.ToString() << ", want " << c.want;
    // The length has to fit the family, since socket calls take it together with the address.
    EXPECT_EQ(e.len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
}

// A literal needs no waiting, so a stop already requested and a deadline one second past must not
// fail it. The family option still applies: ::1 under AF_INET is an error that names the host.
TEST(ResolveNumeric, NeedsNoLookupEvenWhenStoppedOrLate) {
  std::stop_source stopped;
  stopped.request_stop();
  ResolveOptions o;
  o.stop = stopped.get_token();
  o.deadline = std::chrono::steady_clock::now() - 1s;
  auto r = Resolve("[::1]", 7725, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().ToString(), "[::1]:7725");

  ResolveOptions v4only;
  v4only.family = AF_INET;
  auto wrong = Resolve("::1", 80, v4only);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("::1"), std::string::npos) << wrong.error().message();
}

// Both conditions hold before Resolve is entered, so the result does not depend on timing.
TEST(ResolveName, StopAndDeadlineEndItBeforeAnyQuery) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    std::string_view name;
    ResolveOptions options;
    std::string want;
  };
  ResolveOptions stop;
  stop.stop = stopped.get_token();
  ResolveOptions late;
  late.deadline = std::chrono::steady_clock::now() - 1s;
  const Case cases[] = {
      {"stop requested", stop, "lookup localhost: stopped"},
      {"deadline passed", late, "lookup localhost: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // localhost is a name that would normally resolve, so a success here means the early check was
    // passed over.
    auto r = Resolve("localhost", 80, c.options);
    ASSERT_FALSE(r.ok()) << "a look-up ran although it should not start";
    EXPECT_EQ(r.error().message(), c.want);
  }
  // With no stop and no deadline set, the name itself is at fault. The message quotes it as given,
  // hence the blank before the colon.
  auto empty = Resolve("", 80);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "lookup : not a valid host name");
}

// Needs a machine that maps localhost to a loopback address; either family will do.
TEST(ResolveName, LocalhostFromTheHostsFile) {
  auto r = Resolve("localhost", 6379);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  // IPv4 comes first when both families answer.
  EXPECT_TRUE(r->front().ToString() == "127.0.0.1:6379" || r->front().ToString() == "[::1]:6379")
      << r->front().ToString();
  // Checked before it is updated for the same entry: IPv4 then IPv6 passes, while an IPv4 entry
  // after an IPv6 one fails.
  bool seenV6 = false;
  for (const auto& e : *r) {
    EXPECT_FALSE(seenV6 && e.family() == AF_INET) << "IPv4 after IPv6";
    seenV6 = seenV6 || e.family() == AF_INET6;
  }
}

}  // namespace
}  // namespace orvel::net
