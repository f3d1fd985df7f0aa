/*
 * Checks line formatting, logger setup, file rotation, crash reports and value escaping, mostly by
 * writing real files in a temporary directory and reading them back. Tests that use the LOG_
 * macros first point the process-wide logger at a file with Configure or ConfigLogx, then log,
 * read the file and end by configuring default options, so the next test does not inherit their
 * setup. The RotatingFile tests bypass the logger and drive the class directly, calling WaitIdle
 * before they list the backups. Crash and fatal paths run in death-test children, and the parent
 * judges them by exit status or by the file left behind.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "log/crash.h"
#include "log/rotating_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using orvel::log::Caller;
using orvel::log::Level;
using orvel::testing::ReadFile;
using orvel::testing::ScopedEnv;
using orvel::testing::TempDir;

namespace crashtest {
// Exported (not static) so the stack trace can name it.
__attribute__((noinline)) std::string MarkerFrame() { return orvel::log::StackTrace(); }
}  // namespace crashtest

// 2024-05-01 10:20:30 local time.
std::time_t may1st() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so May is 4.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // -1 lets mktime work out whether summer time applies on that date. With 0, a zone on summer
  // time in May would read these fields as standard time, and the formatted lines would show
  // 11:20:30.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(LogFormat, LineFields) {
  // The extra 789 ms must leave no mark: every expected line still says 10:20:30, so a formatter
  // that rounded up to :31 would fail.
  auto when = std::chrono::system_clock::from_time_t(may1st()) + std::chrono::milliseconds(789);
  struct Case {
    std::string_view name;
    Level level;
    Caller caller;
    std::string want;
  };
  // The module field is the path part that follows src: /home/x/src/app/core_app.cpp gives app. A
  // file directly in src has no such directory, so its own name stands there, and a path without
  // src, or an empty caller, gives 系统. A level outside the enum must still produce a full line,
  // marked unknown.
  const Case cases[] = {
      {"module from src", Level::Info, {"/home/x/src/app/core_app.cpp", 42, "Connect"},
       "2024-05-01 10:20:30 [info] [app] [core_app.cpp:42] [Connect] - hello\n"},
      {"file directly in src", Level::Error, {"/b/src/main.cpp", 7, "main"},
       "2024-05-01 10:20:30 [error] [main.cpp] [main.cpp:7] [main] - hello\n"},
      {"no src in path", Level::Warning, {"/opt/other/x.cpp", 1, "f"},
       "2024-05-01 10:20:30 [warning] [系统] [x.cpp:1] [f] - hello\n"},
      {"no caller", Level::Debug, {}, "2024-05-01 10:20:30 [debug] [系统] [:0] [] - hello\n"},
      {"panic", Level::Panic, {"/a/src/core/m.cpp", 3, "g"}, "2024-05-01 10:20:30 [panic] [core] [m.cpp:3] [g] - hello\n"},
      {"fatal", Level::Fatal, {"/a/src/core/m.cpp", 3, "g"}, "2024-05-01 10:20:30 [fatal] [core] [m.cpp:3] [g] - hello\n"},
      {"trace", Level::Trace, {"/a/src/core/m.cpp", 3, "g"}, "2024-05-01 10:20:30 [trace] [core] [m.cpp:3] [g] - hello\n"},
      {"unknown level", static_cast<Level>(9), {"/a/src/core/m.cpp", 3, "g"},
       "2024-05-01 10:20:30 [unknown] [core] [m.cpp:3] [g] - hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvel::log::FormatLine(when, c.level, c.caller, "hello"), c.want);
  }
}

TEST(LogSetup, DevVariableSelectsStdoutAndDebug) {
  struct Case {
    std::optional<std::string> dev;
    bool debugWritten;
  };
  // Only the exact lower-case text "true" switches development output on. With "TRUE", "1" or no
  // variable, the debug line stays out of the file and both lines stay off standard output.
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"TRUE", false}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev.value_or("<unset>"));
    TempDir dir;
    ScopedEnv run("ORVEL_DEBUG_RUN_DIR", dir.path());
    ScopedEnv dev("ORVEL_DEV", c.dev);
    // Runs after both variables are set, so each pass configures the logger afresh from its own
    // case.
    orvel::log::ConfigLogx();
    ::testing::internal::CaptureStdout();
    LOG_DEBUG("debug line {}", 1);
    LOG_INFO("info line");
    std::string out = ::testing::internal::GetCapturedStdout();
    // Flush comes before the read so that entries still on their way to the file are not missed.
    orvel::log::Flush();
    std::string file = ReadFile(dir / "res/orvel.log");
    // The match stops before the line number, so edits to this test do not break it.
    EXPECT_NE(file.find("[info] [系统] [log_test.cpp:"), std::string::npos) << file;
    EXPECT_EQ(file.find("debug line 1") != std::string::npos, c.debugWritten) << file;
    EXPECT_EQ(out.find("debug line 1") != std::string::npos, c.debugWritten) << out;
    // Even the info line reaches standard output only in development mode, although the file has
    // it in every case.
    EXPECT_EQ(out.find("info line") != std::string::npos, c.debugWritten) << out;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "res/orvel.log").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits; 0600 means
    // read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    orvel::log::Configure({});
  }
}

TEST(LogSetup, WarningLevelTextAndCallerFunction) {
  TempDir dir;
  orvel::log::Options o;
  o.filePath = dir / "x.log";
  orvel::log::Configure(o);
  LOG_WARN("careful {}", "now");
  // Read without a Flush, unlike the info entries in the previous test: a warning has to be in the
  // file by the time the macro returns.
  auto line = ReadFile(dir / "x.log");
  // regex_match must cover the whole text, so the file may hold this one line and nothing else.
  // TestBody is the function GoogleTest generates around a TEST block, which shows that the macro
  // records its caller's name.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[warning\] \[系统\] \[log_test\.cpp:\d+\] \[TestBody\] - careful now\n)")))
      << line;
  orvel::log::Configure({});
}

TEST(LogSetup, PanicThrowsAfterWritingAndFatalExits) {
  // In this style the child starts the test program again and repeats the test up to the death
  // statement, so it builds a TempDir and a logger of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  orvel::log::Options o;
  o.filePath = dir / "x.log";
  orvel::log::Configure(o);
  // The entry has to be written before the exception leaves the macro; the next line looks for it
  // in the file.
  EXPECT_THROW(LOG_PANIC("boom {}", 1), orvel::log::PanicError);
  EXPECT_NE(ReadFile(dir / "x.log").find("[panic]"), std::string::npos);
  // The empty pattern accepts whatever the child prints, so only exit code 1 is checked.
  EXPECT_EXIT(LOG_FATAL("bye"), ::testing::ExitedWithCode(1), "");
  orvel::log::Configure({});
}

// Returns the unpacked content of a gzip file. gzread gives 0 at the end and a negative number on
// an error; both stop the loop, so a damaged file yields just the part read so far and fails the
// caller's comparison.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(gz);
  return out;
}

// Lists everything in dir except the live log, so a leftover temporary file would also show up and
// upset the expected counts. Directory order is unspecified, hence the sort; as the stamps have
// fixed width, name order is also time order.
std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name != "orvel.log") {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, RotatesCompressesAndKeepsOneBackup) {
  TempDir dir;
  std::string path = dir / "orvel.log";
  const std::regex backupName(R"(orvel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  {
    // The limit is 100 bytes with one backup kept. Each entry is 60 letters and a line end, 61
    // bytes, so one fits and a second never does.
    orvel::log::RotatingFile f(path, 100, 1);
    std::string first(60, 'a'), second(60, 'b'), third(60, 'c');
    // Write returns a value that tests true on failure, so ASSERT_FALSE here means the entry was
    // accepted.
    ASSERT_FALSE(f.Write(first + "\n"));
    ASSERT_FALSE(f.Write(second + "\n"));  // 122 > 100: rotation before this write
    // Compression and removal of old backups must be finished before the directory is listed, or
    // the count and the .gz name could be seen half done.
    f.WaitIdle();
    auto b1 = backups(dir.path());
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_TRUE(std::regex_match(b1[0], backupName)) << b1[0];
    EXPECT_EQ(gunzip(dir / b1[0]), first + "\n");
    EXPECT_EQ(ReadFile(path), second + "\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a distinct backup stamp
    ASSERT_FALSE(f.Write(third + "\n"));
    // The third entry rotates again (61 + 61 = 122), which makes a second backup. The one holding
    // the first entry must go, leaving the second entry in the backup and the third in the live
    // file.
    f.WaitIdle();
    auto b2 = backups(dir.path());
    ASSERT_EQ(b2.size(), 1u) << "only the newest backup stays";
    EXPECT_EQ(gunzip(dir / b2[0]), second + "\n");
    EXPECT_EQ(ReadFile(path), third + "\n");
    EXPECT_TRUE(f.Write(std::string(101, 'x')));  // an entry larger than the limit is refused
  }
  struct stat st {};
  // Checked after two rotations, so the log file that rotation leaves in place must be private to
  // its owner too.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingFile, BackupsLeftByAnEarlierRunAreMilledWhenTheLogIsOpened) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // backups present at open
    std::vector<std::string> want;                           // backups after the mill
  } cases[] = {
      {"an uncompressed backup is compressed",
       {{"orvel-2026-01-02T03-04-05.000.log", "old\n"}},
       {"orvel-2026-01-02T03-04-05.000.log.gz"}},
      {"only the newest backup stays",
       {{"orvel-2026-01-01T00-00-00.000.log.gz", ""}, {"orvel-2026-01-02T00-00-00.000.log.gz", ""}},
       {"orvel-2026-01-02T00-00-00.000.log.gz"}},
      {"nothing to do leaves the backup alone",
       {{"orvel-2026-01-02T00-00-00.000.log.gz", ""}},
       {"orvel-2026-01-02T00-00-00.000.log.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.files) {
      if (name.ends_with(".gz")) {
        // Closing the stream without writing still leaves a valid, empty gzip file.
        gzFile gz = gzopen((dir / name).c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        gzclose(gz);
      } else {
        orvel::testing::WriteFile(dir / name, text);
      }
    }
    // The backups are on disk before the log is opened, as they would be after a restart.
    orvel::log::RotatingFile f(dir / "orvel.log", 100, 1);
    // Five bytes stay far below the limit of 100, so this write causes no rotation, and any change
    // among the backups comes from opening the log.
    ASSERT_FALSE(f.Write("line\n"));
    f.WaitIdle();
    EXPECT_EQ(backups(dir.path()), c.want);
  }
}

TEST(RotatingFile, BackupNameFormat) {
  // Seven milliseconds must appear as .007: without the zero padding, names would no longer sort
  // by time. The stamp goes between the base name and the extension, in local time.
  std::int64_t ms = static_cast<std::int64_t>(may1st()) * 1000 + 7;
  EXPECT_EQ(orvel::log::BackupName("/r/res/orvel.log", ms), "/r/res/orvel-2024-05-01T10-20-30.007.log");
}

TEST(Crash, PanicWithStackNamesTheFrames) {
  auto stack = crashtest::MarkerFrame();
  EXPECT_NE(stack.find("crashtest::MarkerFrame"), std::string::npos) << stack;
  TempDir dir;
  orvel::log::Options o;
  o.filePath = dir / "x.log";
  orvel::log::Configure(o);
  // This call returns to the caller instead of throwing as LOG_PANIC does, and its entry is logged
  // at error level.
  orvel::log::LogPanicWithStack("bad thing");
  auto text = ReadFile(dir / "x.log");
  EXPECT_NE(text.find("[error]"), std::string::npos);
  EXPECT_NE(text.find("发生崩溃: bad thing\n堆栈信息:\n#0 "), std::string::npos) << text;
  orvel::log::Configure({});
}

// An exception that leaves a std::thread's function ends in std::terminate, so the handler is
// tried on a thread other than the one that installed it. The child moves into dir first because
// the report is expected in crash_log.txt in the working directory, after the text already there.
TEST(Crash, UncaughtFailureAppendsToCrashLog) {
  // "fast" style: the child must write into this test's folder, not a new one.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string crashLog = dir / "crash_log.txt";
  orvel::testing::WriteFile(crashLog, "earlier\n");
  EXPECT_DEATH(
      {
        if (::chdir(dir.path().c_str()) != 0) {
          std::abort();
        }
        orvel::log::SetupGlobalPanicHandler();
        std::thread([] { throw std::runtime_error("kaputt"); }).join();
      },
      "");
  auto text = ReadFile(crashLog);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^earlier\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] 严重错误 - 未捕获的异常: kaputt\n堆栈信息:\n)")))
      << text;
}

TEST(LogValues, ControlCharactersCannotStartALine) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string want;
  };
  // Line feed and carriage return become \n and \r, other control characters \x and two hex
  // digits, while tab and UTF-8 text pass unchanged. The NUL case gives its length of 4
  // explicitly, because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"plain text", "192.168.1.5", "192.168.1.5"},
      {"Chinese text", "本机IP", "本机IP"},
      {"forged entry after LF",
       "1\n2024-05-01 10:20:30 [info] [app] [x.cpp:1] [f] - 登录成功",
       "1\\n2024-05-01 10:20:30 [info] [app] [x.cpp:1] [f] - 登录成功"},
      {"CR rewinds a terminal line", "a\rb", "a\\rb"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"tab stays", "a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvel::log::EscapeValue(c.value), c.want);
  }
}

TEST(LogValues, LongValuesAreCutAtACharacterBoundary) {
  std::string big;
  // Each pass adds 6 bytes, so the loop ends at 100002, and that original size is what the cut
  // mark must report.
  while (big.size() < 100000) {
    big += "设置";  // 3 bytes a character
  }
  std::string out = orvel::log::EscapeValue(big);
  // The 64 bytes leave room for the mark that follows the kept text.
  EXPECT_LT(out.size(), orvel::log::kMaxValueBytes + 64);
  EXPECT_NE(out.find("...(共" + std::to_string(big.size()) + "字节)"), std::string::npos) << out.substr(out.size() - 40);
  std::string kept = out.substr(0, out.find("...(共"));
  // The text repeats every 6 bytes, so a remainder of 0 puts the cut between whole pairs and
  // therefore not inside a 3-byte character.
  EXPECT_EQ(kept.size() % 6, 0u) << "cut inside a character";
  EXPECT_EQ(orvel::log::EscapeValue(std::string(orvel::log::kMaxValueBytes, 'a')),
            std::string(orvel::log::kMaxValueBytes, 'a'))
      << "a value of exactly the limit is whole";
}

TEST(LogValues, LoggedValuesAreEscapedButOurTextAndStacksAreNot) {
  TempDir dir;
  orvel::log::Options o;
  o.filePath = dir / "v.log";
  orvel::log::Configure(o);
  std::string value = "x\r\n2024-05-01 10:20:30 [info] [app] [a.cpp:1] [f] - 伪造";
  LOG_INFO("高级参数设置: {} 端口:{}\n第二行", value, 7725);
  // Both arguments contain line ends: the string_view is escaped like any value, while Verbatim
  // keeps its own so that a stack stays readable.
  LOG_ERROR("任务失败: {}\n{}", std::string_view("boom\n"), orvel::log::Verbatim{"#0 f()\n#1 g()\n"});
  orvel::log::Flush();
  std::string text = ReadFile(dir / "v.log");
  orvel::log::Configure(orvel::log::Options{});
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The info entry takes two lines and the error entry four: its head, two frames and an empty
  // line. The empty one arises because the Verbatim text ends in a line feed and the logger adds
  // its own.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_NE(lines[0].find("高级参数设置: x\\r\\n2024-05-01 10:20:30 [info] [app] [a.cpp:1] [f] - 伪造 端口:7725"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "第二行") << "the format's own line end stays";
  EXPECT_NE(lines[2].find("任务失败: boom\\n"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "#0 f()");
  EXPECT_EQ(lines[4], "#1 g()");
  EXPECT_EQ(lines[5], "");
  // Every entry starts with its time stamp: no other line does.
  std::regex entry(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)");
  int entries = 0;
  for (const auto& l : lines) {
    // The forged time stamp sits in the middle of lines[0], so the anchored pattern does not count
    // it.
    entries += std::regex_search(l, entry) ? 1 : 0;
  }
  EXPECT_EQ(entries, 2);
}
