// The real daemon in a lab namespace with a real redis-server there: it comes online without
// Redis, subscribes once Redis appears, survives a Redis restart, follows a login with another
// account to that account's channel, and a remote "shutdown" stops it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvel::testing::Lab;
using orvel::testing::WaitUntil;

constexpr const char* kPassword = "labRedis10";
constexpr const char* kPort = "6390";  // inside the lab's own namespace

class RemoteDaemonTest : public orvel::testing::LabTest {
 protected:
  // A second account for the switch of accounts.
  std::string cloudState() const override {
    auto state = json::parse(orvel::testing::LabState());
    state["accounts"]["other"] = state["accounts"]["demo"];
    state["accounts"]["other"]["password"] = "other-pass";
    return state.dump();
  }
  void SetUp() override {
    if (::access("/usr/bin/redis-server", X_OK) != 0 || ::access("/usr/bin/redis-cli", X_OK) != 0) {
      GTEST_SKIP() << "needs redis-server and redis-cli";
    }
    LabTest::SetUp();
    if (!lab_ || HasFatalFailure()) {
      return;
    }
    lab_->extraEnv = {std::string("ORVEL_REDIS_ADDR=127.0.0.1:") + kPort,
                      std::string("ORVEL_REDIS_PASSWORD=") + kPassword};
  }
  void TearDown() override {
    if (lab_) {
      lab_->StopDaemon();
    }
    StopRedis();
    LabTest::TearDown();
  }

  void StartRedis() {
    redisPid_ = ::fork();
    if (redisPid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string dir = lab_->work();
      ::execlp("ip", "ip", "netns", "exec", lab_->ns().c_str(), "/usr/bin/redis-server", "--bind", "127.0.0.1",
               "--port", kPort, "--requirepass", kPassword, "--save", "", "--appendonly", "no", "--daemonize", "no",
               "--dir", dir.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] { return Cli({"PING"}).find("PONG") != std::string::npos; }, 20s, 100ms));
  }
  void StopRedis() {
    if (redisPid_ > 0) {
      ::kill(redisPid_, SIGTERM);
      ::waitpid(redisPid_, nullptr, 0);
      redisPid_ = 0;
    }
  }
  // redis-cli inside the namespace (stdin closed: it can hang on a pipe).
  std::string Cli(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"ip",  "netns", "exec", lab_->ns(), "sh", "-c", "exec redis-cli \"$@\" </dev/null",
                                     "sh",  "-p",    kPort,  "-a",       kPassword, "--no-auth-warning"};
    argv.insert(argv.end(), words.begin(), words.end());
    return Lab::run(argv, 20s).Output();
  }
  bool Subscribed(const std::string& account = "demo") {
    auto out = Cli({"PUBSUB", "NUMSUB", "RemoteClient_" + account});
    return out.find("RemoteClient_" + account + "\n1") != std::string::npos;
  }
  // The log uploads devcloud received, as the form `content` of each.
  std::vector<std::string> UploadContents() {
    // Through a file: the runner hands over output in pieces of 4096 bytes.
    std::string file = lab_->work() + "/requests.json";
    Lab::run({"ip", "netns", "exec", lab_->ns(), "curl", "-s", "-m", "20", "-o", file,
              "http://127.0.0.1:" + std::to_string(Lab::kCloudPort) + "/_devcloud/requests"},
             30s);
    auto out = orvel::testing::ReadFile(file);
    std::vector<std::string> contents;
    auto j = json::parse(out, nullptr, false);
    if (!j.is_array()) {
      return contents;
    }
    for (const auto& r : j) {
      if (r.value("path", "") == "/open/api/client/upload/log/v2" && r["form"].contains("content")) {
        contents.push_back(r["form"]["content"][0].get<std::string>() + "|" +
                           r["form"].value("username", json::array({""}))[0].get<std::string>());
      }
    }
    return contents;
  }

  pid_t redisPid_ = 0;
};

TEST_F(RemoteDaemonTest, SubscribesWhenRedisAppearsFollowsRestartsAndLoginsAndObeysShutdown) {
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  // No Redis anywhere yet: the daemon comes online all the same.
  ASSERT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();

  StartRedis();
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(); }, 90s, 500ms)) << lab_->DaemonLog();
  Cli({"PUBLISH", "RemoteClient_demo", R"({"command":"uploadLog","params":{"content":"abc"}})"});
  ASSERT_TRUE(WaitUntil([&] { return UploadContents().size() == 1; }, 60s, 300ms)) << lab_->DaemonLog();
  EXPECT_EQ(UploadContents()[0], "官网后台通知上传：abc|demo");

  // Redis restarts underneath; the same daemon subscribes again by itself.
  StopRedis();
  StartRedis();
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(); }, 90s, 500ms)) << lab_->DaemonLog();
  Cli({"PUBLISH", "RemoteClient_demo", R"({"command":"uploadLog"})"});
  ASSERT_TRUE(WaitUntil([&] { return UploadContents().size() == 2; }, 60s, 300ms)) << lab_->DaemonLog();
  EXPECT_EQ(UploadContents()[1], "官网后台通知上传：|demo");

  // A login with another account: the next subscription is on that account's channel.
  auto login = Lab::run({"ip", "netns", "exec", lab_->ns(), "curl", "-s", "-m", "30", "-d", "username=other", "-d",
                         "password=other-pass", "http://127.0.0.1:7725/v1/login"},
                        40s)
                   .Output();
  ASSERT_NE(login.find("登录成功"), std::string::npos) << login;
  ASSERT_TRUE(WaitUntil([&] { return Subscribed("other"); }, 60s, 500ms)) << lab_->DaemonLog();
  EXPECT_FALSE(Subscribed("demo"));
  EXPECT_NE(lab_->DaemonLog().find("账号登录成功，重启Socket服务..."), std::string::npos);

  pid_t daemon = lab_->DaemonPid();
  Cli({"PUBLISH", "RemoteClient_other", R"({"command":"shutdown"})"});
  EXPECT_TRUE(WaitUntil([&] { return ::kill(daemon, 0) != 0; }, 150s, 200ms)) << lab_->DaemonLog();
  auto log = lab_->DaemonLog();
  EXPECT_NE(log.find("Socket模块 | 接收到消息: {\"command\":\"shutdown\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("Socket模块 | 连接关闭"), std::string::npos) << log;
  EXPECT_NE(log.find("核心服务关闭完成"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the Redis password was logged";
}

}  // namespace
