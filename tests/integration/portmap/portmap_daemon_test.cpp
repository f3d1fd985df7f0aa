// The whole daemon (devcloud, fakecore, `orvel run`) in a lab namespace whose gateway is a real
// miniupnpd: the core's UDP port is mapped once online, follows the core when it moves, is
// renewed, and is removed on manual close, `orvel stop` and SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "support/router.h"
#include "support/upnp_rogue.h"
#include "support/wait.h"

namespace {

using orvel::testing::Lab;
using orvel::testing::Router;
using orvel::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kHost = "192.168.77.2";  // the lab's LAN address; its ".1" is the router

using orvel::testing::Occurrences;

class PortmapDaemonTest : public orvel::testing::LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (!lab_ || HasFatalFailure()) {
      return;
    }
    std::string why;
    router_ = Router::Create(lab_->ns(), "lan1", "192.168.77.1/24", why);
    if (!router_) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(router_->Start()) << router_->Log();
    portFile_ = lab_->work() + "/core-port";
    lab_->extraEnv = {"FAKECORE_PORT_FILE=" + portFile_, "ORVEL_DEV=true", "ORVEL_PORTMAP_RENEWAL_SECONDS=4"};
  }

  // The core's UDP port from its record (0 when none).
  int corePort() {
    auto j = nlohmann::json::parse(orvel::testing::ReadFile(lab_->work() + "/core.json"), nullptr, false);
    return j.is_object() && j.contains("sock_port") && j["sock_port"].is_number_integer() ? j["sock_port"].get<int>() : 0;
  }

  bool mappedBoth(int port) { return router_->Mapped("UDP", port, kHost) && router_->Mapped("TCP", port, kHost); }
  bool unmappedBoth(int port) { return !router_->Mapped("UDP", port, kHost) && !router_->Mapped("TCP", port, kHost); }
  bool nothingMapped() { return router_->Leases().find(kHost) == std::string::npos; }

  std::string logTail() {
    auto log = lab_->DaemonLog();
    return log.size() > 12000 ? log.substr(log.size() - 12000) : log;
  }

  // Waits until the core's current port is mapped for both protocols; returns it (0 on time-out).
  int waitMapped(const std::string& when) {
    SCOPED_TRACE(when);
    int port = 0;
    // NAT-PMP maps first; UPnP then labels the same mapping with its description.
    bool ok = WaitUntil(
        [&] {
          return (port = corePort()) > 0 && mappedBoth(port) &&
                 router_->Description("UDP", port, kHost) == "orvel-client" &&
                 router_->Description("TCP", port, kHost) == "orvel-client";
        },
        90s, 200ms);
    EXPECT_TRUE(ok) << "core port " << port << "\n" << router_->Leases() << logTail();
    if (!ok) {
      return 0;
    }
    return port;
  }

  bool daemonGone() { return WaitUntil([&] { return lab_->ApiPid() == 0; }, 60s, 200ms); }

  std::unique_ptr<Router> router_;  // destroyed before the lab: its LAN veth lives in the lab
  std::string portFile_;
};

TEST_F(PortmapDaemonTest, MapsTheCorePortFollowsItAndRemovesItHoweverTheConnectionEnds) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_NE(lab_->WaitStatus("未登录").find("未登录"), std::string::npos);
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  ASSERT_NE(lab_->WaitStatus("已上线", 90s).find("已上线"), std::string::npos) << logTail();
  int first = waitMapped("after going online");
  ASSERT_GT(first, 0);

  // The core moves: the old mappings go, the new ones come, one renewal task is left.
  int wanted = first == 41234 ? 41235 : 41234;
  orvel::testing::WriteFile(portFile_, std::to_string(wanted) + "\n");
  int second = 0;
  ASSERT_TRUE(WaitUntil([&] { return (second = corePort()) != first && second > 0; }, 30s, 200ms));
  EXPECT_TRUE(WaitUntil([&] { return mappedBoth(second) && unmappedBoth(first); }, 60s, 200ms))
      << router_->Leases() << logTail();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return lab_->DaemonLog().find("网络 | UPnP/NAT-PMP | 停止端口映射续期 | 本地端口: " + std::to_string(first)) !=
               std::string::npos;
      },
      30s, 200ms))
      << logTail();
  auto log = lab_->DaemonLog();
  EXPECT_EQ(Occurrences(log, "网络 | UPnP/NAT-PMP | 启动端口映射续期服务") - Occurrences(log, "网络 | UPnP/NAT-PMP | 停止端口映射续期"), 1)
      << logTail();

  // The shortened renewal period adds the mapping again.
  const std::string added = "网络 | UPnP | UDP端口映射成功 | 本地端口: " + std::to_string(second);
  int adds = Occurrences(lab_->DaemonLog(), added);
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(lab_->DaemonLog(), added) > adds; }, 60s, 500ms)) << logTail();
  EXPECT_GT(Occurrences(lab_->DaemonLog(), "网络 | UPnP/NAT-PMP | 执行端口映射续期 | 本地端口: " + std::to_string(second)), 0);
  // The renewal re-adds UDP first and TCP right after: wait for both rather than catch the gap.
  EXPECT_TRUE(WaitUntil([&] { return mappedBoth(second); }, 30s, 200ms)) << router_->Leases();

  // Manual close removes the mappings; manual open maps again.
  lab_->Get("/open/v1/manual/close");
  ASSERT_NE(lab_->WaitStatus("手动关闭", 90s).find("手动关闭"), std::string::npos) << logTail();
  EXPECT_TRUE(WaitUntil([&] { return nothingMapped(); }, 60s, 200ms)) << router_->Leases() << logTail();
  lab_->Get("/open/v1/manual/open");
  ASSERT_NE(lab_->WaitStatus("已上线", 90s).find("已上线"), std::string::npos) << logTail();
  EXPECT_GT(waitMapped("after manual open"), 0);

  // `orvel stop` leaves nothing on the router.
  EXPECT_EQ(lab_->Orvel({"stop"}).exitCode, 0);
  ASSERT_TRUE(daemonGone());
  lab_->SetDaemonPid(0);
  EXPECT_TRUE(WaitUntil([&] { return nothingMapped(); }, 30s, 200ms)) << router_->Leases() << logTail();

  // Nor does SIGTERM.
  pid_t pid = lab_->RunDaemon();
  ASSERT_NE(lab_->WaitStatus("已上线", 90s).find("已上线"), std::string::npos) << logTail();
  EXPECT_GT(waitMapped("before SIGTERM"), 0);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(daemonGone());
  ::waitpid(pid, nullptr, 0);
  lab_->SetDaemonPid(0);
  EXPECT_TRUE(nothingMapped()) << router_->Leases() << logTail();
}

// On a LAN with a hostile neighbour whose search answers name the daemon's own API (loopback,
// this host's address) and whose description sends the control calls there too, the daemon
// stays up and logged in, and the real router still maps the core's port for the LAN address,
// with the core's interface listed ahead of the LAN one.
TEST(PortmapDaemonRogueTest, RogueAnswersLeaveTheDaemonOnlineAndTheRouterStillMaps) {
  std::string why;
  auto lab = Lab::Create(why);
  if (!lab) {
    GTEST_SKIP() << why;
  }
  const std::string ns = lab->ns();
  // A persistent TAP named like the core's (fakecore takes it over), then the LAN link made
  // again, so the core's interface comes first in the host's address list.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "-n", ns, "tuntap", "add", "dev", "OrvelNet", "mode", "tap"},
           {"ip", "-n", ns, "link", "del", "lan0"},
           {"ip", "-n", ns, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
           {"ip", "-n", ns, "addr", "add", "192.168.77.2/24", "dev", "lan0"},
           {"ip", "-n", ns, "link", "set", "lan0", "up"},
           {"ip", "-n", ns, "link", "set", "lan1", "up"},
           {"ip", "-n", ns, "route", "add", "default", "via", "192.168.77.1", "dev", "lan0"}}) {
    ASSERT_FALSE(orvel::testing::Sh(step).error) << step[3];
  }
  auto router = Router::Create(ns, "lan1", "192.168.77.1/24", why);
  if (!router) {
    GTEST_SKIP() << why;
  }
  auto rogueNs = router->AddLanHost("192.168.77.66/24", why);
  ASSERT_NE(rogueNs, "") << why;
  ASSERT_TRUE(router->Start()) << router->Log();
  orvel::testing::RogueOptions o;
  o.locations = {"http://127.0.0.1:7725/v1/close", "http://127.0.0.1:7725/v1/logout",
                 "http://192.168.77.2:7725/v1/close", "http://192.168.77.66:8080/desc.xml"};
  o.pages = {{"/desc.xml", orvel::testing::RogueDescription("http://127.0.0.1:7725/open/autostart/disable")}};
  orvel::testing::RogueDevice rogue(rogueNs, o);
  ASSERT_TRUE(rogue.ok()) << rogue.why();

  lab->extraEnv = {"ORVEL_DEV=true", "ORVEL_PORTMAP_RENEWAL_SECONDS=3"};
  ASSERT_TRUE(lab->StartCloud(orvel::testing::LabState()));
  ASSERT_EQ(lab->Start().exitCode, 0);
  ASSERT_NE(lab->WaitStatus("未登录").find("未登录"), std::string::npos);
  ASSERT_EQ(lab->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  ASSERT_NE(lab->WaitStatus("已上线", 90s).find("已上线"), std::string::npos) << lab->DaemonLog();
  pid_t api = lab->ApiPid();

  // The scenario holds: the core's interface, with its address, is listed before the LAN's.
  auto addrs = orvel::testing::Sh({"ip", "-n", ns, "-o", "-4", "addr", "show"}).Output();
  auto virt = addrs.find("10.77.0.2/");
  ASSERT_NE(virt, std::string::npos) << addrs;
  ASSERT_LT(virt, addrs.find("192.168.77.2/")) << addrs;

  // UPnP mapped the core's port (the description is UPnP's) for the LAN address.
  int port = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto j = nlohmann::json::parse(orvel::testing::ReadFile(lab->work() + "/core.json"), nullptr, false);
        port = j.is_object() && j.contains("sock_port") && j["sock_port"].is_number_integer() ? j["sock_port"].get<int>() : 0;
        return port > 0 && router->Description("UDP", port, kHost) == "orvel-client" &&
               router->Description("TCP", port, kHost) == "orvel-client";
      },
      90s, 200ms))
      << router->Leases() << lab->DaemonLog();
  EXPECT_EQ(router->Leases().find("10.77.0.2"), std::string::npos) << router->Leases();

  // Renewals search again and meet the same answers; the daemon stays up and logged in.
  int searches = rogue.searches();
  EXPECT_GT(searches, 0);
  EXPECT_TRUE(WaitUntil([&] { return rogue.searches() >= searches + 2; }, 60s, 200ms));
  EXPECT_NE(lab->WaitStatus("已上线").find("已上线"), std::string::npos) << lab->DaemonLog();
  EXPECT_EQ(lab->ApiPid(), api);
  EXPECT_TRUE(std::filesystem::exists(lab->runDir() + "/res/orvelLogin.json"));
  for (const auto& r : rogue.requests()) {
    EXPECT_EQ(r, "GET /desc.xml HTTP/1.1");
  }
}

}  // namespace
