#include "api/handlers_upload.h"

#include "api/handlers.h"
#include "api/params.h"
#include "log/log.h"
#include "log/upload.h"
#include "util/task.h"

namespace orvel::api {

Reply UploadLog(const Request& req, std::function<Error(const std::string&)> upload) {
  if (!upload) {
    upload = [](const std::string& content) { return log::UploadLog(content); };
  }
  // The caller does not wait for the upload, which may take long on a slow line.
  Go([content = FormValue(req, "content"), upload = std::move(upload)] {
    if (auto err = upload(content)) {
      LOG_ERROR("上传日志失败:{}", err.message());
    }
  });
  return Succeed("上传成功！");
}

}  // namespace orvel::api
