// The API server on loopback, as a web page or a careless caller would reach it: browser
// requests from other sites, HEAD on control routes, forged ping targets, oversized or
// never-ending headers, and the restart when our own executable was replaced.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/gate.h"
#include "app/core_app.h"
#include "cloud/client_message.h"
#include "config/config.h"
#include "host/command_runner.h"
#include "integration/api/raw_http.h"
#include "integration/api/serving.h"
#include "log/log.h"
#include "support/recording_host_steps.h"
#include "support/temp_dir.h"
#include "util/self_exe.h"

namespace orvel::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClosedWithin;
using testing::ConnectIPv4;
using testing::Exchange;
using testing::ReadAll;
using testing::SendText;
using testing::StatusOf;

std::string get(int port, const std::string& path, const std::string& extraHeaders = "", const std::string& method = "GET") {
  // extraHeaders is placed between the Host and Connection lines, so each header in it must bring
  // its own CRLF; without one it would run into "Connection: close".
  return Exchange("127.0.0.1", port,
                  method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
                      "Connection: close\r\n\r\n");
}

// A request with the given extra headers, and the status it must get.
struct HeaderCase {
  std::string name;
  std::string path;
  std::string headers;
  int want;
};

TEST(ApiGuard, BrowserRequestsFromOtherSitesAreRefused) {
  Serving s(LoopbackOptions());
  // The verdict follows Sec-Fetch-Site alone: cross-site and same-site are refused, even for a
  // plain navigation to "/", while none, same-origin and a missing header pass.
  const HeaderCase cases[] = {
      {"an <img> on another site", "/v1/logout", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", 403},
      {"a page on another port of this machine", "/open/v1/settings", "Sec-Fetch-Site: same-site\r\n", 403},
      {"a top-level navigation from another site", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
       403},
      {"typed into the address bar", "/", "Sec-Fetch-Site: none\r\n", 200},
      {"the API's own page", "/open/v1/settings", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"the CLI sends no such header", "/open/v1/settings", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = get(s.Port(), c.path, c.headers);
    EXPECT_EQ(StatusOf(answer), c.want) << answer;
    if (c.want == 403) {
      EXPECT_EQ(testing::BodyOf(answer), "本服务不对外开放");
    }
  }
}

// What older browsers and web views send: no Sec-Fetch-* headers, but the page's address.
TEST(ApiGuard, RefererDecidesOnControlRoutes) {
  auto app = NewRecordingCoreApp();
  auto client = std::make_shared<cloud::ClientMessage>();
  client->NetworkingIp = "10.20.0.5";
  app->SetClient(client);
  app->SetStatus(app::CoreStatus::Connecting);  // manual close then only sets its mark
  ApiOptions o = LoopbackOptions();
  o.deps.coreApp = [app] { return app; };
  Serving s(o);
  std::string port = std::to_string(s.Port());
  // /open/v1/manual/close only sets a mark while no core runs, so a request that got through
  // shows in the app; each refused case must leave it unset.
  const HeaderCase cases[] = {
      {"an <img> on a LAN page", "/open/v1/manual/close", "Referer: http://192.168.77.20:8000/x.html\r\n", 403},
      {"another port of this machine", "/open/v1/manual/close", "Referer: http://127.0.0.1:8000/x.html\r\n", 403},
      {"a foreign name on our port", "/open/v1/manual/close", "Referer: http://evil.example:" + port + "/\r\n", 403},
      {"a foreign page, marked cross-site", "/open/v1/manual/close",
       "Referer: http://evil.example/\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"a foreign page posting a form", "/v1/login",
       "Referer: http://evil.example/form.html\r\nContent-Length: 0\r\n", 403},
      {"a link from a foreign page to a read-only route", "/open/v1/settings", "Referer: http://evil.example/docs\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login case is the one sent as a POST; its Content-Length of 0 declares an empty body.
    std::string answer = get(s.Port(), c.path, c.headers, c.path == "/v1/login" ? "POST" : "GET");
    EXPECT_EQ(StatusOf(answer), c.want) << answer;
    // Checked for the read-only case too. The mark is not cleared in this loop, so once a request
    // gets through, the later cases fail as well.
    EXPECT_FALSE(app->GetCloseCoreApp()) << "a refused request ran";
  }
  const std::string allowed[] = {
      "",  // the CLI and scripts send none
      "Referer: http://127.0.0.1:" + port + "/swagger/index.html\r\n",
      "Referer: http://localhost:" + port + "/swagger/index.html\r\n",
      "Referer: http://127.0.0.1:" + port + "/\r\nSec-Fetch-Site: same-origin\r\n",
  };
  for (const auto& headers : allowed) {
    SCOPED_TRACE(headers);
    // The previous round set the mark, so without clearing it a request that was not served would
    // still pass the check below.
    app->ClearCloseCoreApp();
    std::string answer = get(s.Port(), "/open/v1/manual/close", headers);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_TRUE(app->GetCloseCoreApp()) << "the request was not served";
  }
}

TEST(ApiGuard, HeadOnControlRoutesRunsNothing) {
  auto app = NewRecordingCoreApp();
  auto client = std::make_shared<cloud::ClientMessage>();
  client->NetworkingIp = "10.20.0.5";
  app->SetClient(client);
  app->SetStatus(app::CoreStatus::Online);
  std::atomic<int> spawned{0};
  ApiOptions o = LoopbackOptions();
  o.deps.coreApp = [app] { return app; };
  // Counts attempts and always fails, so a reboot that slipped through would be noticed without
  // starting a process.
  o.deps.spawn = [&](const SpawnSpec&) {
    ++spawned;
    return Result<int>(Error("no spawning in this test"));
  };
  // Keeps the reboot task's delay far below the 100 ms sleep further down; with a longer one a
  // wrongly started reboot could go unseen.
  o.deps.timings.rebootReplyDelay = 1ms;
  Serving s(o);
  httplib::Client c("127.0.0.1", s.Port());
  for (const char* path : {"/v1/close", "/v1/reboot", "/v1/logout", "/v1/update", "/open/v1/manual/close",
                           "/open/v1/manual/open", "/open/v1/reset/interfaces", "/open/v1/install/interfaces"}) {
    SCOPED_TRACE(path);
    auto res = c.Head(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << "got " << res->status << ", want 405";
    // The 405 names GET as the method to use, so the routes themselves exist and only HEAD is
    // turned away.
    EXPECT_EQ(res->get_header_value("Allow"), "GET");
  }
  for (const char* path : {"/", "/open/v1/settings", "/swagger/doc.json"}) {
    SCOPED_TRACE(path);
    auto res = c.Head(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "read-only routes keep HEAD";
  }
  std::this_thread::sleep_for(100ms);  // a reboot task would have started by now
  // The status codes alone do not show that a handler stayed idle, so the effects are checked too:
  // the core's stop signal, the manual-close mark and the spawn count.
  EXPECT_FALSE(app->Done().IsRaised()) << "HEAD /v1/close stopped the core";
  EXPECT_FALSE(app->GetCloseCoreApp()) << "HEAD /open/v1/manual/close ran";
  EXPECT_EQ(spawned, 0) << "HEAD /v1/reboot ran";
  // A GET on the same server shows that it still accepts requests after all the HEADs.
  auto alive = c.Get("/");
  ASSERT_TRUE(alive) << "the server stopped";
  EXPECT_EQ(alive->status, 200);
}

// A loopback server that records every request it gets.
class Recorder {
 public:
  Recorder() {
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // A query is reduced to a fixed marker, so "/" and "/?a=1" are recorded as "/" and "/?query"
      // and a test can tell them apart without knowing the parameters.
      paths_.push_back(req.path + (req.params.empty() ? "" : "?query"));
      res.set_content("ok", "text/plain");
    });
    svr_.set_keep_alive_timeout(1);  // the shared client keeps its connection; stop promptly
    // Binding happens here rather than in the thread, so Port() is valid as soon as the
    // constructor returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Recorder() {
    // stop() makes listen_after_bind return, and only then can the join finish. Both must come
    // before the members used by the handler are destroyed.
    svr_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  std::mutex mu_;  // guards below
  std::vector<std::string> paths_;
  int port_ = 0;
};

TEST(ApiGuard, PingReachesOnlyTheRootOfAnIPv4Address) {
  // Declared before the API server so that it is destroyed after it: the ping target outlives
  // whatever might still be calling it.
  Recorder target;
  ApiOptions o = LoopbackOptions();
  o.deps.peerApiPort = target.Port();
  Serving s(o);
  httplib::Client c("127.0.0.1", s.Port());
  std::string port = std::to_string(target.Port());
  struct Case {
    std::string name;
    std::string lanAddr;  // URL-encoded
    // The "code" field of the JSON reply, not the HTTP status: 0 for an accepted address, 1005 for
    // a refused one.
    int wantCode;
  };
  const Case cases[] = {
      {"an address with a path", "127.0.0.1:" + port + "%2F__fault%3Fkill%3D1%23", 1005},
      {"an address with a port", "127.0.0.1:" + port, 1005},
      {"a host name", "localhost", 1005},
      {"user info", "x%40127.0.0.1", 1005},
      {"an IPv6 address", "%3A%3A1", 1005},
      {"leading zeros", "127.000.000.001", 1005},
      {"a plain IPv4 address", "127.0.0.1", 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto res = c.Get(("/open/v1/ping?lanAddr=" + cs.lanAddr).c_str());
    ASSERT_TRUE(res);
    json r = json::parse(res->body);
    EXPECT_EQ(r["code"], cs.wantCode) << res->body;
  }
  // Comparing the whole list catches a request caused by a refused address as well as a missing or
  // repeated one for the valid address.
  EXPECT_EQ(target.Paths(), std::vector<std::string>{"/"}) << "only the valid address may cause a request";
}

TEST(ApiGuard, HeaderSizeAndCountAreCapped) {
  ApiOptions o = LoopbackOptions();
  Serving s(o);
  std::string many;
  // A thousand short headers come to about 17 KB, less than half of the single 40,000-byte header
  // below, so this case stresses the count and the next one the size.
  for (int i = 0; i < 1000; ++i) {
    many += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  }
  std::string answer = get(s.Port(), "/", many);
  EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);

  std::string huge = "X-Big: " + std::string(40000, 'a') + "\r\n";
  answer = get(s.Port(), "/", huge);
  EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);

  std::string some;
  // Thirty headers are only 470 bytes, which guards against caps so tight that ordinary clients
  // are refused.
  for (int i = 0; i < 30; ++i) {
    some += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  }
  answer = get(s.Port(), "/", some);
  EXPECT_EQ(StatusOf(answer), 200) << "an ordinary header still passes: " << answer.substr(0, 200);
}

TEST(ApiGuard, AHeaderThatNeverEndsIsDroppedAtTheDeadline) {
  ApiOptions o = LoopbackOptions();
  // The trickle below sends a byte every 50 ms, so about six arrive within this deadline, each
  // early enough to satisfy a timeout that restarts with every read.
  o.headerDeadline = 300ms;
  Serving s(o);
  int fd = ConnectIPv4("127.0.0.1", s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Keep trickling: a per-read timeout alone would never end this connection.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // Sending fails once the server has closed the connection, which ends the loop even before
      // stop is set.
      if (!SendText(fd, "X")) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // The 20 s only keep a broken server from hanging the test; the reply is expected soon after the
  // 300 ms deadline.
  std::string answer = ReadAll(fd, 20s);
  stop = true;
  // Joined before the descriptor is closed: its number could be reused, and the thread would then
  // write into an unrelated connection.
  trickle.join();
  ::close(fd);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
}

// The server library ends a header only at a CRLF line; a header "ended" by bare LFs must not
// reach a worker, which would wait for the rest until the 30 s body deadline.
TEST(ApiGuard, BareLineFeedHeadersNeverHoldAWorker) {
  ApiOptions o = LoopbackOptions();
  // With two workers and six held connections, the ordinary request below would find no free
  // worker if such headers were handed on.
  o.threads = 2;
  o.headerDeadline = 300ms;  // the body deadline stays at its 30 s
  Serving s(o);
  std::vector<int> held;
  for (int i = 0; i < 6; ++i) {  // more than there are workers
    int fd = ConnectIPv4("127.0.0.1", s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, "GET / HTTP/1.1\r\n\n\n"));
    // The connections stay open until the ordinary request has been answered; closing them earlier
    // would release any worker they held and hide the problem.
    held.push_back(fd);
  }
  std::string answer = get(s.Port(), "/");
  EXPECT_EQ(StatusOf(answer), 200) << "an ordinary request waited behind them: " << answer;
  for (int fd : held) {
    // Answered (408) or closed by the header deadline; far below the body deadline.
    std::string reply = ReadAll(fd, 15s);
    // Either outcome is accepted, but a reply with another status fails, since it would mean the
    // header had been taken as complete.
    EXPECT_TRUE(StatusOf(reply) == 408 || reply.empty()) << reply;
    EXPECT_TRUE(ClosedWithin(fd, 5s)) << "still open";
    ::close(fd);
  }
}

TEST(ApiGuard, ListenBacklogIsTheSystemLimit) {
  Serving s(LoopbackOptions());
  host::CommandSpec spec;
  // -H drops the heading, -l keeps listeners, -t is TCP and -n leaves ports numeric. With the port
  // filter the first line printed belongs to this server.
  spec.argv = {"ss", "-Hltn", "sport = :" + std::to_string(s.Port())};
  auto r = host::SystemRunner()->Run(spec);
  std::string out = r.Output();
  ASSERT_FALSE(out.empty()) << "ss printed nothing";
  // State Recv-Q Send-Q ...: for a listener Send-Q is the backlog.
  std::istringstream in(out);
  std::string state, recvQ, sendQ;
  in >> state >> recvQ >> sendQ;
  EXPECT_EQ(sendQ, std::to_string(SystemBacklog())) << out;
  // If the system limit were 5 or less, the comparison above could also hold for a small fixed
  // backlog and would prove little.
  EXPECT_GT(SystemBacklog(), 5);
}

// Restart: nothing is stopped unless the successor is on its way.
TEST(ApiGuard, RebootKeepsTheConnectionWhenNoSuccessorCanStart) {
  struct Case {
    std::string name;
    bool pathFails;
    bool spawnFails;
    bool wantStopped;
  };
  const Case cases[] = {
      {"no executable at our path", true, false, false},
      {"the successor does not start", false, true, false},
      {"the successor starts", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = NewRecordingCoreApp();
    app->SetStatus(app::CoreStatus::Online);
    // The stubs run outside the test's own flow, so they report through this trio. Each case has
    // one stub that sets finished: the path lookup, the spawn or the exit.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    ApiOptions o = LoopbackOptions();
    o.deps.coreApp = [app] { return app; };
    o.deps.timings.rebootReplyDelay = 1ms;
    o.deps.timings.rebootExitDelay = 1ms;
    o.deps.timings.stopPoll = 1ms;
    o.deps.timings.rebootPollLimit = 2;
    o.deps.selfExecutable = [&]() -> Result<std::string> {
      if (c.pathFails) {
        std::lock_guard lock(mu);
        finished = true;
        cv.notify_all();
        return Error("stat /opt/orvel/orvel: No such file or directory");
      }
      return std::string("/opt/orvel/orvel");
    };
    o.deps.spawn = [&](const SpawnSpec& spec) -> Result<int> {
      EXPECT_EQ(spec.path, "/opt/orvel/orvel");
      // The order has to be checked from inside the spawn; after the request, a core stopped too
      // early looks the same as one stopped in time.
      EXPECT_FALSE(app->Done().IsRaised()) << "the core was stopped before the successor started";
      if (c.spawnFails) {
        std::lock_guard lock(mu);
        finished = true;
        cv.notify_all();
        return Error("fork/exec /opt/orvel/orvel: No such file or directory");
      }
      return 4242;
    };
    // Replaces the real exit, which would end the test program; reaching it marks the end of the
    // successful case.
    o.deps.exitProcess = [&](int) {
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_all();
    };
    {
      Serving s(o);
      httplib::Client cl("127.0.0.1", s.Port());
      auto res = cl.Get("/v1/reboot");
      ASSERT_TRUE(res);
      // Declared after the server, so it is released before the server is destroyed, and a stub
      // that still needs mu is not blocked during the shutdown.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finished; }));
    }
    // In the failing cases finished is set before the stub returns, so this leaves time for a
    // wrong stop to show up afterwards.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app->Done().IsRaised(), c.wantStopped);
  }
}

TEST(ApiGuard, RebootSuccessorInheritsNoDescriptors) {
  testing::TempDir dir;
  std::string script = dir / "orvel";
  std::string listing = dir / "fds.txt";
  {
    std::ofstream out(script);
    // $$ is the shell's own process ID, so the listing shows what the successor inherited, not
    // what ls opened. Writing to a temporary name and then renaming means the test cannot see a
    // half-written list.
    out << "#!/bin/sh\nls /proc/$$/fd > " << listing << ".tmp && mv " << listing << ".tmp " << listing << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // A descriptor without close-on-exec, as a relay or core pipe of the daemon would be.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 77 reaches a child unless the spawn
  // code closes it. The high number is unlikely to be taken by the script's own files.
  ASSERT_EQ(::dup2(fds[0], 77), 77);
  std::atomic<bool> exited{false};
  ApiOptions o = LoopbackOptions();
  o.deps.spawn = nullptr;  // the real one
  o.deps.selfExecutable = [&]() -> Result<std::string> { return script; };
  o.deps.timings.rebootReplyDelay = 1ms;
  o.deps.timings.rebootExitDelay = 1ms;
  o.deps.exitProcess = [&](int) { exited = true; };
  {
    Serving s(o);
    httplib::Client c("127.0.0.1", s.Port());
    ASSERT_TRUE(c.Get("/v1/reboot"));
    // Waits up to 500 × 10 ms = 5 s for both events, because the successor runs on its own and may
    // write its list before or after the exit stub is called.
    for (int i = 0; i < 500 && !(exited && std::filesystem::exists(listing)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::close(77);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(exited);
  ASSERT_TRUE(std::filesystem::exists(listing)) << "the successor did not run";
  std::ifstream in(listing);
  std::vector<std::string> names;
  for (std::string n; in >> n;) {
    names.push_back(n);
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "77"), names.end()) << "descriptor 77 reached the successor";
}

TEST(SelfExecutable, FollowsAFileRenamedOverTheRunningProgram) {
  testing::TempDir dir;
  std::string path = dir / "orvel";
  // A private copy is used so that the running program's file can be replaced and removed without
  // touching the system's own.
  std::filesystem::copy_file("/bin/sleep", path);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path.c_str(), "orvel", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child runs the copy.
  std::string link;
  // Right after the fork the link still names the test program; it changes once execl succeeds.
  // The limit is 200 × 10 ms = 2 s, and the assertion below reports a child that did not get
  // there.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (link == path) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(link, path);
  // What an installed update does: a new file renamed over the running one.
  std::filesystem::copy_file("/bin/sleep", dir / "orvel.new");
  // A rename swaps the directory entry and leaves the running file's inode alone, whereas Linux
  // refuses to open a running program for writing.
  std::filesystem::rename(dir / "orvel.new", path);
  // Must be read before the child is killed and reaped, since its /proc entry disappears then.
  link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(link, path + " (deleted)") << "the kernel's view of a replaced program";
  auto resolved = ExecutableFromLink(link);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // The " (deleted)" suffix is dropped because a file exists at the plain path again, so a restart
  // picks up the new program.
  EXPECT_EQ(resolved.value(), path);

  std::filesystem::remove(path);
  // The same link is now refused: with the file removed, neither the plain path nor the one with
  // the suffix exists.
  EXPECT_FALSE(ExecutableFromLink(link).ok()) << "nothing left to start";
  EXPECT_FALSE(ExecutableFromLink("relative/orvel").ok());
  EXPECT_TRUE(SelfExecutable().ok());
}

}  // namespace
}  // namespace orvel::api
