// The API server inside a network namespace with a LAN neighbour in a second namespace,
// joined by a veth pair:
//   server  192.168.77.2/24 (route to 172.30.0.0/24 on the same link)
//   peer    192.168.77.3/24 (a LAN neighbour) and 172.30.0.3/24 (a caller on no shared /24)
// The server runs in this process on threads that entered the first namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/core_app.h"
#include "host/command_runner.h"
#include "integration/api/raw_http.h"
#include "integration/api/serving.h"

namespace orvel::api {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::ClosedWithin;
using testing::ConnectIPv4;
using testing::Exchange;
using testing::InNetns;
using testing::ReadAll;
using testing::SendText;
using testing::StatusOf;

// Puts the API server in one network namespace and calls it from a second one, so the address a
// request comes from can decide its outcome, not only its headers. The fixture builds the
// namespaces before a test body runs, or skips the test without root. The server object then binds
// and serves on a thread that has entered the server namespace. Calls go through InNetns, and a
// socket opened there stays tied to its namespace, so the test's own thread can read, probe and
// close it afterwards.
constexpr const char* kServerAddr = "192.168.77.2";
constexpr const char* kNeighbour = "192.168.77.3";
constexpr const char* kStranger = "172.30.0.3";

// The timeout keeps a hanging command from stalling the suite. Callers decide whether a failure
// matters: setUp checks the result for most steps, the destructor ignores it.
host::CommandResult run(std::vector<std::string> argv) {
  host::CommandSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = 20s;
  return host::SystemRunner()->Run(spec);
}

// Two namespaces and the veth pair; deleted in the destructor.
class NeighbourLab {
 public:
  static std::unique_ptr<NeighbourLab> Create(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. The lab is owned before setUp
    // runs: if a later step fails, returning null destroys it and removes the namespaces already
    // added.
    std::unique_ptr<NeighbourLab> lab(new NeighbourLab());
    if (!lab->setUp()) {
      why = "cannot build the namespaces";
      return nullptr;
    }
    return lab;
  }
  ~NeighbourLab() {
    // The veth ends live inside the namespaces and go with them, so no link is deleted separately.
    // After a partial setUp one of these names may not exist; that command then fails without
    // effect.
    run({"ip", "netns", "del", server});
    run({"ip", "netns", "del", peer});
  }

  std::string server;
  std::string peer;

 private:
  NeighbourLab() {
    // The pid separates test processes running at the same time, the counter separates labs within
    // one process. In process 4100 the first lab gets orvel-api-s-4100-0 and the second
    // orvel-api-s-4100-1.
    static int n = 0;
    std::string id = std::to_string(::getpid()) + "-" + std::to_string(n++);
    server = "orvel-api-s-" + id;
    peer = "orvel-api-p-" + id;
  }

  bool setUp() {
    for (const auto& ns : {server, peer}) {
      if (run({"ip", "netns", "add", ns}).error) {
        return false;
      }
      run({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // The order matters: the link has to exist before it can take addresses, and lan0 has to be up
    // before the kernel accepts a route over it. The first step creates lan1 directly in the peer
    // namespace.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", server, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", peer},
        {"ip", "-n", server, "addr", "add", std::string(kServerAddr) + "/24", "dev", "lan0"},
        {"ip", "-n", server, "link", "set", "lan0", "up"},
        {"ip", "-n", server, "route", "add", "172.30.0.0/24", "dev", "lan0"},
        {"ip", "-n", peer, "addr", "add", std::string(kNeighbour) + "/24", "dev", "lan1"},
        {"ip", "-n", peer, "addr", "add", std::string(kStranger) + "/24", "dev", "lan1"},
        {"ip", "-n", peer, "link", "set", "lan1", "up"},
    };
    for (const auto& s : steps) {
      if (auto r = run(s); r.error) {
        return false;
      }
    }
    return true;
  }
};

// The API server serving inside a namespace.
class NsServer {
 public:
  // Returns once the outcome of Bind is known or the namespace could not be entered. The server is
  // created and bound inside the lambda because a socket belongs to the namespace of the thread
  // that opens it.
  NsServer(const std::string& ns, ApiOptions options) {
    thread_ = std::thread([this, ns, options = std::move(options)]() mutable {
      InNetns(ns, [&] {
        server_ = std::make_unique<ApiServer>(std::move(options));
        Error err = server_->Bind();
        bindError_ = err.message();
        ok_ = !err;
        // Set after bindError_ and ok_, so the waiting constructor sees both complete, and before
        // Serve, which blocks until shutdown and would keep the constructor waiting.
        ready_ = true;
        if (!err) {
          server_->Serve();
        }
      });
      // Covers the case where the lambda never ran. ok_ is then still false and bindError_ keeps
      // its initial text, which the test prints.
      ready_ = true;
    });
    while (!ready_) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~NsServer() {
    // server_ is null when the namespace was not entered. Otherwise Shutdown has to come before
    // the join, because the thread is still inside Serve.
    if (server_) {
      server_->Shutdown();
    }
    thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& bindError() const { return bindError_; }
  // Call only after ok() returned true, since server_ may be null before that.
  int Port() const { return server_->Port(); }

 private:
  std::unique_ptr<ApiServer> server_;
  // Started in the constructor body, not in an initialiser, so the members declared below it are
  // ready when the thread writes them.
  std::thread thread_;
  std::string bindError_ = "namespace not entered";
  std::atomic<bool> ok_{false};
  std::atomic<bool> ready_{false};
};

ApiOptions nsOptions() {
  ApiOptions o = ServerOptions("0.0.0.0", 8);
  o.deps.localCIDR = [] { return Result<std::string>(std::string("192.168.77.0/24")); };
  return o;
}

class ApiNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NeighbourLab::Create(why);
    if (!lab_) {
      GTEST_SKIP() << why;
    }
  }
  // A request from the peer namespace, from the given source address.
  std::string fromPeer(int port, const std::string& source, const std::string& request) {
    std::string answer;
    // The source address picks which of the peer's two addresses the server sees, and so which
    // access rule applies.
    InNetns(lab_->peer, [&] { answer = Exchange(kServerAddr, port, request, source); });
    return answer;
  }
  std::string fromServerLoopback(int port, const std::string& request) {
    std::string answer;
    InNetns(lab_->server, [&] { answer = Exchange("127.0.0.1", port, request); });
    return answer;
  }
  // count connections from the neighbour, each holding a request that never ends its header.
  std::vector<int> holdUnfinishedRequests(int port, int count) {
    // Failed connects are left out, so callers compare the size with count. The caller owns the
    // returned descriptors and closes them.
    std::vector<int> held;
    InNetns(lab_->peer, [&] {
      for (int i = 0; i < count; ++i) {
        int fd = ConnectIPv4(kServerAddr, port, kNeighbour);
        if (fd >= 0) {
          SendText(fd, "GET / HTTP/1.1\r\n");  // and never more
          held.push_back(fd);
        }
      }
    });
    return held;
  }
  std::unique_ptr<NeighbourLab> lab_;
};

std::string request(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

TEST_F(ApiNetnsTest, NeighbourIsServedAndForeignHostIsAlwaysRefused) {
  NsServer s(lab_->server, nsOptions());
  ASSERT_TRUE(s.ok()) << s.bindError();
  std::string ownHost = std::string(kServerAddr) + ":" + std::to_string(s.Port());
  // Repeated: the guard once read freed header memory and decided by whatever it found.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::string answer = fromPeer(s.Port(), kNeighbour, request("/", ownHost));
    ASSERT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), "Orvel组网：v5.1.5");

    // This call comes from loopback, so only the foreign Host header can cause the refusal.
    answer = fromServerLoopback(s.Port(), request("/", "evil.example:7725"));
    ASSERT_EQ(StatusOf(answer), 403) << answer;
    EXPECT_EQ(BodyOf(answer), "本服务不对外开放");
  }
  std::string answer = fromPeer(s.Port(), kNeighbour, request("/v1/close", ownHost));
  EXPECT_EQ(StatusOf(answer), 403) << "a neighbour may not stop the daemon: " << answer;
}

TEST_F(ApiNetnsTest, CallerOnNoSharedSlash24IsRefusedBeforeItSendsAnything) {
  NsServer s(lab_->server, nsOptions());
  ASSERT_TRUE(s.ok()) << s.bindError();
  int fd = -1;
  InNetns(lab_->peer, [&] { fd = ConnectIPv4(kServerAddr, s.Port(), kStranger); });
  ASSERT_GE(fd, 0);
  std::string answer = ReadAll(fd, 10s);  // we send nothing at all
  ::close(fd);
  EXPECT_EQ(StatusOf(answer), 403) << answer;
  EXPECT_EQ(BodyOf(answer), "本服务不对外开放");
  // An ordinary request from there gets the same answer.
  answer = fromPeer(s.Port(), kStranger, request("/", std::string(kServerAddr)));
  EXPECT_EQ(StatusOf(answer), 403) << answer;
}

TEST_F(ApiNetnsTest, ConnectionsOfOneNeighbourAreBounded) {
  ApiOptions o = nsOptions();
  o.perAddressConnections = 4;
  // Must outlast the probing below: the 4 kept connections use up their 2s each, about 8s in all,
  // so the deadline does not close them and spoil the count.
  o.headerDeadline = 20s;
  NsServer s(lab_->server, std::move(o));
  ASSERT_TRUE(s.ok()) << s.bindError();
  std::vector<int> held = holdUnfinishedRequests(s.Port(), 12);
  ASSERT_EQ(held.size(), 12u);
  int closed = 0;
  for (int fd : held) {
    closed += ClosedWithin(fd, 2s) ? 1 : 0;
  }
  EXPECT_EQ(closed, 8) << "beyond the bound of 4 the server closes at once";
  // Another address is not affected.
  std::string answer = fromServerLoopback(s.Port(), request("/", "127.0.0.1"));
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  for (int fd : held) {
    ::close(fd);
  }
}

TEST_F(ApiNetnsTest, LoopbackGetsInWhenOthersFillTheTotal) {
  ApiOptions o = nsOptions();
  o.perAddressConnections = 100;  // only the shared total bounds the neighbour
  o.totalConnections = 8;
  // Twelve probes of at most 1s each end before this deadline, so a connection found closed was
  // turned away for lack of a slot.
  o.headerDeadline = 20s;
  NsServer s(lab_->server, std::move(o));
  ASSERT_TRUE(s.ok()) << s.bindError();
  std::vector<int> held = holdUnfinishedRequests(s.Port(), 12);
  ASSERT_EQ(held.size(), 12u);
  int open = 0;
  for (int fd : held) {
    open += ClosedWithin(fd, 1s) ? 0 : 1;
  }
  EXPECT_LT(open, 8) << "the neighbour took every slot of the total";
  EXPECT_GT(open, 0) << "the neighbour got no slot at all";
  // The second round shows that a loopback caller still gets in after an earlier one has come and
  // gone.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string answer = fromServerLoopback(s.Port(), request("/", "127.0.0.1"));
    EXPECT_EQ(StatusOf(answer), 200) << "the CLI was shut out: " << answer;
  }
  for (int fd : held) {
    ::close(fd);
  }
}

TEST_F(ApiNetnsTest, SlowConnectionsDoNotStarveOtherCallers) {
  ApiOptions o = nsOptions();
  o.headerDeadline = 60s;  // the slow callers stay for the whole test
  NsServer s(lab_->server, std::move(o));
  ASSERT_TRUE(s.ok()) << s.bindError();
  std::vector<int> stranger;
  std::vector<int> local;
  InNetns(lab_->peer, [&] {
    for (int i = 0; i < 200; ++i) {
      int fd = ConnectIPv4(kServerAddr, s.Port(), kStranger);
      if (fd >= 0) {
        SendText(fd, "GET /v1/close HTTP/1.1\r\nHost: x");
        stranger.push_back(fd);
      }
    }
  });
  InNetns(lab_->server, [&] {
    for (int i = 0; i < 200; ++i) {
      int fd = ConnectIPv4("127.0.0.1", s.Port());
      if (fd >= 0) {
        SendText(fd, "GET /open/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        local.push_back(fd);
      }
    }
  });
  // Counts completed connects only; the server may already have refused these callers by address.
  EXPECT_EQ(stranger.size(), 200u);
  EXPECT_EQ(local.size(), 200u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto start = std::chrono::steady_clock::now();
    std::string answer = fromServerLoopback(s.Port(), request("/", "127.0.0.1"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_LT(took, 1s) << "a normal request waited behind the slow ones";
    answer = fromPeer(s.Port(), kNeighbour, request("/", std::string(kServerAddr)));
    EXPECT_EQ(StatusOf(answer), 200) << "the neighbour too: " << answer;
  }
  // The loopback callers are still waiting, not dropped.
  int stillOpen = 0;
  for (int fd : local) {
    // Asks only whether the connection is closed by now; 200 probes of 1ms add about 0.2s. The
    // strangers are not counted, since their address alone gets them refused.
    stillOpen += ClosedWithin(fd, 1ms) ? 0 : 1;
  }
  EXPECT_EQ(stillOpen, 200);
  for (int fd : stranger) {
    ::close(fd);
  }
  for (int fd : local) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace orvel::api
