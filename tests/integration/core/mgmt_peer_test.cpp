// The management client against a scripted UDP peer on loopback: exact reply shapes that
// fakecore does not produce on its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "build_config.h"
#include "core/mgmt.h"
#include "support/net.h"

namespace orvel::core {
namespace {

using namespace std::chrono_literals;

// Answers each request with the next list of datagrams, in order.
class ScriptedPeer {
 public:
  // The socket is bound before the thread starts, so port() is valid once the constructor returns,
  // and a request sent before the first poll waits in the socket's buffer.
  explicit ScriptedPeer(std::vector<std::vector<std::string>> replies) : replies_(std::move(replies)) {
    fd_ = orvel::testing::BindLoopback(SOCK_DGRAM, port_);
    // Started in the body, when all members already exist, because serve() uses the mutex and both
    // vectors.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedPeer() {
    // The order matters: serve() uses fd_ until it returns, so the descriptor may be closed only
    // after the join. Otherwise the thread could poll a number that has since been reused.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(std::stop_token st) {
    size_t next = 0;
    char buf[2048];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed. With an endless poll the
      // join in the destructor would hang once the client has gone quiet.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        continue;
      }
      {
        // Recorded before the reply goes out, so a client call that got its answer finds its
        // request in requests() right away.
        std::lock_guard lock(mu_);
        requests_.emplace_back(buf, static_cast<size_t>(n));
      }
      // Requests beyond the end of the script are recorded but not answered. An empty inner list
      // also uses up its turn, which is how a test scripts silence for one request.
      if (next < replies_.size()) {
        // Each string leaves as its own datagram, so the script decides where a JSON line is cut.
        for (const auto& d : replies_[next]) {
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ++next;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<std::vector<std::string>> replies_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

TEST(MgmtPeer, ReadsRowsByLineAcrossAndWithinDatagrams) {
  // One request, three datagrams. The p2p row is cut after its comma and only parses once joined
  // with the second datagram. The "unknown" object is skipped, and the "late" row follows "end",
  // so two rows remain. The second has tx_pkt as the string "7", read as 7, and no rx_pkt, read as
  // 0.
  ScriptedPeer peer({{
      "{\"_tag\":\"1\",\"_type\":\"begin\",\"cmd\":\"packetstats\"}\n{\"_type\":\"row\",\"type\":\"p2p\",",
      "\"tx_pkt\":5,\"rx_pkt\":6}\n{\"_type\":\"unknown\",\"type\":\"x\"}\n",
      "{\"_type\":\"row\",\"type\":\"super\",\"tx_pkt\":\"7\"}\n{\"_type\":\"end\"}\n{\"_type\":\"row\",\"type\":\"late\"}\n",
  }});
  MgmtClient mgmt(MgmtTimings{1000ms});
  auto stats = mgmt.GetPacketStats(peer.port());
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  ASSERT_EQ(stats->size(), 2u) << "rows after end or of other types were counted";
  EXPECT_EQ((*stats)[0].Type, "p2p");
  EXPECT_EQ((*stats)[0].TxPkt, 5);
  EXPECT_EQ((*stats)[0].RxPkt, 6);
  EXPECT_EQ((*stats)[1].TxPkt, 7);
  EXPECT_EQ((*stats)[1].RxPkt, 0);
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"r 1 packetstats"});
}

TEST(MgmtPeer, GetDataReturnsTheRowsAsSent) {
  ScriptedPeer peer({{
      "{\"_type\":\"begin\"}\n",
      "{\"_type\":\"row\",\"ip4addr\":\"10.26.0.8\",\"macaddr\":\"02:00:00:00:00:08\",\"mode\":\"p2p\"}\n",
      "{\"_type\":\"row\",\"ip4addr\":\"10.26.0.9\",\"mode\":\"pSp\",\"last_seen\":1751011690}\n",
      "{\"_type\":\"end\"}\n",
  }});
  MgmtClient mgmt(MgmtTimings{1000ms});
  auto rows = mgmt.GetData("r 1 edges", peer.port());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["ip4addr"], "10.26.0.8");
  EXPECT_EQ((*rows)[0]["macaddr"], "02:00:00:00:00:08");
  EXPECT_EQ((*rows)[1]["mode"], "pSp");
  // Compared as a double, which holds 1751011690 exactly.
  EXPECT_EQ((*rows)[1]["last_seen"].get<double>(), 1751011690.0);
  EXPECT_EQ(peer.requests(), std::vector<std::string>{"r 1 edges"});
}

// A stop succeeds, shown as "<nil>", when some row has keep_running 0 or lacks it: values 1 then 0
// succeed. Only 1s, or no rows at all, give the refusal text, and an error object is passed on
// with its own text.
TEST(MgmtPeer, StopDependsOnKeepRunning) {
  struct Case {
    std::string name;
    std::vector<std::string> reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"row without keep_running", {"{\"_type\":\"row\"}\n", "{\"_type\":\"end\"}\n"}, "<nil>"},
      {"keep_running 0 in a later row",
       {"{\"_type\":\"row\",\"keep_running\":1}\n{\"_type\":\"row\",\"keep_running\":0}\n{\"_type\":\"end\"}\n"},
       "<nil>"},
      {"keep_running 1 everywhere", {"{\"_type\":\"row\",\"keep_running\":1}\n{\"_type\":\"end\"}\n"}, "API无法停止"},
      {"no rows", {"{\"_type\":\"end\"}\n"}, "API无法停止"},
      {"error object", {"{\"_type\":\"error\",\"error\":\"badauth\"}\n"},
       "readAllNew error: edgeObj.GetString(_type) == error:badauth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case restarts the script and the request list, so exactly one request
    // is expected below.
    ScriptedPeer peer({c.reply});
    MgmtClient mgmt(MgmtTimings{1000ms});
    Error err = mgmt.Stop(peer.port());
    EXPECT_EQ(err ? err.message() : "<nil>", c.want);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("w 103:1:") + build::kMgmtPassword + " stop");
  }
}

// One inner list per call: the first reply has no rows and must give an error, the second has two
// rows.
TEST(MgmtPeer, EmptyReplyAndInfoOverwrites) {
  ScriptedPeer peer({
      {"{\"_type\":\"end\"}\n"},
      {"{\"_type\":\"row\",\"version\":\"a\",\"sockaddr\":\"0.0.0.0:1\"}\n{\"_type\":\"row\",\"version\":\"b\"}\n"
       "{\"_type\":\"end\"}\n"},
  });
  MgmtClient mgmt(MgmtTimings{1000ms});
  auto info = mgmt.GetInfo(peer.port());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "array.Size() == 0");
  info = mgmt.GetInfo(peer.port());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "b");
  EXPECT_EQ(info->SockAddr, "") << "a later row overwrites every field";
}

// The empty first list is used up by the first request. If the client resent within one call, the
// resend would get the second list and the expected timeout would not occur.
TEST(MgmtPeer, SilentPeerTimesOutAndTheConnectionStaysUsable) {
  // Nothing answers the first request; the second is answered on the same connection.
  ScriptedPeer peer({{}, {"{\"_type\":\"row\",\"type\":\"p2p\"}\n{\"_type\":\"end\"}\n"}});
  MgmtClient mgmt(MgmtTimings{300ms});
  auto first = mgmt.GetPacketStats(peer.port());
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("i/o timeout"), std::string::npos) << first.error().message();
  auto second = mgmt.GetPacketStats(peer.port());
  ASSERT_TRUE(second.ok()) << second.error().message();
}

// One client, two peers. A client that stayed with the first port would ask a again, whose single
// reply is spent, and the second call would fail.
TEST(MgmtPeer, FollowsThePortItIsGiven) {
  ScriptedPeer a({{"{\"_type\":\"row\",\"version\":\"A\"}\n{\"_type\":\"end\"}\n"}});
  ScriptedPeer b({{"{\"_type\":\"row\",\"version\":\"B\"}\n{\"_type\":\"end\"}\n"}});
  MgmtClient mgmt(MgmtTimings{1000ms});
  auto ia = mgmt.GetInfo(a.port());
  auto ib = mgmt.GetInfo(b.port());
  ASSERT_TRUE(ia.ok() && ib.ok());
  EXPECT_EQ(ia->Version, "A");
  EXPECT_EQ(ib->Version, "B");
}

}  // namespace
}  // namespace orvel::core
