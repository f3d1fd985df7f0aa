// The log upload against devcloud on loopback, directly and through POST /api/upload.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "devcloud/testing/devcloud_process.h"
#include "integration/remote/redis_server.h"
#include "log/log.h"
#include "log/upload.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvel::log {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;

// Path shared by the request URL, the server's request filter and the injected faults, so they
// cannot drift apart.
constexpr const char* kUploadPath = "/open/api/client/upload/log/v2";

class UploadTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, which therefore does not touch
  // cloud_.
  void SetUp() override {
    std::string error;
    cloud_ = devcloud::testing::DevcloudProcess::Start(std::string(ORVEL_BUILD_DIR) + "/devcloud", "", {}, error);
    ASSERT_TRUE(cloud_) << error;
    Options o;
    // The logger writes test.log while the tests upload orvel.log, so lines logged during an
    // upload cannot change the bytes being compared.
    o.filePath = dir_ / "test.log";
    Configure(o);
    WriteFile(logFile(), logBytes_);
  }
  // Runs before the members are destroyed, so the logger leaves test.log while the temporary
  // folder still exists.
  void TearDown() override { Configure(Options{}); }

  std::string logFile() const { return dir_ / "orvel.log"; }
  UploadTarget target() const {
    UploadTarget t;
    t.url = cloud_->BaseURL() + kUploadPath;
    t.logPath = logFile();
    t.username = "alice";
    return t;
  }
  json uploads() const { return cloud_->RequestsTo(kUploadPath); }

  testing::TempDir dir_;
  std::unique_ptr<devcloud::testing::DevcloudProcess> cloud_;
  // Binary-safe: a NUL byte and bytes that are not UTF-8.
  std::string logBytes_ = std::string("2024-05-01 10:20:30 [info] first\n\0\xff\xfe second\n", 44);
};

TEST_F(UploadTest, SendsTheFilePartFirstThenBothFields) {
  struct Case {
    std::string_view name;
    std::string description;
  };
  const Case cases[] = {{"with a description", "官网后台通知上传：abc"}, {"empty description", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty record, otherwise the second one would see two requests
    // below.
    ASSERT_TRUE(cloud_->ClearRequests());
    Error err = UploadLog(c.description, target());
    ASSERT_FALSE(err) << err.message();
    auto reqs = uploads();
    ASSERT_EQ(reqs.size(), 1u);
    const json& r = reqs[0];
    EXPECT_EQ(r["method"], "POST");
    // The server lists files apart from plain form fields, so the size check here also guards the
    // index into the array.
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["name"], "file");
    EXPECT_EQ(r["files"][0]["filename"], logFile()) << "the file name is the full path, unchanged";
    EXPECT_EQ(r["files"][0]["content_type"], "application/octet-stream");
    // The explicit length of 44 counts past the NUL; a C-string length would stop at 33.
    EXPECT_EQ(r["files"][0]["size"], logBytes_.size());
    EXPECT_EQ(r["form"]["username"], json::array({"alice"}));
    // An empty description must still arrive as one empty value, [""], and not as a missing field.
    EXPECT_EQ(r["form"]["content"], json::array({c.description}));
    // One file plus username and content. Only the position of the file is checked, so the two
    // fields may come in either order.
    ASSERT_EQ(r["parts"].size(), 3u) << r.dump();
    EXPECT_EQ(r["parts"][0]["name"], "file");
    EXPECT_EQ(r["headers"]["Content-Type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  }
  EXPECT_NE(ReadFile(dir_ / "test.log").find("UploadLog response:{\"code\":0"), std::string::npos);
}

TEST_F(UploadTest, FileBytesArriveUnchanged) {
  // The recorded content is JSON text; compare the bytes as the server stored them.
  testing::TempDir store;
  std::string error;
  auto cloud = devcloud::testing::DevcloudProcess::Start(std::string(ORVEL_BUILD_DIR) + "/devcloud", "",
                                                         {"--upload-dir", store.path()}, error);
  ASSERT_TRUE(cloud) << error;
  // Only the URL moves to the second server; log path and user name stay those of the fixture.
  auto t = target();
  t.url = cloud->BaseURL() + kUploadPath;
  ASSERT_FALSE(UploadLog("x", t));
  // The server stores the upload under its last path component, although the file name sent is the
  // full path.
  EXPECT_EQ(ReadFile(store / "orvel.log"), logBytes_);
}

// Each row combines a fault on the server or a missing file with the error text expected and
// whether a request should have reached the server.
TEST_F(UploadTest, FailuresComeBackToTheCaller) {
  struct Case {
    std::string_view name;
    json fault;          // null: none
    bool unreadable;     // the log file is missing
    std::string want;    // error text, or its start when prefix
    bool prefix;
    bool sent;
  };
  const Case cases[] = {
      {"unreadable log file", nullptr, true, "open " + logFile() + ": No such file or directory", false, false},
      {"status 500", {{"path", kUploadPath}, {"status", 500}, {"body", "oops"}}, false,
       "failed to upload file: status code 500", false, true},
      {"status 404", {{"path", kUploadPath}, {"status", 404}}, false, "failed to upload file: status code 404", false,
       true},
      {"connection dropped", {{"path", kUploadPath}, {"drop", true}}, false, "Post \"", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearRequests());
    // Faults are dropped between rows, so the 500 cannot answer for the 404.
    ASSERT_TRUE(cloud_->ClearFaults());
    if (!c.fault.is_null()) {
      ASSERT_TRUE(cloud_->AddFault(c.fault));
    }
    auto t = target();
    if (c.unreadable) {
      std::filesystem::remove(logFile());
    }
    Error err = UploadLog("d", t);
    // Put back before the checks, because the next row needs the file that the unreadable case
    // removed.
    WriteFile(logFile(), logBytes_);
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << "got " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    // Exactly one request for a failed upload also shows that it was not retried.
    EXPECT_EQ(uploads().size(), c.sent ? 1u : 0u);
  }
}

TEST_F(UploadTest, GivesUpOnAServerThatStopsAnswering) {
  // The server takes the request and then says nothing for far longer than the low-speed window.
  ASSERT_TRUE(cloud_->AddFault({{"path", kUploadPath}, {"delay_ms", 120000}}));
  auto t = target();
  // The window shrinks to one second, against a reply delayed by 120 and a wait of 60, so a result
  // in time can only come from the client giving up.
  t.timings.lowSpeedTime = std::chrono::seconds(1);
  // The upload runs on its own thread so that the wait can time out. The future's destructor still
  // blocks until the upload ends, even when the assertion fails.
  auto result = std::async(std::launch::async, [t] { return UploadLog("d", t); });
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the upload waited on a silent server";
  Error err = result.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Post \"", 0), 0u) << err.message();
}

TEST_F(UploadTest, ApiRouteAnswersAtOnceAndUploadsInTheBackground) {
  testing::ScopedEnv api("ORVEL_API_URL", cloud_->BaseURL());
  testing::ScopedEnv runDir("ORVEL_DEBUG_RUN_DIR", dir_.path());
  std::filesystem::create_directories(dir_ / "res");
  // The text differs from the fixture's orvel.log, so the content check below proves which of the
  // two files was read.
  WriteFile(dir_ / "res/orvel.log", "daemon log line\n");

  api::ApiOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the client asks for it through Port() once Bind has
  // succeeded.
  options.port = 0;
  api::ApiServer server(options);
  ASSERT_FALSE(server.Bind());
  std::thread serving([&] { server.Serve(); });

  httplib::Client c("127.0.0.1", server.Port());
  auto res = c.Post("/api/upload", httplib::Params{{"content", "hello"}});
  ASSERT_TRUE(res);
  auto body = json::parse(res->body);
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["message"], "上传成功！");
  // The reply can arrive before the upload does, so the record is polled instead of read once.
  EXPECT_TRUE(WaitUntil([&] { return uploads().size() == 1; }, 30s));
  auto reqs = uploads();
  // EXPECT_TRUE does not stop the test, so this keeps the index in range when no upload came.
  if (reqs.size() == 1) {
    EXPECT_EQ(reqs[0]["form"]["content"], json::array({"hello"}));
    EXPECT_EQ(reqs[0]["files"][0]["content"], "daemon log line\n");
    EXPECT_EQ(reqs[0]["files"][0]["filename"], dir_ / "res/orvel.log");
  }

  // A failed upload still answers success, and the failure is logged.
  ASSERT_TRUE(cloud_->AddFault({{"path", kUploadPath}, {"status", 500}}));
  res = c.Post("/api/upload", httplib::Params{{"content", ""}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["message"], "上传成功！");
  // The logged text ends in the same message UploadLog returns for a 500; the log is the one place
  // where this failure shows.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(dir_ / "test.log").find("上传日志失败:failed to upload file: status code 500") != std::string::npos; },
      30s))
      << ReadFile(dir_ / "test.log");

  // Shutdown has to come first: it ends Serve, and join waits for that.
  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace orvel::log
