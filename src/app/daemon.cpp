#include "app/daemon.h"

#include <pwd.h>
#include <unistd.h>

#include "build_config.h"
#include "host/os_type.h"
#include "log/log.h"

namespace orvel::app {
namespace {

Result<std::string> currentUserName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found);
  if (rc != 0 || found == nullptr) {
    return Error(fmt::format("user: unknown userid {}", ::getuid()));
  }
  return std::string(found->pw_name);
}

}  // namespace

int RunDaemon(const std::string& mode) {
  auto user = currentUserName();
  std::string userName = user.value_or("");
  if (!user.ok()) {
    LOG_ERROR("主程序 | 获取当前用户名失败: {}", user.error().message());
    userName = "无法获取当前用户名";
  }
  LOG_INFO("主程序 | 服务启动 | 系统: {} | 版本: {} - {} | 用户: {}", host::String(host::GetOSType()), build::kVersion,
           build::kRevision, userName);
  (void)mode;
  return 0;
}

}  // namespace orvel::app
