#pragma once
// Internal: the log-upload route.
#include <functional>
#include <string>

#include "api/http_request.h"

#include "api/router.h"
#include "util/result.h"

namespace orvel::api {

// POST /api/upload, form `content`: starts the upload in the background and succeeds at once
// with "上传成功！"; a failed upload is logged. upload is log::UploadLog when empty.
Reply UploadLog(const Request& req, std::function<Error(const std::string&)> upload = {});

}  // namespace orvel::api
