/*
 * Checks what reaches the installed reporter when a guarded function, a named task or the creation
 * of a folder fails, and how a fatal report ends the process. The fixture installs a plain
 * function that copies each report into a vector shared under a mutex, and the tests compare a
 * snapshot of that vector with what they expect. A test that waits for another thread first stores
 * a one-shot event, which the reporter raises once the report is in the vector.
 */
#include "util/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/run_dir.h"
#include "util/task.h"

namespace orvel {
namespace {

// What the hook received; a plain function pointer cannot capture, so it lands here.
struct Seen {
  ReportKind kind;
  std::string text;
  std::thread::id thread;
};
std::mutex seenMu;  // guards below
std::vector<Seen> seen;
std::shared_ptr<OneShot> reported;  // shared: the task may still be raising it as the test ends

// The entry is stored before the event is raised, so a test that wakes up finds it. Raising
// happens after the lock is released, so the woken thread can take seenMu at once.
void record(ReportKind kind, std::string_view text) {
  std::shared_ptr<OneShot> raise;
  {
    std::lock_guard lock(seenMu);
    seen.push_back({kind, std::string(text), std::this_thread::get_id()});
    raise = reported;
  }
  if (raise) {
    raise->Raise();
  }
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(seenMu);
    seen.clear();
    SetReporter(record);
  }
  void TearDown() override {
    SetReporter(nullptr);
    std::lock_guard lock(seenMu);
    reported.reset();
  }
  // Returns a copy, so callers can walk it without holding seenMu.
  static std::vector<Seen> taken() {
    std::lock_guard lock(seenMu);
    return seen;
  }
};

TEST_F(ReportTest, RunGuardedReportsWhatEscapedAndSaysItFailed) {
  struct Case {
    std::string_view name;
    std::function<void()> fn;
    bool wantOk;
    std::vector<std::string> wantTexts;
  } cases[] = {
      {"returns", [] {}, true, {}},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, false, {"disk on fire"}},
      {"anything else", [] { throw 42; }, false, {"unknown exception"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All cases share one fixture, so the reports of the previous case must go before the next
      // one runs.
      std::lock_guard lock(seenMu);
      seen.clear();
    }
    EXPECT_EQ(RunGuarded(c.fn), c.wantOk);
    std::vector<std::string> texts;
    for (const auto& s : taken()) {
      EXPECT_EQ(s.kind, ReportKind::TaskFailure);
      texts.push_back(s.text);
    }
    EXPECT_EQ(texts, c.wantTexts);
  }
}

TEST_F(ReportTest, ADetachedTaskReportsOnItsOwnThread) {
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard lock(seenMu);
    // Must be set before the task starts, or its report could arrive with no event to raise.
    reported = done;
  }
  Go("report-test", [] { throw std::logic_error("bad state"); });
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(30)));
  const auto got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "bad state");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST_F(ReportTest, AFolderThatCannotBeMadeIsReportedAndStillReturned) {
  // A file where the run directory should be: mkdir below it fails with ENOTDIR.
  const auto base = std::filesystem::temp_directory_path() / ("report_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  const auto blocker = base / "run";
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("ORVEL_DEBUG_RUN_DIR", blocker.c_str(), 1);
  const std::string got = ResPath();
  ::unsetenv("ORVEL_DEBUG_RUN_DIR");
  // Cleanup comes before the checks, so a failing one below leaves neither the variable nor the
  // folder behind.
  std::filesystem::remove_all(base);

  EXPECT_EQ(got, (blocker / "res").string());
  const auto seenNow = taken();
  ASSERT_EQ(seenNow.size(), 1u);
  EXPECT_EQ(seenNow[0].kind, ReportKind::Panic);
  EXPECT_EQ(seenNow[0].text, "无法创建资源文件目录:mkdir " + (blocker / "res").string() + ": Not a directory");
}

TEST(ReportDeathTest, FatalEndsTheProcessWithStatusOneAfterStandardError) {
  // With no reporter installed the message goes to standard error. EXPECT_EXIT runs the call in a
  // child process, so the test program itself survives the exit.
  SetReporter(nullptr);
  EXPECT_EXIT(Report(ReportKind::Fatal, "cannot read /proc/self/exe"), ::testing::ExitedWithCode(1),
              "cannot read /proc/self/exe");
}

}  // namespace
}  // namespace orvel
