// Numbers with more than one sign, or at the edge of the 64-bit range, in the port validator.
#include <gtest/gtest.h>

#include "api/validate.h"

namespace orvel::api {
namespace {

TEST(ValidatePortSignTest, OneOptionalSignOnly) {
  struct Case {
    std::string_view in;
    std::string want;  // "" = accepted
  };
  // The input must first parse as one optional sign and digits, then fit in 64 bits, and is then
  // held against 1-65535. So -9223372036854775808 parses and fails the port range, while one lower
  // already fails as value out of range. The range message shows the parsed number, which is why
  // "-0" comes back as 0.
  const Case cases[] = {
      {"--5", "端口格式有误: strconv.Atoi: parsing \"--5\": invalid syntax"},
      {"+-5", "端口格式有误: strconv.Atoi: parsing \"+-5\": invalid syntax"},
      {"-+5", "端口格式有误: strconv.Atoi: parsing \"-+5\": invalid syntax"},
      {"++5", "端口格式有误: strconv.Atoi: parsing \"++5\": invalid syntax"},
      {"--9223372036854775808", "端口格式有误: strconv.Atoi: parsing \"--9223372036854775808\": invalid syntax"},
      {"-9223372036854775808", "端口[-9223372036854775808]超出范围，有效范围: 1-65535"},
      {"-9223372036854775809", "端口格式有误: strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
      {"9223372036854775807", "端口[9223372036854775807]超出范围，有效范围: 1-65535"},
      {"9223372036854775808", "端口格式有误: strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"+", "端口格式有误: strconv.Atoi: parsing \"+\": invalid syntax"},
      {"+5", ""},
      {"-0", "端口[0]超出范围，有效范围: 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Error err = validatePort(c.in);
    // No error becomes an empty string, so one comparison covers both acceptance and the exact
    // text.
    std::string got = err ? err.message() : "";
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

}  // namespace
}  // namespace orvel::api
