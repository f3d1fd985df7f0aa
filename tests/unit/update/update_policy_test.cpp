// The decisions of the update without I/O: version rule, platform keys, checksums, the
// manifest and description formats, and the progress line.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/terminal.h"
#include "host/os_type.h"
#include "update/update.h"

namespace orvel::update {
namespace {

// Versions compare piece by piece as numbers, so 5.10 beats 5.9. The first differing piece
// decides, which is why 4.99.99 loses to 5.0. When one version is the start of the other, the
// longer one is newer, even if the extra piece is zero: 5.1 to 5.1.0 counts as an update. A
// lower-case v in front is ignored on either side.
TEST(UpdateVersion, Compare) {
  struct Case {
    std::string_view name, current, latest;
    // True when latest outranks current; equal versions give false, so no update is reported for
    // them.
    bool newer;
  };
  const Case cases[] = {
      {"newer minor", "5.1.5", "5.2.0", true},
      {"v prefix", "5.1.5", "v5.2.0", true},
      {"equal", "5.1.5", "5.1.5", false},
      {"older", "5.1.5", "5.1.4", false},
      {"longer with same start", "5.1.5", "5.1.5.1", true},
      {"shorter with same start", "5.1.5.1", "5.1.5", false},
      {"trailing zero is newer", "5.1", "5.1.0", true},
      {"numeric not textual", "5.9", "5.10", true},
      {"v prefix on both", "v5.1.5", "v5.1.5", false},
      {"first part decides", "4.99.99", "5.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compareVersions(c.current, c.latest);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.newer) << "got " << r.value() << ", want " << c.newer;
  }
}

// The start of the message tells which side failed to parse, and the rest quotes the text after a
// lower-case v was removed: v5.2.x is reported as 5.2.x, while V5.2 stays whole because the
// upper-case letter is no prefix. Messages are compared in full, so any change of wording must be
// made here too.
TEST(UpdateVersion, CompareFailuresWrapTheParseError) {
  struct Case {
    std::string_view name, current, latest, want;
  };
  const Case cases[] = {
      {"suffix on latest", "5.1.5", "5.2.0-beta", "解析最新版本失败: 无效的版本号格式: 5.2.0-beta"},
      {"v dropped in the text", "5.1.5", "v5.2.x", "解析最新版本失败: 无效的版本号格式: 5.2.x"},
      {"empty piece", "5.1.5", "5..1", "解析最新版本失败: 无效的版本号格式: 5..1"},
      {"empty latest", "5.1.5", "", "解析最新版本失败: 无效的版本号格式: "},
      {"bad current", "5.1.5b", "5.2", "解析当前版本失败: 无效的版本号格式: 5.1.5b"},
      {"upper-case V is not a prefix", "5.1.5", "V5.2", "解析最新版本失败: 无效的版本号格式: V5.2"},
      {"number too large", "5.1.5", "99999999999999999999", "解析最新版本失败: 无效的版本号格式: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compareVersions(c.current, c.latest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(UpdateVersion, OverlongTextIsRefused) {
  std::string text = "5";
  // Adds two characters per round and stops at the first length above the limit. Every piece is a
  // valid number, so the refusal can't be blamed on a malformed piece.
  while (text.size() <= kMaxVersionText) {
    text += ".1";
  }
  EXPECT_FALSE(parseVersion(text).ok());
  EXPECT_TRUE(parseVersion("5.1.5").ok());
}

// Synology, Ubuntu and PVE share the Linux key, whereas OpenWRT has its own. Android and iOS get
// the same unknown key as an unrecognised host, so a new type that needs its own files needs a row
// here.
TEST(UpdatePlatform, KeysPerHostType) {
  using host::OSType;
  struct Case {
    OSType type;
    std::string_view want;
  };
  const Case cases[] = {
      {OSType::Windows, "windows_amd64"}, {OSType::Linux, "linux_amd64"},     {OSType::Synology, "linux_amd64"},
      {OSType::Ubuntu, "linux_amd64"},    {OSType::PVE, "linux_amd64"},       {OSType::MacOS, "darwin_amd64"},
      {OSType::OpenWRT, "openwrt_amd64"}, {OSType::Android, "unknown_amd64"}, {OSType::IOS, "unknown_amd64"},
      {OSType::Unknown, "unknown_amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(host::String(c.type)));
    EXPECT_EQ(PlatformKeyFor(static_cast<int>(c.type)), c.want);
  }
}

// A checksum is an algorithm name and a digest, split at the first colon. Case is ignored in both
// parts. Text without a colon is a format error, but a second colon stays in the digest:
// md5:<digest>:x therefore fails as a mismatch that quotes the digest with :x still attached.
TEST(UpdateChecksum, Verify) {
  const std::string data = "hello";
  // md5("hello") and sha256("hello")
  const std::string md5 = "5d41402abc4b2a76b9719d911017c592";
  const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  struct Case {
    std::string_view name;
    std::string checksum;
    std::string want;  // "" = passes
  };
  const Case cases[] = {
      {"md5", "md5:" + md5, ""},
      {"upper-case algorithm and digest", "MD5:5D41402ABC4B2A76B9719D911017C592", ""},
      {"sha256", "sha256:" + sha, ""},
      {"sha256 upper", "SHA256:" + std::string("2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"), ""},
      {"mismatch", "md5:00000000000000000000000000000000",
       "校验和不匹配，期望: 00000000000000000000000000000000，实际: " + md5},
      {"no colon", "abc", "校验和格式无效: abc"},
      {"empty", "", "校验和格式无效: "},
      {"unknown algorithm lower-cased", "SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", "不支持的校验算法: sha1"},
      {"digest split at the first colon", "md5:" + md5 + ":x", "校验和不匹配，期望: " + md5 + ":x，实际: " + md5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = verifyChecksum(data, c.checksum);
    // A passing check is turned into an empty string, so one comparison covers both success and
    // the exact error text.
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// A null counts as absent and nothing in the manifest is required, but a value of the wrong type
// fails the whole parse, however deep it sits. The size "1" is refused because it is text; it is
// not converted.
TEST(UpdateManifest, TypesAreChecked) {
  struct Case {
    std::string_view name, text;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"nulls are absent", R"({"version":null,"channels":{"s":{"latest":null}}})", true},
      {"not JSON", "<html>", false},
      {"not an object", "[]", false},
      {"channel not an object", R"({"channels":{"s":3}})", false},
      {"version not text", R"({"channels":{"s":{"latest":{"version":5}}}})", false},
      {"size not integer", R"({"channels":{"s":{"latest":{"files":{"p":{"incremental":{"size":"1"}}}}}}})", false},
      {"mandatory not bool", R"({"channels":{"s":{"latest":{"mandatory":"yes"}}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseManifest(c.text).ok(), c.ok);
  }
}

TEST(UpdateManifest, TooManyChannelsAreRefused) {
  std::string text = R"({"channels":{)";
  // Running up to and including the limit gives kMaxChannels + 1 entries, one too many. The names
  // c0, c1 and so on differ, so entries can't merge as duplicate keys and slip under the limit.
  for (std::size_t i = 0; i <= kMaxChannels; ++i) {
    text += (i ? "," : "") + std::string("\"c") + std::to_string(i) + "\":{}";
  }
  text += "}}";
  EXPECT_FALSE(ParseManifest(text).ok());
}

TEST(UpdateManifest, ReadsEveryField) {
  auto m = ParseManifest(R"({"version":"1","updated_at":"2024-05-01","channels":{"stable":{
      "name":"稳定版","description":"d","latest":{"version":"5.2.0","changelog":"c","mandatory":true,
      "update_type":"t","update_strategy":{"full_update_required_message":"m","download_instructions":"i"},
      "files":{"linux_amd64":{"incremental":{"url":"u","size":7,"checksum":"md5:x","description":"fd"},
                              "full":{"download_page":"p"}}}}}}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  // at() throws on a missing key, so a channel lost in parsing fails the test here. The reference
  // points into m, which must stay alive while c is used.
  const auto& c = m.value().channels.at("stable");
  EXPECT_EQ(c.name, "稳定版");
  EXPECT_TRUE(c.latest.mandatory);
  EXPECT_EQ(c.latest.update_strategy.download_instructions, "i");
  const auto& f = c.latest.files.at("linux_amd64");
  // Both parts may be missing from a platform entry, so they are checked before the dereferences
  // below.
  ASSERT_TRUE(f.incremental && f.full);
  EXPECT_EQ(f.incremental->size, 7);
  EXPECT_EQ(f.incremental->checksum, "md5:x");
  EXPECT_EQ(f.full->download_page, "p");
}

// The initialiser fills the fields by position, in the same order as the keys expected in the
// text.
TEST(UpdateInfoFormat, KeysInOrderAndRoundTrip) {
  UpdateInfo info{"/x/.orvel_update_pending", "5.1.5", "5.2.0", "stable", "linux_amd64", "2024-05-01T10:20:30+08:00",
                  "sha256:ab"};
  std::string text = EncodeUpdateInfo(info);
  std::vector<std::string> keys = {"file_path", "current_ver", "latest_ver", "channel", "platform_key", "download_time",
                                   "checksum"};
  // Zero works as the starting bound because the opening brace comes before the first key, which
  // puts that key at position 1 or later.
  std::size_t last = 0;
  for (const auto& k : keys) {
    // The quotes are part of the search, so a value that merely contains the word isn't taken for
    // the key.
    auto pos = text.find("\"" + k + "\"");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, last) << k << " out of order";
    last = pos;
  }
  auto back = DecodeUpdateInfo(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().latest_ver, "5.2.0");
  EXPECT_EQ(back.value().checksum, "sha256:ab");
  EXPECT_FALSE(DecodeUpdateInfo(R"({"latest_ver":5})").ok());
  EXPECT_FALSE(DecodeUpdateInfo("garbage").ok());
}

TEST(UpdateProgress, Line) {
  struct Case {
    std::string_view name;
    // Byte counts; a total of 0 means the size is unknown, which drops the bar, the percentage and
    // the time left.
    std::int64_t got, total;
    double seconds;
    std::string want;
  };
  // The rate is got divided by seconds, and the time left is the remainder divided by that rate.
  // In the last case 1 MiB took 1 s, so the other 99 MiB need 99 s, shown as 1m39s. With no time
  // elapsed the rate shows as 0 and the time left as --, since neither can be computed.
  const Case cases[] = {
      {"half with rate", 512 * 1024, 1024 * 1024, 1.0, "[=====>    ]  50% 512.0 KiB / 1.0 MiB  512.0 KiB/s  剩余 1s"},
      {"done", 1024, 1024, 2.0, "[==========] 100% 1.0 KiB / 1.0 KiB  512 B/s  剩余 0s"},
      {"unknown total", 3 * 1024 * 1024, 0, 3.0, "3.0 MiB  1.0 MiB/s"},
      {"nothing yet", 0, 2048, 0.0, "[>         ]   0% 0 B / 2.0 KiB  0 B/s  剩余 --"},
      {"minutes left", 1024 * 1024, 100 * 1024 * 1024, 1.0,
       "[>         ]   1% 1.0 MiB / 100.0 MiB  1.0 MiB/s  剩余 1m39s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 10 is the bar width between the brackets: 50% gives five = signs, the > and four spaces.
    EXPECT_EQ(cli::ProgressLine(c.got, c.total, c.seconds, 10), c.want);
  }
}

// The default applies to an empty line only. End of input gives an error even when the default is
// yes, so a closed stdin can't start an update. An unclear answer repeats the question.
TEST(UpdateQuestion, AnswersAndDefault) {
  struct Case {
    std::string_view name;
    std::string input;
    bool defaultYes;
    std::string want;  // "yes", "no" or the error text
    int prompts;       // how often the question was shown
  };
  const Case cases[] = {
      {"empty line takes the default yes", "\n", true, "yes", 1},
      {"empty line takes the default no", "\n", false, "no", 1},
      {"n", "n\n", true, "no", 1},
      {"upper-case YES", "YES\n", false, "yes", 1},
      {"unclear answer asks again", "maybe\nno\n", true, "no", 2},
      {"end of input is not a yes", "", true, "EOF", 1},
      {"end of input after an unclear answer", "maybe\n", true, "EOF", 2},
      {"last line without a line end", "y", false, "yes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is written before anyone reads, which works because these short texts fit in the
    // pipe's buffer. The write end is then closed, or a read past the last answer would block
    // instead of seeing end of input.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    std::FILE* out = std::tmpfile();
    auto r = cli::AskYesNo("是否现在更新", c.defaultYes, fds[0], out);
    ::close(fds[0]);
    std::string got = r.ok() ? (r.value() ? "yes" : "no") : r.error().message();
    EXPECT_EQ(got, c.want);
    // C requires a reposition between writing and reading the same stream; this one also goes back
    // to the first prompt.
    std::rewind(out);
    std::string shown;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) {
      shown.append(buf, n);
    }
    std::fclose(out);
    int prompts = 0;
    // Stepping pos past each hit is needed, or find would return the same prompt forever.
    for (size_t pos = 0; (pos = shown.find("是否现在更新 [", pos)) != std::string::npos; ++pos) {
      ++prompts;
    }
    EXPECT_EQ(prompts, c.prompts) << shown;
  }
}

}  // namespace
}  // namespace orvel::update
