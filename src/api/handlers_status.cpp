/*
 * Answers the read-only routes: connection state, device information, settings, speed,
 * reachability of another device and the client list. Most replies are snapshots built from the
 * core app, its current client message and the config, wrapped by okData and RReply. A missing
 * client message is normal and turns into neutral values such as 0 or an empty text. The client
 * list joins the cloud's result with the local peer table and routes.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "api/client_list.h"
#include "api/handlers.h"
#include "api/params.h"
#include "app/core_app.h"
#include "build_config.h"
#include "cloud/httpx.h"
#include "cloud/queries.h"
#include "config/config.h"
#include "core/net_speed.h"
#include "json/json.h"
#include "log/log.h"

namespace orvel::api {
namespace {

cloud::R okData(std::string message, nlohmann::json data) {
  cloud::R r;
  r.Code = cloud::kCodeSuccess;
  r.Message = std::move(message);
  r.Data = std::move(data);
  return r;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut to 255
// characters still ends in NUL. A failure gives an empty name.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return "";
  }
  return buf;
}

// Null when there is no core app and also when the app has no client message, so callers need a
// single test. The shared pointer keeps the message alive while they read it.
std::shared_ptr<const cloud::ClientMessage> clientOf(const ApiDeps& deps) {
  auto app = deps.coreApp();
  return app ? app->Client() : nullptr;
}

// The peer table's rows may come as plain JSON or as the forgiving document model.
std::string rowText(const nlohmann::json& row, const char* key) {
  // A missing key or a value that is not a string gives an empty text, where a plain get would
  // throw.
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Which overload is called depends on the row type of peerTable, hence the attribute on this one.
[[maybe_unused]] std::string rowText(const json::JSONObject& row, const char* key) { return row.GetString(key); }

// The other daemon's root URL from a dotted IPv4 address; nothing else reaches the URL, so
// a caller cannot choose another host, port or path.
std::optional<std::string> peerURL(const std::string& lanAddr, int port) {
  in_addr a{};
  if (lanAddr.size() > INET_ADDRSTRLEN || ::inet_pton(AF_INET, lanAddr.c_str(), &a) != 1) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return fmt::format("http://{}:{}/", text, port);
}

}  // namespace

// Needs a core app. The number is 1 for Online alone, so Connected still reports 0; the text and
// isRun tell the other states apart.
Reply ClientStatus(const ApiDeps& deps) {
  auto status = deps.coreApp()->GetStatus();
  std::string text(app::String(status));
  return RReply(okData(text, {{"status", status == app::CoreStatus::Online ? 1 : 0},
                              {"message", text},
                              {"isRun", app::IsRunning(status)}}));
}

Reply CmdClientStatus(const ApiDeps& deps) {
  auto app = deps.coreApp();
  auto client = app->Client();
  return RReply(okData("", {{"status", std::string(app::String(app->GetStatus()))},
                            {"clientInfo", client ? client->NetworkingIp : ""}}));
}

Reply BaseInfoApi(const ApiDeps& deps) {
  auto client = clientOf(deps);
  std::int64_t ucID = client ? client->UcID : 0;
  std::string name = client ? client->ClientName : "";
  std::string ip = client ? client->NetworkingIp : "";
  // Before the first client message, or when it carries no name, the host's own name is shown.
  if (name.empty()) {
    name = hostName();
  }
  auto cidr = deps.localCIDR();
  nlohmann::json data = {{"appVersion", build::kVersion},
                         {"appUserName", config::GetString("account_number")},
                         {"lanAddr", ip.empty() ? "-" : ip},
                         {"clientName", name},
                         {"source_id", ucID},
                         {"source_subnet", cidr.value_or("")}};
  // For scripts (`orvel status --json`): the state as a number as well as its text, and the
  // network's name; this route answers before a login too, unlike the guarded status routes.
  auto app = deps.coreApp();
  // JSON null stands for "no core app", which keeps it distinct from a state whose number is 0.
  data["coreStatus"] = app ? nlohmann::json(static_cast<int>(app->GetStatus())) : nlohmann::json();
  data["coreStatusText"] = app ? nlohmann::json(std::string(app::String(app->GetStatus()))) : nlohmann::json();
  data["networkName"] = client ? client->NetworkName : "";
  // For `orvel diagnose`: whether this device's configuration needs iptables and ip.
  data["routeMode"] = client ? client->RouteMode : false;
  data["routedSubnets"] = client ? client->RouterConfig.size() : 0;
  return RReply(okData("获取成功！", std::move(data)));
}

Reply GetSettings() {
  return RReply(okData("", {{"autoStart", config::GetBool("autoStart")},
                            {"serviceRun", config::GetBool("serviceRun")},
                            {"forcedTransfer", config::GetInt("forcedTransfer")},
                            {"localUDPPort", config::GetString("localUDPPort")},
                            {"localIP", config::GetString("localIP")},
                            {"upnp", config::GetBool("upnp")}}));
}

Reply Speed(const ApiDeps& deps) {
  auto app = deps.coreApp();
  if (!app || app->GetStatus() != app::CoreStatus::Online) {
    return Fail("核心服务未连接");
  }
  // Reached just when Online; the speed is computed from the management port.
  auto s = core::ComputeNetSpeed(deps.mgmtPort);
  return RReply(okData("", {{"upload", s.Upload},
                            {"download", s.Download},
                            {"totalUpload", s.TotalUpload},
                            {"totalDownload", s.TotalDownload}}));
}

Reply Ping(const ApiDeps& deps, const Request& req) {
  std::string lanAddr = QueryValue(req, "lanAddr");
  if (lanAddr.empty()) {
    return Fail("参数错误！");
  }
  cloud::R r;
  auto url = peerURL(lanAddr, deps.peerApiPort);
  // Handled before any request goes out, with the same code and text as a failed connection below.
  if (!url) {
    // Not an address: as unreachable as an address nobody answers on.
    r.Code = cloud::kCodeUnreachable;
    r.Message = "连接失败！";
    return RReply(r);
  }
  auto body = cloud::httpx::GetWithTimeout(*url, deps.timings.pingTimeout);
  // Any HTTP answer counts, a refusal (403) included: the other daemon is there.
  if (body.ok() || body.error().message() == cloud::httpx::kErrStatusText) {
    return Succeed("连接成功！");
  }
  r.Code = cloud::kCodeUnreachable;
  r.Message = "连接失败！";
  return RReply(r);
}

Reply GetClientID(const ApiDeps& deps) {
  auto client = clientOf(deps);
  // The ID is sent as text here, while the other routes send it as a number; "0" means no client
  // message yet.
  return RReply(okData("", std::to_string(client ? client->UcID : 0)));
}

Reply GetSourceInfo(const ApiDeps& deps) {
  auto client = clientOf(deps);
  auto cidr = deps.localCIDR();
  return RReply(okData("获取成功", {{"source_id", client ? client->UcID : 0}, {"source_subnet", cidr.value_or("")}}));
}

Reply ClientListNew(const ApiDeps& deps, const Request& req) {
  cloud::httpx::Form params{{"uuid", {config::GetString("account_number")}}};
  auto result = cloud::GetResult(params, QueryValue(req, "cache"));
  if (!result.ok()) {
    return Fail(result.error().message());
  }
  cloud::R r = result.value();
  // Null data goes back unchanged with the cloud's code and message, as there is no list to merge
  // into.
  if (r.Data.is_null()) {
    return RReply(r);
  }
  ClientListInput in;
  // Without a client message the own address and the routes keep their defaults, and the list is
  // still built.
  if (auto client = clientOf(deps)) {
    in.ownIp = client->NetworkingIp;
    in.routes.assign(client->RouterConfig.begin(), client->RouterConfig.end());
  }
  // A row with missing fields is still passed on, with empty texts in their place.
  for (const auto& row : deps.peerTable()) {
    in.peers.push_back({rowText(row, "ip4addr"), rowText(row, "macaddr"), rowText(row, "mode")});
  }
  in.name = QueryValue(req, "name");
  r.Data = BuildClientList(r.Data, in);
  return RReply(r);
}

}  // namespace orvel::api
