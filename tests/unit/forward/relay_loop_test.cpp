/*
 * Checks through the log file how a relay loop deals with a task that throws. The test points the
 * shared log at a temporary file, posts a throwing task and then one that fulfils a promise,
 * waits, flushes, and reads the file back. Both tasks must go to the same loop object, or the
 * second would prove nothing about the first one's thread.
 */
#include "forward/relay_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace {

using orvel::testing::ReadFile;
using orvel::testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A task that throws is logged with its stack one frame per line (not folded into the
// message), and the loop's thread goes on serving.
TEST(RelayLoop, FailedTaskLogsItsStackLineByLineAndTheThreadServesOn) {
  TempDir dir;
  orvel::log::Options o;
  o.filePath = dir / "relay.log";
  orvel::log::Configure(o);
  auto& loop = orvel::forward::NextRelayLoop();
  std::promise<void> served;
  loop.Post([] { throw std::runtime_error("boom\nsecond"); });
  loop.Post([&served] { served.set_value(); });
  const bool ran = served.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  orvel::log::Flush();
  std::string text = ReadFile(dir / "relay.log");
  // Put back before the assertions, because a failed ASSERT leaves the test at once and the log
  // would stay on the temporary file.
  orvel::log::Configure(orvel::log::Options{});
  ASSERT_TRUE(ran) << "the thread stopped serving after a failed handler";

  auto lines = Lines(text);
  // lines.size() stands for "not found", which the first assertion on it rejects.
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("端口转发 | relay task failed: boom\\nsecond") != std::string::npos) {
      at = i;
    }
  }
  ASSERT_LT(at, lines.size()) << "the message is escaped onto the entry's line\n" << text;
  ASSERT_LT(at + 1, lines.size()) << text;
  EXPECT_EQ(lines[at + 1].rfind("#0 ", 0), 0u) << text;
  EXPECT_EQ(lines[at + 1].find("\\n"), std::string::npos) << "the frames are folded into one line: " << lines[at + 1];
  ASSERT_LT(at + 2, lines.size()) << text;
  EXPECT_EQ(lines[at + 2].rfind("#1 ", 0), 0u) << text;
}

}  // namespace
