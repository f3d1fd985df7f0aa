#pragma once
// An API server bound and serving on a thread of its own for the length of a test, and the
// options and core app such servers are built with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/api.h"
#include "app/core_app.h"
#include "support/recording_host_steps.h"

namespace orvel::api {

// A server on host at a port the kernel picks, without a core app; a request that would end
// the process or start another fails the test instead.
inline ApiOptions ServerOptions(const std::string& host, int threads) {
  ApiOptions o;
  o.host = host;
  o.port = 0;
  o.threads = threads;
  o.deps.coreApp = [] { return std::shared_ptr<app::CoreApp>(); };
  o.deps.exitProcess = [](int status) { ADD_FAILURE() << "process exit " << status; };
  o.deps.spawn = [](const SpawnSpec&) { return Result<int>(Error("no spawning in this test")); };
  return o;
}

// ServerOptions on 127.0.0.1 with 4 threads, on a host whose LAN is 192.168.50.0/24.
inline ApiOptions LoopbackOptions() {
  ApiOptions o = ServerOptions("127.0.0.1", 4);
  o.deps.localCIDR = [] { return Result<std::string>(std::string("192.168.50.0/24")); };
  return o;
}

// A CoreApp whose host steps only record: these tests drive the API, never the host.
inline std::shared_ptr<app::CoreApp> NewRecordingCoreApp() {
  app::CoreAppDeps deps;
  deps.host = std::make_shared<testing::RecordingHostSteps>();
  return std::make_shared<app::CoreApp>(deps);
}

class Serving {
 public:
  explicit Serving(ApiOptions options) : server_(std::move(options)) {
    Error err = server_.Bind();
    EXPECT_FALSE(err) << err.message();
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~Serving() {
    server_.Shutdown();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  int Port() const { return server_.Port(); }

 private:
  ApiServer server_;
  std::thread thread_;
};

}  // namespace orvel::api
