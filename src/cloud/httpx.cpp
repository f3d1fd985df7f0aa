#include "cloud/httpx.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "util/task.h"

namespace orvel::cloud::httpx {
namespace {

std::mutex optionsMu;  // guards below
ClientOptions pendingOptions;
bool clientCreated = false;

std::string_view statusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One transfer in flight. Owned by the caller's stack; the worker only touches it between
// being handed the job and fulfilling `done`.
struct Job {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;
  std::string statusLine;  // e.g. "404 Not Found"
  long status = 0;
  bool headersDone = false;
  bool sinkAborted = false;
  bool tooLarge = false;
  CURLcode rc = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::promise<void> done;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    job->headersDone = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    long code = 0;
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      code = code * 10 + (rest[i] - '0');
      ++i;
    }
    job->status = code;
    std::string_view reason = i < rest.size() ? rest.substr(i + 1) : std::string_view();
    if (reason.empty()) {
      reason = statusText(code);
    }
    job->statusLine = std::to_string(code);
    if (!reason.empty()) {
      job->statusLine += " ";
      job->statusLine += reason;
    }
  } else if (line == "\r\n" || line == "\n") {
    job->headersDone = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  size_t len = size * n;
  if (job->status != 200) {
    return len;  // discarded
  }
  if (job->request->onData) {
    if (!job->request->onData(std::string_view(data, len))) {
      job->sinkAborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (len > job->request->maxBodyBytes - job->body.size()) {
    job->tooLarge = true;
    job->body.clear();
    job->body.shrink_to_fit();
    return CURL_WRITEFUNC_ERROR;
  }
  job->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* job = static_cast<Job*>(user);
  if (job->request->stop.stop_requested()) {
    return 1;
  }
  if (job->request->onProgress && job->status == 200 && job->headersDone) {
    job->request->onProgress(static_cast<std::int64_t>(dlnow), static_cast<std::int64_t>(dltotal));
  }
  return 0;
}

// The shared client: one multi handle, one worker thread, jobs handed over through a queue.
class Client {
 public:
  explicit Client(const ClientOptions& options) : options_(options) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.maxIdleConnections);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    worker_ = std::thread([this] {
      NameThread("http-client");
      loop();
    });
  }

  // Runs the job to completion (any outcome) and returns when the worker let go of it.
  void Run(Job& job) {
    std::future<void> finished = job.done.get_future();
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(&job);
    }
    curl_multi_wakeup(multi_);
    finished.wait();
  }

  const ClientOptions& options() const { return options_; }

 private:
  void loop() {
    std::vector<Job*> active;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        while (!incoming_.empty()) {
          Job* job = incoming_.front();
          incoming_.pop_front();
          CURLMcode mc = curl_multi_add_handle(multi_, job->easy);
          if (mc != CURLM_OK) {
            job->rc = CURLE_FAILED_INIT;
            snprintf(job->errbuf, sizeof job->errbuf, "%s", curl_multi_strerror(mc));
            job->done.set_value();
            continue;
          }
          active.push_back(job);
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
          continue;
        }
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        for (auto it = active.begin(); it != active.end(); ++it) {
          if ((*it)->easy == easy) {
            Job* job = *it;
            active.erase(it);
            job->rc = rc;
            job->done.set_value();
            break;
          }
        }
      }
      // Stop requests are noticed by the progress callback, which runs at least once a second.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;  // guards below
  std::deque<Job*> incoming_;
  std::thread worker_;
};

Client& sharedClient() {
  // Created once, never destroyed: requests may still run while the process exits.
  static Client* client = [] {
    std::lock_guard lock(optionsMu);
    clientCreated = true;
    return new Client(pendingOptions);
  }();
  return *client;
}

// The transport's description of a failure, without the URL or its query.
std::string causeText(const Job& job, const std::string& url) {
  std::string cause = job.errbuf[0] != '\0' ? std::string(job.errbuf) : std::string(curl_easy_strerror(job.rc));
  auto scrub = [&cause](std::string_view what) {
    if (what.empty()) {
      return;
    }
    for (size_t pos = cause.find(what); pos != std::string::npos; pos = cause.find(what, pos)) {
      cause.replace(pos, what.size(), "");
    }
  };
  scrub(url);
  auto q = url.find('?');
  if (q != std::string::npos) {
    scrub(std::string_view(url).substr(q + 1));
  }
  return cause;
}

bool isTimeoutCode(CURLcode rc) { return rc == CURLE_OPERATION_TIMEDOUT; }

void configure(Job& job, const Request& req, const ClientOptions& opt) {
  CURL* h = job.easy;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, job.errbuf);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore proxy settings of the environment
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, req.timeout.count())));
  if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idleConnectionTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opt.expectContinueTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &job);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &job);

  for (const auto& [name, value] : req.headers) {
    job.headerList = curl_slist_append(job.headerList, (name + ": " + value).c_str());
  }
  if (!req.multipart.empty()) {
    job.mime = curl_mime_init(h);
    for (const auto& part : req.multipart) {
      curl_mimepart* p = curl_mime_addpart(job.mime);
      curl_mime_name(p, part.name.c_str());
      if (!part.filePath.empty()) {
        curl_mime_filedata(p, part.filePath.c_str());
        if (!part.fileName.empty()) {
          curl_mime_filename(p, part.fileName.c_str());
        }
      } else {
        curl_mime_data(p, part.value.data(), part.value.size());
      }
      if (!part.contentType.empty()) {
        curl_mime_type(p, part.contentType.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, job.mime);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method == "GET") {
    if (req.body.empty() && req.multipart.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (job.headerList != nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, job.headerList);
  }
}

}  // namespace

const Error& ErrTimeout() {
  static const Error e{std::string(kErrTimeoutText)};
  return e;
}
const Error& ErrRequest() {
  static const Error e{std::string(kErrRequestText)};
  return e;
}
const Error& ErrStatus() {
  static const Error e{std::string(kErrStatusText)};
  return e;
}
bool IsTimeout(const Error& err) { return err && err.message() == kErrTimeoutText; }

void SetClientOptions(const ClientOptions& options) {
  std::lock_guard lock(optionsMu);
  if (!clientCreated) {
    pendingOptions = options;
  }
}

std::string RedactURL(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form) {  // std::map: ascending byte order
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) {
        out += '&';
      }
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> Do(const Request& request) {
  Client& client = sharedClient();
  const std::string safeUrl = RedactURL(request.url);
  Job job;
  job.request = &request;
  job.easy = curl_easy_init();
  if (job.easy == nullptr) {
    LOG_ERROR("创建请求失败 {} {}: {}", request.method, safeUrl, "curl_easy_init failed");
    return ErrRequest();
  }
  configure(job, request, client.options());
  client.Run(job);
  CURLcode rc = job.rc;
  bool bodyStarted = job.status == 200 && job.headersDone;
  curl_easy_cleanup(job.easy);
  curl_mime_free(job.mime);
  curl_slist_free_all(job.headerList);

  if (rc != CURLE_OK) {
    std::string cause = causeText(job, request.url);
    if (bodyStarted) {
      // The 200 answer began; its body could not be read whole.
      if (job.tooLarge) {
        cause = fmt::format("响应超过上限 {} 字节", request.maxBodyBytes);
        LOG_ERROR("{} {} 读取响应失败: {}", request.method, safeUrl, cause);
        return Error(cause);
      }
      LOG_ERROR("{} {} 读取响应失败: {}", request.method, safeUrl, cause);
      return Error(job.sinkAborted ? std::string("读取响应被中止") : cause);
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      // The request could not be built from this URL.
      LOG_ERROR("创建请求失败 {} {}: {}", request.method, safeUrl, cause);
      return ErrRequest();
    }
    LOG_ERROR("{} {} 失败: {}", request.method, safeUrl, cause);
    if (isTimeoutCode(rc)) {
      return ErrTimeout();
    }
    return ErrRequest();
  }
  if (job.status != 200) {
    LOG_ERROR("{} {} 失败状态码: {}", request.method, safeUrl, job.statusLine);
    return ErrStatus();
  }
  return std::move(job.body);
}

Result<std::string> GetWithTimeout(const std::string& url, std::chrono::milliseconds limit) {
  Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = limit;
  return Do(req);
}

Result<std::string> PostFormWithContext(const Context& ctx, const std::string& url, const Form& form) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = EncodeForm(form);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    LOG_ERROR("POST {} 失败: {}", RedactURL(url), "deadline exceeded before sending");
    return ErrTimeout();
  }
  req.timeout = left;
  req.stop = ctx.stop;
  return Do(req);
}

Result<std::string> PostFormWithTimeout(const std::string& url, const Form& form, std::chrono::milliseconds limit) {
  Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + limit;
  return PostFormWithContext(ctx, url, form);
}

}  // namespace orvel::cloud::httpx
