#include "log/upload.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "cloud/endpoint.h"
#include "config/config.h"
#include "log/log.h"
#include "util/run_dir.h"

namespace orvel::log {
namespace {

// Only the start of the reply goes into the log line.
constexpr std::size_t kMaxLoggedReply = 64 * 1024;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (out->size() < kMaxLoggedReply) {
    out->append(data, std::min(n, kMaxLoggedReply - out->size()));
  }
  return n;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  return ss.str();
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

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
  auto data = readWholeFile(target.logPath);
  if (!data.ok()) {
    return data.error();
  }
  std::map<std::string, std::string> fields{{"username", target.username}, {"content", content}};
  return UploadFile(fields, target.logPath, data.value(), target.url, target.timings);
}

Error UploadFile(const std::map<std::string, std::string>& fields, const std::string& path, const std::string& data,
                 const std::string& url, const UploadTimings& timings) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The shared cloud client always sets an overall limit; this request must not have one.
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    return Error("curl_easy_init failed");
  }
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h.get()));
  curl_mimepart* file = curl_mime_addpart(mime.get());
  curl_mime_name(file, "file");
  curl_mime_filename(file, path.c_str());
  curl_mime_type(file, "application/octet-stream");
  curl_mime_data(file, data.data(), data.size());
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }

  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // ignore proxy settings of the environment
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, timings.lowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timings.lowSpeedTime.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Error(fmt::format("Post \"{}\": {}", url, *errbuf != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Error(fmt::format("failed to upload file: status code {}", status));
  }
  LOG_INFO("UploadLog response:{}", reply);
  return {};
}

}  // namespace orvel::log
