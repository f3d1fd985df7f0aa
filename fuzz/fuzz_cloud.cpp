// Cloud replies: the envelope, the configuration answer, the message envelope and the log
// redaction of the configuration answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/client_message.h"
#include "cloud/login.h"
#include "cloud/r.h"
#include "log/log.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (log::Configure(log::Options{}), true);  // no log output while fuzzing
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto envelope = cloud::BytesToR(Result<std::string>(text));
  if (envelope.ok()) {
    (void)envelope->Dump();
  }
  (void)cloud::ParseRespMessage(text);
  auto login = cloud::ParseRespClientLogin(text);
  if (login.ok()) {
    (void)cloud::ToJSONText(login->Data);
    for (const auto& rule : login->Data.ForwardList) {
      (void)cloud::ToJson(rule);
    }
  }
  (void)cloud::RedactConfigAnswer(text);
  return 0;
}
