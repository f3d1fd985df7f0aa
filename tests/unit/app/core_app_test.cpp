/*
 * Drives the connection state machine of CoreApp with no core process: login is a lambda, host
 * steps are recorded, and core output is fed in line by line. Results are read from the status,
 * the counters, the recorded steps and the log. Reconnections run in the background, so several
 * tests set the close mark first; the reconnection then parks in ManualClosed, a state the test
 * can wait for. Changes to deps_ go before make(), which builds the app from them.
 */
#include "app/core_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "app/checks.h"
#include "core_app_fixture.h"
#include "core/edge_err.h"
#include "config/config.h"
#include "log/log.h"
#include "support/recording_host_steps.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using orvel::app::CoreApp;
using orvel::app::CoreAppDeps;
using orvel::app::CoreStatus;
namespace config = orvel::config;

namespace {

// Numbers without a text of their own, such as 24 and -1, read as 未知 and count as running, and so
// does 18, the state Close ends in. Running thus means not being one of the stopped states, here
// 3, 4, 9, 12, 13, 16 and 22.
TEST(CoreStatusText, TableAndRunning) {
  struct Case {
    int value;
    std::string_view text;
    bool running;
  };
  const Case cases[] = {
      {0, "初始化中...", true},   {1, "未登录", true},          {4, "网卡异常", false},  {7, "已连接", true},
      {8, "已上线", true},        {9, "已正常关闭", false},     {16, "手动关闭", false}, {17, "关闭中...", true},
      {18, "未知", true},         {22, "程序被安全软件阻止，请关闭安全软件后重启Orvel组网，期间请勿重试", false},
      {23, "组网进程被意外终止，正在尝试重新连接", true},      {24, "未知", true},      {-1, "未知", true},
      {3, "缺少网卡", false},     {12, "MAC地址不一致", false}, {13, "核心程序不存在、可能被安全软件查杀", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(orvel::app::String(static_cast<CoreStatus>(c.value)), c.text);
    EXPECT_EQ(orvel::app::IsRunning(static_cast<CoreStatus>(c.value)), c.running);
  }
}

TEST(CoreStatusDecisions, LoginReuseAndCoreExitReaction) {
  using orvel::app::CoreExitReaction;
  struct Case {
    CoreStatus status;
    bool reuses;
    CoreExitReaction onExit;        // the core ended by itself
  };
  // InterfaceError and BlockedBySecurity have reactions of their own; the other states listed
  // reconnect. Reuse is a separate question: MissingInterface reuses the configuration and
  // InterfaceError does not, so neither column can be derived from the other.
  const Case cases[] = {
      {CoreStatus::Initializing, false, CoreExitReaction::Reconnect},
      {CoreStatus::NotLoggedIn, false, CoreExitReaction::Reconnect},
      {CoreStatus::MissingInterface, true, CoreExitReaction::Reconnect},
      {CoreStatus::InterfaceError, false, CoreExitReaction::InterfaceFailed},
      {CoreStatus::Connected, false, CoreExitReaction::Reconnect},
      {CoreStatus::Online, false, CoreExitReaction::Reconnect},
      {CoreStatus::Crashed, true, CoreExitReaction::Reconnect},
      {CoreStatus::NetworkError, true, CoreExitReaction::Reconnect},
      {CoreStatus::InterfaceBusy, true, CoreExitReaction::Reconnect},
      {CoreStatus::ManualClosed, false, CoreExitReaction::Reconnect},
      {CoreStatus::BlockedBySecurity, true, CoreExitReaction::Blocked},
      {CoreStatus::CoreKilled, true, CoreExitReaction::Reconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orvel::app::String(c.status));
    EXPECT_EQ(orvel::app::ReusesConfiguration(c.status), c.reuses);
    // Exit codes 0 and 1 must give the same reaction: the state decides, not whether the core
    // reported success.
    EXPECT_EQ(orvel::app::ReactToCoreExit(0, c.status), c.onExit);
    EXPECT_EQ(orvel::app::ReactToCoreExit(1, c.status), c.onExit);
    // A stop on request ends the connection whatever the state says.
    EXPECT_EQ(orvel::app::ReactToCoreExit(orvel::app::kReturnExitOnRequest, c.status), CoreExitReaction::Finished);
  }
}

// Without host steps there is no connection to run: construction refuses at once instead of
// skipping routing, firewall and port mapping while the state says all went well.
TEST(CoreAppSeams, MissingHostStepsFailsAtConstruction) {
  CoreAppDeps deps;
  EXPECT_THROW(CoreApp{deps}, std::invalid_argument);
  deps.host = std::make_shared<orvel::testing::RecordingHostSteps>();
  EXPECT_NO_THROW(CoreApp{deps});
}

class CoreAppTest : public orvel::testing::CoreAppFixture<> {
 protected:
  void SetUp() override {
    CoreAppFixture::SetUp();
    // The backoff test below takes its expected waits from this start value, so a change here
    // moves its lower bounds.
    deps_.timings.loginBackoffStart = std::chrono::milliseconds(10);
    deps_.timings.closeDeadline = std::chrono::milliseconds(2000);
  }
};

TEST_F(CoreAppTest, LoginWaitsForAccountThenFetchesConfiguration) {
  std::atomic<int> calls{0};
  deps_.login = [&](const std::string& account, const std::string& password) -> orvel::Result<orvel::cloud::ClientMessage> {
    ++calls;
    EXPECT_EQ(account, "alice");
    EXPECT_EQ(password, "pw");
    orvel::cloud::ClientMessage m;
    m.NetworkingIp = "10.1.0.5";
    return m;
  };
  auto app = make();
  // Login blocks until an account is stored, so it runs on its own thread while the test checks
  // the state and then supplies the account.
  std::thread t([&] { app->Login(); });
  ASSERT_TRUE(::orvel::testing::WaitUntil([&] { return app->GetStatus() == CoreStatus::NotLoggedIn; }));
  EXPECT_EQ(calls.load(), 0);
  // Login finds the account by polling the store, so writing it is enough to let the thread go on.
  ASSERT_FALSE(config::WriteOrvelConfig("alice", "pw"));
  t.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(app->Client());
  EXPECT_EQ(app->Client()->NetworkingIp, "10.1.0.5");
  EXPECT_NE(log().find("获取VPN配置信息成功"), std::string::npos);
}

TEST_F(CoreAppTest, LoginErrorsBackOffAndNetworkErrorsSetState11) {
  ASSERT_FALSE(config::WriteOrvelConfig("alice", "pw"));
  std::atomic<int> calls{0};
  std::vector<std::chrono::steady_clock::time_point> times;
  std::mutex mu;
  deps_.login = [&](const std::string&, const std::string&) -> orvel::Result<orvel::cloud::ClientMessage> {
    {
      std::lock_guard lock(mu);
      times.push_back(std::chrono::steady_clock::now());
    }
    int n = ++calls;
    // Call 1 fails with an ordinary error, calls 2 to 4 with a network error and call 5 succeeds,
    // which makes four waits between five calls.
    if (n == 1) {
      return orvel::Error("账号或密码错误");
    }
    if (n < 5) {
      return orvel::Error("网络连接失败");
    }
    return orvel::cloud::ClientMessage{};
  };
  auto app = make();
  std::vector<CoreStatus> seen;
  // Login blocks the test's thread and the state changes meanwhile, so a second thread samples it
  // about each millisecond until the fifth call. The samples need no lock because they are read
  // after the join.
  std::thread watcher([&] {
    while (calls.load() < 5) {
      seen.push_back(app->GetStatus());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  app->Login();
  watcher.join();
  EXPECT_EQ(calls.load(), 5);
  // Waits double from 10 ms: 10, 20, 40, 80.
  ASSERT_EQ(times.size(), 5u);
  // This gap is the fourth wait, 80 ms, and the next line checks the third, 40 ms. The bounds sit
  // a little under these, with no upper ones since a busy machine can stretch a sleep.
  EXPECT_GE(times[4] - times[3], std::chrono::milliseconds(75));
  EXPECT_GE(times[3] - times[2], std::chrono::milliseconds(38));
  EXPECT_NE(std::find(seen.begin(), seen.end(), CoreStatus::NetworkError), seen.end());
  auto text = log();
  EXPECT_NE(text.find("获取VPN配置信息失败:账号或密码错误"), std::string::npos) << text;
}

TEST_F(CoreAppTest, LoginReusesConfigurationAfterNetworkError) {
  int calls = 0;
  deps_.login = [&](const std::string&, const std::string&) -> orvel::Result<orvel::cloud::ClientMessage> {
    ++calls;
    return orvel::cloud::ClientMessage{};
  };
  auto app = make();
  // An empty configuration is enough: what counts is that one is present and that the state allows
  // reuse. No account is stored here, so a Login that did not skip would stay waiting for one.
  app->SetClient(std::make_shared<const orvel::cloud::ClientMessage>());
  app->SetStatus(CoreStatus::NetworkError);
  app->Login();
  EXPECT_EQ(calls, 0);
  EXPECT_NE(log().find("检测到状态 [网络异常] 且已有配置信息，跳过登录"), std::string::npos);
}

TEST_F(CoreAppTest, AddressErrorsReconnectOnTheTenth) {
  auto app = make();
  app->SetStatus(CoreStatus::Connected);
  app->SetCloseCoreApp();  // hold the reconnection in 16 so nothing else runs
  const std::string line = "sendto failed (49) Can't assign requested address";
  ASSERT_EQ(orvel::core::IsEdgeErr(line), 6) << "fixture line must classify as an address error";
  // Nine errors count up from 1 to 9 and start nothing; the tenth, after the loop, triggers the
  // reconnection and puts the counter back to 0.
  for (int i = 1; i <= 9; ++i) {
    app->OnStdoutLine(line);
    EXPECT_EQ(app->GetCounters().addressErrCount, i);
  }
  EXPECT_FALSE(app->IsReconnecting());
  app->OnStdoutLine(line);
  EXPECT_EQ(app->GetCounters().addressErrCount, 0);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return app->GetStatus() == CoreStatus::ManualClosed; }));
  auto text = log();
  EXPECT_NE(text.find("检测到无法分配请求的地址错误 (9/10)"), std::string::npos);
  EXPECT_NE(text.find("地址分配错误累计出现10次，触发重连"), std::string::npos);
}

TEST_F(CoreAppTest, SuccessLineResetsCountersAndSecondReconnectIsDropped) {
  auto app = make();
  app->SetCloseCoreApp();
  const std::string line = "sendto failed (49) Can't assign requested address";
  app->OnStdoutLine(line);
  app->OnStdoutLine(line);
  EXPECT_EQ(app->GetCounters().addressErrCount, 2);
  // A success line takes the count from 2 back to 0, so address errors with successes in between
  // do not add up to a reconnection.
  app->OnStdoutLine("[OK] edge registered");
  EXPECT_EQ(app->GetStatus(), CoreStatus::Connected);
  EXPECT_EQ(app->GetCounters().addressErrCount, 0);

  app->Reconnect();
  // The close mark holds the first reconnection in progress, so this second call is dropped
  // whatever the thread timing.
  app->Reconnect();
  EXPECT_NE(log().find("已有重连流程在进行中，跳过当前重连请求"), std::string::npos);
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return app->GetStatus() == CoreStatus::ManualClosed; }));
  // Clearing the mark moves on: state 6, then the login (no account here: state 1).
  app->ClearCloseCoreApp();
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return app->GetStatus() == CoreStatus::NotLoggedIn; }));
}

TEST_F(CoreAppTest, CloseWithNothingEndsIn18) {
  auto app = make();
  // With no client and no core, Close still runs to its end before returning, so the state can be
  // checked at once. The firewall step needs a client and is skipped with a log line.
  app->Close();
  EXPECT_EQ(app->GetStatus(), CoreStatus::CloseFinished);
  auto text = log();
  EXPECT_NE(text.find("Client is nil, skip remove firewall"), std::string::npos);
  EXPECT_NE(text.find("Close-->所有关闭操作已完成"), std::string::npos);
  app->Done().Raise();
  app->Done().Raise();  // a second raise changes nothing and never blocks
  EXPECT_TRUE(app->Done().IsRaised());
}

// Close undoes every host step of the connection and goes on through each failure, logging it.
TEST_F(CoreAppTest, CloseUndoesHostStepsThroughFailures) {
  // Failures are set by step name before Close runs. A failing step is still recorded as called,
  // so the list below can expect it.
  steps_->Fail("CloseRouting", "routes busy");
  steps_->Fail("RemoveFirewallInRule", "iptables: Resource temporarily unavailable");
  auto app = make();
  auto client = std::make_shared<orvel::cloud::ClientMessage>();
  client->NetworkingIp = "10.1.0.5";
  app->SetClient(client);
  app->SetLocalUDPPort(41641);
  app->Close();
  EXPECT_EQ(app->GetStatus(), CoreStatus::CloseFinished);
  for (const std::string step : {"CloseRouting 10.1.0.5", "StopAllForwardServer", "RemoveFirewallInRule 10.1.0.5"}) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(steps_->Called(step));
  }
  // Polled because the removal of the port mapping can still be pending when Close returns.
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return steps_->Called("DeletePortMapping 41641"); }));
  auto text = log();
  EXPECT_NE(text.find("Close-->CloseRouting Err:routes busy"), std::string::npos) << text;
  EXPECT_NE(text.find("iptables: Resource temporarily unavailable"), std::string::npos) << text;
  EXPECT_NE(text.find("Close-->所有关闭操作已完成"), std::string::npos) << text;
}

// Forward hands every rule of the configuration to the host steps, one failure not stopping
// the others.
TEST_F(CoreAppTest, ForwardAddsEveryRule) {
  steps_->Fail("AddForwardServer", "listen tcp :8080: bind: address already in use");
  auto app = make();
  auto client = std::make_shared<orvel::cloud::ClientMessage>();
  for (auto [name, port] : {std::pair{"web", "8080"}, std::pair{"ssh", "2222"}}) {
    orvel::cloud::ForwardList rule;
    rule.Name = name;
    rule.ListeningPort = port;
    client->ForwardList.push_back(rule);
  }
  app->SetClient(client);
  app->Forward();
  // Comparing the whole list fixes the order of the rules and shows that Forward calls no other
  // host step. The second entry proves that a failed rule does not end the loop.
  EXPECT_EQ(steps_->Calls(), (std::vector<std::string>{"AddForwardServer web 8080", "AddForwardServer ssh 2222"}));
  EXPECT_NE(log().find("端口转发失败:listen tcp :8080: bind: address already in use"), std::string::npos);
}

TEST_F(CoreAppTest, NetworkChangeReconnectsOnlyWhenConnected) {
  auto app = make();
  app->SetStatus(CoreStatus::LoggingIn);
  app->OnNetworkChange();
  EXPECT_FALSE(app->IsReconnecting());
  EXPECT_NE(log().find("检测到网络环境变化，但当前状态为登录中...，不触发重连"), std::string::npos);

  std::string addr = "192.0.2.10";
  int calls = 0;
  // The lookup reads addr by reference, so assigning to it plays the change of network. The first
  // CheckOnce has nothing to compare with and reports no change.
  orvel::app::NetworkChangeDetector d(std::chrono::milliseconds(10), [&] { ++calls; }, [&] { return addr; });
  EXPECT_FALSE(d.CheckOnce());
  addr = "";
  EXPECT_FALSE(d.CheckOnce()) << "an empty address is no change";
  addr = "192.0.2.11";
  EXPECT_TRUE(d.CheckOnce());
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log().find("网络IP变化: 192.0.2.10 -> 192.0.2.11"), std::string::npos);
}

TEST_F(CoreAppTest, MacMismatchAndNoNodeCounter) {
  deps_.timings.noNodeLimit = 3;
  // The lookup returns the address the client carries, so the two agree and the missing node alone
  // leads to the crash state.
  std::string mac = "aa:bb:cc:dd:ee:ff";
  deps_.macLookup = [&](const std::string&) -> orvel::Result<std::string> { return mac; };
  auto app = make();
  app->SetCloseCoreApp();
  auto client = std::make_shared<orvel::cloud::ClientMessage>();
  client->NetworkingIp = "10.9.9.9";
  client->MacAddress = "aa:bb:cc:dd:ee:ff";
  app->SetClient(client);
  orvel::app::SetUsingNodeForTest(false);

  app->SetStatus(CoreStatus::Online);
  app->OnlineCheck();  // only acts in 7 (or 5)
  EXPECT_EQ(app->GetStatus(), CoreStatus::Online);

  app->SetStatus(CoreStatus::Connected);
  // If the check made in Online had counted, the second of these would reach the limit of 3, so
  // staying Connected also proves that it did not.
  app->OnlineCheck();
  app->OnlineCheck();
  EXPECT_EQ(app->GetStatus(), CoreStatus::Connected);
  app->OnlineCheck();  // third without a node: crashed, reconnect
  EXPECT_TRUE(::orvel::testing::WaitUntil([&] { return app->GetStatus() == CoreStatus::ManualClosed; }));
  auto text = log();
  EXPECT_NE(text.find("没有使用节点，等待自动重连"), std::string::npos);
  EXPECT_NE(text.find("因为没有使用节点次数过多，核心程序已崩溃"), std::string::npos);
}

// Probing other devices needs their list; the whole path (online through a probe) runs in
// the lab scenarios.
TEST_F(CoreAppTest, CheckOnlineWithoutDeviceListIsFalse) {
  auto app = make();
  auto begin = std::chrono::steady_clock::now();
  // No client is set and the fixture's cloud address does not answer, so there are no devices to
  // probe.
  EXPECT_FALSE(app->CheckOnline());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

}  // namespace
