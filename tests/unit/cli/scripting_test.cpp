// The documents, exit statuses and scripts of the command line's scripting face, decided
// from canned daemon answers.
#include "cli/scripting.h"

#include <gtest/gtest.h>

#include <map>

using nlohmann::json;
using namespace orvel::cli;

namespace {

// The base answer for an online device, whose state code is 8. Other states are made by copying it
// and changing single keys.
const json kInfoOnline = json::parse(R"({
  "appVersion": "5.1.5", "appUserName": "demo", "lanAddr": "10.77.0.2", "clientName": "lab-host",
  "source_id": 1, "source_subnet": "192.168.77.0/24",
  "coreStatus": 8, "coreStatusText": "已上线", "networkName": "demo-office"})");

// As the daemon orders them: this device, online by name, offline by name.
const json kDevices = json::parse(R"([
  {"name": "lab-host", "networking_ip": "10.77.0.2", "clientId": 1, "status": 2, "osType": "linux",
   "subnet": false, "linkType": "本机"},
  {"name": "nas", "networking_ip": "10.77.0.3", "clientId": 2.0, "status": 2.0, "MAC": "02:0a:4d:00:00:03",
   "osType": "other", "subnet": true, "linkType": "在线 - 直连模式"},
  {"name": "printer", "networking_ip": "10.77.0.5", "clientId": 4, "status": 2, "osType": "other",
   "subnet": false, "linkType": "在线 - 转发模式"},
  {"name": "tv", "networking_ip": "10.77.0.6", "clientId": 5, "status": 2, "osType": "other",
   "subnet": false, "linkType": "在线 - 未知模式"},
  {"name": "laptop", "networking_ip": "10.77.0.4", "clientId": 3, "status": 1, "osType": "other",
   "subnet": false, "linkType": "离线"}
])");

// Builds the document from gathered facts and derives the exit status from the document alone, so
// what a script reads in the JSON and what it gets as exit status cannot drift apart.
TEST(StatusDocument, KeysValuesAndExitStatus) {
  json notOnline = kInfoOnline;
  notOnline["coreStatus"] = 7;
  notOnline["coreStatusText"] = "已连接";
  json beforeLogin = kInfoOnline;
  beforeLogin["coreStatus"] = 1;
  beforeLogin["coreStatusText"] = "未登录";
  // A lone dash for the address and an empty network name both stand for "no value" and must come
  // out as null.
  beforeLogin["lanAddr"] = "-";
  beforeLogin["networkName"] = "";
  json olderDaemon = kInfoOnline;  // answers /open/v1/info without the state
  olderDaemon.erase("coreStatus");
  olderDaemon.erase("coreStatusText");

  // The facts are, in order: daemon running, logged in, the info answer, the device list and the
  // error text. An absent optional or a null document means that the fact is not known.
  struct Case {
    std::string name;
    StatusFacts facts;
    int wantExit;
    json want;  // keys checked; the rest must still be present
  };
  // The exit status separates four outcomes. No daemon gives kExitNotRunning; a running daemon
  // whose state code is null gives kExitNoAnswer, with or without an error text; code 8 gives
  // kExitOK; the known codes 7 and 1 give kExitNotOnline. An older daemon therefore counts as no
  // answer even though its address is reported.
  const Case cases[] = {
      {"not running", {false, std::nullopt, nullptr, nullptr, std::nullopt}, kExitNotRunning,
       {{"daemon_running", false}, {"online", false}, {"state_code", nullptr}, {"peers", nullptr},
        {"virtual_ip", nullptr}, {"cli_version", "5.1.5"}}},
      {"no answer", {true, std::nullopt, nullptr, nullptr, "请求失败"}, kExitNoAnswer,
       {{"daemon_running", true}, {"online", false}, {"state_code", nullptr}, {"error", "请求失败"}}},
      {"online", {true, true, kInfoOnline, kDevices, std::nullopt}, kExitOK,
       {{"daemon_running", true}, {"logged_in", true}, {"state_code", 8}, {"state", "已上线"}, {"online", true},
        {"virtual_ip", "10.77.0.2"}, {"network_name", "demo-office"}, {"device_name", "lab-host"},
        {"version", "5.1.5"}, {"error", nullptr}}},
      {"connected, not online yet", {true, true, notOnline, kDevices, std::nullopt}, kExitNotOnline,
       {{"state_code", 7}, {"state", "已连接"}, {"online", false}}},
      {"logged out", {true, false, beforeLogin, nullptr, std::nullopt}, kExitNotOnline,
       {{"logged_in", false}, {"state_code", 1}, {"state", "未登录"}, {"virtual_ip", nullptr},
        {"network_name", nullptr}, {"peers", nullptr}}},
      {"daemon without the state keys", {true, true, olderDaemon, kDevices, std::nullopt}, kExitNoAnswer,
       {{"state_code", nullptr}, {"online", false}, {"virtual_ip", "10.77.0.2"}}},
  };
  // Compared as a sequence, so the order of the keys is fixed along with their presence. Unknown
  // values stay in the document as null and are never dropped; a new key has to be added here at
  // its place.
  const std::vector<std::string> allKeys = {"daemon_running", "logged_in", "state_code", "state",     "online",
                                            "virtual_ip",     "network_name", "device_name", "version", "cli_version",
                                            "peers",          "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = StatusDocument(c.facts);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, allKeys);
    for (const auto& [k, v] : c.want.items()) {
      // The value is converted to plain json first, so both sides of the comparison have the same
      // type.
      EXPECT_EQ(json(doc[k]), v) << k;
    }
    EXPECT_EQ(StatusExit(doc), c.wantExit);
  }
}

// Five devices go in and four peers come out, still in the daemon's order. The path is read from
// the link text: direct gives p2p, forwarded gives relayed, and an unknown mode gives null
// although tv is online. Status 2 is online, status 1 is not.
TEST(StatusDocument, PeersLeaveThisDeviceOutAndNameThePath) {
  auto doc = StatusDocument({true, true, kInfoOnline, kDevices, std::nullopt});
  json want = json::parse(R"([
    {"name": "nas", "virtual_ip": "10.77.0.3", "online": true, "path": "p2p"},
    {"name": "printer", "virtual_ip": "10.77.0.5", "online": true, "path": "relayed"},
    {"name": "tv", "virtual_ip": "10.77.0.6", "online": true, "path": null},
    {"name": "laptop", "virtual_ip": "10.77.0.4", "online": false, "path": null}
  ])");
  EXPECT_EQ(json(doc["peers"]), want);
}

TEST(ListDocument, DevicesInTheDaemonsOrderWithEnglishKeys) {
  auto doc = ListDocument({true, kDevices, std::nullopt});
  ASSERT_EQ(ListExit(doc), kExitOK);
  // Stops the test on a wrong count, since the entries are picked by index below.
  ASSERT_EQ(doc["devices"].size(), kDevices.size());
  json self = doc["devices"][0];
  // The whole entry is compared here, so an additional or missing key fails. This device has no
  // MAC in the input and gets null for it, and its path is null as well.
  EXPECT_EQ(self, json::parse(R"({"name": "lab-host", "virtual_ip": "10.77.0.2", "online": true, "status": 2,
    "link_type": "本机", "path": null, "this_device": true, "os_type": "linux", "client_id": 1, "mac": null,
    "subnet_router": false})"));
  json nas = doc["devices"][1];
  EXPECT_EQ(nas["client_id"], 2) << "2.0 from the cloud reads as the integer";
  EXPECT_EQ(nas["status"], 2);
  EXPECT_EQ(nas["mac"], "02:0a:4d:00:00:03");
  EXPECT_EQ(nas["subnet_router"], true);
  EXPECT_EQ(nas["this_device"], false);
  // Index 4 is laptop, the one device with status 1.
  EXPECT_EQ(doc["devices"][4]["online"], false);

  struct Case {
    std::string name;
    ListFacts facts;
    int wantExit;
  };
  // An empty list is a valid answer and exits with kExitOK, while a null list with an error text
  // exits with kExitNoAnswer.
  const Case cases[] = {
      {"not running", {false, nullptr, std::nullopt}, kExitNotRunning},
      {"the daemon's list failed", {true, nullptr, "获取客户端列表失败"}, kExitNoAnswer},
      {"an empty list", {true, json::array(), std::nullopt}, kExitOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ListDocument(c.facts);
    EXPECT_EQ(ListExit(d), c.wantExit);
    // The error key is present in each case and holds null when the facts carry no error.
    EXPECT_EQ(d["error"], c.facts.error ? json(*c.facts.error) : json());
  }
}

// Takes plain decimal seconds and returns milliseconds, so 1.5 becomes 1500 and 0.25 becomes 250.
// Zero is allowed and 86400 is the largest value accepted here; 86401 is refused. Signs,
// exponents, units, inf and nan are refused too, including forms that a general number parser
// would take.
TEST(ParseWaitTimeout, AcceptsSecondsAndRefusesTheRest) {
  struct Case {
    std::string text;
    long long wantMs;  // -1: refused
  };
  const Case cases[] = {
      {"60", 60000}, {"0", 0}, {"1.5", 1500}, {"0.25", 250}, {"86400", 86400000},
      {"", -1}, {"abc", -1}, {"-1", -1}, {"+5", -1}, {"1e3", -1}, {"inf", -1}, {"nan", -1},
      {"86401", -1}, {"1.2.3", -1}, {".", -1}, {"5s", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseWaitTimeout(c.text);
    if (c.wantMs < 0) {
      EXPECT_FALSE(got.ok());
      // EXPECT_FALSE does not end the test, so the error is read only if there is one. Its text
      // must name the option, because that is what the user has to correct.
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find("--timeout"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value().count(), c.wantMs);
    }
  }
}

TEST(CompletionScript, FollowsTheCommandTable) {
  // A placeholder action that does nothing; the scripts are generated from the names, options and
  // words of the table.
  auto none = [](const CommandContext&) { return orvel::Error(); };
  // A command added later appears with its options and words by itself, and a quote in a
  // usage text cannot end the shell's quoting.
  std::vector<Command> table = {
      {"status", "状态", none, {{"--json", "JSON"}}},
      {"frobnicate", "it's new", none, {{"--deep", "deep"}, {"--level", "how far", true}}, {"alpha", "beta"}},
  };
  struct Case {
    std::string shell;
    std::vector<std::string> wants;
  };
  // Each fragment must occur somewhere in the script. The words help and h are offered although
  // the table has no such entry. For the quote in it's, zsh closes the string, adds an escaped
  // quote and reopens it, while fish escapes it inside the string. The option --level takes a
  // value, so bash stops offering words after it, zsh shows a message and fish marks it with -x.
  const Case cases[] = {
      {"bash",
       {"complete -F _orvel orvel", "words='status frobnicate help h'", "frobnicate) words='--deep --level alpha beta'",
        "--level) return 0", "status) words='--json'"}},
      {"zsh",
       {"#compdef orvel", "'frobnicate:it'\\''s new'", "(frobnicate) items=('--deep:deep' '--level:how far' 'alpha' 'beta')",
        "(--level) _message", "compdef _orvel orvel"}},
      {"fish",
       {"-a frobnicate -d 'it\\'s new'", "'__fish_seen_subcommand_from frobnicate' -l level -x -d 'how far'",
        "'__fish_seen_subcommand_from frobnicate' -l deep -d 'deep'",
        "'__fish_seen_subcommand_from frobnicate' -a 'alpha beta'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto script = CompletionScript(c.shell, table);
    ASSERT_TRUE(script.ok());
    for (const auto& w : c.wants) {
      EXPECT_NE(script.value().find(w), std::string::npos) << "missing: " << w << "\nin:\n" << script.value();
    }
  }
  // An unknown shell name and an empty one are errors; there is no default shell.
  EXPECT_FALSE(CompletionScript("ksh", table).ok());
  EXPECT_FALSE(CompletionScript("", table).ok());
}

TEST(CommandTable, HelpKeepsTheFifteenAndListsTheNewOnesAfterThem) {
  std::string help = HelpText("orvel");
  // Returns the position of the text in the help, or npos when it does not occur.
  auto at = [&](std::string_view line) { return help.find(line); };
  const std::string_view fifteen[] = {
      "   start            启动\n",           "   stop             停止\n",
      "   restart          重启\n",           "   status           状态\n",
      "   list             客户端列表\n",     "   login            登录账号\n",
      "   logout           退出账号\n",       "   uninstall        卸载 - 废弃功能\n",
      "   settings         高级设置\n",       "   subnet           子网命令行工具\n",
      "   version          版本\n",           "   update           检查并更新程序\n",
      "   update-status    查看更新状态\n",   "   update-cancel    取消待安装的更新\n",
      "   update-channels  列出可用的更新频道\n",
  };
  // Starting from 0 with a strict comparison also requires some text before the first command
  // line.
  std::size_t last = 0;
  for (auto line : fifteen) {
    SCOPED_TRACE(line);
    // Must come before the order check and stop the test: npos is the largest size_t, so a missing
    // line would otherwise pass as "further down".
    ASSERT_NE(at(line), std::string::npos) << help;
    EXPECT_GT(at(line), last);
    last = at(line);
  }
  EXPECT_GT(at("   wait "), last);
  EXPECT_GT(at("   completion "), last);
  EXPECT_GT(at("   help, h "), at("   completion "));
}

TEST(CommandTable, NewCommandsFollowTheFifteen) {
  const auto& t = CommandTable();
  // Fifteen older commands plus wait and completion make 17. The check has to abort, because index
  // 14 and begin() + 15 are used right after it.
  ASSERT_GE(t.size(), 17u);
  EXPECT_EQ(t[14].name, "update-channels");
  std::vector<std::string_view> names;
  for (const auto& c : t) {
    names.push_back(c.name);
  }
  // The search starts after the fifteenth entry, so a new command placed among the older ones
  // counts as not found. The order of the new ones among themselves is left open.
  EXPECT_NE(std::find(names.begin() + 15, names.end(), "wait"), names.end());
  EXPECT_NE(std::find(names.begin() + 15, names.end(), "completion"), names.end());
}

}  // namespace

namespace {

// The table's options reach the action, the update command's as before, and an action's
// exit status becomes the process's.
TEST(RunCommandLine, TableOptionsReachTheAction) {
  // Holds copies of the context's fields, since the checks run after the action has returned.
  struct Seen {
    std::string channel;
    bool autoUpdate = false;
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> rest;
  };
  Seen seen;
  auto capture = [&](int status) {
    // The status is captured by value because it is a parameter that ends with the outer call;
    // seen is shared by reference so that the test can read it.
    return [&seen, status](const CommandContext& ctx) {
      seen = {ctx.channel, ctx.autoUpdate, ctx.options, ctx.rest};
      ctx.exitStatus = status;
      return orvel::Error();
    };
  };
  // Three different statuses, so the exit status also shows which action ran.
  SetAction("update", capture(0));
  SetAction("status", capture(5));
  SetAction("wait", capture(4));
  struct Case {
    std::vector<std::string> args;
    int wantExit;
    std::string wantChannel;
    bool wantAuto;
    std::map<std::string, std::string, std::less<>> wantOptions;
  };
  // An option without a value is stored as "true", and --channel=beta means the same as --channel
  // beta. The channel falls back to stable without being entered in the options, which hold just
  // what was typed.
  const Case cases[] = {
      {{"orvel", "update"}, 0, "stable", false, {}},
      {{"orvel", "update", "--channel", "dev", "--auto"}, 0, "dev", true, {{"--auto", "true"}, {"--channel", "dev"}}},
      {{"orvel", "update", "--channel=beta"}, 0, "beta", false, {{"--channel", "beta"}}},
      {{"orvel", "status", "--json"}, 5, "stable", false, {{"--json", "true"}}},
      {{"orvel", "status"}, 5, "stable", false, {}},
      {{"orvel", "wait", "--timeout", "2.5"}, 4, "stable", false, {{"--timeout", "2.5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Cleared for each row, so an action that did not run cannot pass on the values of the row
    // before.
    seen = {};
    EXPECT_EQ(RunCommandLine(c.args), c.wantExit);
    EXPECT_EQ(seen.channel, c.wantChannel);
    EXPECT_EQ(seen.autoUpdate, c.wantAuto);
    EXPECT_EQ(seen.options, c.wantOptions);
  }
}

// A command whose module never wired its action in must not pass for done (a command error
// ends the process with status 1).
TEST(RunCommandLineDeathTest, AnActionNotWiredInFails) {
  // In this style the child process starts the test binary afresh and runs only this test, so
  // actions wired in by other tests are not present in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any error output; only the exit status is checked.
  EXPECT_EXIT(RunCommandLine({"orvel", "logout"}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
