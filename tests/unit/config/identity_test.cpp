/*
 * Checks how machine ids and UUIDs are found, created and kept, and pins the MD5 and Base64
 * helpers to known values. The identity tests point the host paths at a temporary root and replace
 * the default command runner with a scripted one, so the files and command results used are the
 * test's own. Both replacements are process-wide and are undone in TearDown. The encoding tests
 * need neither and run without a fixture.
 */
#include "config/identity.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "host/command_runner.h"
#include "support/temp_dir.h"
#include "util/host_paths.h"

using orvel::testing::ReadFile;
using orvel::testing::TempDir;
using orvel::testing::WriteFile;
namespace config = orvel::config;

namespace {

// Answers every command from a script; records what was asked.
class ScriptedRunner : public orvel::host::CommandRunner {
 public:
  std::map<std::string, std::pair<int, std::string>> script;  // "argv joined" -> (exit, stdout)
  std::vector<std::string> calls;
  orvel::host::CommandResult Run(const orvel::host::CommandSpec& spec) override {
    std::string key;
    for (const auto& a : spec.argv) {
      // Words are joined with single spaces, so {"dbus-uuidgen", "--ensure"} looks up
      // "dbus-uuidgen --ensure".
      key += (key.empty() ? "" : " ") + a;
    }
    calls.push_back(key);
    orvel::host::CommandResult r;
    auto it = script.find(key);
    // A command without a script entry behaves like a program that is not installed.
    if (it == script.end()) {
      r.error = orvel::Error("exec: \"" + spec.argv[0] + "\": executable file not found in $PATH");
      return r;
    }
    r.exitCode = it->second.first;
    if (!it->second.second.empty()) {
      // The text goes in as one line with any "\n" kept, so trimming is left to the code under
      // test.
      r.stdoutLines.push_back(it->second.second);
    }
    if (r.exitCode != 0) {
      r.error = orvel::Error("exit status " + std::to_string(r.exitCode));
    }
    return r;
  }
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvel::HostPaths p;
    p.root = root_.path();
    orvel::HostPaths::SetDefault(p);
    orvel::host::SetDefaultRunner(runner_);
  }
  void TearDown() override {
    orvel::HostPaths::SetDefault({});
    orvel::host::SetDefaultRunner(nullptr);
  }
  TempDir root_;
  // Shared with the default runner, so a test can change the script or inspect the calls after
  // SetUp.
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(IdentityTest, MachineIdFromFileIsTrimmed) {
  WriteFile(root_ / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(config::GetMachineID().value(), "0123456789abcdef0123456789abcdef");
  // The etc file still exists, so this shows that the dbus file is preferred.
  WriteFile(root_ / "var/lib/dbus/machine-id", "  first-source \n");
  EXPECT_EQ(config::GetMachineID().value(), "first-source");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(IdentityTest, MachineIdFromCommandsThenFallbackFile) {
  // An empty file counts as having no id, which sends the lookup on to the commands.
  WriteFile(root_ / "etc/machine-id", "");
  runner_->script["dbus-uuidgen"] = {0, "feedface\n"};
  EXPECT_EQ(config::GetMachineID().value(), "feedface");
  // Commands are tried in this order until one gives output; the first two have no script entry
  // and fail.
  EXPECT_EQ(runner_->calls, (std::vector<std::string>{"cat /etc/machine-id", "dbus-uuidgen --ensure", "dbus-uuidgen"}));

  // Now every command fails, so an id is generated and saved, and the next call has to return the
  // saved one.
  runner_->script.clear();
  auto first = config::GetMachineID();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::regex_match(first.value(), kUuid)) << first.value();
  EXPECT_EQ(ReadFile(root_ / "etc/orvel/machine-id.txt"), first.value());
  EXPECT_EQ(config::GetMachineID().value(), first.value()) << "kept once written";
}

TEST_F(IdentityTest, UuidWrittenOnceAndReadUpTo36Bytes) {
  ::testing::internal::CaptureStdout();
  auto first = config::GetUUID();
  auto second = config::GetUUID();
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::regex_match(first.value(), kUuid));
  EXPECT_EQ(second.value(), first.value());
  // Two calls print the message once, because the second one finds the file.
  EXPECT_EQ(out, "UUID written to " + (root_ / "etc/orvel/uuid.txt") + "\n");
  WriteFile(root_ / "etc/orvel/uuid.txt", "0123456789");
  EXPECT_EQ(config::GetUUID().value(), "0123456789");
  // An empty file is an error; no new UUID takes its place.
  WriteFile(root_ / "etc/orvel/uuid.txt", "");
  EXPECT_FALSE(config::GetUUID().ok());
}

TEST(Encodings, Md5AndBase64) {
  EXPECT_EQ(config::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(config::MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    std::string in, want;
  };
  // The last two cases reach the URL-safe characters: bytes fb ff split into 62, 63 and 60, which
  // are "-", "_" and "8", with no padding.
  const Case cases[] = {{"", ""}, {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(config::Base64Encode(c.in), c.want);
    EXPECT_EQ(config::Base64Decode(c.want).value(), c.in);
  }
  // Rejected are padding, the standard "+" and "/", a lone character, which carries only 6 bits,
  // and a space.
  for (const char* bad : {"YWI=", "YW+j", "YW/j", "Y", "YW J"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(config::Base64Decode(bad).ok());
  }
}

// The hash covers the top-level values joined in byte order of their keys. In the third case that
// order is n, uID, ucID, x, as "I" sorts before "c", which gives 3, a, b and then the nested JSON.
// Empty input returns empty text, while "{}" hashes an empty string.
TEST(Encodings, ConfMd5) {
  EXPECT_EQ(config::GetConfMd5("").value(), "");
  EXPECT_EQ(config::GetConfMd5("{}").value(), config::MD5(""));
  EXPECT_EQ(config::GetConfMd5(R"({"rateLimit":0,"network_name":"office"})").value(), config::MD5("office0"));
  // Upper case sorts first; numbers lose ".0"; <>& escaped; nested keys sorted.
  EXPECT_EQ(config::GetConfMd5(R"({"ucID":"b","uID":"a","n":3.0,"x":{"z":"<&>","a":[1.5,true,null]}})").value(),
            config::MD5(R"(3ab{"a":[1.5,true,null],"z":"\u003c\u0026\u003e"})"));
  EXPECT_FALSE(config::GetConfMd5("not json").ok());
}

}  // namespace
