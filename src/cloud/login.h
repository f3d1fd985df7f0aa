#pragma once
// Account login: turning the stored account into this device's network configuration, checking
// an account without fetching one, and resolving supernode names for the core's command line.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client_message.h"
#include "cloud/httpx.h"
#include "host/interfaces.h"
#include "host/os_type.h"
#include "util/result.h"

namespace orvel::cloud {

inline constexpr std::string_view kErrEmptyAccount = "账号或密码不能为空";
inline constexpr std::string_view kErrMemberAccount = "请使用成员账号登陆";
inline constexpr std::string_view kErrParseConfig = "解析VPN配置信息失败";

struct LoginTimings {
  std::chrono::milliseconds requestTimeout = httpx::kDefaultTimeout;
};

// The host facts the configuration request reports; empty members use the real host.
struct LoginEnv {
  std::function<Result<host::Interface>()> localInterface;
  std::function<Result<std::string>()> hostname;
  std::function<host::OSType()> osType;
};

// True for eleven digits beginning with 1 (a phone number: the owner's account, not a member's).
bool IsMobileAccount(std::string_view account);

// The configuration request with its process-lifetime memory (the last full answer and the
// last configuration), so the cloud can answer 30001 "unchanged". Thread-safe; the daemon
// calls it from the connection task only.
class ConfigClient {
 public:
  explicit ConfigClient(LoginEnv env = {}, LoginTimings timings = {});

  Result<ClientMessage> Login(const std::string& account, const std::string& password);
  // Adds conf_md5 to form and performs the request; the answer text (the remembered one for 30001).
  Result<std::string> getConfig(httpx::Form form);

 private:
  LoginEnv env_;
  LoginTimings timings_;
  std::mutex mu_;  // guards below
  std::string lastConfigText_;
  std::string lastFullAnswer_;
};

// The process-wide configuration client.
ConfigClient& DefaultConfigClient();
Result<ClientMessage> Login(const std::string& account, const std::string& password);

// Sources of the machine id sent with the account check; empty members use the real ones.
struct VerifyEnv {
  std::function<Result<std::string>()> machineID;
  std::function<Result<std::string>()> uuid;
  std::chrono::milliseconds requestTimeout = httpx::kDefaultTimeout;
};
// No error when the cloud accepts the account and password.
Error VerificationAccountNumber(const std::string& account, const std::string& password, const VerifyEnv& env = {});

// Host name lookups: the addresses of a name, best first.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> SystemResolve(const std::string& host);
// "name:port" becomes "address:port" ("[v6]:port"); anything else comes back unchanged.
std::string ResolveSupernodeAddress(std::string_view address, const Resolver& resolve = SystemResolve);

// The configuration answer with the network key left out, for the log.
std::string RedactConfigAnswer(std::string_view answer);

}  // namespace orvel::cloud
