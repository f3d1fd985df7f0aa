// The scripting face of the command line against a real daemon in the lab: the JSON documents
// of status and list, their exit statuses, `wait` and the bash completion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "support/lab.h"

using nlohmann::json;
using orvel::testing::Lab;

namespace {

// The lab's devices plus an online printer that the core reaches through a relay; the core
// reports nas as direct.
std::string labState() {
  std::string s = orvel::testing::LabState();
  // The laptop entry is the anchor: the printer goes in just before it, which gives the order nas,
  // printer, laptop that the tests expect. If the anchor text changes, find returns npos and
  // insert throws.
  const std::string laptop = R"({"name": "laptop")";
  // The trailing comma separates the new object from the laptop entry and keeps the array valid
  // JSON.
  s.insert(s.find(laptop), R"({"name": "printer", "networking_ip": "10.77.0.5", "clientId": 4, "status": 2,)"
                           R"( "MAC": "02:0a:4d:00:00:05", "osType": "linux"},)"
                           "\n        ");
  return s;
}

// Gives the scripting tests a lab whose account also has the printer and whose core reports a path
// for two peers. run() turns one command into exit status, text and parsed document; peer() picks
// one device out of a status document.
class ScriptingTest : public orvel::testing::LabTest {
 protected:
  std::string cloudState() const override { return labState(); }
  void SetUp() override {
    LabTest::SetUp();
    // An ASSERT or skip in the base SetUp leaves only that function, so the lab has to be checked
    // again before it is used here.
    if (!lab_ || HasFatalFailure()) {
      return;
    }
    lab_->extraEnv.push_back("FAKECORE_SCRIPT_TEXT=edge 10.77.0.3 02:0a:4d:00:00:03 p2p\n"
                             "edge 10.77.0.5 02:0a:4d:00:00:05 relay");
  }

  struct Run {
    int exitCode;
    json doc;  // null when stdout was not one JSON document
    std::string out;
  };
  Run run(const std::vector<std::string>& args) {
    auto r = lab_->Orvel(args);
    std::string out = r.Output();
    // Exceptions are off, so prose or empty output, as from wait, gives a discarded value instead
    // of a throw; is_object() is false for it.
    return {r.exitCode, json::parse(out, nullptr, false, true), out};
  }
  // Returns null for a name that is not listed, and looking up "path" in that null gives null
  // again, so the polling loop can compare without a check. The document must have a "peers" key,
  // because lookup in a const json does not create it.
  static json peer(const json& status, const std::string& name) {
    for (const auto& p : status["peers"]) {
      if (p["name"] == name) {
        return p;
      }
    }
    return nullptr;
  }
};

TEST_F(ScriptingTest, ExitStatusesStoppedNotOnlineAndOnline) {
  // Stopped: every scripting command says so with its own status, and still prints JSON.
  struct Case {
    std::vector<std::string> args;
    int wantExit;
    bool wantJSON;
  };
  const Case stopped[] = {
      {{"status", "--json"}, 4, true},
      {{"list", "--json"}, 4, true},
      {{"wait", "--timeout", "0.5"}, 4, false},
  };
  for (const auto& c : stopped) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.wantExit) << r.out;
    if (c.wantJSON) {
      // Stops here before the lookups below, which throw on a value that did not parse.
      ASSERT_TRUE(r.doc.is_object()) << r.out;
      EXPECT_EQ(r.doc["daemon_running"], false);
      EXPECT_EQ(r.doc["error"], nullptr);
    }
  }
  auto down = run({"status", "--json"});
  EXPECT_EQ(down.doc["online"], false);
  EXPECT_EQ(down.doc["state_code"], nullptr);
  EXPECT_EQ(down.doc["cli_version"], "5.1.5");

  // Running without an account: not online, and wait gives up at its deadline.
  ASSERT_EQ(lab_->Start().exitCode, 0);
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
  auto out = run({"status", "--json"});
  // Status 5 means the daemon runs but the device is not online; a stopped daemon gives 4.
  EXPECT_EQ(out.exitCode, 5) << out.out;
  EXPECT_EQ(out.doc["daemon_running"], true);
  EXPECT_EQ(out.doc["logged_in"], false);
  EXPECT_EQ(out.doc["online"], false);
  EXPECT_TRUE(out.doc["state_code"].is_number_integer()) << out.out;
  // 8 is the code of the online state, as the checks after the login show.
  EXPECT_NE(out.doc["state_code"], 8);
  EXPECT_TRUE(out.doc["state"].is_string());
  EXPECT_EQ(out.doc["virtual_ip"], nullptr);
  auto timedOut = run({"wait", "--timeout", "1"});
  EXPECT_EQ(timedOut.exitCode, 5);
  EXPECT_NE(timedOut.out.find("等待上线超时"), std::string::npos) << timedOut.out;

  // Log in; wait returns once the device is online.
  auto login = lab_->Orvel({"login"}, "demo\ndemo-pass\n");
  ASSERT_NE(login.Output().find("登录成功"), std::string::npos) << login.Output();
  auto waited = run({"wait", "--timeout", "60"});
  ASSERT_EQ(waited.exitCode, 0) << waited.out << lab_->DaemonLog();
  // Success prints nothing; a script needs only the exit status.
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(lab_->Orvel({"status"}).Output(), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线");

  // Online: the document against the lab's account. The core's peer table fills within a
  // few seconds of going online; wait for both paths before checking values.
  Run st;
  // Up to 60 tries half a second apart, so about 30 s plus the time of the commands. When the time
  // runs out the loop simply ends, and the checks below fail with the last document in their
  // message.
  for (int i = 0; i < 60; ++i) {
    st = run({"status", "--json"});
    if (peer(st.doc, "nas")["path"] == "p2p" && peer(st.doc, "printer")["path"] == "relayed") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(st.exitCode, 0) << st.out;
  EXPECT_EQ(st.doc["daemon_running"], true);
  EXPECT_EQ(st.doc["logged_in"], true);
  EXPECT_EQ(st.doc["state_code"], 8);
  EXPECT_EQ(st.doc["state"], "已上线");
  EXPECT_EQ(st.doc["online"], true);
  EXPECT_EQ(st.doc["virtual_ip"], "10.77.0.2");
  EXPECT_EQ(st.doc["network_name"], "demo-office");
  EXPECT_EQ(st.doc["device_name"], "lab-host");
  EXPECT_EQ(st.doc["version"], "5.1.5");
  // Compares the array as a whole: the order of the peers counts and so does an extra field, while
  // the order of keys inside an object does not. An offline peer has a null path.
  EXPECT_EQ(st.doc["peers"], json::parse(R"([
    {"name": "nas", "virtual_ip": "10.77.0.3", "online": true, "path": "p2p"},
    {"name": "printer", "virtual_ip": "10.77.0.5", "online": true, "path": "relayed"},
    {"name": "laptop", "virtual_ip": "10.77.0.4", "online": false, "path": null}
  ])")) << st.out;

  auto list = run({"list", "--json"});
  EXPECT_EQ(list.exitCode, 0) << list.out;
  ASSERT_TRUE(list.doc["devices"].is_array()) << list.out;
  struct Want {
    std::string name, ip;
    bool online, self;
    int clientId;
    std::string os;
  };
  // In the order the command prints: this device first, then the peers as the account lists them.
  // Unlike the peers of status, the list includes the device itself.
  const Want want[] = {
      {"lab-host", "10.77.0.2", true, true, 1, "other"},
      {"nas", "10.77.0.3", true, false, 2, "other"},
      {"printer", "10.77.0.5", true, false, 4, "linux"},
      {"laptop", "10.77.0.4", false, false, 3, "other"},
  };
  // The loop below matches by position, so the sizes must agree first.
  ASSERT_EQ(list.doc["devices"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& d = list.doc["devices"][i];
    EXPECT_EQ(d["name"], want[i].name);
    EXPECT_EQ(d["virtual_ip"], want[i].ip);
    EXPECT_EQ(d["online"], want[i].online);
    EXPECT_EQ(d["this_device"], want[i].self);
    EXPECT_EQ(d["client_id"], want[i].clientId);
    EXPECT_EQ(d["os_type"], want[i].os);
  }
  EXPECT_EQ(list.doc["devices"][1]["path"], "p2p");
  EXPECT_EQ(list.doc["devices"][1]["mac"], "02:0a:4d:00:00:03");

  // The prose forms are untouched by the new options.
  EXPECT_EQ(lab_->Orvel({"list"}).Output(),
            "加载中...\n"
            "名称：lab-host - 云IP：10.77.0.2 - 状态：本机\n"
            "名称：nas - 云IP：10.77.0.3 - 状态：在线 - 直连模式\n"
            "名称：printer - 云IP：10.77.0.5 - 状态：在线 - 转发模式\n"
            "名称：laptop - 云IP：10.77.0.4 - 状态：离线");

  // Logged out again: running, not online.
  ASSERT_EQ(lab_->Orvel({"logout"}).Output(), "Orvel组网 退出账号成功");
  ASSERT_EQ(lab_->WaitStatus("未登录"), "Orvel组网 未登录");
  auto after = run({"status", "--json"});
  EXPECT_EQ(after.exitCode, 5) << after.out;
  EXPECT_EQ(after.doc["online"], false);
  EXPECT_EQ(after.doc["logged_in"], false);
}

// Covers text that is not a number, a negative number, an exponent, an unknown shell and a missing
// shell. The 10 s limit on the call keeps a wrongly accepted timeout such as 1e9 from holding up
// the test.
TEST_F(ScriptingTest, BadOptionValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int wantExit;
  };
  const Case cases[] = {
      {{"wait", "--timeout", "abc"}, 2},
      {{"wait", "--timeout", "-1"}, 2},
      {{"wait", "--timeout=1e9"}, 2},
      {{"completion", "ksh"}, 2},
      {{"completion"}, 2},
  };
  for (const auto& c : cases) {
    // The last argument tells the cases apart; the first is "wait" in three of them.
    SCOPED_TRACE(c.args.back());
    auto r = lab_->Orvel(c.args, "", std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_EQ(r.Output(), "") << "the reason goes to standard error";
    ASSERT_FALSE(r.stderrLines.empty());
    EXPECT_NE(r.stderrLines[0].find("Incorrect Usage"), std::string::npos) << r.stderrLines[0];
  }
}

// Bash runs the completion function without a keyboard: reply() fills COMP_WORDS with its
// arguments, points COMP_CWORD at the last one and prints the candidates on one line. For "orvel
// st" there are two words, so the index is 1 and the word to complete is "st".
TEST_F(ScriptingTest, BashCompletionLoadsAndCompletes) {
  // As a user would load it, from the program's own output.
  std::string script = R"(
source <("$0" completion bash) || exit 9
complete -p orvel
reply() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orvel; echo "${COMPREPLY[*]}"; }
reply orvel st
reply orvel completion ''
reply orvel status --
reply orvel wait --timeout ''
reply orvel help up
)";
  // env takes the lab's NAME=value entries up to the first word without an equals sign, so they
  // must come before bash.
  std::vector<std::string> argv = {"env"};
  for (const auto& e : lab_->Env()) {
    argv.push_back(e);
  }
  // The first argument after the -c script becomes $0, which is how the script finds the program.
  argv.insert(argv.end(), {"bash", "--norc", "-c", script, lab_->orvelPath});
  auto r = Lab::run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  // One entry per output line: the registration from complete -p, then the five replies in order.
  // The empty entry is the reply for the value of --timeout, which has no candidates.
  std::vector<std::string> want = {
      "complete -F _orvel orvel",
      "start stop status",
      "bash zsh fish",
      "--json",
      "",
      "update update-status update-cancel update-channels",
  };
  EXPECT_EQ(r.stdoutLines, want);
}

}  // namespace
