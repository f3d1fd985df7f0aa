// The core we start holds none of our sockets: not a relay's (listening, accepted or towards
// its target) and not the local API's. Otherwise a port stays bound after the daemon is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/cmd_args.h"
#include "core/cmdx.h"
#include "forward/proxy.h"
#include "integration/forward/loopback.h"
#include "support/net.h"
#include "support/wait.h"

namespace orvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using forward::testing::CapturedLog;

const std::string kFakecore = ORVEL_BUILD_DIR "/linux_amd64_orvel";

// "socket:[inode]" of every socket descriptor of a process, by descriptor number.
std::map<int, std::string> socketsOf(const std::string& pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind("socket:", 0) == 0) {
      out[std::stoi(e.path().filename().string())] = target;
    }
  }
  return out;
}

// A listening TCP socket opened the plain way, without close-on-exec, as an HTTP library may.
int plainListener() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

TEST(CoreDescriptors, RelaySocketsAreCloseOnExecAndTheCoreHoldsNoneOfOurs) {
  CapturedLog log("core-fds");
  const int tcpPort = forward::testing::freePort();
  const int udpPort = forward::testing::freePort();
  const int targetPort = forward::testing::freePort();
  forward::testing::TcpServer target("127.0.0.1", targetPort, nullptr);
  ASSERT_TRUE(target.ok());
  auto tcp = forward::CreateProxy(log.logger, "tcp", "", {"127.0.0.1"}, tcpPort, targetPort, {});
  auto udp = forward::CreateProxy(log.logger, "udp", "127.0.0.1", {"127.0.0.1"}, udpPort, targetPort, {});
  ASSERT_TRUE(tcp.ok() && udp.ok());
  (*tcp)->StartProxy();
  (*udp)->StartProxy();
  // One live relayed connection: accepted and target sockets exist too.
  int client = forward::testing::tcpConnect("127.0.0.1", tcpPort);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(orvel::testing::WaitUntil([&] { return target.accepted() == 1; }));
  int api = plainListener();
  ASSERT_GE(api, 0);

  // Every socket of this process is close-on-exec except the one opened the plain way.
  auto ours = socketsOf("self");
  ASSERT_GE(ours.size(), 5u);
  for (const auto& [fd, name] : ours) {
    if (fd == api) {
      continue;
    }
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << fd << " " << name;
  }

  fs::path dir = fs::temp_directory_path() / ("core-fds-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Under a name of its own, so no other test's core discovery touches it.
  std::string core = (dir / ("fakecore-fds-" + std::to_string(::getpid()))).string();
  fs::create_symlink(kFakecore, core);
  const int mgmtPort = orvel::testing::FreeUdpPort();
  auto env = EnvironWith({{"FAKECORE_MGMT_PORT", std::to_string(mgmtPort)},
                          {"FAKECORE_NO_TAP", "1"},
                          {"FAKECORE_RECORD", (dir / "record.json").string()},
                          {"FAKECORE_SCRIPT_TEXT", ""}});
  cloud::ClientMessage m;
  m.NetworkingIp = "10.26.0.9";
  m.NetworkName = "fds";
  m.Password = "k3y";
  m.SupernodeAddress = "127.0.0.1:7654";
  m.MacAddress = "02:1a:2b:3c:4d:5f";
  CmdXOptions opts;
  opts.mgmtPort = mgmtPort;
  CmdX cmd(core, ToCmdArgs(m, CmdArgsInput{}), env, opts);
  std::mutex mu;
  bool ready = false;
  cmd.StdoutRead = [&](const std::string& l) {
    std::lock_guard lock(mu);
    ready = ready || l.find("[OK]") != std::string::npos;
  };
  ASSERT_FALSE(cmd.Start());
  auto waited = std::async(std::launch::async, [&] { return cmd.Wait(); });
  EXPECT_TRUE(orvel::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return ready;
  }));

  std::set<std::string> ourNames;
  for (const auto& [fd, name] : ours) {
    ourNames.insert(name);
  }
  auto coreSockets = socketsOf(std::to_string(cmd.Pid()));
  for (const auto& [fd, name] : coreSockets) {
    EXPECT_EQ(ourNames.count(name), 0u) << "the core holds our " << name << " as descriptor " << fd;
  }
  // The core's own management socket is there, so the listing itself worked.
  EXPECT_FALSE(coreSockets.empty());
  cmd.Kill();
  waited.get();
  ::close(api);
  ::close(client);
  (*tcp)->StopProxy();
  (*udp)->StopProxy();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::core
