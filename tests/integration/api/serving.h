#pragma once
// An API server bound and serving on a thread of its own for the length of a test.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "api/api.h"

namespace orvel::api {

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
