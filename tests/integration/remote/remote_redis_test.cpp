// The remote command channel against a real redis-server, with a real HTTP server on loopback
// standing in for the daemon's local API.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/remote/redis_server.h"
#include "log/log.h"
#include "remote/remote.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/task.h"

namespace orvel::remote {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RedisServer;
using testing::WaitUntil;

// The server gets this through --requirepass and clients through settings(). Two tests search the
// whole log for it, so it must not be a string that ordinary log lines contain.
constexpr const char* kPassword = "s3cretPw10";

// The daemon's local API as far as the commands use it: records each request path and answers
// with a configurable envelope.
class LocalApi {
 public:
  // The port is bound before the thread starts, so port_ is set and Base() is usable once the
  // constructor returns. httplib runs handlers on its own threads, which is why the handler takes
  // mu_.
  LocalApi() {
    server_.Get(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      // Replies are looked up by exact path. The status stays HTTP 200 even when the envelope set
      // by SetReply carries a code such as 500, so a refusal reaches the client in the body alone.
      auto it = replies_.find(req.path);
      res.set_content(it != replies_.end() ? it->second : R"({"code":0,"message":"ok","data":null})",
                      "application/json");
    });
    server_.set_keep_alive_timeout(1);  // the shared client keeps connections; stop promptly
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalApi() {
    // stop() makes listen_after_bind return. Joining first would wait on a server that is still
    // serving, and destroying a joinable std::thread would end the process.
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void SetReply(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    replies_[path] = body;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards below
  std::vector<std::string> paths_;
  std::map<std::string, std::string> replies_;
};

// Fixture with one redis-server, one LocalApi and a log file in a temporary directory. Clients run
// on their own threads and report back through the callbacks from commands(), so tests observe
// them by polling the log, the recorded request paths, out_ and uploads_, or by asking the server
// for its subscriber count.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveRedisServer()) {
      // GTEST_SKIP returns from this SetUp alone. TearDown still runs, with no clients to close,
      // and a derived SetUp has to check IsSkipped itself because redis_ is still null.
      GTEST_SKIP() << "needs redis-server";
    }
    log::Options o;
    o.filePath = logPath();
    log::Configure(o);
    redis_ = std::make_unique<RedisServer>(kPassword);
    ASSERT_TRUE(redis_->Start());
    // Short pauses keep the reconnect tests quick. A test that needs other values changes timings_
    // before it creates its client, since the timings are handed over at construction.
    timings_.reconnectStart = 50ms;
    timings_.reconnectMax = 400ms;
    timings_.accountPoll = 50ms;
    timings_.resubscribeWait = 200ms;
    timings_.apiTimeout = 10s;
  }
  void TearDown() override {
    // Run blocks until Close, so every client is closed before the first join. The joins must
    // finish before the fixture's members are destroyed, because the callbacks of commands() use
    // mu_, out_ and uploads_ through this.
    for (auto& c : clients_) {
      c->Close();
    }
    for (auto& t : runs_) {
      t.join();
    }
    log::Configure(log::Options{});
  }

  std::string logPath() const { return dir_ / "orvel.log"; }
  std::string Log() const { return ReadFile(logPath()); }

  CommandDeps commands() {
    CommandDeps d;
    d.apiBase = api_.Base();
    d.apiTimeout = timings_.apiTimeout;
    // Called on client-side threads while the test thread reads the same vectors, hence mu_ in
    // both callbacks. The line passed to out is a view, so it is stored as a string of its own.
    d.uploadLog = [this](const std::string& description) {
      std::lock_guard lock(mu_);
      uploads_.push_back(description);
      return uploadResult_;
    };
    d.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.emplace_back(line);
    };
    return d;
  }
  RedisSettings settings(std::string password = kPassword) const {
    RedisSettings s;
    s.addr = redis_->Addr();
    s.password = std::move(password);
    return s;
  }

  // Starts Run of a new client in a thread of its own (closed and joined at the end).
  RedisSubClient& StartClient(const std::string& uuid, RedisSettings s) {
    clients_.push_back(std::make_shared<RedisSubClient>(uuid, std::move(s), commands(), timings_));
    // The thread captures its own shared_ptr, so growth of clients_ does not affect it. The
    // returned reference stays valid because clients_ keeps the object until the fixture is
    // destroyed.
    auto client = clients_.back();
    runs_.emplace_back([client] { client->Run(); });
    return *client;
  }
  // A client for uuid, subscribed.
  RedisSubClient& Subscribed(const std::string& uuid) {
    auto& c = StartClient(uuid, settings());
    // Redis pub/sub stores nothing, so a message published before the subscription exists is lost.
    // Waiting for a count of 1 is what lets callers publish right away.
    EXPECT_TRUE(WaitUntil([&] { return redis_->Subscribers(ChannelName(uuid)) == 1; }, 20s)) << Log();
    return c;
  }
  // Publishes payload, then an unknown marker command, and waits until the marker was handled:
  // messages are handled in order, so everything payload caused (but a background upload) is done.
  void PublishAndSettle(const std::string& uuid, const std::string& payload) {
    std::string marker = "marker-" + std::to_string(++markers_);
    // PUBLISH replies with the number of receivers, so "1" says that exactly one subscriber got
    // the message. A leftover client on the same channel would make it "2".
    EXPECT_EQ(redis_->Publish(ChannelName(uuid), payload), "1");
    EXPECT_EQ(redis_->Publish(ChannelName(uuid), R"({"command":")" + marker + R"("})"), "1");
    // The trailing newline ends the marker: without it, a search for marker-1 would also match
    // marker-10.
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Socket模块 | 未知命令: " + marker + "\n") != std::string::npos; }, 30s))
        << Log();
  }
  std::vector<std::string> Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<std::string> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Messages of the web-log lines written so far.
  std::vector<std::string> WebMessages(std::string_view level = "") {
    std::vector<std::string> messages;
    for (const auto& line : Out()) {
      // out_ mixes web-log lines, which are JSON objects, with echoes such as "RemoteClient_u1
      // {...}". With exceptions turned off, parsing an echo gives a discarded value, which
      // is_object() filters out. An empty level keeps every web-log line.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && (level.empty() || j.value("level", "") == level)) {
        messages.push_back(j.value("message", ""));
      }
    }
    return messages;
  }

  testing::TempDir dir_;
  std::unique_ptr<RedisServer> redis_;
  LocalApi api_;
  Timings timings_;
  std::vector<std::shared_ptr<RedisSubClient>> clients_;
  std::vector<std::thread> runs_;
  int markers_ = 0;
  std::mutex mu_;  // guards below
  std::vector<std::string> out_;
  std::vector<std::string> uploads_;
  Error uploadResult_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(RemoteTest, EachCommandCallsItsLocalRouteOnce) {
  struct Case {
    std::string_view command;
    std::string path;
    std::string webLine;
  };
  const Case cases[] = {
      {"restart", "/v1/reboot", "Socket模块 | 重启"},
      {"logout", "/v1/logout", "Socket模块 | 退出登录"},
      {"update", "/v1/update", "Socket模块 | 更新客户端"},
      {"shutdown", "/v1/close", "Socket模块 | 关机"},
  };
  Subscribed("u1");
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string payload = R"({"command":")" + std::string(c.command) + R"("})";
    PublishAndSettle("u1", payload);
    auto paths = api_.Paths();
    // paths_ grows over the whole test, so each case is measured against the previous total: the
    // first expects 1 entry, the second 2, and so on. A command that called its route twice would
    // fail here.
    ASSERT_EQ(paths.size(), before + 1) << "got " << paths.size() - before << " local-API calls, want 1";
    EXPECT_EQ(paths.back(), c.path);
    before = paths.size();
    EXPECT_TRUE(contains(Out(), "RemoteClient_u1 " + payload));
    EXPECT_TRUE(contains(WebMessages("INFO"), c.webLine));
    EXPECT_NE(Log().find("Socket模块 | 接收到消息: " + payload), std::string::npos);
  }
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(RemoteTest, UnknownCommandsAndBrokenPayloadsDoNothing) {
  Subscribed("u1");
  // Command names are matched with their case: "restart" is a command, "Restart" is unknown.
  PublishAndSettle("u1", R"({"command":"Restart"})");
  PublishAndSettle("u1", "this is not JSON");
  PublishAndSettle("u1", R"({"command":7})");
  // Outsized: dropped before it is parsed, even though it is a valid command.
  PublishAndSettle("u1", R"({"command":"restart","pad":")" + std::string(kMaxPayload, 'x') + R"("})");
  auto log = Log();
  EXPECT_NE(log.find("Socket模块 | 消息过长，已丢弃: "), std::string::npos);
  EXPECT_NE(log.find("Socket模块 | 未知命令: Restart"), std::string::npos) << log;
  EXPECT_NE(log.find("Socket模块 | 解析消息失败: "), std::string::npos) << log;
  EXPECT_TRUE(api_.Paths().empty());
  EXPECT_TRUE(Uploads().empty());
  // The echo lines of these messages do not count here, because they start with the channel name
  // and are not JSON. An empty list means that no web-log line was written, for the markers
  // either.
  EXPECT_TRUE(WebMessages().empty());
}

TEST_F(RemoteTest, LongPayloadsAreEchoedOnlyByTheirHead) {
  Subscribed("u1");
  std::string payload = R"({"command":"none","pad":")" + std::string(20000, 'x') + R"("})";
  PublishAndSettle("u1", payload);
  // The size is that of the full payload, not of the part shown: 25 bytes before the padding,
  // 20000 of padding and 2 after it give 20027.
  std::string want = "RemoteClient_u1 " + payload.substr(0, kEchoLimit) + "…(共" + std::to_string(payload.size()) + "字节)";
  EXPECT_TRUE(contains(Out(), want)) << "no echo line of the form " << want.substr(0, 40) << "…";
  for (const auto& line : Out()) {
    // The 64 spare bytes cover what surrounds the head: 16 for "RemoteClient_u1 ", 3 for the
    // ellipsis and 16 for the size note, 35 in all.
    EXPECT_LT(line.size(), kEchoLimit + 64) << "an echoed line of " << line.size() << " bytes";
  }
}

TEST_F(RemoteTest, UploadLogDescription) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"no params", R"({"command":"uploadLog"})", "官网后台通知上传："},
      {"content abc", R"({"command":"uploadLog","params":{"content":"abc"}})", "官网后台通知上传：abc"},
      {"content not text", R"({"command":"uploadLog","params":{"content":["abc"]}})", "官网后台通知上传："},
  };
  Subscribed("u1");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    PublishAndSettle("u1", cases[i].payload);
    // The upload runs in the background, so the handled marker does not prove that it has
    // finished. uploads_ keeps the earlier cases, hence i + 1.
    ASSERT_TRUE(WaitUntil([&] { return Uploads().size() == i + 1; }, 10s));
    EXPECT_EQ(Uploads().back(), cases[i].want);
  }
  EXPECT_TRUE(api_.Paths().empty());
  EXPECT_TRUE(contains(WebMessages("INFO"), "Socket模块 | 上传日志"));
}

TEST_F(RemoteTest, FailuresAreLoggedAndTheSubscriptionGoesOn) {
  api_.SetReply("/v1/reboot", R"({"code":500,"message":"重启被拒绝","data":null})");
  // Set before any client exists, because this write does not take mu_ while the upload callback
  // reads the value from another thread.
  uploadResult_ = Error("failed to upload file: status code 500");
  Subscribed("u1");
  PublishAndSettle("u1", R"({"command":"restart"})");
  PublishAndSettle("u1", R"({"command":"uploadLog"})");
  EXPECT_NE(Log().find("Socket模块 | 重启操作失败: 重启被拒绝"), std::string::npos) << Log();
  // Unlike the restart failure above, which is logged before the marker is handled, the upload
  // failure arrives from the background and has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return contains(WebMessages("ERROR"), "上传日志失败:failed to upload file: status code 500"); }, 10s));
  // Still subscribed: the next command is handled.
  PublishAndSettle("u1", R"({"command":"logout"})");
  EXPECT_EQ(api_.Paths().back(), "/v1/logout");
}

TEST_F(RemoteTest, LocalApiUnreachableIsLogged) {
  CommandDeps d = commands();
  d.apiBase = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  // StartClient passes commands() unchanged, so a client with another apiBase is put together by
  // hand. It still goes into clients_ and runs_, so that TearDown closes and joins it.
  clients_.push_back(std::make_shared<RedisSubClient>("u2", settings(), d, timings_));
  auto client = clients_.back();
  runs_.emplace_back([client] { client->Run(); });
  ASSERT_TRUE(WaitUntil([&] { return redis_->Subscribers("RemoteClient_u2") == 1; }, 20s));
  PublishAndSettle("u2", R"({"command":"shutdown"})");
  EXPECT_NE(Log().find("Socket模块 | 关机操作失败: 网络请求失败，请检查您的网络连接！"), std::string::npos) << Log();
}

TEST_F(RemoteTest, RedisRestartedWhileSubscribed) {
  Subscribed("u1");
  redis_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Socket模块 | Redis连接断开: ") != std::string::npos; }, 20s)) << Log();
  ASSERT_TRUE(redis_->Start());
  // The restarted server is a new process without subscribers, so a count of 1 can only come from
  // a new subscription.
  ASSERT_TRUE(WaitUntil([&] { return redis_->Subscribers("RemoteClient_u1") == 1; }, 30s)) << Log();
  PublishAndSettle("u1", R"({"command":"restart"})");
  EXPECT_EQ(api_.Paths(), std::vector<std::string>{"/v1/reboot"});
}

TEST_F(RemoteTest, RedisAbsentAtStartThenAppearing) {
  // SetUp has already started the server. Stop keeps the port number, so settings() names the
  // address where the server will appear later.
  redis_->Stop();
  StartClient("u1", settings());
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Socket模块 | 连接Redis失败: ") != std::string::npos; }, 20s));
  EXPECT_FALSE(clients_.back()->Status());
  ASSERT_TRUE(redis_->Start());
  ASSERT_TRUE(WaitUntil([&] { return redis_->Subscribers("RemoteClient_u1") == 1; }, 30s)) << Log();
  // The server counts the subscriber as soon as it handles SUBSCRIBE, which can be before the
  // client has read the confirmation, so Status gets a wait of its own.
  EXPECT_TRUE(WaitUntil([&] { return clients_.back()->Status(); }, 10s));
  PublishAndSettle("u1", R"({"command":"restart"})");
  EXPECT_EQ(api_.Paths(), std::vector<std::string>{"/v1/reboot"});
}

TEST_F(RemoteTest, WrongPasswordIsRetriedAndNeverLogged) {
  const std::string wrong = "wrongPw-77";
  StartClient("u1", settings(wrong));
  auto count = [&] {
    auto log = Log();
    int n = 0;
    for (auto pos = log.find("WRONGPASS"); pos != std::string::npos; pos = log.find("WRONGPASS", pos + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return count() >= 3; }, 30s)) << Log();
  // Subscribers opens its own connection with the right password. It returns 0 when the server
  // reports no subscriber, and -1 when the reply has no count, as with an error.
  EXPECT_EQ(redis_->Subscribers("RemoteClient_u1"), 0);
  EXPECT_EQ(Log().find(wrong), std::string::npos);
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

TEST_F(RemoteTest, CloseEndsABlockedRunAtOnce) {
  // Pauses far longer than the bound below, so only Close can end Run in time.
  timings_.reconnectStart = 10min;
  timings_.reconnectMax = 10min;
  struct Case {
    std::string_view name;
    bool redisUp;
    bool closeFirst;
  };
  const Case cases[] = {
      {"subscribed and waiting for a message", true, false},
      {"pausing between connection attempts", false, false},
      {"closed before Run", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start returns at once when the server is already running, and Stop does nothing when it is
    // not, so the cases can follow each other in any order.
    if (c.redisUp) {
      ASSERT_TRUE(redis_->Start());
    } else {
      redis_->Stop();
    }
    // The position in the array gives c0, c1 and c2, so each case has a channel of its own and a
    // late unsubscribe cannot disturb the next count.
    std::string uuid = "c" + std::to_string(&c - cases);
    auto client = std::make_shared<RedisSubClient>(uuid, settings(), commands(), timings_);
    if (c.closeFirst) {
      client->Close();
    }
    // Run goes through std::async rather than StartClient because a future can be waited on with a
    // limit, which std::thread::join does not offer.
    auto done = std::async(std::launch::async, [client] { client->Run(); });
    if (!c.closeFirst) {
      if (c.redisUp) {
        ASSERT_TRUE(WaitUntil([&] { return redis_->Subscribers(ChannelName(uuid)) == 1; }, 20s));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return Log().find("连接Redis失败") != std::string::npos; }, 20s));
      }
      std::thread([client] { client->Close(); }).join();
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "Run did not end after Close";
    EXPECT_FALSE(client->Status());
    client->Close();  // again: harmless
    if (c.redisUp) {
      // The server drops the subscriber when it processes the closed connection, which may be
      // slightly after Run has returned, so the count is polled.
      EXPECT_TRUE(WaitUntil([&] { return redis_->Subscribers(ChannelName(uuid)) == 0; }, 10s));
    }
  }
}

// Peak resident memory of this process (kB) since the last ResetPeakRss.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmHWM:   12345 kB". From offset 6 on, stol skips the blanks and stops
    // at the unit, giving 12345. The result is -1 when there is no such line.
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}
// Writing 5 to clear_refs makes the kernel lower the recorded peak to the current resident size,
// so later readings show growth from that point.
bool ResetPeakRss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(RemoteTest, OversizedMessageIsSkippedWithoutBeingBuffered) {
  constexpr long kSize = 32L << 20;
  // The server itself would drop a subscriber that falls this far behind; here it must not.
  ASSERT_EQ(redis_->Command({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"}), "OK");
  Subscribed("u1");
  if (!ResetPeakRss()) {
    GTEST_SKIP() << "needs /proc/self/clear_refs";
  }
  // Read after the client has subscribed and the peak was reset, so memory used for setting up
  // does not count as growth.
  long before = PeakRssKb();
  // The server builds the payload, so only the subscriber could hold it in this process.
  EXPECT_EQ(redis_->Command({"EVAL", "return redis.call('PUBLISH', KEYS[1], string.rep('x', tonumber(ARGV[1])))", "1",
                             ChannelName("u1"), std::to_string(kSize)}),
            "1");
  // The next message arrives on the same connection.
  PublishAndSettle("u1", R"({"command":"restart"})");
  long grown = PeakRssKb() - before;
  // The limit is a quarter of the message in kB: 33554432 / 4 / 1024 = 8192. Buffering the whole
  // message would add about 32768.
  EXPECT_LT(grown, kSize / 4 / 1024) << "peak memory grew by " << grown << " kB while a " << kSize << "-byte message passed";
  EXPECT_NE(Log().find("Socket模块 | 消息过长，已丢弃: " + std::to_string(kSize) + " 字节"), std::string::npos) << Log();
  // Without a disconnect in the log, the client must have read past the message on the same
  // connection instead of dropping the connection and subscribing anew.
  EXPECT_EQ(Log().find("Socket模块 | Redis连接断开"), std::string::npos) << Log();
  EXPECT_EQ(api_.Paths(), std::vector<std::string>{"/v1/reboot"});
}

// A loopback listener that takes connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_CLOEXEC closes the descriptor in programs started by fork and exec, so none of them
    // keeps the port open after this object is gone.
    fd_ = testing::BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_);
    ::listen(fd_, 64);  // connections complete in the backlog; none is ever read
  }
  ~SilentListener() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

TEST_F(RemoteTest, HandshakeWithASilentServerTimesOutAndIsRetried) {
  timings_.handshakeTimeout = 300ms;
  struct Case {
    std::string_view name;
    std::string password;
    bool tls;
  };
  // The settings decide where the handshake stalls: with a password the client waits for the
  // answer to AUTH, without one it goes straight to SUBSCRIBE, and with TLS it does not get past
  // the TLS handshake.
  const Case cases[] = {
      {"waiting for AUTH", kPassword, false},
      {"waiting for SUBSCRIBE", "", false},
      {"waiting for the TLS handshake", kPassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logging is pointed away from the file before the file is removed, then back, so new lines go
    // to a new file and not to the unlinked one. Each case thus starts counting at zero.
    log::Configure(log::Options{});
    std::remove(logPath().c_str());
    log::Options o;
    o.filePath = logPath();
    log::Configure(o);
    SilentListener silent;
    RedisSettings s;
    s.addr = silent.Addr();
    s.password = c.password;
    s.tls = c.tls;
    auto& client = StartClient("u1", s);
    // The 300ms in the text comes from handshakeTimeout above, so the two must be changed
    // together. Finding the line twice shows that the attempt was repeated.
    const std::string failed = "Socket模块 | 连接Redis失败: no answer from " + silent.Addr() + " within 300ms";
    EXPECT_TRUE(WaitUntil([&] { return Count(Log(), failed) >= 2; }, 20s)) << Log();
    EXPECT_FALSE(client.Status());
    // Closed while the listener still exists, so this client stops retrying before the next case.
    // Its thread is joined in TearDown.
    client.Close();
  }
}

TEST_F(RemoteTest, ServerFallingSilentWhileSubscribedIsNoticedByPing) {
  timings_.pingInterval = 200ms;
  timings_.pingTimeout = 500ms;
  timings_.handshakeTimeout = 500ms;
  Subscribed("u1");
  // A healthy, idle subscription answers its PINGs and stays.
  ASSERT_EQ(redis_->Command(std::vector<std::string>{"CONFIG", "RESETSTAT"}), "OK");
  auto pings = [&] {
    auto info = redis_->Command(std::vector<std::string>{"INFO", "commandstats"});
    // The matched text is 19 characters long, so atoi starts at the number and stops at the comma
    // after it. The entry is absent until the first PING after RESETSTAT, which counts as 0.
    auto pos = info.find("cmdstat_ping:calls=");
    return pos == std::string::npos ? 0 : std::atoi(info.c_str() + pos + 19);
  };
  // Four PINGs at 200ms take longer than the 500ms pingTimeout, so unanswered ones would already
  // have broken the connection by then.
  ASSERT_TRUE(WaitUntil([&] { return pings() >= 4; }, 20s)) << Log();
  EXPECT_EQ(Log().find("Socket模块 | Redis连接断开"), std::string::npos) << Log();

  // The server stops answering without closing anything.
  ASSERT_EQ(::kill(redis_->Pid(), SIGSTOP), 0);
  bool noticed = WaitUntil(
      [&] { return Log().find("Socket模块 | Redis连接断开: no answer to PING within 500ms") != std::string::npos; },
      20s);
  // The server is resumed before noticed is asserted, because a failing ASSERT returns at once and
  // would leave the process stopped.
  ASSERT_EQ(::kill(redis_->Pid(), SIGCONT), 0);
  ASSERT_TRUE(noticed) << Log();
  // Both conditions are needed: the resumed server may still count the old connection for a
  // moment, and Status alone says nothing about the server's view.
  ASSERT_TRUE(WaitUntil([&] { return clients_.back()->Status() && redis_->Subscribers("RemoteClient_u1") == 1; }, 30s))
      << Log();
  PublishAndSettle("u1", R"({"command":"restart"})");
  EXPECT_EQ(api_.Paths(), std::vector<std::string>{"/v1/reboot"});
}

// Runs a program to its end; true when it exits 0.
bool RunProgram(std::vector<std::string> args) {
  // Built before fork, since the child of a threaded process must not allocate. The pointers refer
  // to the strings in args, which is a by-value parameter and outlives the call to exec.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // False also when fork fails, when a signal ends the program, and when exec fails, which shows
  // up as exit code 127.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA of the test's own (and a second, unrelated one) and a server certificate from the first
// for localhost and 127.0.0.1 only.
struct TestPki {
  // Keeps just the directory's path, so the TempDir has to outlive this object and the server that
  // reads the files.
  explicit TestPki(const testing::TempDir& dir) : d(dir.path()) {}
  bool Make() {
    auto ca = [&](const std::string& name) {
      return RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=" + name, "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".crt"});
    };
    std::ofstream(d + "/ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The order matters: signing the server certificate needs the CA files and the request made
    // before it. The chain ends at the first failure.
    return ca("ca") && ca("otherca") &&
           RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                       ServerKey(), "-out", d + "/server.csr"}) &&
           RunProgram({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", Ca(), "-CAkey", d + "/ca.key",
                       "-CAcreateserial", "-days", "2", "-extfile", d + "/ext", "-out", ServerCert()});
  }
  std::string Ca() const { return d + "/ca.crt"; }
  std::string OtherCa() const { return d + "/otherca.crt"; }
  std::string ServerCert() const { return d + "/server.crt"; }
  std::string ServerKey() const { return d + "/server.key"; }
  std::string d;
};

TEST_F(RemoteTest, TlsVerifiesTheServerCertificateAndName) {
  testing::TempDir pkiDir;
  TestPki pki(pkiDir);
  ASSERT_TRUE(pki.Make()) << "openssl could not make the test certificates";
  // SetUp started the server without TLS, and EnableTls takes effect at the next Start. The plain
  // port stays the same, so Command and Publish keep working.
  redis_->Stop();
  redis_->EnableTls(pki.ServerCert(), pki.ServerKey(), pki.Ca());
  ASSERT_TRUE(redis_->Start());
  const std::string port = std::to_string(redis_->TlsPort());
  struct Case {
    std::string_view name;
    std::string addr;
    std::string caFile;
    std::string refusal;  // empty: subscribes and receives
  };
  const Case cases[] = {
      {"by address", "127.0.0.1:" + port, pki.Ca(), ""},
      {"by name", "localhost:" + port, pki.Ca(), ""},
      {"other CA", "127.0.0.1:" + port, pki.OtherCa(), "tls: certificate verify failed: "},
      {"system trust store", "127.0.0.1:" + port, "", "tls: certificate verify failed: "},
      {"address not in the certificate", "127.0.0.2:" + port, pki.Ca(), "tls: certificate verify failed: "},
      {"CA file missing", "127.0.0.1:" + port, pkiDir / "absent.crt", "tls: cannot load CA file "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string uuid = "t" + std::to_string(i);
    RedisSettings s = settings();
    s.addr = c.addr;
    s.tls = true;
    s.caFile = c.caFile;
    const std::string failed = "Socket模块 | 连接Redis失败: " + c.refusal;
    // Several cases expect the same refusal text and the log is shared, so only an increase over
    // this count proves that the current client was refused.
    const int failedBefore = Count(Log(), failed);
    auto& client = StartClient(uuid, s);
    if (c.refusal.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return redis_->Subscribers(ChannelName(uuid)) == 1; }, 20s)) << Log();
      auto calls = api_.Paths().size();
      PublishAndSettle(uuid, R"({"command":"restart"})");
      EXPECT_EQ(api_.Paths().size(), calls + 1);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Count(Log(), failed) > failedBefore; }, 20s)) << Log();
      EXPECT_EQ(redis_->Subscribers(ChannelName(uuid)), 0);
    }
    // A refused client would go on retrying and add the same refusal lines to the counts of later
    // cases.
    client.Close();
  }
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

// The daemon's task: one subscription for the stored account, renewed after each Close.
class SubscriptionTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // A skip in the base SetUp only returns from that function. Going on would dereference the
    // null redis_ in settings().
    if (IsSkipped()) {
      return;
    }
    SubscriptionDeps deps;
    deps.settings = settings();
    deps.commands = commands();
    deps.timings = timings_;
    deps.account = [this] {
      // Counted on the task's thread and read by tests without accountMu_, hence the atomic. Tests
      // use the count to see that the account is being polled.
      ++accountReads_;
      std::lock_guard lock(accountMu_);
      return account_;
    };
    deps.setCurrent = [this](const std::shared_ptr<RedisSubClient>& c) {
      std::lock_guard lock(accountMu_);
      current_ = c;
    };
    deps.waitForStop = [this](std::chrono::milliseconds d) { return stop_.WaitFor(d); };
    task_ = std::async(std::launch::async, [deps] { RunSubscription(deps); });
  }
  void TearDown() override {
    // The future is invalid when SetUp was skipped and when a test has already called get(), so
    // there is no task left to stop in either case.
    if (task_.valid()) {
      // The stop signal comes before the close. In the other order, the task could see the closed
      // subscription, find no stop and subscribe again.
      stop_.Raise();
      CloseCurrent();
      EXPECT_EQ(task_.wait_for(60s), std::future_status::ready);
    }
    RemoteTest::TearDown();
  }
  void SetAccount(const std::string& a) {
    std::lock_guard lock(accountMu_);
    account_ = a;
  }
  // What the login and logout routes and the full shutdown do.
  void CloseCurrent() {
    std::shared_ptr<RedisSubClient> c;
    {
      std::lock_guard lock(accountMu_);
      // The pointer is copied under the lock and closed outside it, because the task's callbacks
      // take the same mutex. The copy keeps the client alive if current_ is replaced meanwhile.
      c = current_;
    }
    if (c) {
      c->Close();
    }
  }
  // Hides the base method of the same name, which starts a client. Here the task owns the
  // subscription, and this only reads the server's count.
  int Subscribed(const std::string& account) { return redis_->Subscribers(ChannelName(account)); }

  OneShot stop_;
  std::future<void> task_;
  std::atomic<int> accountReads_{0};
  std::mutex accountMu_;  // guards below
  std::string account_;
  std::shared_ptr<RedisSubClient> current_;
};

TEST_F(SubscriptionTest, FollowsTheStoredAccount) {
  // No account: nothing is subscribed, the account is polled.
  ASSERT_TRUE(WaitUntil([&] { return accountReads_ >= 5; }, 20s));
  EXPECT_EQ(redis_->Command({"PUBSUB", "CHANNELS", "RemoteClient_*"}), "");
  SetAccount("alice");
  ASSERT_TRUE(WaitUntil([&] { return Subscribed("alice") == 1; }, 20s)) << Log();
  PublishAndSettle("alice", R"({"command":"restart"})");
  // A login with another account stores it and closes the subscription.
  SetAccount("bob");
  CloseCurrent();
  ASSERT_TRUE(WaitUntil([&] { return Subscribed("bob") == 1; }, 20s)) << Log();
  EXPECT_EQ(Subscribed("alice"), 0);
  PublishAndSettle("bob", R"({"command":"logout"})");
  EXPECT_EQ(api_.Paths(), (std::vector<std::string>{"/v1/reboot", "/v1/logout"}));
  EXPECT_NE(Log().find("Socket服务断开，等待重连..."), std::string::npos);
  // A logout clears the account: no subscription until a new one is stored.
  SetAccount("");
  CloseCurrent();
  // Five further reads after this point show that the task is polling for an account again and not
  // sitting in a subscription.
  int reads = accountReads_;
  ASSERT_TRUE(WaitUntil([&] { return accountReads_ >= reads + 5; }, 20s));
  EXPECT_EQ(redis_->Command({"PUBSUB", "CHANNELS", "RemoteClient_*"}), "");
}

TEST_F(SubscriptionTest, StopEndsTheTaskWhateverItIsDoing) {
  SetAccount("alice");
  ASSERT_TRUE(WaitUntil([&] { return Subscribed("alice") == 1; }, 20s)) << Log();
  // The full shutdown: the stop signal, then the subscription is closed.
  stop_.Raise();
  CloseCurrent();
  ASSERT_EQ(task_.wait_for(60s), std::future_status::ready);
  // get() rethrows an exception that ended the task, which wait_for would not show. It also leaves
  // the future invalid, so TearDown does not stop the task a second time.
  task_.get();
  EXPECT_NE(Log().find("程序关闭，退出Socket服务..."), std::string::npos);
  EXPECT_EQ(Log().find("Socket服务断开，等待重连..."), std::string::npos) << "the task waited to subscribe again";
  EXPECT_EQ(Subscribed("alice"), 0);
}

}  // namespace
}  // namespace orvel::remote
