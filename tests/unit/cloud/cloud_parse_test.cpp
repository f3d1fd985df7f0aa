// Hostile cloud replies through every decoder: nesting, numbers out of range, codes that no
// 64-bit integer holds.
#include <gtest/gtest.h>

#include <string>

#include "cloud/client_message.h"
#include "cloud/login.h"
#include "cloud/r.h"

namespace orvel::cloud {
namespace {

// Gives balanced brackets, for example [[[]]] for 3, so the text is valid JSON and depth is the
// only thing wrong with it. The count must not be negative, as the cast would turn it into a huge
// length.
std::string deep(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

const std::string kValidData = R"({"network_name":"office","password":"N3tKey"})";

// Sends each body through three decoders. The message decoder has no column of its own and must
// accept or refuse together with BytesToR, while the login decoder may be stricter.
TEST(CloudParseTest, EveryDecoderRefusesHostileReplies) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantEnvelopeErr;  // part of BytesToR's error; "" = accepted
    std::string wantLoginErr;     // part of ParseRespClientLogin's error; "" = accepted
  };
  const std::string depthErr = "json: nesting deeper than 128 levels";
  // The outer object counts as a level, so 127 arrays inside it reach the limit of 128 and pass. A
  // code must be integral and fit a signed 64-bit integer: 1002.0 passes, 2^63 is one too large,
  // and -2^63 just fits. The bad rule id fails only the login decoder, because the envelope leaves
  // the content of data undecoded.
  const Case cases[] = {
      {"device list nested 200000 levels", R"({"code":0,"message":"ok","data":)" + deep(200000) + "}", depthErr,
       depthErr},
      {"deep extra key beside valid data",
       R"({"code":0,"message":"ok","data":)" + kValidData + R"(,"extra":)" + deep(100000) + "}", depthErr, depthErr},
      {"code 1e300", R"({"code":1e300,"message":"ok"})", "json: cannot unmarshal number into field code of type int",
       "cannot unmarshal number into field code of type int"},
      {"code 1e400", R"({"code":1e400})", "number overflow", "number overflow"},
      {"code -1e999", R"({"code":-1e999})", "number overflow", "number overflow"},
      {"code 2^63 as a float", R"({"code":9223372036854775808.0})", "into field code of type int",
       "into field code of type int"},
      {"code above int64", R"({"code":18446744073709551615})", "into field code of type int",
       "into field code of type int"},
      {"rule id 1e300", R"({"code":0,"data":{"forwardList":[{"forward_id":1e300}]}})", "",
       "cannot unmarshal number into field forward_id of type int"},
      {"integral float code", R"({"code":1002.0,"data":)" + kValidData + "}", "", ""},
      {"lowest code", R"({"code":-9223372036854775808})", "", ""},
      {"nesting at the limit", R"({"code":0,"extra":)" + deep(127) + "}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each result starts as an error, so a decoder that did not assign one could not pass as
    // having accepted the body.
    Result<R> envelope = Errorf("unset");
    Result<RespClientLogin> login = Errorf("unset");
    Result<RespMessage> message = Errorf("unset");
    // Bad input has to come back as an error value. An exception from a decoder fails the test
    // here.
    ASSERT_NO_THROW({
      envelope = BytesToR(Result<std::string>(c.body));
      login = ParseRespClientLogin(c.body);
      message = ParseRespMessage(c.body);
    });
    if (c.wantEnvelopeErr.empty()) {
      EXPECT_TRUE(envelope.ok()) << "got error " << envelope.error().message();
      EXPECT_TRUE(message.ok()) << "got error " << message.error().message();
    } else {
      ASSERT_FALSE(envelope.ok()) << "got an envelope, want error " << c.wantEnvelopeErr;
      EXPECT_NE(envelope.error().message().find(c.wantEnvelopeErr), std::string::npos)
          << "got " << envelope.error().message();
      EXPECT_FALSE(message.ok()) << "got a message envelope, want an error";
    }
    if (c.wantLoginErr.empty()) {
      EXPECT_TRUE(login.ok()) << "got error " << login.error().message();
    } else {
      ASSERT_FALSE(login.ok()) << "got a configuration, want error " << c.wantLoginErr;
      EXPECT_NE(login.error().message().find(c.wantLoginErr), std::string::npos) << "got " << login.error().message();
    }
  }
}

// The float 1002.0 becomes the integer 1002, and nested data stays reachable by key and index.
TEST(CloudParseTest, EnvelopeKeepsCodeAndMovesData) {
  auto r = BytesToR(Result<std::string>(std::string(R"({"code":1002.0,"message":"m","data":{"a":[1,2]}})")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Code, 1002);
  EXPECT_EQ(r->Data["a"][1], 2);
}

// The answer holds a valid network key but cannot be parsed for its depth, so there are no fields
// to mask one by one. The result must be the parse error alone: under 200 characters from an input
// of more than 200000.
TEST(CloudParseTest, RedactionOfAnUnreadableAnswerShowsNoneOfIt) {
  const std::string answer = R"({"code":0,"data":)" + kValidData + R"(,"extra":)" + deep(100000) + "}";
  std::string got = RedactConfigAnswer(answer);
  EXPECT_EQ(got.find("N3tKey"), std::string::npos) << "network key in the redacted text";
  EXPECT_LT(got.size(), 200u) << got;
  EXPECT_NE(got.find("nesting deeper"), std::string::npos) << got;
}

}  // namespace
}  // namespace orvel::cloud
