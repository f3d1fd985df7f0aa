// The interactive commands through a real terminal: tmux runs them, the test types with
// send-keys and reads the screen with capture-pane.
#include <gtest/gtest.h>

#include <thread>

#include "support/lab.h"

using orvel::testing::Lab;

namespace {

// Types into a detached tmux session and reads its screen back, to test the prompts and menus of
// the interactive commands. The fixture starts the daemon without an account and opens a session;
// orvel() builds the shell line that runs the program inside the lab's network namespace. The
// tests then alternate between waiting for a prompt and sending the answer, since the screen is
// the only sign of how far the command has come.
class Tmux {
 public:
  explicit Tmux(std::string name) : name_(std::move(name)) {
    // The size is fixed and the shell reads no startup files, so the screen does not depend on the
    // user's own setup.
    Lab::run({"tmux", "new-session", "-d", "-s", name_, "-x", "160", "-y", "40", "bash --norc --noprofile"});
    Keys({"PS1='$ '", "Enter"});
  }
  ~Tmux() { Lab::run({"tmux", "kill-session", "-t", name_}); }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"tmux", "send-keys", "-t", name_};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Lab::run(argv);
  }
  // With -l the text is sent as it stands; otherwise tmux would take a word such as "Enter" for a
  // key.
  void Type(const std::string& text) { Keys({"-l", text}); }
  std::string Screen() { return Lab::run({"tmux", "capture-pane", "-p", "-t", name_}).Output(); }
  // Waits until the screen shows text; the last screen.
  std::string WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string s;
    while (std::chrono::steady_clock::now() < end) {
      s = Screen();
      if (s.find(text) != std::string::npos) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Running out of time is not a failure here: the caller gets the last screen and has to check
    // it.
    return s;
  }

 private:
  std::string name_;
};

class TtyTest : public orvel::testing::LabTest {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so no lab is started. TearDown still runs, with tmux_ empty.
    if (::access("/usr/bin/tmux", X_OK) != 0) {
      GTEST_SKIP() << "needs tmux";
    }
    LabTest::SetUp();
    if (!lab_ || HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(lab_->Start().exitCode, 0);
    ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
    // The process id keeps test processes that run at the same time out of one another's sessions.
    tmux_ = std::make_unique<Tmux>("orvel-tty-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    // The session goes first, because its shell may still be running a command in the lab.
    tmux_.reset();
    LabTest::TearDown();
  }
  // The command line that runs orvel in the lab from the tmux shell.
  std::string orvel(const std::string& args) {
    // The entries are joined without quotes, so a value with a space would be split by the shell.
    std::string cmd = "ip netns exec " + lab_->ns() + " env";
    for (const auto& e : lab_->Env()) {
      cmd += " " + e;
    }
    return cmd + " " + lab_->orvelPath + " " + args;
  }
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(TtyTest, LoginHidesThePassword) {
  tmux_->Type(orvel("login"));
  tmux_->Keys({"Enter"});
  tmux_->WaitFor("输入成员账号:");
  tmux_->Type("demo");
  tmux_->Keys({"Enter"});
  tmux_->WaitFor("输入密码：");
  tmux_->Type("demo-pass");
  tmux_->Keys({"Enter"});
  auto screen = tmux_->WaitFor("登录成功");
  EXPECT_NE(screen.find("登录成功，可以通过 orvel status查看状态"), std::string::npos) << screen;
  // The screen still holds the whole dialogue at this point, so an echoed password would be found.
  EXPECT_EQ(screen.find("demo-pass"), std::string::npos) << screen;
}

TEST_F(TtyTest, SettingsWithoutRestart) {
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  tmux_->Type(orvel("settings"));
  tmux_->Keys({"Enter"});
  const char* answers[] = {"true", "1", "", "192.168.77.2 extra", "n", "false"};
  const char* prompts[] = {"设置开机启动", "传输类型", "传输端口", "本机IP", "是否立即生效", "是否开启UPNP"};
  for (int i = 0; i < 6; ++i) {
    tmux_->WaitFor(prompts[i]);
    if (*answers[i] != '\0') {
      tmux_->Type(answers[i]);
    }
    tmux_->Keys({"Enter"});
  }
  auto screen = tmux_->WaitFor("设置成功，重启生效");
  EXPECT_NE(screen.find("设置成功，重启生效"), std::string::npos) << screen;
  auto conf = orvel::testing::ReadFile(lab_->runDir() + "/res/orvelLogin.json");
  EXPECT_NE(conf.find("\"forcedtransfer\": \"1\""), std::string::npos) << conf;
  EXPECT_NE(conf.find("\"localip\": \"192.168.77.2\""), std::string::npos) << conf;
}

TEST_F(TtyTest, SubnetMenuArrowsEnterAndCtrlC) {
  ASSERT_EQ(lab_->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线");

  // Ctrl-C leaves without a request and the terminal still echoes.
  tmux_->Type(orvel("subnet"));
  tmux_->Keys({"Enter"});
  tmux_->WaitFor("选择要加入的中转设备");
  // The menu reads keys itself, so this checks that an interrupt also puts the terminal's settings
  // back.
  tmux_->Keys({"C-c"});
  tmux_->Keys({"clear", "Enter"});
  tmux_->Type("stty -a | grep -o ' echo ' ; echo done-check");
  tmux_->Keys({"Enter"});
  auto screen = tmux_->WaitFor("done-check\n");
  EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;

  // Down to nas, back up to this device, Enter: this device's own daemon refuses a relay for
  // its own subnet.
  tmux_->Keys({"clear", "Enter"});
  tmux_->Type(orvel("subnet"));
  tmux_->Keys({"Enter"});
  screen = tmux_->WaitFor("选择要加入的中转设备");
  EXPECT_NE(screen.find("▸ 名称：lab-host"), std::string::npos) << screen;
  tmux_->Keys({"Down"});
  screen = tmux_->WaitFor("▸ 名称：nas");
  EXPECT_NE(screen.find("▸ 名称：nas"), std::string::npos) << screen;
  tmux_->Keys({"Up"});
  screen = tmux_->WaitFor("▸ 名称：lab-host");
  tmux_->Keys({"Enter"});
  // This outcome may take longer than the default 20 s, hence the wider limit.
  screen = tmux_->WaitFor("加入中转设备失败", std::chrono::seconds(70));
  EXPECT_NE(screen.find("您选择了 lab-host"), std::string::npos) << screen;
  EXPECT_NE(screen.find("加入中转设备失败"), std::string::npos) << screen;
}

}  // namespace
