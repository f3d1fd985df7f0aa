// The API server on loopback with an ephemeral port: access guard, routing, guards, the API
// document and a handful of handlers against a stand-in cloud on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/handlers.h"
#include "app/core_app.h"
#include "cloud/client_message.h"
#include "config/config.h"
#include "log/log.h"
#include "integration/api/serving.h"
#include "support/recording_host_steps.h"
#include "support/net.h"

namespace orvel::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A running API server; stopped and joined when the fixture ends.
class Running {
 public:
  // Bind runs on the caller's thread, so Port() is known when the constructor returns; only Serve
  // moves to the background. The check is an EXPECT because a fatal assertion cannot be used in a
  // constructor.
  explicit Running(ApiOptions options) : server_(std::move(options)) {
    Error err = server_.Bind();
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~Running() {
    // Serve returns only once the server is stopped, so joining first would block.
    server_.Shutdown();
    thread_.join();
  }
  int Port() const { return server_.Port(); }
  ApiServer& Server() { return server_; }
  // Waits for Serve to return; its error text.
  std::string Join() {
    // Does not stop the server itself: it blocks until something else does, such as a request to
    // /v1/close. result_ is written by the serving thread and read after the join, so it needs no
    // lock.
    thread_.join();
    // The destructor joins again, and joining a thread that is not joinable throws. An empty
    // thread gives it something to join.
    thread_ = std::thread([] {});
    return result_.message();
  }

 private:
  ApiServer server_;
  std::thread thread_;
  Error result_;
};

// A stand-in for the cloud API on loopback: the device list and the subnet-route request.
class FakeCloud {
 public:
  FakeCloud() {
    svr_.Get("/open/api/client/listMap/v5", [this](const httplib::Request& req, httplib::Response& res) {
      // The counters are atomic, so a test can compare them without taking mu, while the handlers
      // run on the HTTP library's own threads.
      ++listRequests;
      std::lock_guard lock(mu);
      lastUuid = req.get_param_value("uuid");
      res.set_content(listBody, "application/json");
    });
    svr_.Post("/open/client/v1/interconnection/add", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      subnetForm = req.params;
      ++subnetRequests;
      // The code and message are ones the local handler does not produce in these tests, so seeing
      // them in a reply proves that the cloud's answer was passed through.
      res.set_content(R"({"code":4001,"message":"已存在","data":null})", "application/json");
    });
    svr_.set_keep_alive_timeout(1);  // the shared client keeps connections; stop promptly
    // Binding before the thread starts means URL() is complete as soon as the constructor returns.
    port = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeCloud() {
    // stop() makes listen_after_bind return; without it the join would wait indefinitely.
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::mutex mu;  // guards below
  std::string listBody;
  std::string lastUuid;
  httplib::Params subnetForm;
  std::atomic<int> listRequests{0};
  std::atomic<int> subnetRequests{0};
  int port = 0;

 private:
  httplib::Server svr_;
  std::thread thread_;
};

std::shared_ptr<app::CoreApp> connectedApp(app::CoreStatus status) {
  auto app = NewRecordingCoreApp();
  auto client = std::make_shared<cloud::ClientMessage>();
  client->NetworkingIp = "10.20.0.5";
  client->UcID = 4242;
  client->ClientName = "box";
  cloud::RouterConfig route;
  // The client list reports subnet as true for the device with this id, which is "beta" in the
  // list test.
  route.DestinationID = 102;
  client->RouterConfig.push_back(route);
  app->SetClient(client);
  app->SetStatus(status);
  return app;
}

// With the default provider there is no core app, which suits tests of routing, settings and
// restarts. Tests that need one pass a lambda, which is asked again while the server runs, so the
// app can be swapped under a live server.
ApiOptions loopbackOptions(std::function<std::shared_ptr<app::CoreApp>()> coreApp = [] { return nullptr; }) {
  ApiOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the kernel choose a free port, read back through Port(), so tests do not compete
  // for a fixed one.
  o.port = 0;
  o.threads = 4;
  o.deps.coreApp = std::move(coreApp);
  // Fixed so that the subnet comparison in addSubnetRoute does not depend on the machine running
  // the test.
  o.deps.localCIDR = [] { return Result<std::string>(std::string("192.168.50.0/24")); };
  // An exit nobody expected becomes a test failure instead of ending the test process. Tests that
  // do expect one replace this function.
  o.deps.exitProcess = [](int status) { ADD_FAILURE() << "process exit " << status; };
  o.deps.spawn = [](const SpawnSpec&) { return Result<int>(Error("no spawning in this test")); };
  return o;
}

// API errors travel inside the body: a reply can carry code 500 while its HTTP status is 200, so
// the status is checked here and the code by the caller. A failed request gives a null value, and
// parsing does not throw on a bad body.
json envelope(const httplib::Result& res) {
  EXPECT_TRUE(res) << "request failed";
  if (!res) {
    return json();
  }
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body, nullptr, false);
}

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration store and the logger are shared by the whole process, so each test resets
    // one and points the other at its own file. The pid in the name keeps parallel test processes
    // apart.
    config::ResetForTest();
    logPath_ = std::filesystem::temp_directory_path() / ("api_server_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(logPath_);
    log::Options o;
    o.filePath = logPath_.string();
    o.threshold = log::Level::Info;
    log::Configure(o);
  }
  void TearDown() override {
    // Takes the logger off the file before the file is removed.
    log::Configure(log::Options{});
    std::filesystem::remove(logPath_);
  }
  std::string Log() {
    // Buffered lines have to reach the file before it is read, or a search could miss one just
    // logged.
    log::Flush();
    std::ifstream in(logPath_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path logPath_;
};

TEST_F(ApiServerTest, RoutingGuardsAndStatuses) {
  Running s(loopbackOptions());
  httplib::Client c("127.0.0.1", s.Port());

  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "Orvel组网：v5.1.5");
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int wantStatus;
    std::string wantBody;
    // A missing header reads as an empty string, so "" also asserts that no Allow header was sent.
    std::string wantAllow;
  };
  // The rows also fix the order of the checks: a foreign Host on an unknown path gets 403, not
  // 404, so the access guard decides before routing does. A known path with the wrong method gets
  // 405 and the methods it accepts.
  const Case cases[] = {
      {"GET on a POST route", "GET", "/v1/login", {}, 405, "405 method not allowed", "POST"},
      {"POST on a GET route", "POST", "/open/v1/settings", {}, 405, "405 method not allowed", "GET, HEAD"},
      {"unknown path from loopback", "GET", "/nope", {}, 404, "404 page not found", ""},
      {"foreign Host header", "GET", "/", {{"Host", "evil.example:7725"}}, 403, "本服务不对外开放", ""},
      {"foreign Host on an unknown path", "GET", "/nope", {{"Host", "evil.example"}}, 403, "本服务不对外开放", ""},
      {"foreign Origin", "GET", "/v1/close", {{"Origin", "http://evil.example"}}, 403, "本服务不对外开放", ""},
      {"foreign Referer on a control route", "GET", "/v1/logout", {{"Referer", "http://192.168.77.20:8000/x.html"}},
       403, "本服务不对外开放", ""},
      {"localhost Host", "GET", "/", {{"Host", "localhost:7725"}}, 200, "Orvel组网：v5.1.5", ""},
      {"swagger other method", "POST", "/swagger/doc.json", {}, 405, "405 method not allowed", "GET, HEAD"},
      {"swagger unknown file", "GET", "/swagger/nothing.css", {}, 404, "404 page not found", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto res = cs.method == "GET" ? c.Get(cs.path.c_str(), cs.headers)
                                  : c.Post(cs.path.c_str(), cs.headers, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, cs.wantStatus) << "got " << res->status << ", want " << cs.wantStatus;
    EXPECT_EQ(res->body, cs.wantBody);
    EXPECT_EQ(res->get_header_value("Allow"), cs.wantAllow);
  }
  // Headers decided these refusals, not the address: the log says which header, and never
  // calls a loopback caller an outside address.
  std::string log = Log();
  // These are the log lines for three of the refused rows above, including the offending header
  // value in quotes.
  for (const char* line : {"已拒绝[127.0.0.1]的请求: 请求头Host不是本机地址: \"evil.example:7725\"",
                           "已拒绝[127.0.0.1]的请求: 请求头Origin不是本服务: \"http://evil.example\"",
                           "已拒绝[127.0.0.1]的请求: 请求头Referer不是本服务的页面: \"http://192.168.77.20:8000/x.html\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << "want a line " << line << " in\n" << log;
  }
  EXPECT_EQ(log.find("已拒绝外部IP[127.0.0.1]"), std::string::npos) << log;

  // Methods the library has no handler list for are decided by our own dispatch too.
  for (const char* path : {"/v1/close", "/nope"}) {
    SCOPED_TRACE(path);
    // Built by hand and passed to send(), because the client has no call for TRACE. An unknown
    // path wins over an unknown method: /nope gives 404 and /v1/close gives 405.
    httplib::Request trace;
    trace.method = "TRACE";
    trace.path = path;
    auto res = c.send(trace);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, std::string(path) == "/nope" ? 404 : 405);
  }

  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ApiServerTest, SwaggerRoutes) {
  Running s(loopbackOptions());
  httplib::Client c("127.0.0.1", s.Port());

  auto doc = c.Get("/swagger/doc.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  json j = json::parse(doc->body);
  EXPECT_EQ(j["swagger"], "2.0");
  // Adding a path to the API document, or removing one, means changing this count.
  EXPECT_EQ(j["paths"].size(), 22u);

  auto yaml = c.Get("/swagger/doc.yaml");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->status, 200);
  EXPECT_NE(yaml->body.find("swagger: \"2.0\""), std::string::npos) << yaml->body.substr(0, 200);

  auto page = c.Get("/swagger/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

  // The client does not follow redirects by default, so the 301 itself can be checked.
  auto redirect = c.Get("/swagger/");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/swagger/index.html");
}

TEST_F(ApiServerTest, SecondServerOnTheSamePortFailsAtOnce) {
  Running first(loopbackOptions());
  ApiOptions o = loopbackOptions();
  o.port = first.Port();
  auto start = std::chrono::steady_clock::now();
  Error err = StartApiService(o);
  // A port in use has to be reported directly, not after a long series of retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
}

TEST_F(ApiServerTest, WildcardServesIPv4AndIPv6) {
  ApiOptions o = loopbackOptions();
  // The IPv4 wildcard is expected to accept IPv6 callers too, which the loop checks through ::1.
  o.host = "0.0.0.0";
  Running s(o);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    httplib::Client c(host, s.Port());
    auto res = c.Get("/");
    ASSERT_TRUE(res) << "no answer over " << host;
    EXPECT_EQ(res->body, "Orvel组网：v5.1.5");
  }
}

TEST_F(ApiServerTest, CoreAppAndAuthGuards) {
  // Both are declared before the server, whose threads use them through the lambda, so they
  // outlive it. The test swaps current while the server runs, hence the lock on both sides.
  std::shared_ptr<app::CoreApp> current;
  std::mutex mu;
  Running s(loopbackOptions([&] {
    std::lock_guard lock(mu);
    return current;
  }));
  httplib::Client c("127.0.0.1", s.Port());

  // With no core app the reply is a fixed starting message. Once an app exists but is not online,
  // the message becomes the text of its current state.
  json r = envelope(c.Get("/open/v1/client/status"));
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], "核心组件启动中...");

  auto bare = NewRecordingCoreApp();
  bare->SetStatus(app::CoreStatus::LoggingIn);
  {
    std::lock_guard lock(mu);
    current = bare;
  }
  r = envelope(c.Get("/open/v1/client/list"));
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], std::string(app::String(app::CoreStatus::LoggingIn)));

  // These routes look at the login, not at the state of the core: with no account configured they
  // answer 1002 although an app is present.
  for (const char* path : {"/v1/client/speed", "/v1/boot"}) {
    SCOPED_TRACE(path);
    r = envelope(c.Get(path));
    EXPECT_EQ(r["code"], 1002);
    EXPECT_EQ(r["message"], "未登录");
  }

  {
    std::lock_guard lock(mu);
    current = connectedApp(app::CoreStatus::Online);
  }
  r = envelope(c.Get("/open/v1/client/status"));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["status"], 1);
  EXPECT_EQ(r["data"]["isRun"], true);
  r = envelope(c.Get("/open/v1/cmd/client/status"));
  EXPECT_EQ(r["data"]["clientInfo"], "10.20.0.5");
  r = envelope(c.Get("/open/v1/getClientID"));
  // The id is a string here but a number in getSourceInfo below; callers rely on the JSON type, so
  // both are pinned.
  EXPECT_EQ(r["data"], "4242");
  r = envelope(c.Get("/open/v1/getSourceInfo"));
  EXPECT_EQ(r["message"], "获取成功");
  EXPECT_EQ(r["data"]["source_id"], 4242);
  EXPECT_EQ(r["data"]["source_subnet"], "192.168.50.0/24");
}

TEST_F(ApiServerTest, ClientStatusIsRunFollowsTheState) {
  // Not changed after the server starts, so the lambda can read it without a lock.
  std::shared_ptr<app::CoreApp> current = connectedApp(app::CoreStatus::ManualClosed);
  Running s(loopbackOptions([&] { return current; }));
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/open/v1/client/status"));
  EXPECT_EQ(r["data"]["status"], 0);
  EXPECT_EQ(r["data"]["isRun"], false);
  EXPECT_EQ(r["message"], std::string(app::String(app::CoreStatus::ManualClosed)));
}

TEST_F(ApiServerTest, InfoWithoutConfiguration) {
  Running s(loopbackOptions());
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/open/v1/info"));
  // The zeroed buffer and the length of one less than its size leave a terminating zero even when
  // the host name is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(r["message"], "获取成功！");
  EXPECT_EQ(r["data"]["appVersion"], "5.1.5");
  // Without an app or a configuration the reply still has its fields: "-" for the address, 0 for
  // the id, and the machine's host name as the client name.
  EXPECT_EQ(r["data"]["lanAddr"], "-");
  EXPECT_EQ(r["data"]["source_id"], 0);
  EXPECT_EQ(r["data"]["clientName"], std::string(host));
}

TEST_F(ApiServerTest, ManualCloseWhileNotConnectedOnlySetsTheMark) {
  auto current = connectedApp(app::CoreStatus::Connecting);
  Running s(loopbackOptions([&] { return current; }));
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/open/v1/manual/close"));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "");
  // Only the mark changes. The status stays Connecting, so the handler has not moved the state
  // itself.
  EXPECT_TRUE(current->GetCloseCoreApp());
  EXPECT_EQ(current->GetStatus(), app::CoreStatus::Connecting);
}

TEST_F(ApiServerTest, FormParamsFromQueryUrlencodedAndMultipart) {
  auto current = connectedApp(app::CoreStatus::Online);
  Running s(loopbackOptions([&] { return current; }));
  httplib::Client c("127.0.0.1", s.Port());

  // source_subnet is missing, so the request is turned down before the subnets are compared.
  json r = envelope(c.Post("/open/v1/addSubnetRoute?source_id=7", "", "application/x-www-form-urlencoded"));
  EXPECT_EQ(r["message"], "参数错误！");
  r = envelope(c.Post("/open/v1/addSubnetRoute?source_id=7&source_subnet=192.168.50.0%2F24", "",
                      "application/x-www-form-urlencoded"));
  EXPECT_EQ(r["message"], "两端子网相同，不能添加！");
  r = envelope(c.Post("/open/v1/addSubnetRoute", "source_id=7&source_subnet=192.168.50.0%2F24",
                      "application/x-www-form-urlencoded"));
  EXPECT_EQ(r["message"], "两端子网相同，不能添加！");
  httplib::MultipartFormDataItems items = {{"source_id", "7", "", ""}, {"source_subnet", "192.168.50.0/24", "", ""}};
  r = envelope(c.Post("/open/v1/addSubnetRoute", items));
  EXPECT_EQ(r["message"], "两端子网相同，不能添加！");
}

TEST_F(ApiServerTest, PingCountsAnyHttpAnswer) {
  // A daemon that refuses us still answers: that counts as reachable.
  httplib::Server refusing;
  // Keeps stop() below from waiting long for a connection that is still open.
  refusing.set_keep_alive_timeout(1);
  refusing.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("本服务不对外开放", "text/plain");
  });
  int refusingPort = refusing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { refusing.listen_after_bind(); });

  ApiOptions o = loopbackOptions();
  // Sends the handler's probe to the refusing server's port on this machine.
  o.deps.peerApiPort = refusingPort;
  Running s(o);
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/open/v1/ping?lanAddr=127.0.0.1"));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "连接成功！");
  // Without an address there is nothing to probe, so this is a parameter error and not a failed
  // connection.
  r = envelope(c.Get("/open/v1/ping"));
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], "参数错误！");

  refusing.stop();
  t.join();
  // The same request as before, but nothing listens on the port now: no HTTP answer at all is what
  // counts as unreachable.
  r = envelope(c.Get("/open/v1/ping?lanAddr=127.0.0.1"));
  EXPECT_EQ(r["code"], 1005);
  EXPECT_EQ(r["message"], "连接失败！");
}

TEST_F(ApiServerTest, CloseAnswersThenStopsTheServerAndEndsTheProcess) {
  // -1 means the exit function has not been called yet; the expected status is 0, so a plain zero
  // could not tell the two apart.
  std::atomic<int> exitStatus{-1};
  ApiOptions o = loopbackOptions();
  o.deps.timings.closeExitDelay = 10ms;
  o.deps.exitProcess = [&](int status) { exitStatus = status; };
  Running s(o);
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/v1/close"));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "已关闭关闭服务！");
  // The test never calls Shutdown before this: Join returns because the close request stopped the
  // server, and the reply had already arrived.
  EXPECT_EQ(s.Join(), "http: Server closed");
  // The exit may come after Serve has returned, so it is polled for, up to 200 times 10ms, which
  // is about 2s.
  for (int i = 0; i < 200 && exitStatus < 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(ApiServerTest, CloseWaitsForTheCoreToStop) {
  auto current = connectedApp(app::CoreStatus::Online);
  std::atomic<bool> exited{false};
  ApiOptions o = loopbackOptions([&] { return current; });
  // Much shorter than the 50ms the state machine below takes to close, so the handler has to go
  // through its wait and cannot find the core closed at once.
  o.deps.timings.stopPoll = 10ms;
  o.deps.timings.closeExitDelay = 10ms;
  o.deps.exitProcess = [&](int) { exited = true; };
  Running s(o);
  // The state machine's part: once Done is raised it closes and reports state 9.
  std::thread machine([&] {
    // Blocks until the close request raises Done, which ties the change to Closed to that request
    // and not to the test's timing.
    current->Done().Wait();
    std::this_thread::sleep_for(50ms);
    current->SetStatus(app::CoreStatus::Closed);
  });
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/v1/close"));
  machine.join();
  EXPECT_EQ(r["message"], "已关闭关闭服务！");
  EXPECT_TRUE(current->Done().IsRaised());
  EXPECT_EQ(s.Join(), "http: Server closed");
  // The exit task writes into this test's frame: let it finish first.
  for (int i = 0; i < 500 && !exited; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(exited);
  std::string log = Log();
  EXPECT_NE(log.find("等待核心服务关闭..."), std::string::npos);
  EXPECT_NE(log.find("核心服务关闭完成"), std::string::npos) << log;
}

TEST_F(ApiServerTest, RebootStartsTheSuccessorWithTheRestartEnvironment) {
  // The spawn and exit functions run outside the test's thread, so spawned is handed over under mu
  // and cv reports each change.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SpawnSpec> spawned;
  std::atomic<int> exitStatus{-1};
  ApiOptions o = loopbackOptions();
  o.deps.timings.rebootReplyDelay = 1ms;
  o.deps.timings.rebootExitDelay = 1ms;
  o.deps.spawn = [&](const SpawnSpec& spec) {
    std::lock_guard lock(mu);
    spawned = spec;
    cv.notify_all();
    // A made-up pid: the handler sees a successful start, but no process is created.
    return Result<int>(99999);
  };
  o.deps.exitProcess = [&](int status) {
    std::lock_guard lock(mu);  // the test's cv must not be notified after it is gone
    exitStatus = status;
    cv.notify_all();
  };
  Running s(o);
  httplib::Client c("127.0.0.1", s.Port());
  json r = envelope(c.Get("/v1/reboot"));
  EXPECT_EQ(r["message"], "正在重启服务...");
  // Held to the end of the test, so spawned can be read below without a race.
  std::unique_lock lock(mu);
  // Waits for the exit rather than the spawn. The check that follows then shows that the successor
  // had been started by the time the old process was told to end.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return exitStatus >= 0; }));
  ASSERT_TRUE(spawned);
  // The successor is the same executable as the running process, found through the kernel's link
  // and not through the command line.
  EXPECT_EQ(spawned->path, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(spawned->args.empty());
  EXPECT_EQ(spawned->args[0], "run");
  // The environment names this process's own pid, so the value is built at run time.
  std::string pidEntry = "ORVEL_OLD_PID=" + std::to_string(::getpid());
  EXPECT_NE(std::find(spawned->env.begin(), spawned->env.end(), "LINK_EXEC=true"), spawned->env.end());
  EXPECT_NE(std::find(spawned->env.begin(), spawned->env.end(), pidEntry), spawned->env.end());
  EXPECT_EQ(exitStatus, 0);
}

TEST_F(ApiServerTest, ClientListAgainstTheCloud) {
  FakeCloud cloudSrv;
  ::setenv("ORVEL_API_URL", cloudSrv.URL().c_str(), 1);
  // The rows are deliberately unsorted and mix this device, online devices and an offline one, so
  // both the sorting and the link texts can be checked.
  cloudSrv.listBody = R"({"code":0,"message":"ok","data":[
      {"name":"beta","networking_ip":"10.20.0.2","clientId":102,"status":2},
      {"name":"zeta","networking_ip":"10.20.0.5","clientId":4242,"status":2},
      {"name":"alpha","networking_ip":"10.20.0.1","clientId":101,"status":1},
      {"name":"Office-PC","networking_ip":"10.20.0.7","clientId":107,"status":2,"MAC":"AA:BB:CC:00:00:07"}]})";
  auto current = connectedApp(app::CoreStatus::Online);
  ApiOptions o = loopbackOptions([&] { return current; });
  o.deps.peerTable = [] {
    return std::vector<core::Row>{core::Row(json{{"ip4addr", "10.20.0.7/24"}, {"macaddr", "x"}, {"mode", "p2p"}})};
  };
  Running s(o);
  httplib::Client c("127.0.0.1", s.Port());

  // Asking for the cache while it is still empty leads to a fetch, and an empty name filters
  // nothing.
  json r = envelope(c.Get("/open/v1/client/list?cache=true&name="));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "ok") << "a fresh fetch keeps the cloud's message";
  ASSERT_EQ(r["data"].size(), 4u);
  std::vector<std::string> order;
  for (const auto& e : r["data"]) {
    order.push_back(e["name"]);
  }
  // This device comes first although the cloud sent it second, and the offline device comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "Office-PC", "beta", "alpha"}));
  EXPECT_EQ(r["data"][0]["linkType"], "本机");
  EXPECT_EQ(r["data"][1]["linkType"], "在线 - 直连模式");
  EXPECT_EQ(r["data"][2]["linkType"], "在线 - 未知模式");
  EXPECT_EQ(r["data"][2]["subnet"], true);
  EXPECT_EQ(r["data"][3]["linkType"], "离线");
  // Remembered instead of assumed to be 1, so the next check is about further requests only.
  int fetches = cloudSrv.listRequests;

  r = envelope(c.Get("/open/v1/client/list?cache=true&name=Office"));
  EXPECT_EQ(cloudSrv.listRequests, fetches) << "a cached answer makes no request";
  EXPECT_EQ(r["message"], "");
  ASSERT_EQ(r["data"].size(), 1u);
  EXPECT_EQ(r["data"][0]["name"], "Office-PC");

  r = envelope(c.Get("/open/v1/client/list?cache=true"));
  EXPECT_EQ(r["data"].size(), 4u) << "filtering never shrinks the cache";
  ::unsetenv("ORVEL_API_URL");
}

TEST_F(ApiServerTest, AddSubnetRoutePassesTheCloudsAnswerThrough) {
  FakeCloud cloudSrv;
  ::setenv("ORVEL_API_URL", cloudSrv.URL().c_str(), 1);
  auto current = connectedApp(app::CoreStatus::Online);
  ApiOptions o = loopbackOptions([&] { return current; });
  // Captured by reference, so flipping it later changes what the running server sees.
  bool relay = false;
  o.deps.canRelaySubnet = [&] { return relay; };
  Running s(o);
  httplib::Client c("127.0.0.1", s.Port());

  json r = envelope(c.Post("/open/v1/addSubnetRoute", "source_id=7&source_subnet=192.168.60.0%2F24",
                           "application/x-www-form-urlencoded"));
  EXPECT_EQ(r["message"], "中转设备缺少iptables包，请安装后再试！");
  EXPECT_EQ(cloudSrv.subnetRequests, 0);

  relay = true;
  r = envelope(c.Post("/open/v1/addSubnetRoute", "source_id=7&source_subnet=192.168.60.0%2F24",
                      "application/x-www-form-urlencoded"));
  EXPECT_EQ(r["code"], 4001);
  EXPECT_EQ(r["message"], "已存在");
  // The form was stored by a thread of the fake cloud, so it is read under the same lock.
  std::lock_guard lock(cloudSrv.mu);
  auto field = [&](const char* k) {
    auto it = cloudSrv.subnetForm.find(k);
    // Makes an absent field look different from one sent empty.
    return it == cloudSrv.subnetForm.end() ? std::string("<missing>") : it->second;
  };
  EXPECT_EQ(field("source_id"), "7");
  EXPECT_EQ(field("destination_id"), "4242");
  EXPECT_EQ(field("subnet"), "192.168.50.0/24");
  EXPECT_EQ(field("via"), "10.20.0.5");
  ::unsetenv("ORVEL_API_URL");
}

// A loopback port nobody listens on.
int closedPort() {
  int port = orvel::testing::FreeTcpPort();
  EXPECT_GT(port, 0);
  return port;
}

// The configuration store bound to a fresh file with the default content.
class ConfigFile {
 public:
  ConfigFile() {
    path_ = std::filesystem::temp_directory_path() / ("api_conf_" + std::to_string(::getpid()) + ".json");
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // LoadConf reads it.
    std::ofstream(path_) << config::kDefaultLoginConf;
    config::ResetForTest();
    Error err = config::LoadConf(path_.string());
    EXPECT_FALSE(err) << err.message();
  }
  ~ConfigFile() {
    // Detaches the store before the file goes, so later tests do not start from its values.
    config::ResetForTest();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

TEST_F(ApiServerTest, AdvancedSettingsValidateInOrderAndStore) {
  // Declared before the server, so the server is stopped before the store is reset and its file
  // removed.
  ConfigFile conf;
  Running s(loopbackOptions());
  httplib::Client c("127.0.0.1", s.Port());
  auto post = [&](const std::string& body) {
    return envelope(c.Post("/open/v1/advancedSettings", body, "application/x-www-form-urlencoded"));
  };

  // Two values are wrong here, but the message names only forcedTransfer, so that one is checked
  // before localIP.
  json r = post("forcedTransfer=3&localIP=bad&override=n");
  EXPECT_EQ(r["code"], 500);
  EXPECT_EQ(r["message"], "强制中转参数错误: 强制中转参数无效: 3，支持的值: 0(关闭), 1(UDP模式中转), 2(TCP模式中转)");
  r = post("localUDPPort=0&override=n");
  EXPECT_EQ(r["message"], "本地UDP端口参数错误: 端口[0]超出范围，有效范围: 1-65535");
  r = post("autoStart=yes&override=n");
  EXPECT_EQ(r["message"], "自动启动参数错误: 布尔值格式无效: yes，支持的值: 0, 1, true, false");
  EXPECT_NE(Log().find("自动启动参数校验失败: 布尔值格式无效: yes"), std::string::npos);

  r = post("localUDPPort=40000&localIP=192.168.1.5&override=1");
  EXPECT_EQ(r["message"], "高级参数设置成功");
  // Sends upnp alone with override=n. The port and address from the previous request have to
  // survive, which the read below confirms.
  r = post("upnp=true&override=n");
  EXPECT_EQ(r["message"], "高级参数设置成功");
  r = envelope(c.Get("/open/v1/settings"));
  EXPECT_EQ(r["data"]["upnp"], true);
  // The port comes back as text although it was checked as a number, while upnp is a real boolean.
  EXPECT_EQ(r["data"]["localUDPPort"], "40000") << "override n keeps the stored values";
  EXPECT_EQ(r["data"]["localIP"], "192.168.1.5");
}

TEST_F(ApiServerTest, LogoutClearsTheAccountAndIsLoginFollows) {
  ConfigFile conf;
  ASSERT_FALSE(config::WriteOrvelConfig("13800000000", "secret"));
  // A cloud that is not there: the account check fails on the network.
  int gonePort = closedPort();
  ::setenv("ORVEL_API_URL", ("http://127.0.0.1:" + std::to_string(gonePort)).c_str(), 1);
  Running s(loopbackOptions());
  httplib::Client c("127.0.0.1", s.Port());

  // An account is stored, so the check goes out to the cloud and fails there: the reply reports
  // the network and not a missing login.
  json r = envelope(c.Get("/v1/is/login"));
  EXPECT_EQ(r["code"], 10000) << r.dump();
  EXPECT_EQ(r["message"], "网络请求超时，请检查您的网络连接！");

  r = envelope(c.Get("/v1/logout"));
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["message"], "已退出账号");
  EXPECT_EQ(config::GetString("account_number"), "");
  // The cloud is still unreachable, so the change from 10000 to 1002 shows that an empty account
  // is answered without asking it.
  r = envelope(c.Get("/v1/is/login"));
  EXPECT_EQ(r["code"], 1002);
  EXPECT_EQ(r["message"], "未登录");
  r = envelope(c.Get("/v1/client/speed"));
  EXPECT_EQ(r["code"], 1002);
  ::unsetenv("ORVEL_API_URL");
}

TEST(Restart, ArgumentsAndEnvironmentOfTheSuccessor) {
  struct Case {
    std::vector<std::string> cmdline;
    std::vector<std::string> want;
  };
  // The program path is dropped and the remaining arguments are kept. An empty argument is left
  // out, and when nothing remains the successor still gets "run".
  const Case cases[] = {
      {{"/opt/orvel/orvel", "run", "SERVICE"}, {"run", "SERVICE"}},
      {{"/opt/orvel/orvel", "run"}, {"run"}},
      {{"/opt/orvel/orvel", "run", ""}, {"run"}},
      {{"/opt/orvel/orvel"}, {"run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline.size());
    EXPECT_EQ(RestartArgs(c.cmdline), c.want);
  }
  // Old values of the two restart variables are removed and the new ones appended, with the other
  // entries kept in order. If ORVEL_OLD_PID=1 stayed in front of 4321, a lookup that takes the
  // first match would return the stale pid.
  std::vector<std::string> env =
      RestartEnv({"PATH=/usr/bin", "LINK_EXEC=false", "ORVEL_OLD_PID=1", "HOME=/root"}, 4321);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "LINK_EXEC=true", "ORVEL_OLD_PID=4321"}));
}

}  // namespace
}  // namespace orvel::api
