/*
 * Answers the start-at-boot routes by changing the system registration first and the stored
 * settings second. Outside Docker, where they all refuse, the handlers build a fresh registration
 * object per request through one replaceable, mutex-guarded factory. The set and disable routes
 * clear both modes and then record the result as two config keys through storeKeys. The boot route
 * just toggles the service registration and leaves those keys alone, while the status route reads
 * the registrations, not the keys.
 */
#include "api/handlers_autostart.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "api/params.h"
#include "config/config.h"
#include "json/json.h"
#include "log/log.h"

namespace orvel::api {
namespace {

std::mutex factoryMu;  // guards below
std::function<autostart::AutostartLinux()> factory;

// Copies the factory under the lock but calls it after the lock is released, so a slow factory
// blocks nobody and one that calls SetAutostartFactory does not deadlock. An empty factory means
// the default registration.
autostart::AutostartLinux registration() {
  std::function<autostart::AutostartLinux()> make;
  {
    std::lock_guard lock(factoryMu);
    make = factory;
  }
  return make ? make() : autostart::Default();
}

// Both keys as the texts "true"/"false". The store's writer keeps every other key (override
// "n") and writes the file back.
Error storeKeys(bool autoStart, bool serviceRun) {
  return config::WriteAdvancedSettings("", "", "", autoStart ? "true" : "false", serviceRun ? "true" : "false", "",
                                       "n");
}

constexpr const char* kDocker = "Docker环境不支持开机启动";

}  // namespace

void SetAutostartFactory(std::function<autostart::AutostartLinux()> make) {
  std::lock_guard lock(factoryMu);
  factory = std::move(make);
}

Reply GetAutostartStatus() {
  if (autostart::InDocker()) {
    return Fail(kDocker);
  }
  auto a = registration();
  auto service = a.IsRegister();
  // A failed query is logged and then counts as "not enabled" in MakeStatus below, so the route
  // still replies with success.
  if (!service.ok()) {
    LOG_ERROR("检查服务自启动状态失败: {}", service.error().message());
  }
  auto gui = a.IsRegisterGui();
  if (!gui.ok()) {
    LOG_ERROR("检查GUI自启动状态失败: {}", gui.error().message());
  }
  auto s = autostart::MakeStatus(service.ok() && service.value(), gui.ok() && gui.value());
  // The status keys keep their documented order.
  nlohmann::ordered_json data;
  data["serviceEnabled"] = s.serviceEnabled;
  data["guiEnabled"] = s.guiEnabled;
  data["currentMode"] = s.currentMode;
  nlohmann::ordered_json body;
  body["code"] = cloud::kCodeSuccess;
  body["data"] = data;
  body["message"] = "获取自启动状态成功";
  Reply reply;
  reply.body = body.dump();
  return reply;
}

Reply SetAutostart(const Request& req) {
  if (autostart::InDocker()) {
    return Fail(kDocker);
  }
  std::string mode = FormValue(req, "mode");
  if (mode.empty()) {
    return Fail("缺少mode参数");
  }
  if (mode != "service" && mode != "gui" && mode != "none") {
    return Fail("无效的模式参数，支持的模式: service, gui, none");
  }
  // Both modes are cleared before the chosen one is registered, so a switch from gui to service
  // does not keep the old entry. A failed clear is logged and the switch goes on.
  auto a = registration();
  if (Error err = a.Unregister()) {
    LOG_WARN("清除服务自启动失败: {}", err.message());
  }
  if (Error err = a.UnregisterGui()) {
    LOG_WARN("清除GUI自启动失败: {}", err.message());
  }
  std::string message;
  Error saveErr;
  // The keys (autoStart, serviceRun) become true/true for service, true/false for gui and
  // false/false for none. A failed registration returns before storeKeys, so the stored keys then
  // keep their old values.
  if (mode == "service") {
    if (Error err = a.Register()) {
      LOG_ERROR("设置服务自启动失败: {}", err.message());
      return Fail("设置服务自启动失败: " + err.message());
    }
    saveErr = storeKeys(true, true);
    message = "已设置服务模式开机自启动";
  } else if (mode == "gui") {
    if (Error err = a.RegisterGui()) {
      LOG_ERROR("设置GUI自启动失败: {}", err.message());
      return Fail("设置GUI自启动失败: " + err.message());
    }
    saveErr = storeKeys(true, false);
    message = "已设置GUI模式开机自启动";
  } else {
    saveErr = storeKeys(false, false);
    message = "已关闭开机自启动";
  }
  if (saveErr) {
    LOG_ERROR("保存配置失败: {}", saveErr.message());
    return Fail("设置成功但保存配置失败");
  }
  return Succeed(message);
}

// Every step runs even when an earlier one failed, so one broken mode does not keep the other
// enabled. The failures are gathered and joined with "; " into a single reply.
Reply DisableAutostart() {
  if (autostart::InDocker()) {
    return Fail(kDocker);
  }
  auto a = registration();
  std::vector<std::string> notes;
  if (Error err = a.Unregister()) {
    LOG_WARN("清除服务自启动失败: {}", err.message());
    notes.push_back("服务模式: " + err.message());
  }
  if (Error err = a.UnregisterGui()) {
    LOG_WARN("清除GUI自启动失败: {}", err.message());
    notes.push_back("GUI模式: " + err.message());
  }
  if (Error err = storeKeys(false, false)) {
    LOG_ERROR("保存配置失败: {}", err.message());
    notes.push_back("配置保存: " + err.message());
  }
  if (!notes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      joined += (i > 0 ? "; " : "") + notes[i];
    }
    return Fail("关闭开机自启动时出现以下错误: " + joined);
  }
  LOG_INFO("已成功关闭所有开机自启动设置");
  return Succeed("已成功关闭开机自启动");
}

Reply BootApi() {
  if (autostart::InDocker()) {
    return Fail("Docker环境不支持开机启动!");
  }
  auto a = registration();
  auto reg = a.IsRegister();
  // A failed query counts as not registered, so the toggle then tries to register.
  bool registered = reg.ok() && reg.value();
  Error err = registered ? a.Unregister() : a.Register();
  if (err) {
    LOG_ERROR("设置开机启动失败 Err:{}", err.message());
    return Fail("无法设置开机启动-请联系管理员进行适配!");
  }
  return Succeed(registered ? "关闭开机启动!" : "开启开机自启动!");
}

}  // namespace orvel::api
