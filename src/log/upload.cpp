#include "log/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "config/config.h"
#include "log/log.h"
#include "util/run_dir.h"

namespace orvel::log {
namespace {

// Only the start of the reply goes into the log line.
constexpr std::size_t kMaxLoggedReply = 64 * 1024;

// The upload has no overall limit (a slow line may take long); the connect limit and the
// low-speed rule end it when the server does not connect or stops moving data.
Error post(const std::map<std::string, std::string>& fields, cloud::httpx::MultipartPart file, const std::string& url,
           const UploadTimings& timings) {
  cloud::httpx::Request req;
  req.method = "POST";
  req.url = url;
  req.timeout = std::chrono::milliseconds(0);
  req.connectTimeout = timings.connectTimeout;
  req.lowSpeedBytes = timings.lowSpeedBytesPerSecond;
  req.lowSpeedTime = timings.lowSpeedTime;
  req.multipart.push_back(std::move(file));
  for (const auto& [name, value] : fields) {
    req.multipart.push_back({name, value, "", "", ""});
  }
  std::string reply;
  req.onData = [&reply](std::string_view piece) {
    if (reply.size() < kMaxLoggedReply) {
      reply.append(piece.substr(0, kMaxLoggedReply - reply.size()));
    }
    return true;
  };
  auto got = cloud::httpx::Exchange(req);
  if (got.error) {
    return Error(fmt::format("Post \"{}\": {}", url, got.error.message()));
  }
  if (got.status != 200) {
    return Error(fmt::format("failed to upload file: status code {}", got.status));
  }
  LOG_INFO("UploadLog response:{}", reply);
  return {};
}

}  // namespace

UploadTarget UploadTarget::Default() {
  UploadTarget t;
  t.url = cloud::getFullAPIUrl(cloud::kPathUploadLog);
  t.logPath = (std::filesystem::path(ResPath()) / "orvel.log").string();
  t.username = config::GetString("account_number");
  return t;
}

Error UploadLog(const std::string& content) { return UploadLog(content, UploadTarget::Default()); }

Error UploadLog(const std::string& content, const UploadTarget& target) {
  // Checked before anything is sent; the file itself is read from disk while it is sent, so
  // a large log never sits in memory whole.
  int fd = ::open(target.logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", target.logPath, std::strerror(errno)));
  }
  ::close(fd);
  std::map<std::string, std::string> fields{{"username", target.username}, {"content", content}};
  return post(fields, {"file", "", target.logPath, target.logPath, "application/octet-stream"}, target.url,
              target.timings);
}

Error UploadFile(const std::map<std::string, std::string>& fields, const std::string& path, const std::string& data,
                 const std::string& url, const UploadTimings& timings) {
  return post(fields, {"file", data, "", path, "application/octet-stream"}, url, timings);
}

}  // namespace orvel::log
