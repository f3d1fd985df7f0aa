/*
 * Pins down two text conversions: GetSockPort, which turns an address into a port number or an
 * exact error message, and FormatLastSeen, which turns Unix seconds into local time. The first
 * runs through a table of addresses. The second switches the time zone of the whole process and
 * puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/mgmt.h"

namespace orvel::core {
namespace {

TEST(GetSockPort, ParsesThePortAfterTheOnlyColon) {
  struct Case {
    std::string address;
    int want;
    std::string wantErr;
  };
  // The address must split at colons into exactly two parts, so a bare number and the bracketed
  // IPv6 form are both refused. An empty host is accepted: ":0" gives port 0.
  const std::vector<Case> cases = {
      {"0.0.0.0:40000", 40000, ""},
      {"127.0.0.1:5644", 5644, ""},
      {":0", 0, ""},
      {"host:+12", 12, ""},
      {"40000", 0, "split length != 2"},
      {"", 0, "split length != 2"},
      {"[::]:40000", 0, "split length != 2"},
      {"a:b:c", 0, "split length != 2"},
      {"0.0.0.0:", 0, "strconv.Atoi error: strconv.Atoi: parsing \"\": invalid syntax"},
      {"0.0.0.0:40k", 0, "strconv.Atoi error: strconv.Atoi: parsing \"40k\": invalid syntax"},
      {"0.0.0.0:99999999999", 0, "strconv.Atoi error: strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = GetSockPort(c.address);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << "got error " << got.error().message();
      EXPECT_EQ(*got, c.want) << "got " << *got << ", want " << c.want;
    } else {
      ASSERT_FALSE(got.ok()) << "got " << *got << ", want error " << c.wantErr;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

TEST(FormatLastSeen, UsesLocalTimeWithPaddedFields) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library may keep using the old zone until tzset is called, so it follows each change of
  // TZ.
  tzset();
  EXPECT_EQ(FormatLastSeen(1751011690), "2025-06-27 16:08:10");
  // Zero is formatted like any other time: the epoch moved eight hours ahead.
  EXPECT_EQ(FormatLastSeen(0), "1970-01-01 08:00:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLastSeen(1751011690), "2025-06-27 08:08:10");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace orvel::core
