// The update against a real HTTP server on loopback and real files in a temporary folder:
// check, download, parking, install at start, status and cancel, and the process-wide guard.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "update/update.h"

namespace orvel::update {
namespace {

using orvel::testing::TempDir;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so a comparison fails with a clear difference instead
// of an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary and closes at the end of the statement, so the bytes are readable when
// the function returns.
void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The update server: the manifest text and one file, each with a request counter.
class UpdateServer {
 public:
  UpdateServer() {
    // Keeps an idle client connection from holding a server thread for long, which would delay the
    // join in the destructor.
    http_.set_keep_alive_timeout(1);
    http_.Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the delay, so a test can see that a request has arrived while its answer is
      // still held back.
      ++manifestRequests;
      // Sleeps before taking the lock, so SetManifest and SetFile are not blocked meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(manifestDelayMs.load()));
      std::lock_guard lock(mu_);
      res.status = manifestStatus;
      res.set_content(manifest_, "application/json");
    });
    http_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      ++fileRequests;
      std::lock_guard lock(mu_);
      res.set_content(file_, "application/octet-stream");
    });
    // Takes any free port, so test runs side by side do not collide. It is bound here and not in
    // the thread, so that base() is valid as soon as the constructor returns.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // Bound and listening already: connections queue until the thread accepts them.
  }
  ~UpdateServer() {
    // listen_after_bind returns only once the server is stopped, so the join has to come second.
    http_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetManifest(std::string text, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(text);
    manifestStatus = status;
  }
  void SetFile(std::string bytes) {
    std::lock_guard lock(mu_);
    file_ = std::move(bytes);
  }
  std::atomic<int> manifestRequests{0};
  std::atomic<int> fileRequests{0};
  std::atomic<int> manifestDelayMs{0};

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  // Guards the manifest text, its status and the file, which the test changes while server threads
  // read them.
  std::mutex mu_;
  std::string manifest_ = "{}";
  int manifestStatus = 200;
  std::string file_;
};

// md5 of "new program bytes"
constexpr std::string_view kFile = "new program bytes";

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin/orvel";
    writeAll(exe_, "old program bytes");
    ::chmod(exe_.c_str(), 0755);
    server_.SetFile(std::string(kFile));
    // Makes the update treat a file in the temporary folder as the running program, so the swap
    // never touches the test binary.
    deps_.selfExecutable = [this] { return Result<std::string>(exe_); };
    deps_.manifestURL = server_.base() + "/manifest.json";
    // Only counts. A real restart would replace the process that runs the tests.
    deps_.restart = [this] { ++restarts_; };
    // Stands in for the question to the user: it keeps the label for checking and returns the
    // answer the test has set.
    deps_.confirm = [this](const std::string& label) {
      labels_.push_back(label);
      return answer_;
    };
    // Collects what the update prints, so that Out can read it back.
    out_ = std::tmpfile();
    deps_.out = out_;
  }
  void TearDown() override { std::fclose(out_); }

  // Returns everything printed so far, not just what is new. Reading to the end leaves the stream
  // where further output is appended, so it can be called again between steps.
  std::string Out() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) {
      s.append(buf, n);
    }
    return s;
  }

  // A manifest with one channel "stable" at version, and this platform's entry.
  std::string Manifest(const std::string& version, const std::string& platformEntry, bool mandatory = false) {
    return R"({"version":"1","channels":{"stable":{"name":"稳定版","description":"正式发布","latest":{"version":")" +
           version + R"(","changelog":"修复问题","update_type":"增量","mandatory":)" + (mandatory ? "true" : "false") +
           R"(,"update_strategy":{"full_update_required_message":"需要重新安装","download_instructions":"下载后运行"},
           "files":{")" + getPlatformKey() + R"(":)" + platformEntry + "}}}}}";
  }
  // By default size and checksum both fit kFile, 17 bytes long. Tests that need a bad entry pass
  // another checksum.
  std::string Incremental(const std::string& checksum = "md5:" + Md5()) {
    return R"({"incremental":{"url":")" + server_.base() + R"(/file","size":)" + std::to_string(kFile.size()) +
           R"(,"checksum":")" + checksum + R"(","description":"补丁"}})";
  }
  // Takes the digest from the message of a failed comparison: the part after the last space is the
  // computed value. The message must keep that value last.
  static std::string Md5() {
    auto d = verifyChecksum(kFile, "md5:");
    // "校验和不匹配，期望: ，实际: <hex>"
    std::string m = d.message();
    return m.substr(m.rfind(' ') + 1);
  }
  // The installed version defaults to 5.1.5, so 5.2.0 in a manifest is newer and 5.1.5 is no
  // update. A new manager also starts without an earlier check.
  UpdateManager Manager(const std::string& channel = "stable", const std::string& version = "5.1.5") {
    return UpdateManager(version, channel, DownloadDir(), deps_);
  }
  std::string DownloadDir() const { return dir_ / "bin/update"; }
  // This path and the ones below must match the names the update code uses beside the executable,
  // or the checks for absent files would pass without testing anything.
  std::string Pending() const { return dir_ / "bin/.orvel_update_pending"; }
  // A description as an earlier client might write it: no digest of the pending file.
  UpdateInfo Undigested() const {
    UpdateInfo info;
    info.file_path = Pending();
    info.current_ver = "5.1.5";
    info.latest_ver = "5.2.0";
    return info;
  }
  std::string Description() const { return dir_ / "bin/.orvel_update_info.json"; }
  std::string Backup() const { return exe_ + ".backup"; }
  // Does not follow links, so a dangling link left behind counts as existing too.
  bool Exists(const std::string& p) const { return fs::exists(fs::symlink_status(p)); }
  // With the error code a missing directory gives an empty list instead of an exception, so
  // "empty" also covers "never created".
  std::vector<std::string> Listing(const std::string& d) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  std::string exe_;
  UpdateServer server_;
  Deps deps_;
  std::FILE* out_ = nullptr;
  int restarts_ = 0;
  std::vector<std::string> labels_;
  // Agrees by default; a test can set a refusal or an error instead.
  Result<bool> answer_ = true;
};

TEST_F(UpdateFlowTest, CheckReportsPerChannelVersion) {
  struct Case {
    std::string_view name;
    std::string version;
    std::string entry;
    std::string channel;
    bool hasUpdate;
    bool requiresFull;
    std::string page;
    std::string err;
  };
  // The first entry offers only a download page. The second has both kinds, and the incremental
  // one must win, leaving the page empty.
  const std::string full = R"({"full":{"download_page":"https://example.test/dl"}})";
  const std::string both = R"({"incremental":{"url":"x","checksum":"md5:0"},"full":{"download_page":"p"}})";
  // A leading "v" is accepted, while a suffix such as "-beta" is an error and not an older
  // version. A platform without an entry still counts as having an update, but one that needs the
  // full package and has no page to show.
  const Case cases[] = {
      {"newer with v", "v5.2.0", Incremental(), "stable", true, false, "", ""},
      {"same", "5.1.5", Incremental(), "stable", false, false, "", ""},
      {"older", "5.1.4", Incremental(), "stable", false, false, "", ""},
      {"suffix", "5.2.0-beta", Incremental(), "stable", false, false, "",
       "版本比较失败: 解析最新版本失败: 无效的版本号格式: 5.2.0-beta"},
      {"missing channel", "5.2.0", Incremental(), "dev", false, false, "", "频道 'dev' 不存在"},
      {"full only", "5.2.0", full, "stable", true, true, "https://example.test/dl", ""},
      {"incremental beside full", "5.2.0", both, "stable", true, false, "", ""},
      {"no entry for this platform", "5.2.0", "null", "stable", true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Manifest(c.version, c.entry);
    // Putting "null" into the template would keep the platform's key, so the whole text is
    // replaced by one that lists only another platform.
    if (c.entry == "null") {  // drop this platform's key altogether
      text = R"({"channels":{"stable":{"latest":{"version":"5.2.0","files":{"other_amd64":{}}}}}})";
    }
    server_.SetManifest(text);
    auto m = Manager(c.channel);
    auto r = m.CheckUpdate();
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().HasUpdate, c.hasUpdate);
    EXPECT_EQ(r.value().RequiresFull, c.requiresFull);
    EXPECT_EQ(r.value().DownloadPage, c.page);
    EXPECT_EQ(r.value().PlatformKey, getPlatformKey());
    // Finding an update must not mark it as downloaded.
    EXPECT_FALSE(r.value().Downloaded);
  }
}

// One good check comes first, so there is a manifest and a check time that the failures could
// spoil.
TEST_F(UpdateFlowTest, FailedFetchKeepsThePreviousManifest) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  ASSERT_TRUE(m.CheckUpdate().ok());
  auto first = m.lastCheck();
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string want;
  };
  // The first body is valid JSON, so only the status can make it fail; the second has a good
  // status, so only the parser can.
  const Case cases[] = {
      {"status 500", "{}", 500, "获取版本清单失败: 返回状态码错误，请检查您的网络连接！"},
      {"not JSON", "<html>", 200, "获取版本清单失败: 解析版本清单失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetManifest(c.body, c.status);
    auto r = m.CheckUpdate();
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, because the parser's own wording may follow it.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(m.lastCheck(), first);
    EXPECT_EQ(m.manifest().channels.count("stable"), 1u);
  }
}

TEST_F(UpdateFlowTest, ChecksumMismatchWritesNothing) {
  server_.SetManifest(Manifest("5.2.0", Incremental("md5:00000000000000000000000000000000")));
  auto m = Manager();
  // true is the automatic mode, which goes ahead without asking.
  Error err = m.CheckAndUpdate(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "文件校验失败: 校验和不匹配，期望: 00000000000000000000000000000000，实际: " + Md5());
  // Names each leftover, so a failure shows which file was not cleaned up.
  for (const auto& name : Listing(DownloadDir())) {
    ADD_FAILURE() << "left on disk: " << name;
  }
  EXPECT_FALSE(Exists(Pending()));
  EXPECT_FALSE(Exists(Description()));
  EXPECT_EQ(readAll(exe_), "old program bytes");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateFlowTest, UnknownAlgorithmIsRefusedBeforeDownloading) {
  server_.SetManifest(Manifest("5.2.0", Incremental("sha1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d")));
  auto m = Manager();
  Error err = m.CheckAndUpdate(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "文件校验失败: 不支持的校验算法: sha1");
  // The algorithm name is judged from the manifest alone, before any traffic for the file.
  EXPECT_EQ(server_.fileRequests.load(), 0);
}

// Follows one update through both halves: the first run downloads, verifies and parks the file,
// and the call at the next start swaps it in.
TEST_F(UpdateFlowTest, ParksThenInstallsAtNextStart) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the update went
  // through.
  ASSERT_FALSE(m.CheckAndUpdate(false));
  EXPECT_EQ(labels_, std::vector<std::string>{"是否现在更新"});
  // Exactly one restart is asked for, and the program itself is still the old one at that point.
  EXPECT_EQ(restarts_, 1);
  // Parked: the pending file is the published one and the download is gone.
  EXPECT_EQ(readAll(Pending()), kFile);
  EXPECT_EQ(readAll(exe_), "old program bytes");
  EXPECT_TRUE(Listing(DownloadDir()).empty()) << "download directory not emptied";
  struct stat st{};
  ASSERT_EQ(::stat(Pending().c_str(), &st), 0);
  // The parked file becomes the program later, so it must be executable already.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto info = GetPendingUpdateInfo(deps_);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info.value().has_value());
  EXPECT_EQ(info.value()->current_ver, "5.1.5");
  EXPECT_EQ(info.value()->latest_ver, "5.2.0");
  EXPECT_EQ(info.value()->channel, "stable");
  EXPECT_EQ(info.value()->file_path, Pending());
  // The manifest gave an md5, but the description carries a sha256 digest of the parked file,
  // which lets the install check it again.
  EXPECT_EQ(info.value()->checksum.substr(0, 7), "sha256:");
  std::string out = Out();
  for (const char* want : {"🎉 发现新版本！", "频道: 稳定版 (stable)", "📝 更新日志:", "📥 正在下载更新文件...",
                           "描述: 补丁", "✅ 下载完成: ", "✅ 更新已准备完成！", "   版本: 5.1.5 -> 5.2.0 (频道: stable)"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing " << want << " in\n" << out;
  }

  // A value the install would never set, so the check below proves that it was written.
  std::string installed = "unset";
  ASSERT_FALSE(CheckAndInstallPendingUpdate(deps_, &installed));
  EXPECT_EQ(installed, exe_) << "the caller is not told to run the installed program";
  EXPECT_EQ(readAll(exe_), kFile);
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(Exists(Pending()));
  EXPECT_FALSE(Exists(Description()));
  // Backup and ".new" exist only during the swap; a successful install leaves neither.
  EXPECT_FALSE(Exists(Backup()));
  EXPECT_FALSE(Exists(exe_ + ".new"));
  EXPECT_NE(Out().find("✅ 更新安装完成！版本: 5.1.5 -> 5.2.0"), std::string::npos);
}

TEST_F(UpdateFlowTest, Sha256ChecksumAccepted) {
  // FileDigest returns the algorithm and the value in the form the manifest uses, so the result
  // can serve as the checksum unchanged. Its temporary folder is gone once the lambda returns.
  auto digest = [] {
    TempDir t;
    writeAll(t / "f", std::string(kFile));
    return FileDigest(t / "f", "sha256").value();
  }();
  server_.SetManifest(Manifest("5.2.0", Incremental(digest)));
  auto m = Manager();
  ASSERT_FALSE(m.CheckAndUpdate(true));
  EXPECT_EQ(readAll(Pending()), kFile);
  EXPECT_TRUE(labels_.empty()) << "auto mode asked";
}

TEST_F(UpdateFlowTest, DeclinedOrInterruptedQuestionDownloadsNothing) {
  // Mandatory changes the label of the question, but the user is still asked and can still
  // decline.
  server_.SetManifest(Manifest("5.2.0", Incremental(), true));
  struct Case {
    std::string_view name;
    Result<bool> answer;
    std::string err;
  };
  // Declining is a normal end without an error; a question that fails passes its own error on.
  const Case cases[] = {
      {"declined", false, ""},
      {"interrupted", Error("EOF"), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    // Labels pile up over the whole test, so they are cleared to see just this case's question.
    labels_.clear();
    auto m = Manager();
    Error err = m.CheckAndUpdate(false);
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(labels_, std::vector<std::string>{"是否立即更新 (强制)"});
    EXPECT_EQ(server_.fileRequests.load(), 0);
    EXPECT_FALSE(Exists(Pending()));
  }
}

TEST_F(UpdateFlowTest, FullOnlyPlatformPrintsThePageAndDownloadsNothing) {
  server_.SetManifest(Manifest("5.2.0", R"({"full":{"download_page":"https://example.test/dl"}})"));
  auto m = Manager();
  Error err = m.CheckAndUpdate(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "需要完整更新，请访问: https://example.test/dl");
  // Nobody is asked, since there is nothing this program could install by itself.
  EXPECT_TRUE(labels_.empty());
  EXPECT_EQ(server_.fileRequests.load(), 0);
  std::string out = Out();
  for (const char* want : {"📦 需要完整更新", "请访问以下页面下载完整版本:\nhttps://example.test/dl", "需要重新安装",
                           "下载后运行"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing " << want << " in\n" << out;
  }
}

TEST_F(UpdateFlowTest, SecondUpdateWhileOneRunsFailsAtOnce) {
  // The manifest offers the installed version, so both calls end after the check and only the
  // guard is tested.
  server_.SetManifest(Manifest("5.1.5", Incremental()));
  // Holds the first update open long enough for the second call to meet it.
  server_.manifestDelayMs = 1500;
  // The async policy forces a thread; a deferred call would not start until get().
  auto first = std::async(std::launch::async, [this] { return ForceUpdateWithChannel("5.1.5", "stable", deps_); });
  // Waits up to two seconds, 200 times 10 ms, until the first update has reached the server and
  // therefore holds the guard.
  for (int i = 0; i < 200 && server_.manifestRequests.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.manifestRequests.load(), 1);
  Error second = ForceUpdateWithChannel("5.1.5", "stable", deps_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "更新正在进行中，请等待当前更新完成");
  EXPECT_EQ(server_.manifestRequests.load(), 1) << "the second update fetched the manifest";
  EXPECT_FALSE(first.get());
  // The guard is released on return.
  server_.manifestDelayMs = 0;
  EXPECT_FALSE(ForceUpdateWithChannel("5.1.5", "stable", deps_));
}

TEST_F(UpdateFlowTest, InstallAtStartCleansWhatCannotBeInstalled) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
  };
  // Runs a real update, so the description carries a valid digest before the file is damaged.
  auto park = [this] {
    server_.SetManifest(Manifest("5.2.0", Incremental()));
    auto m = Manager();
    ASSERT_FALSE(m.CheckAndUpdate(true));
  };
  const Case cases[] = {
      {"description without pending file", [&] { writeAll(Description(), EncodeUpdateInfo(Undigested())); }},
      {"undecodable description", [&] {
         writeAll(Description(), "{broken");
         writeAll(Pending(), std::string(kFile));
       }},
      {"damaged pending file", [&] {
         park();
         // Same length as the published file, 17 bytes, so only the digest can reveal the change.
         writeAll(Pending(), "new program bytez");
       }},
      {"description without a digest", [&] {
         // The parked bytes are the right ones here; the missing digest alone is enough to refuse
         // them.
         writeAll(Description(), EncodeUpdateInfo(Undigested()));
         writeAll(Pending(), std::string(kFile));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(exe_, "old program bytes");
    // Planted so that the cleanup is seen to remove an old backup as well as the description and
    // the pending file.
    writeAll(Backup(), "stale backup");
    c.arrange();
    std::string installed = "unset";
    // Discarding a broken update is no error: the program has to start as usual.
    EXPECT_FALSE(CheckAndInstallPendingUpdate(deps_, &installed));
    // The output is reset even when nothing is installed, so the caller cannot act on an old
    // value.
    EXPECT_EQ(installed, "") << "nothing was installed, so nothing is to be run";
    EXPECT_EQ(readAll(exe_), "old program bytes");
    EXPECT_FALSE(Exists(Description()));
    EXPECT_FALSE(Exists(Pending()));
    EXPECT_FALSE(Exists(Backup()));
  }
}

TEST_F(UpdateFlowTest, CancelThenStatusShowsNothingPending) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  ASSERT_FALSE(m.CheckAndUpdate(true));
  // No backup exists after parking, so one is written to see that cancel removes it.
  writeAll(Backup(), "backup");
  ASSERT_TRUE(GetPendingUpdateInfo(deps_).value().has_value());
  ASSERT_FALSE(CancelPendingUpdate(deps_));
  EXPECT_FALSE(Exists(Description()));
  EXPECT_FALSE(Exists(Pending()));
  EXPECT_FALSE(Exists(Backup()));
  auto info = GetPendingUpdateInfo(deps_);
  ASSERT_TRUE(info.ok());
  // Having nothing pending is a successful answer without a value, not an error.
  EXPECT_FALSE(info.value().has_value());
  EXPECT_NE(Out().find("✅ 已取消待安装的更新"), std::string::npos);
  // Nothing installs at the next start.
  EXPECT_FALSE(CheckAndInstallPendingUpdate(deps_));
  EXPECT_EQ(readAll(exe_), "old program bytes");
}

TEST_F(UpdateFlowTest, FailedSwapLeavesTheExecutableAndThePendingUpdate) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  ASSERT_FALSE(m.CheckAndUpdate(true));
  // A directory in place of ".new" makes the copy fail; the next start tries again.
  fs::create_directories(exe_ + ".new/x");
  Error err = CheckAndInstallPendingUpdate(deps_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().substr(0, std::string("安装更新失败: ").size()), "安装更新失败: ");
  EXPECT_EQ(readAll(exe_), "old program bytes");
  // Both files must outlive the failure, because the retry below reads the description and then
  // the parked bytes.
  EXPECT_TRUE(Exists(Pending()));
  EXPECT_TRUE(Exists(Description()));
  fs::remove_all(exe_ + ".new");
  ASSERT_FALSE(CheckAndInstallPendingUpdate(deps_));
  EXPECT_EQ(readAll(exe_), kFile);
}

TEST_F(UpdateFlowTest, FailedRenameNeverRestoresFromTheBackup) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  ASSERT_FALSE(m.CheckAndUpdate(true));
  // Just before the swap: the new file vanishes (so the rename fails) and the backup is
  // incomplete. The executable must stay as it is, not be copied over from that backup.
  Deps deps = deps_;
  deps.step = [this](std::string_view step) {
    // This step is reported after ".new" is written and before the rename, the only moment at
    // which its removal makes the rename fail.
    if (step == kStepNewWritten) {
      fs::remove(exe_ + ".new");
      writeAll(Backup(), "half a back");
    }
  };
  Error err = CheckAndInstallPendingUpdate(deps);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().substr(0, std::string("安装更新失败: rename").size()), "安装更新失败: rename");
  // Neither the old bytes nor the new ones may be mixed with "half a back": until the rename
  // succeeds the executable is left alone.
  EXPECT_EQ(readAll(exe_), "old program bytes");
  EXPECT_TRUE(Exists(Pending())) << "the next start should try again";
  EXPECT_TRUE(Exists(Description()));
  ASSERT_FALSE(CheckAndInstallPendingUpdate(deps_));
  EXPECT_EQ(readAll(exe_), kFile);
}

TEST_F(UpdateFlowTest, DownloadDirectoryIsPrivateAndMadeOnlyWhenDownloading) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  auto m = Manager();
  ASSERT_TRUE(m.CheckUpdate().ok());
  EXPECT_FALSE(Exists(DownloadDir())) << "a check alone created the download directory";
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"left open to everyone", [&] {
         // The mode is set by a separate chmod, since the umask would trim the one given at
         // creation.
         fs::create_directories(DownloadDir());
         ::chmod(DownloadDir().c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DownloadDir());
    // Clears what the previous case parked, so that the pending file checked below comes from this
    // one.
    CancelPendingUpdate(deps_);
    c.arrange();
    ASSERT_FALSE(Manager().CheckAndUpdate(true));
    EXPECT_EQ(readAll(Pending()), kFile);
    struct stat st{};
    // lstat looks at the entry itself, so a link to some directory would not pass.
    ASSERT_EQ(::lstat(DownloadDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the setuid, setgid and sticky bits. A directory that was open before must
    // end with exactly 0700, the same as a new one.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(UpdateFlowTest, LinksAtTheDownloadNamesAreNeverWrittenThrough) {
  // Whatever another user managed to leave under the download's names, root neither truncates
  // nor writes nor chmods the file they point at; the update still goes through.
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  const std::string victim = dir_ / "victim";
  // Has to equal the name the download uses, made of version and platform key; otherwise the
  // planted links would lie beside the real files and prove nothing.
  const std::string name = "orvel_update_5.2.0_" + getPlatformKey();
  struct Case {
    std::string_view name;
    std::string entry;  // below the download directory
    bool hard;
  };
  // The download goes to the ".part" name first and then takes the final one, so both are tried. A
  // hard link shares the file's data and mode, so checking for symbolic links alone would miss it.
  const Case cases[] = {
      {"hard link at the temporary name", name + ".part", true},
      {"symbolic link at the temporary name", name + ".part", false},
      {"hard link at the final name", name, true},
      {"symbolic link at the final name", name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DownloadDir());
    CancelPendingUpdate(deps_);
    // Written anew for each case, with a mode that differs from the 0755 of a parked program, so a
    // chmod through the link would show.
    writeAll(victim, "precious");
    ::chmod(victim.c_str(), 0600);
    fs::create_directories(DownloadDir());
    ::chmod(DownloadDir().c_str(), 0700);
    const std::string at = DownloadDir() + "/" + c.entry;
    if (c.hard) {
      fs::create_hard_link(victim, at);
    } else {
      fs::create_symlink(victim, at);
    }
    Error err = Manager().CheckAndUpdate(true);
    // The links are to be replaced, not to stop the update.
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(readAll(victim), "precious");
    struct stat st{};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(Pending()), kFile);
  }
}

TEST_F(UpdateFlowTest, UnsafeDownloadDirectoryIsRefused) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  const std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"symbolic link to another directory", [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, DownloadDir());
       }},
      {"owned by another user", [&] {
         fs::create_directories(DownloadDir());
         // Changing the owner needs root privileges.
         ASSERT_EQ(::chown(DownloadDir().c_str(), 65534, 65534), 0);
       }},
      {"a file", [&] { writeAll(DownloadDir(), "not a directory"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so the target folder is cleared separately.
    fs::remove_all(DownloadDir());
    fs::remove_all(elsewhere);
    c.arrange();
    Error err = Manager().CheckAndUpdate(true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, std::string("创建更新目录失败: ").size()), "创建更新目录失败: ") << err.message();
    // The directory is judged before the file is requested, so nothing is fetched that could not
    // be stored.
    EXPECT_EQ(server_.fileRequests.load(), 0);
    EXPECT_TRUE(Listing(elsewhere).empty());
    EXPECT_FALSE(Exists(Pending()));
  }
}

TEST_F(UpdateFlowTest, ChannelListing) {
  // "mandatory" is absent for the stable channel and must count as false, so its block has no
  // warning line.
  server_.SetManifest(R"({"channels":{"dev":{"name":"开发版","description":"每日","latest":{"version":"5.3.0","update_type":"增量","mandatory":true}},
                                   "stable":{"name":"稳定版","description":"正式","latest":{"version":"5.2.0","update_type":"完整"}}}})");
  ASSERT_FALSE(ListChannels(deps_));
  std::string out = Out();
  EXPECT_EQ(out.substr(0, std::string("可用的更新频道:\n\n").size()), "可用的更新频道:\n\n");
  for (const char* want : {"🔸 开发版 (dev)\n   描述: 每日\n   最新版本: 5.3.0\n   更新类型: 增量\n   ⚠️  强制更新\n\n",
                           "🔸 稳定版 (stable)\n   描述: 正式\n   最新版本: 5.2.0\n   更新类型: 完整\n\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing " << want << " in\n" << out;
  }
  // A list without a stable channel is an error, even though the dev channel is there.
  server_.SetManifest(R"({"channels":{"dev":{}}})");
  Error err = ListChannels(deps_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "频道 'stable' 不存在");
}

TEST(UpdatePaths, DownloadDirectoryIsInTheRunDirectoryWhateverHomeAndTemp) {
  // A root service often has no HOME: the download must not fall back to a shared /tmp.
  struct Case {
    // Without a value the variable is unset, which is a different case from set but empty.
    std::optional<std::string> home, tmp;
  };
  const Case cases[] = {{"/home/u", "/var/t"}, {std::nullopt, "/var/t"}, {"", ""}, {std::nullopt, std::nullopt}};
  // The run directory stays the same through all cases, so any difference in the result would come
  // from HOME or TMPDIR.
  orvel::testing::ScopedEnv run("ORVEL_DEBUG_RUN_DIR", "/srv/orvel-run");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.tmp.value_or("(no TMPDIR)"));
    orvel::testing::ScopedEnv h("HOME", c.home);
    orvel::testing::ScopedEnv t("TMPDIR", c.tmp);
    EXPECT_EQ(getUpdateFilePath(), "/srv/orvel-run/update");
  }
}

TEST(UpdatePaths, ManifestURLFromEnvironment) {
  {
    // The inner block ends this setting before the next one begins, so the two do not overlap.
    orvel::testing::ScopedEnv e("ORVEL_MANIFEST_URL", std::nullopt);
    // Only the path is checked, which leaves the host free to change.
    EXPECT_TRUE(ManifestURL().ends_with("/orvel/version/prod/manifest.json"));
  }
  orvel::testing::ScopedEnv e("ORVEL_MANIFEST_URL", "http://127.0.0.1:1/m.json");
  EXPECT_EQ(ManifestURL(), "http://127.0.0.1:1/m.json");
}

TEST_F(UpdateFlowTest, PackageInstallSaysToUseThePackageManagerAndDownloadsNothing) {
  server_.SetManifest(Manifest("5.2.0", Incremental()));
  // The marker lies below lib/, and writeAll does not create folders.
  fs::create_directories(dir_ / "bin/lib");
  writeAll(fs::path(dir_ / "bin") / std::string(kPackageMarker), "deb\n");
  auto m = Manager();
  // Automatic mode is used, so the refusal cannot come from a declined question.
  Error err = m.CheckAndUpdate(true);
  ASSERT_TRUE(err);
  // The message ends with the new version, so the check still ran and the user learns what to
  // install.
  EXPECT_EQ(err.message(), std::string(kPackageManagedText) + "5.2.0");
  EXPECT_EQ(server_.fileRequests.load(), 0);
  EXPECT_FALSE(Exists(DownloadDir()));
  EXPECT_FALSE(Exists(Pending()));
}

}  // namespace
}  // namespace orvel::update
