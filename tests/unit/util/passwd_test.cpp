/*
 * Checks the lookup of a user's name and home directory by uid, first on passwd text held in
 * memory and then through the system's own file. Broken lines must be skipped without hiding the
 * valid entries after them, and a failed lookup gives an empty optional.
 */
#include "util/passwd.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace orvel {
namespace {

TEST(Passwd, FindsTheEntryOfTheUidAndSkipsBrokenLines) {
  const std::string text =
      "# comment line\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken:x:12\n"
      ":x:7:7::/nowhere:/bin/sh\n"
      "odd:x:1x:1::/odd:/bin/sh\n"
      "admin:x:1000:1000:Admin,,,:/home/admin:/bin/sh\n"
      "last:x:1001:1001::/home/last:/bin/ash";  // no newline at the end
  struct Case {
    uid_t uid;
    std::optional<PasswdEntry> want;
  } cases[] = {
      {0, PasswdEntry{"root", "/root"}},
      {1000, PasswdEntry{"admin", "/home/admin"}},
      {1001, PasswdEntry{"last", "/home/last"}},
      {7, std::nullopt},   // an entry without a name is no entry
      {1, std::nullopt},   // "1x" is not uid 1
      {12, std::nullopt},  // too few fields
      {4242, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto got = FindPasswdEntry(text, c.uid);
    // Stops on a mismatch, so c.want is known to hold a value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->name);
      EXPECT_EQ(got->home, c.want->home);
    }
  }
}

TEST(Passwd, LooksUpThisProcessInTheSystemFileAndFailsOnAMissingFile) {
  // Needs the uid that runs the tests to have a passwd entry; under a uid without one the next
  // assertion fails.
  auto me = LookUpUser(::getuid());
  ASSERT_TRUE(me.has_value());
  EXPECT_FALSE(me->name.empty());
  EXPECT_FALSE(LookUpUser(::getuid(), "/nonexistent/passwd").has_value());
}

}  // namespace
}  // namespace orvel
