/*
 * Validates and stores the advanced settings, and tells whether the stored account is still
 * accepted. Settings are read from the form, checked field by field and written in one call after
 * the last check has passed. The login check reads the account from the config and verifies it
 * against the cloud on each request.
 */
#include <functional>
#include <map>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/params.h"
#include "api/validate.h"
#include "cloud/login.h"
#include "config/config.h"
#include "log/log.h"

namespace orvel::api {

Reply AdvancedSettings(const Request& req) {
  static const char* const kFields[] = {"forcedTransfer", "localUDPPort", "localIP", "autoStart",
                                        "serviceRun",     "upnp",         "override"};
  std::map<std::string, std::string> v;
  for (const char* f : kFields) {
    v[f] = FormValue(req, f);
  }
  std::string pairs;
  for (const auto& [k, x] : v) {  // map order, as a map prints
    pairs += (pairs.empty() ? "" : " ") + k + ":" + x;
  }
  LOG_INFO("高级参数设置: map[{}]", pairs);

  struct Check {
    const char* field;
    std::function<Error(std::string_view)> validate;
    const char* logText;
    const char* replyText;
  };
  const Check checks[] = {
      {"forcedTransfer", validateForcedTransfer, "强制中转参数校验失败: ", "强制中转参数错误: "},
      {"localUDPPort", validatePort, "本地UDP端口参数校验失败: ", "本地UDP端口参数错误: "},
      {"localIP", validateIP, "本机IP地址参数校验失败: ", "本机IP地址参数错误: "},
      {"autoStart", validateBoolString, "自动启动参数校验失败: ", "自动启动参数错误: "},
      {"serviceRun", validateBoolString, "服务运行参数校验失败: ", "服务运行参数错误: "},
      {"upnp", validateBoolString, "UPNP参数校验失败: ", "UPNP参数错误: "},
      {"override", [](std::string_view t) { return t == "n" ? Error() : validateBoolString(t); },
       "覆盖设置参数校验失败: ", "覆盖设置参数错误: "},
  };
  // The first failing field ends the request, so nothing is written unless all seven pass. Besides
  // the boolean texts, override also takes "n".
  for (const auto& c : checks) {
    if (Error err = c.validate(v[c.field])) {
      LOG_ERROR("{}{}", c.logText, err.message());
      return Fail(c.replyText + err.message());
    }
  }
  if (Error err = config::WriteAdvancedSettings(v["forcedTransfer"], v["localUDPPort"], v["localIP"], v["autoStart"],
                                                v["serviceRun"], v["upnp"], v["override"])) {
    LOG_ERROR("高级参数设置失败: {}", err.message());
    return Fail("高级参数设置失败");
  }
  return Succeed("高级参数设置成功");
}

// The reply starts as "not logged in" and is changed just for a success or a network problem. A
// missing account or password answers without asking the cloud.
Reply IsLogin() {
  cloud::R r;
  r.Code = cloud::kCodeNotLogin;
  r.Message = "未登录";
  std::string account = config::GetString("account_number");
  std::string password = config::GetPassword();
  if (account.empty() || password.empty()) {
    return RReply(r);
  }
  if (Error err = cloud::VerificationAccountNumber(account, password)) {
    // The network case is recognised by the wording of the error, so that text must stay the same
    // in the code that produces it. Without the match, an offline device would be reported as
    // logged out.
    if (err.message().find("请检查您的网络连接") != std::string::npos) {
      r.Code = cloud::kCodeCloudTimeout;
      r.Message = "网络请求超时，请检查您的网络连接！";
    }
    return RReply(r);
  }
  return Succeed("已登录");
}

}  // namespace orvel::api
