/*
 * Logs an account in by posting its credentials and host facts, and remembers the last answer so
 * that an unchanged configuration can be reused. ConfigClient::Login builds the form; getConfig
 * adds the checksum, sends it and returns the fresh or the remembered answer text, which Login
 * then parses into a ClientMessage. The free Login goes through one shared client, so its calls
 * share that memory. The account check is a separate GET that leaves the memory alone, and
 * supernode resolution stands apart from both.
 */
#include "cloud/login.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/endpoint.h"
#include "cloud/r.h"
#include "config/identity.h"
#include "json/json.h"
#include "log/log.h"
#include "net/resolve.h"

namespace orvel::cloud {
namespace {

Result<std::string> systemHostname() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it is cut short.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Error(fmt::format("gethostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

bool isIPLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// host and port of "host:port" or "[v6]:port"; none when it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  // "[v6]:80" gives "v6" and "80", without the brackets; "[v6]" with no port gives none.
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    return std::make_pair(std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2)));
  }
  // Exactly one colon is required, so a bare IPv6 address is not split at its first colon. The
  // port text is not checked: "name:" gives an empty port.
  auto colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(address.substr(0, colon)), std::string(address.substr(colon + 1)));
}

}  // namespace

bool IsMobileAccount(std::string_view account) {
  if (account.size() != 11 || account[0] != '1') {
    return false;
  }
  for (char c : account) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::string RedactConfigAnswer(std::string_view answer) {
  auto parsed = json::ParseJson(answer);
  if (!parsed.ok() || !parsed->is_object()) {
    // Nothing of the text: it may still hold the key where it could not be found.
    return fmt::format("<{} bytes, not a JSON object{}>", answer.size(),
                       parsed.ok() ? std::string() : ": " + parsed.error().message());
  }
  nlohmann::json j = std::move(parsed).value();
  auto lower = [](std::string key) {
    for (auto& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
  };
  // Names are compared without case because the reader accepts "Data" or "PASSWORD" too. The loops
  // go on after a match, since one object can hold several spellings of a key.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object() || lower(it.key()) != "data") {
      continue;
    }
    auto& data = it.value();
    for (auto m = data.begin(); m != data.end();) {
      if (lower(m.key()) == "password") {
        // erase returns the next member; advancing the erased iterator would be invalid.
        m = data.erase(m);
      } else {
        ++m;
      }
    }
  }
  // With the default handler dump throws on invalid UTF-8; replace puts a substitute character
  // there, so logging cannot fail on such a text.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConfigClient::ConfigClient(LoginEnv env, LoginTimings timings) : env_(std::move(env)), timings_(timings) {
  // Empty members are filled in once here, which lets Login call them without a check.
  if (!env_.localInterface) {
    env_.localInterface = [] { return host::GetLocalInterface(); };
  }
  if (!env_.hostname) {
    env_.hostname = systemHostname;
  }
  if (!env_.osType) {
    env_.osType = [] { return host::GetOSType(); };
  }
}

Result<std::string> ConfigClient::getConfig(httpx::Form form) {
  std::string lastConfig;
  {
    // Only the copy is made under the lock; holding it across the request could block other
    // callers for the whole timeout.
    std::lock_guard lock(mu_);
    lastConfig = lastConfigText_;
  }
  auto md5 = config::GetConfMd5(lastConfig);
  // A failed checksum does not stop the request; the field goes out empty.
  form["conf_md5"] = {md5.ok() ? md5.value() : std::string()};
  auto body = httpx::PostFormWithTimeout(getFullAPIUrl(kPathNetworkingConfig), form, timings_.requestTimeout);
  if (!body.ok()) {
    return body.error();
  }
  auto parsed = ParseRespClientLogin(body.value());
  // Failures up to this point return before the memory is touched, so the previous answer stays
  // usable.
  if (!parsed.ok()) {
    return Error(std::string(kErrParseConfig));
  }
  std::lock_guard lock(mu_);
  // The caller gets the full remembered answer, not the short "unchanged" reply, and can parse it
  // like a fresh one.
  if (parsed->Code == kCodeConfigUnchanged) {
    return lastFullAnswer_;
  }
  // Both texts change under one lock so they stay a pair. Any other code replaces them, an error
  // answer included. The next checksum is taken over the re-encoded record, so spacing in the
  // reply has no effect on it.
  lastFullAnswer_ = body.value();
  lastConfigText_ = ToJSONText(parsed->Data);
  return body;
}

Result<ClientMessage> ConfigClient::Login(const std::string& account, const std::string& password) {
  if (account.empty() || password.empty()) {
    return Error(std::string(kErrEmptyAccount));
  }
  if (IsMobileAccount(account)) {
    return Error(std::string(kErrMemberAccount));
  }
  httpx::Form form;
  form["uuid"] = {account};
  form["password"] = {password};
  form["version"] = {std::string(kClientVersion)};
  auto iface = env_.localInterface();
  if (!iface.ok()) {
    // Login goes on without an interface, but the form then lacks the host name and system type as
    // well as the card's name, address and subnet.
    LOG_ERROR("获取本机网卡失败：{}", iface.error().message());
  } else {
    form["network_card_name"] = {iface->Name};
    form["internal_ip"] = {iface->Addr};
    form["subnet"] = {iface->Subnet};
    if (auto name = env_.hostname(); name.ok()) {
      form["hostname"] = {name.value()};
    }
    form["goos"] = {std::string(host::String(env_.osType()))};
  }
  auto answer = getConfig(std::move(form));
  if (!answer.ok()) {
    return answer.error();
  }
  if (log::Enabled(log::Level::Debug)) {  // the redaction re-parses the whole answer
    LOG_DEBUG("登录账号请求结果:{}", RedactConfigAnswer(answer.value()));
  }
  // The text may be the remembered answer and not the one getConfig has just parsed, so it is
  // parsed here.
  auto parsed = ParseRespClientLogin(answer.value());
  if (!parsed.ok()) {
    return parsed.error();
  }
  // Only this code is refused, with the cloud's own message; other codes return Data as parsed.
  if (parsed->Code == kCodeError) {
    return Error(parsed->Message);
  }
  return std::move(parsed.value().Data);
}

ConfigClient& DefaultConfigClient() {
  static ConfigClient* client = new ConfigClient();  // lives for the process
  return *client;
}

Result<ClientMessage> Login(const std::string& account, const std::string& password) {
  return DefaultConfigClient().Login(account, password);
}

Error VerificationAccountNumber(const std::string& account, const std::string& password, const VerifyEnv& env) {
  if (account.empty() || password.empty()) {
    return Error(std::string(kErrEmptyAccount));
  }
  httpx::Form query;
  query["uuid"] = {account};
  query["password"] = {password};
  // The machine id is tried first, then the UUID. If both fail, the check is still sent, without a
  // machineID key.
  auto machineID = env.machineID ? env.machineID() : config::GetMachineID();
  if (machineID.ok()) {
    query["machineID"] = {machineID.value()};
  } else {
    LOG_ERROR("获取machineID失败: {}", machineID.error().message());
    auto fallback = env.uuid ? env.uuid() : config::GetUUID();
    if (fallback.ok()) {
      query["machineID"] = {fallback.value()};
    } else {
      LOG_ERROR("获取备用machineID失败: {}", fallback.error().message());
    }
  }
  // The path constant already ends in "?", so the encoded form can follow directly.
  auto body = httpx::GetWithTimeout(getFullAPIUrl(kPathVerifyAccount) + httpx::EncodeForm(query), env.requestTimeout);
  if (!body.ok()) {
    LOG_ERROR("验证账号失败: {}", body.error().message());
    return body.error();
  }
  auto parsed = ParseRespMessage(body.value());
  if (!parsed.ok()) {
    LOG_ERROR("解析验证账号失败: {}", parsed.error().message());
    return parsed.error();
  }
  if (parsed->Code == kCodeError) {
    LOG_ERROR("验证账号失败: {}", parsed->Message);
    return Error(parsed->Message);
  }
  return {};
}

// Port 0 is passed because only the host part of each result is used; the resolver's order is
// kept.
Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  // The hosts file, then DNS; no name-service modules, bounded by the default deadline.
  auto found = net::Resolve(host, 0);
  if (!found.ok()) {
    return found.error();
  }
  std::vector<std::string> out;
  for (const auto& e : *found) {
    out.push_back(e.Host());
  }
  return out;
}

std::string ResolveSupernodeAddress(std::string_view address, const Resolver& resolve) {
  auto split = splitHostPort(address);
  // Text that does not split, or whose host is already numeric, goes back without a lookup.
  if (!split || isIPLiteral(split->first)) {
    return std::string(address);
  }
  const auto& [hostName, port] = *split;
  auto addrs = resolve(hostName);
  // An empty list counts as a failed lookup, since front() needs an element. The caller then gets
  // its original text back.
  if (!addrs.ok() || addrs->empty()) {
    std::string cause = addrs.ok() ? fmt::format("lookup {}: no such host", hostName) : addrs.error().message();
    LOG_ERROR("Resolve SupernodeAddress {} failed: {}", address, cause);
    return std::string(address);
  }
  const std::string& first = addrs->front();
  // Only an IPv6 address contains a colon; the brackets keep its colons apart from the one before
  // the port.
  if (first.find(':') != std::string::npos) {
    return "[" + first + "]:" + port;
  }
  return first + ":" + port;
}

}  // namespace orvel::cloud
