// Version check and update routes.
#include <fmt/format.h>

#include "api/handlers.h"
#include "cloud/r.h"
#include "update/update.h"

namespace orvel::api {

Reply CheckVersion() {
  update::UpdateManager m(std::string(update::kRunningVersion), std::string(update::kDefaultChannel),
                          update::getUpdateFilePath());
  auto r = m.CheckUpdate();
  if (!r.ok()) {
    return Fail(r.error().message());
  }
  cloud::R reply;
  if (r.value().HasUpdate) {
    reply.Code = cloud::kCodeNewVersion;
    reply.Message = "有新版本:" + r.value().LatestVer;
  } else {
    reply.Code = cloud::kCodeNewest;
    reply.Message = "当前已是最新版本";
  }
  return RReply(reply);
}

Reply UpdateVersion() {
  // Downloads, verifies and parks the file, then asks this daemon to restart; the restart
  // waits long enough for this reply to leave.
  if (auto err = update::ForceUpdateWithChannel(std::string(update::kRunningVersion),
                                                std::string(update::kDefaultChannel))) {
    return Fail(err.message());
  }
  return Succeed("更新成功！");
}

}  // namespace orvel::api
