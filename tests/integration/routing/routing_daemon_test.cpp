// The whole daemon in a lab namespace with an account that shares its LANs and routes a remote
// subnet: the rules and routes it sets up, that reconnections do not pile them up, and that
// every way of stopping leaves the namespace as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

using orvel::testing::CountLines;
using orvel::testing::WaitUntil;

// The lab account with routeMode on: the LAN of the local address ("") and lan1, a remote
// subnet through 10.77.0.3 and one equal to the lab's own LAN (skipped).
std::string routingState() {
  auto state = orvel::testing::LabState();
  const std::string from = R"("routeMode": false, "routerConfig": [])";
  auto pos = state.find(from);
  EXPECT_NE(pos, std::string::npos);
  state.replace(pos, from.size(),
                R"("routeMode": true, "routeModeByNetworkCardName": ["", "lan1"], "routerConfig": [)"
                R"({"via": "10.77.0.3", "subnet": "192.168.50.0/24", "destination_network_card_name": "", "destination_id": 2},)"
                R"({"via": "10.77.0.4", "subnet": "192.168.77.0/24", "destination_network_card_name": "", "destination_id": 3}])");
  return state;
}

const std::vector<std::string> kRules = {
    "-A POSTROUTING -o lan0 -j MASQUERADE",
    "-A POSTROUTING -o lan1 -j MASQUERADE",
    "-A POSTROUTING -o OrvelNet -j MASQUERADE",
    "-A FORWARD -i lan0 -o OrvelNet -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A FORWARD -i OrvelNet -o lan0 -j ACCEPT",
    "-A FORWARD -i lan1 -o OrvelNet -m state --state RELATED,ESTABLISHED -j ACCEPT",
    "-A FORWARD -i OrvelNet -o lan1 -j ACCEPT",
    "-A INPUT -s 10.77.0.0/24 -j ACCEPT",
};
const std::string kRoute = "192.168.50.0/24 via 10.77.0.3 dev OrvelNet src 192.168.77.2";

class RoutingDaemonTest : public orvel::testing::LabTest {
 protected:
  std::string cloudState() const override { return routingState(); }
  void SetUp() override {
    LabTest::SetUp();
    if (!lab_ || HasFatalFailure()) {
      return;
    }
    in_ = {"ip", "netns", "exec", lab_->ns()};
    // A host's filter and nat tables exist before anything of ours runs.
    for (const char* table : {"filter", "nat"}) {
      std::string chain = std::string(table) == "nat" ? "POSTROUTING" : "INPUT";
      for (const char* action : {"-A", "-D"}) {
        orvel::testing::Sh(orvel::testing::Prefixed(in_, {"iptables", "-t", table, action, chain, "-s", "192.0.2.1", "-j", "ACCEPT"}));
      }
    }
    rulesBefore_ = rules();
    routesBefore_ = routes();
  }

  std::string rules() { return orvel::testing::IptablesDump(in_); }
  std::string routes() { return orvel::testing::Routes(in_); }

  // Waits until every rule and the route are there, then checks each is there once.
  void expectConnectedOnce(const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_NE(lab_->WaitStatus("已上线", std::chrono::seconds(90)).find("已上线"), std::string::npos) << lab_->DaemonLog();
    bool all = WaitUntil(
        [&] {
          auto r = rules();
          for (const auto& rule : kRules) {
            if (CountLines(r, rule) == 0) {
              return false;
            }
          }
          return CountLines(routes(), kRoute) > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200));
    EXPECT_TRUE(all) << rules() << routes();
    auto r = rules();
    for (const auto& rule : kRules) {
      EXPECT_EQ(CountLines(r, rule), 1) << rule << " in\n" << r;
    }
    auto rt = routes();
    EXPECT_EQ(CountLines(rt, kRoute), 1) << rt;
    EXPECT_EQ(rt.find("via 10.77.0.4"), std::string::npos) << rt;
  }

  // The namespace holds what it held before the daemon started (the forwarding switch aside).
  void expectRestored(const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_TRUE(WaitUntil([&] { return rules() == rulesBefore_; }, std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << "got\n" << rules() << "want\n" << rulesBefore_;
    EXPECT_TRUE(WaitUntil([&] { return routes() == routesBefore_; }, std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << "got\n" << routes() << "want\n" << routesBefore_;
  }

  std::string logTail() {
    auto log = lab_->DaemonLog();
    return log.size() > 12000 ? log.substr(log.size() - 12000) : log;
  }

  bool daemonGone() {
    return WaitUntil([&] { return lab_->ApiPid() == 0; }, std::chrono::seconds(60), std::chrono::milliseconds(200));
  }

  std::vector<std::string> in_;
  std::string rulesBefore_, routesBefore_;
};

TEST_F(RoutingDaemonTest, SharesRoutesAndLeavesNothingBehindHoweverItStops) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_NE(lab_->WaitStatus("未登录").find("未登录"), std::string::npos);
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  expectConnectedOnce("first connection");
  EXPECT_TRUE(WaitUntil(
      [&] { return lab_->DaemonLog().find("网络互联的网段和本地网段相同，不需要添加路由:192.168.77.0/24") != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(200)))
      << logTail();

  for (int i = 0; i < 10; ++i) {
    if (i % 5 == 4) {
      pid_t old = lab_->DaemonPid();
      auto reply = nlohmann::json::parse(lab_->Get("/v1/reboot"), nullptr, false);
      ASSERT_FALSE(reply.is_discarded());
      ASSERT_TRUE(WaitUntil([&] { return ::kill(old, 0) != 0; }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
      pid_t successor = 0;
      ASSERT_TRUE(WaitUntil([&] { return (successor = lab_->ApiPid()) > 0 && successor != old; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(200)));
      lab_->SetDaemonPid(successor);
    } else {
      lab_->Get("/open/v1/manual/close");
      ASSERT_NE(lab_->WaitStatus("手动关闭", std::chrono::seconds(90)).find("手动关闭"), std::string::npos) << logTail();
      expectRestored("manual close " + std::to_string(i));
      lab_->Get("/open/v1/manual/open");
    }
    expectConnectedOnce("reconnection " + std::to_string(i));
  }

  // Three ways to stop, each after a fresh start.
  lab_->Get("/v1/close");
  ASSERT_TRUE(daemonGone());
  lab_->SetDaemonPid(0);
  expectRestored("/v1/close");

  pid_t pid = lab_->RunDaemon();
  expectConnectedOnce("start before SIGTERM");
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(daemonGone());
  ::waitpid(pid, nullptr, 0);
  lab_->SetDaemonPid(0);
  expectRestored("SIGTERM");

  pid = lab_->RunDaemon();
  expectConnectedOnce("start before orvel stop");
  EXPECT_EQ(lab_->Orvel({"stop"}).exitCode, 0);
  ASSERT_TRUE(daemonGone());
  ::waitpid(pid, nullptr, 0);
  lab_->SetDaemonPid(0);
  expectRestored("orvel stop");
}

}  // namespace
