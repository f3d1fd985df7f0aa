#pragma once
// The JSON envelope {"code","message","data"} of every cloud and local-API reply.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvel::cloud {

// Result codes that occur in envelopes.
inline constexpr std::int64_t kCodeSuccess = 0;
inline constexpr std::int64_t kCodeError = 500;
inline constexpr std::int64_t kCodeNotLogin = 1002;
inline constexpr std::int64_t kCodeUnreachable = 1005;
inline constexpr std::int64_t kCodeNewVersion = 2000;
inline constexpr std::int64_t kCodeNewest = 2001;
inline constexpr std::int64_t kCodeCloudTimeout = 10000;
inline constexpr std::int64_t kCodeConfigUnchanged = 30001;

struct R {
  std::int64_t Code = 0;
  std::string Message;
  nlohmann::json Data;  // null when not set

  // Chainable setters: each changes this envelope and returns it.
  R& Success(std::string message, nlohmann::json data);
  R& SuccessMessage(std::string message);
  R& SuccessData(nlohmann::json data);
  R& Ok(nlohmann::json data);
  R& OkMsg(std::string message, nlohmann::json data);
  R& Error(std::string message);
  R& NotLogin();

  // Fills the three fields from a JSON text; keys are matched without regard to case and
  // unknown keys ignored. On failure the fields read so far stay filled.
  orvel::Error ParseBytes(std::string_view text);

  // {"code":..,"data":..,"message":..} (all three keys always present).
  nlohmann::json ToJson() const;
  std::string Dump() const;
};

// The body of a request as an envelope: a request error passes through unchanged; otherwise
// the parsed envelope, or the parse error.
Result<R> BytesToR(const Result<std::string>& body);

}  // namespace orvel::cloud
