/*
 * Runs four string validators through one table and compares the exact error text, or its absence,
 * for each input. A row carries the validator to call, so a single loop serves them all and the
 * trace names the failing row. Rewording a message in a validator therefore means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/validate.h"

namespace orvel::api {
namespace {

TEST(Validators, AcceptAndRefuseWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<Error(std::string_view)> validate;
    std::string in;
    std::string want;  // "" = accepted
  };
  // An empty string passes the forced-transfer and port checks. Port 65535 passes and 65536 fails
  // on range, while twenty nines do not fit in 64 bits and fail earlier, in parsing. Boolean words
  // are case-sensitive: true passes, TRUE is refused.
  const Case cases[] = {
      {"forced empty", validateForcedTransfer, "", ""},
      {"forced 2", validateForcedTransfer, "2", ""},
      {"forced 3", validateForcedTransfer, "3",
       "强制中转参数无效: 3，支持的值: 0(关闭), 1(UDP模式中转), 2(TCP模式中转)"},
      {"port empty", validatePort, "", ""},
      {"port 1", validatePort, "1", ""},
      {"port 65535", validatePort, "65535", ""},
      {"port +80", validatePort, "+80", ""},
      {"port 0", validatePort, "0", "端口[0]超出范围，有效范围: 1-65535"},
      {"port -5", validatePort, "-5", "端口[-5]超出范围，有效范围: 1-65535"},
      {"port 65536", validatePort, "65536", "端口[65536]超出范围，有效范围: 1-65535"},
      {"port abc", validatePort, "abc", "端口格式有误: strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"port 1.5", validatePort, "1.5", "端口格式有误: strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"port sign only", validatePort, "-", "端口格式有误: strconv.Atoi: parsing \"-\": invalid syntax"},
      {"port huge", validatePort, "99999999999999999999",
       "端口格式有误: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"ip v4", validateIP, "192.168.1.5", ""},
      {"ip v6", validateIP, "fe80::1", ""},
      {"ip bad", validateIP, "192.168.1", "IP地址格式无效: 192.168.1"},
      {"ip name", validateIP, "localhost", "IP地址格式无效: localhost"},
      {"bool true", validateBoolString, "true", ""},
      {"bool 0", validateBoolString, "0", ""},
      {"bool TRUE", validateBoolString, "TRUE", "布尔值格式无效: TRUE，支持的值: 0, 1, true, false"},
      {"bool yes", validateBoolString, "yes", "布尔值格式无效: yes，支持的值: 0, 1, true, false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.validate(c.in);
    std::string got = err ? err.message() : "";
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

}  // namespace
}  // namespace orvel::api
