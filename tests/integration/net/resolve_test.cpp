// Name look-ups against real files and a real DNS server, each case in the sandbox of
// sandbox.h (its own hosts, resolv.conf and nsswitch.conf, a DNS responder on 127.0.0.1:53).
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/net/sandbox.h"
#include "net/resolve.h"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;
using testing::DnsResponder;
using testing::InSandbox;
using testing::Sandbox;
using testing::Text;

// Each test runs its look-ups inside InSandbox and brings the outcome back as text, so the
// expectations are checked outside on a plain string. A responder that cannot start returns a
// "skip: " reason instead of results. The tests cover the order of sources and address families,
// then the three ways a look-up ends without an answer: deadline, stop request and refused
// connection. Here the table's cases run in one sandbox and give one line each, in table order.
TEST(ResolveSandbox, HostsFileFirstThenDnsIPv4First) {
  Sandbox box;
  // dual.test lists its IPv6 address first, so getting IPv4 first shows sorting and not file
  // order.
  box.hosts =
      "127.0.0.1 localhost\n"
      "10.1.1.1 both.test\n"
      "10.2.2.2 hostsonly.test hostalias.test\n"
      "fd00::7 dual.test\n"
      "10.7.7.7 dual.test\n";
  struct Case {
    std::string name;
    std::string host;
    int family;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the hosts file wins over DNS", "both.test", AF_UNSPEC, "10.1.1.1:80"},
      {"alias in the hosts file", "hostalias.test", AF_UNSPEC, "10.2.2.2:80"},
      {"hosts file, IPv4 first", "dual.test", AF_UNSPEC, "10.7.7.7:80 [fd00::7]:80"},
      {"DNS, IPv4 first", "dnsonly.test", AF_UNSPEC, "10.3.3.3:80 10.3.3.4:80 [fd00::3]:80"},
      {"DNS, IPv6 asked", "dnsonly.test", AF_INET6, "[fd00::3]:80"},
      {"DNS, IPv6 only", "v6only.test", AF_UNSPEC, "[fd00::6]:80"},
      {"DNS, case of the name", "DNSONLY.test", AF_INET, "10.3.3.3:80 10.3.3.4:80"},
      {"unknown name", "missing.test", AF_UNSPEC, "error: lookup missing.test: no such host"},
  };
  auto got = InSandbox(box, [&cases] {
    DnsResponder dns({{"both.test", {{"10.9.9.9"}, {}}},
                      {"dnsonly.test", {{"10.3.3.3", "10.3.3.4"}, {"fd00::3"}}},
                      {"v6only.test", {{}, {"fd00::6"}}}},
                     false);
    if (auto why = dns.Start(); !why.empty()) {
      return "skip: " + why;
    }
    std::string out;
    for (const auto& c : cases) {
      ResolveOptions o;
      o.family = c.family;
      // Each case gets its own 20 seconds, so a slow one does not use up the time of the next.
      o.deadline = std::chrono::steady_clock::now() + 20s;
      out += Text(Resolve(c.host, 80, o)) + "\n";
    }
    return out;
  });
  SKIP_IF_SANDBOX_MISSING(got);
  // pos walks the output line by line in step with the table. A missing line stops the test, since
  // later lines could no longer be matched to their cases.
  std::size_t pos = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "output ended early: " << got;
    std::string line = got.substr(pos, end - pos);
    pos = end + 1;
    EXPECT_EQ(line, c.want) << "got " << line << ", want " << c.want;
  }
}

TEST(ResolveSandbox, SilentServerEndsAtTheDeadline) {
  auto got = InSandbox(Sandbox{}, [] {
    // The true flag makes the responder take queries without answering, so only the deadline can
    // end the look-up.
    DnsResponder dns({}, true);
    if (auto why = dns.Start(); !why.empty()) {
      return "skip: " + why;
    }
    ResolveOptions o;
    o.deadline = std::chrono::steady_clock::now() + 1500ms;
    return Text(Resolve("quiet.test", 443, o));
  });
  SKIP_IF_SANDBOX_MISSING(got);
  EXPECT_EQ(got, "error: lookup quiet.test: timed out");
}

TEST(ResolveSandbox, StopEndsAPendingLookup) {
  auto got = InSandbox(Sandbox{}, [] {
    DnsResponder dns({}, true);
    if (auto why = dns.Start(); !why.empty()) {
      return "skip: " + why;
    }
    std::stop_source stop;
    // Stopping only after a query has arrived ensures that a pending look-up is interrupted, not
    // one that has yet to begin.
    std::thread stopper([&] {
      dns.WaitForQueries(1);  // the look-up is under way
      stop.request_stop();
    });
    ResolveOptions o;
    // The deadline is far off, so the result "stopped" can only come from the stop request.
    o.deadline = std::chrono::steady_clock::now() + 120s;
    o.stop = stop.get_token();
    auto out = Text(Resolve("quiet.test", 443, o));
    stopper.join();
    return out;
  });
  SKIP_IF_SANDBOX_MISSING(got);
  EXPECT_EQ(got, "error: lookup quiet.test: stopped");
}

TEST(ResolveSandbox, NoServerListening) {
  // No responder is started, so the query is refused. The look-up must report that as its own
  // error, distinct from a timeout.
  auto got = InSandbox(Sandbox{}, [] {
    ResolveOptions o;
    o.deadline = std::chrono::steady_clock::now() + 60s;
    return Text(Resolve("nobody.test", 80, o));
  });
  SKIP_IF_SANDBOX_MISSING(got);
  EXPECT_EQ(got, "error: lookup nobody.test: no DNS server reachable (connection refused)");
}

}  // namespace
}  // namespace orvel::net
