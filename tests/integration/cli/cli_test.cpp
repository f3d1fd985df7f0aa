// The command-line tool run as a user would, against a real daemon in a lab namespace.
#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <thread>

#include "support/lab.h"
#include "support/netns.h"

namespace {

// Runs the command-line tool in a lab namespace and compares its printed text with exact strings,
// so a changed wording fails here. One test has no daemon, one walks a whole session against the
// real daemon, and one puts canned HTTP replies in the daemon's place. The session test depends on
// order, since each command builds on the state left by the one before it.
class CliTest : public orvel::testing::LabTest {
 protected:
  std::string out(const std::vector<std::string>& args, const std::string& input = "") {
    return lab_->Orvel(args, input).Output() + "\n";
  }
};

TEST_F(CliTest, DaemonNotRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // list prints its loading line before it finds nothing running, and version answers without a
  // daemon.
  const Case cases[] = {
      {{"stop"}, "Orvel组网 已经停止\n"},
      {{"restart"}, "Orvel组网 还未启动,无法重启，请执行 orvel start 启动\n"},
      {{"status"}, "Orvel组网 没有运行\n"},
      {{"list"}, "加载中...\nOrvel组网 没有运行\n"},
      {{"login"}, "Orvel组网 还未启动,无法登录，请执行 orvel start 启动\n"},
      {{"logout"}, "Orvel组网 还未启动,无法退出账号，请执行 orvel start 启动\n"},
      {{"settings"}, "Orvel组网 还未启动,无法设置，请执行 orvel start 启动\n"},
      {{"subnet"}, "Orvel组网 还未启动,无法设置，请执行 orvel start 启动\n"},
      {{"version"}, "5.1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = lab_->Orvel(c.args);
    EXPECT_EQ(r.Output() + "\n", c.want);
    // A missing daemon is reported in the text alone; the exit code stays 0 for every command in
    // the table.
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(CliTest, StartLoginStatusListStop) {
  auto started = lab_->Start();
  ASSERT_EQ(started.exitCode, 0);
  // regex_match must cover the whole output, so an extra line fails; only the number in brackets
  // may vary.
  EXPECT_TRUE(std::regex_match(started.Output(),
                               std::regex("Orvel组网 启动成功 \\[ \\d+ \\]\n您还未登录。您可以通过命令行输入 orvel login 进行登录。")))
      << started.Output();
  ASSERT_GT(lab_->DaemonPid(), 0);

  // Wait for the API, then the second start finds it running.
  auto st = lab_->WaitStatus("未登录");
  EXPECT_EQ(st, "Orvel组网 未登录");
  EXPECT_EQ(out({"start"}), "Orvel组网 已经在运行\n");

  // Two wrong passwords, then the right one.
  auto login = out({"login"}, "demo\nwrong1\ndemo\nwrong2\ndemo\ndemo-pass\n");
  // The prompts run together on one line because the answers come from the input text, not from a
  // typing user. Its six lines are three name and password pairs: the first two fail and count
  // down from 2 to 1, the third succeeds.
  EXPECT_EQ(login,
            "欢迎使用Orvel云\n"
            "输入成员账号: 输入密码：登录失败: 账号或密码错误 你还有 2 次机会尝试。\n"
            "输入成员账号: 输入密码：登录失败: 账号或密码错误 你还有 1 次机会尝试。\n"
            "输入成员账号: 输入密码：登录成功，可以通过 orvel status查看状态\n");
  EXPECT_EQ(out({"login"}), "您已登录，可以通过 orvel status查看状态\n");

  auto online = lab_->WaitStatus("已上线");
  EXPECT_EQ(online, "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab_->DaemonLog();
  EXPECT_EQ(out({"list"}),
            "加载中...\n"
            "名称：lab-host - 云IP：10.77.0.2 - 状态：本机\n"
            "名称：nas - 云IP：10.77.0.3 - 状态：在线 - 未知模式\n"
            "名称：laptop - 云IP：10.77.0.4 - 状态：离线\n");
  // The password never reaches the log.
  auto log = lab_->DaemonLog();
  EXPECT_EQ(log.find("demo-pass"), std::string::npos);
  EXPECT_EQ(log.find("demo-network-key"), std::string::npos);

  EXPECT_EQ(out({"logout"}), "Orvel组网 退出账号成功\n");
  EXPECT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");

  // The pid is read before stop, while the daemon still runs, so that its end can be watched
  // afterwards.
  pid_t pid = lab_->DaemonPid();
  EXPECT_EQ(out({"stop"}), "Orvel组网 停止成功\n");
  // Signal 0 delivers nothing and only asks whether the process exists. The wait is at most 100
  // rounds of 100 ms, about 10 seconds.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the daemon ends after stop";
  lab_->SetDaemonPid(0);
}

// A stand-in daemon inside the lab namespace: a thread that joined the namespace serves
// port 7725 with canned replies.
class FakeDaemon {
 public:
  // Only the new thread joins the namespace, so the test's own thread stays where it was. The
  // constructor returns once ready_ leaves 0: 1 means the port is bound, -1 that joining or
  // binding failed. Callers must check ok() before using it.
  FakeDaemon(const std::string& ns, std::function<void(httplib::Server&)> routes) {
    thread_ = std::thread([this, ns, routes] {
      if (!orvel::testing::EnterNetns(ns).empty()) {
        ready_ = -1;
        return;
      }
      routes(server_);
      if (!server_.bind_to_port("0.0.0.0", 7725)) {
        ready_ = -1;
        return;
      }
      ready_ = 1;
      server_.listen_after_bind();
    });
    while (ready_ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // stop() makes listen_after_bind return; without it the join would wait forever.
  ~FakeDaemon() {
    server_.stop();
    thread_.join();
  }
  bool ok() const { return ready_ == 1; }

 private:
  httplib::Server server_;
  // Written by the server thread and polled by the constructing one, hence atomic.
  std::atomic<int> ready_{0};
  std::thread thread_;
};

TEST_F(CliTest, ListEntryWithoutLinkTypeAndRestartFailure) {
  FakeDaemon fake(lab_->ns(), [](httplib::Server& s) {
    s.Get("/open/v1/client/list", [](const httplib::Request&, httplib::Response& res) {
      // The first entry has no linkType, and list must still print it, with an empty state.
      res.set_content(R"({"code":0,"message":"","data":[{"name":"a","networking_ip":"10.1.1.1"},)"
                      R"({"name":"b","networking_ip":"10.1.1.2","linkType":"离线"}]})",
                      "application/json");
    });
    s.Get("/v1/reboot", [](const httplib::Request&, httplib::Response& res) {
      // The failure is carried by the code inside the JSON body; the tool is expected to print its
      // message after its own prefix.
      res.set_content(R"({"code":500,"message":"重启失败原因","data":null})", "application/json");
    });
  });
  ASSERT_TRUE(fake.ok());
  EXPECT_EQ(out({"list"}), "加载中...\n名称：a - 云IP：10.1.1.1 - 状态：\n名称：b - 云IP：10.1.1.2 - 状态：离线\n");
  EXPECT_EQ(out({"restart"}), "Orvel组网 Restart Err: 重启失败原因\n");
}

}  // namespace
