#pragma once
// Device identity and the small encodings around it: machine id, device UUID, MD5 text,
// the configuration checksum and unpadded URL-safe Base64.
#include <string>

#include "util/result.h"

namespace orvel::config {

Result<std::string> GetMachineID();
Result<std::string> GetUUID();
// 32 lower-case hex digits.
std::string MD5(std::string_view text);
// Checksum of a remembered configuration (a JSON object text); "" for "".
Result<std::string> GetConfMd5(const std::string& jsonText);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

}  // namespace orvel::config
