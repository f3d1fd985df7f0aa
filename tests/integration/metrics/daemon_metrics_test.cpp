// GET /metrics of the real daemon in a lab namespace: online, with one TCP forward rule and
// traffic through its relay. The page shows the rule's counters, passes promtool, and is
// refused to a LAN neighbour that the access rule admits elsewhere.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "integration/api/raw_http.h"
#include "support/lab.h"
#include "support/promtool.h"
#include "support/wait.h"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTargetPort = 19090;
constexpr int kRelayPort = 19091;

// The lab's account with one TCP forward: 127.0.0.1:19091 -> 127.0.0.1:19090, under a name
// that needs escaping in a label.
std::string stateWithForward() {
  std::string state = LabState();
  const std::string from = R"("forwardList": [])";
  const std::string to = R"("forwardList": [{"forward_id": 1, "forwarding_address": "127.0.0.1",
        "forwarding_port": "19090", "listening_port": "19091", "name": "web \"lab\"", "type": "tcp"}])";
  state.replace(state.find(from), from.size(), to);
  return state;
}

// A TCP target inside the namespace: reads 5 bytes, answers "goodbye", closes.
class NsTarget {
 public:
  explicit NsTarget(const std::string& ns) {
    InNetns(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTargetPort);
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          continue;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          continue;
        }
        std::string got;
        char buf[16];
        while (got.size() < 5) {
          pollfd q{c, POLLIN, 0};
          ssize_t n = ::poll(&q, 1, 2000) > 0 ? ::recv(c, buf, sizeof buf, 0) : -1;
          if (n <= 0) {
            break;
          }
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got == "hello") {
          (void)::send(c, "goodbye", 7, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~NsTarget() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One raw GET inside the namespace from source (any when empty) to to:7725.
std::string get(const std::string& ns, const std::string& path, const std::string& to = "127.0.0.1",
                const std::string& source = "") {
  std::string answer;
  InNetns(ns, [&] {
    answer = Exchange(to, 7725, "GET " + path + " HTTP/1.1\r\nHost: " + to + ":7725\r\nConnection: close\r\n\r\n", source);
  });
  return answer;
}

// The value of the sample line that starts with prefix, or -1.
long long sampleValue(const std::string& page, const std::string& prefix) {
  for (std::size_t pos = 0; (pos = page.find(prefix, pos)) != std::string::npos; pos += prefix.size()) {
    if (pos == 0 || page[pos - 1] == '\n') {
      auto end = page.find('\n', pos);
      return std::stoll(page.substr(pos + prefix.size(), end - pos - prefix.size()));
    }
  }
  return -1;
}

TEST(MetricsDaemonTest, ForwardTrafficShowsOnALoopbackOnlyPage) {
  std::string why;
  auto lab = Lab::Create(why);
  if (!lab) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(lab->StartCloud(stateWithForward()));
  NsTarget target(lab->ns());
  ASSERT_TRUE(target.ok());
  ASSERT_EQ(lab->Start().exitCode, 0);
  ASSERT_EQ(lab->WaitStatus("未登录"), "Orvel组网 未登录");
  ASSERT_EQ(lab->Orvel({"login"}, "demo\ndemo-pass\n").exitCode, 0);
  ASSERT_EQ(lab->WaitStatus("已上线"), "Orvel组网 组网IP:10.77.0.2 - 状态：已上线") << lab->DaemonLog();

  // Traffic through the relay: 5 bytes in, 7 bytes back.
  std::string answer;
  InNetns(lab->ns(), [&] {
    int fd = ConnectIPv4("127.0.0.1", kRelayPort);
    if (fd >= 0) {
      answer = SendText(fd, "hello") ? ReadAll(fd, 5s) : "";
      ::close(fd);
    }
  });
  ASSERT_EQ(answer, "goodbye") << lab->DaemonLog();

  const std::string rule = R"({name="web \"lab\"",type="tcp")";
  std::string reply, page;
  // A TCP connection's bytes count when it ends, just after the client saw the close.
  bool moved = WaitUntil(
      [&] {
        reply = get(lab->ns(), "/metrics");
        page = BodyOf(reply);
        return sampleValue(page, "orvel_forward_bytes_total" + rule + R"(,direction="out"} )") == 7;
      },
      10s, 100ms);
  ASSERT_TRUE(moved) << reply;
  EXPECT_EQ(StatusOf(reply), 200);
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << reply;
  EXPECT_EQ(sampleValue(page, "orvel_forward_bytes_total" + rule + R"(,direction="in"} )"), 5) << page;
  EXPECT_EQ(sampleValue(page, "orvel_forward_accepted_total" + rule + "} "), 1) << page;
  EXPECT_EQ(sampleValue(page, "orvel_forward_active" + rule + "} "), 0) << page;
  EXPECT_EQ(sampleValue(page, "orvel_forward_refused_total" + rule + "} "), 0) << page;
  EXPECT_EQ(sampleValue(page, "orvel_state "), 8) << page;
  EXPECT_EQ(sampleValue(page, R"(orvel_state_info{code="8",text="已上线"} )"), 1) << page;
  EXPECT_EQ(sampleValue(page, "orvel_core_starts_total "), 1) << page;
  EXPECT_EQ(sampleValue(page, "orvel_core_crashes_total "), 0) << page;
  EXPECT_NE(page.find("\norvel_build_info{version=\"5.1.5\",revision=\""), std::string::npos) << page;
  EXPECT_GE(sampleValue(page, R"(orvel_api_requests_total{code="2xx"} )"), 1) << page;

  // A LAN neighbour: the access rule admits it to the version route, never to the metrics.
  ASSERT_FALSE(Lab::run({"ip", "-n", lab->ns(), "addr", "add", "192.168.77.3/24", "dev", "lan1"}).error);
  auto version = get(lab->ns(), "/", "192.168.77.2", "192.168.77.3");
  EXPECT_EQ(StatusOf(version), 200) << version;
  EXPECT_EQ(BodyOf(version), "Orvel组网：v5.1.5");
  const long long refusedBefore = sampleValue(BodyOf(get(lab->ns(), "/metrics")), R"(orvel_api_requests_total{code="4xx"} )");
  auto refused = get(lab->ns(), "/metrics", "192.168.77.2", "192.168.77.3");
  EXPECT_EQ(StatusOf(refused), 403) << refused;
  EXPECT_EQ(BodyOf(refused), "本服务不对外开放");
  EXPECT_EQ(sampleValue(BodyOf(get(lab->ns(), "/metrics")), R"(orvel_api_requests_total{code="4xx"} )"),
            refusedBefore + 1);

  auto check = PromtoolCheck(page);
  if (!check) {
    GTEST_SKIP() << kNoPromtool;
  }
  EXPECT_TRUE(check->passed) << check->output << "\npage:\n" << page;
}

}  // namespace
}  // namespace orvel::testing
