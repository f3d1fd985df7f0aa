#pragma once
// Where the cloud API lives, and its paths.
#include <string>
#include <string_view>

namespace orvel::cloud {

inline constexpr std::string_view kPathNetworkingConfig = "/open/client/v5/networking/config";
inline constexpr std::string_view kPathVerifyAccount = "/open/client/v2/verification/accountNumber?";
inline constexpr std::string_view kPathClientStatus = "/open/api/client/status/v2?";
inline constexpr std::string_view kPathClientListMap = "/open/api/client/listMap/v5";
inline constexpr std::string_view kPathInterconnectionAdd = "/open/client/v1/interconnection/add";
inline constexpr std::string_view kPathUploadLog = "/open/api/client/upload/log/v2";

// The client version sent to the cloud.
inline constexpr std::string_view kClientVersion = "5.1.5";

// ORVEL_API_URL when set and non-empty (verbatim), else the built-in address.
std::string getAPIEndpoint();
// The base address immediately followed by path.
std::string getFullAPIUrl(std::string_view path);

}  // namespace orvel::cloud
