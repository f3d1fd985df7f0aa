/*
 * Checks how a client message and local settings become the argument list of the core program, and
 * that the network key is masked wherever that list is shown. The table builds each expected list
 * from fixed parts plus the parts that vary, so both content and order are compared. A second
 * block runs the same conversion with logging sent to a temporary file and looks for the steps in
 * order. That test changes the process-wide log settings and puts default options back before it
 * reads the file.
 */
#include "core/cmd_args.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvel::core {
namespace {

std::string joined(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

cloud::ClientMessage baseMessage() {
  cloud::ClientMessage m;
  m.NetworkingIp = "10.26.0.7";
  m.NetworkName = "home";
  m.Password = "s3cret";
  m.SupernodeAddress = "sn.example.net:7654";
  m.MacAddress = "02:1a:2b:3c:4d:5e";
  return m;
}

TEST(ToCmdArgs, BuildsTheCoreCommandLineInOrder) {
  const std::vector<std::string> head = {"-a", "10.26.0.7", "-c", "home", "-k", "s3cret"};
  const std::vector<std::string> mid = {"-m", "02:1a:2b:3c:4d:5e", "-f", "-E", "-d", "OrvelNet", "-r", "-L", "5"};
  // Puts the variable parts in their places: supernodes between head and mid, the forced relay
  // flag after mid, and the port, address and verbosity options last.
  auto expect = [&](std::vector<std::string> supernodes, std::vector<std::string> forced,
                    std::vector<std::string> tail) {
    std::vector<std::string> out = head;
    out.insert(out.end(), supernodes.begin(), supernodes.end());
    out.insert(out.end(), mid.begin(), mid.end());
    out.insert(out.end(), forced.begin(), forced.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<std::string> oneSn = {"-l", "sn.example.net:7654"};

  struct Case {
    std::string name;
    std::vector<std::string> alliance;
    // Filled by position in the table: UDP port, local address, forced transfer, the ORVEL_DEV
    // flag and the resolver. Reordering the fields would change what the cases mean.
    CmdArgsInput in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty port with local address", {}, {"", "192.168.1.5", 0, false, {}},
       expect(oneSn, {}, {"-p", "192.168.1.5:0", "-e", "192.168.1.5"})},
      {"bare port", {}, {"40000", "192.168.1.5", 0, false, {}},
       expect(oneSn, {}, {"-p", "192.168.1.5:40000", "-e", "192.168.1.5"})},
      {"full address kept unchanged", {}, {"0.0.0.0:40000", "192.168.1.5", 0, false, {}},
       expect(oneSn, {}, {"-p", "0.0.0.0:40000", "-e", "192.168.1.5"})},
      {"no local address", {}, {"", "", 0, false, {}}, expect(oneSn, {}, {"-p", ":0", "-e", "auto"})},
      {"no local address with port", {}, {"40000", "", 0, false, {}},
       expect(oneSn, {}, {"-p", ":40000", "-e", "auto"})},
      {"forced relay over UDP", {}, {"", "", 1, false, {}}, expect(oneSn, {"-S1"}, {"-p", ":0", "-e", "auto"})},
      {"forced relay over TCP", {}, {"", "", 2, false, {}}, expect(oneSn, {"-S2"}, {"-p", ":0", "-e", "auto"})},
      {"forcedTransfer 0 adds nothing", {}, {"", "", 0, false, {}}, expect(oneSn, {}, {"-p", ":0", "-e", "auto"})},
      {"forcedTransfer 3 adds nothing", {}, {"", "", 3, false, {}}, expect(oneSn, {}, {"-p", ":0", "-e", "auto"})},
      {"ORVEL_DEV adds -vvv last", {}, {"", "10.0.0.1", 0, true, {}},
       expect(oneSn, {}, {"-p", "10.0.0.1:0", "-e", "10.0.0.1", "-vvv"})},
      {"two alliance entries replace the supernode",
       {"a.example:1000", "b.example:2000"},
       {"", "", 0, false, {}},
       expect({"-l", "a.example:1000", "-l", "b.example:2000"}, {}, {"-p", ":0", "-e", "auto"})},
      {"supernodes pass through the resolver",
       {"a.example:1000", "b.example:2000"},
       {"", "", 1, false, [](const std::string& a) { return a == "a.example:1000" ? "1.2.3.4:1000" : a; }},
       expect({"-l", "1.2.3.4:1000", "-l", "b.example:2000"}, {"-S1"}, {"-p", ":0", "-e", "auto"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = baseMessage();
    // Alliance entries, when there are any, are used instead of SupernodeAddress, one "-l" pair
    // each and in the given order.
    for (const auto& a : c.alliance) {
      msg.Alliance.push_back({a});
    }
    auto got = ToCmdArgs(msg, c.in);
    EXPECT_EQ(got, c.want) << "got " << joined(got) << ", want " << joined(c.want);
  }
}

TEST(ToCmdArgs, ResolvesTheSingleSupernode) {
  auto msg = baseMessage();
  CmdArgsInput in;
  // Returns "?" for any other input, so a wrongly passed address would show in the result.
  in.resolveSupernode = [](const std::string& a) { return a == "sn.example.net:7654" ? "9.9.9.9:7654" : "?"; };
  auto got = ToCmdArgs(msg, in);
  // Stops the test before the indexing below could run past the end. The head takes positions 0 to
  // 5, so the first "-l" sits at 6.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[6], "-l");
  EXPECT_EQ(got[7], "9.9.9.9:7654") << "got " << got[7];
}

TEST(FormatArgsMasked, HidesTheNetworkKey) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The mask is six stars whatever the key's length. A "-k" at the very end has no value to hide
  // and stays as it is.
  const std::vector<Case> cases = {
      {{"-a", "10.0.0.1", "-k", "topsecret", "-m", "x"}, "[-a 10.0.0.1 -k ****** -m x]"},
      {{}, "[]"},
      {{"-k"}, "[-k]"},
  };
  for (const auto& c : cases) {
    auto got = FormatArgsMasked(c.args);
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(GetOrvelFileName, IsTheCoreName) { EXPECT_EQ(GetOrvelFileName(), "linux_amd64_orvel"); }

}  // namespace
}  // namespace orvel::core

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace orvel::core {
namespace {

TEST(ToCmdArgs, LogsItsStepsWithTheKeyMasked) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time from sharing a file, and removing it
  // first drops leftovers.
  fs::path file = fs::temp_directory_path() / ("core-args-log-" + std::to_string(::getpid()) + ".log");
  fs::remove(file);
  log::Options opts;
  opts.filePath = file.string();
  // The debug level lets the step messages checked below through to the file.
  opts.threshold = log::Level::Debug;
  log::Configure(opts);

  auto msg = baseMessage();
  msg.Alliance.push_back({"a.example:1000"});
  CmdArgsInput in;
  in.localIP = "192.168.1.5";
  in.forcedTransfer = 2;
  // Only the log matters here. This call covers the alliance and TCP relay branches; the next one,
  // with the list cleared, covers the single supernode and UDP relay.
  ToCmdArgs(msg, in);
  msg.Alliance.clear();
  in.forcedTransfer = 1;
  ToCmdArgs(msg, in);
  // Flush has to come before the file is read, or the last messages might still be missing.
  log::Flush();
  log::Configure(log::Options{});

  std::ifstream f(file);
  std::stringstream text;
  text << f.rdbuf();
  fs::remove(file);
  const std::string got = text.str();
  // The first seven entries come from the first call and the last two from the second. The "\n"
  // after "home" shows that no supernode is named on that line when an alliance is in use.
  const std::vector<std::string> want = {
      "开始构建VPN命令行参数",
      "基础参数设置: IP=10.26.0.7, 网络=home\n",
      "添加联盟节点: a.example:1000",
      "非MacOS系统，设置设备名称为OrvelNet",
      "启用TCP模式强制中转",
      "设置本地UDP端口: 192.168.1.5:0",
      "构建的VPN命令行参数: [-a 10.26.0.7 -c home -k ****** -l a.example:1000 -m 02:1a:2b:3c:4d:5e -f -E -d "
      "OrvelNet -r -L 5 -S2 -p 192.168.1.5:0 -e 192.168.1.5]",
      "基础参数设置: IP=10.26.0.7, 网络=home, 超级节点=sn.example.net:7654",
      "启用UDP模式强制中转",
  };
  size_t pos = 0;
  for (const auto& w : want) {
    auto at = got.find(w, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << w << "\nlog:\n" << got;
    if (at != std::string::npos) {
      // Each search starts at the previous match, which enforces the order. A missing text leaves
      // the position alone, so the remaining entries are still checked.
      pos = at;
    }
  }
  // Searches the whole log, not just the expected messages, for the raw key.
  EXPECT_EQ(got.find("s3cret"), std::string::npos) << "the network key reached the log";
}

}  // namespace
}  // namespace orvel::core
