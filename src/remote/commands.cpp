// Messages, the five commands and the web framework's JSON log lines.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "cloud/httpx.h"
#include "cloud/r.h"
#include "log/log.h"
#include "log/upload.h"
#include "remote/internal.h"
#include "remote/remote.h"
#include "util/task.h"

namespace orvel::remote {
namespace {

// Turns the text of a received message into one of five commands and runs it. receiveHandler
// parses the payload, picks the command by exact name, and four of them become a GET on the local
// API, whose reply envelope decides success. The log upload runs as a background task instead.
// Commands announce themselves as JSON lines through WriteOut, while receiveHandler reports to the
// ordinary log. The connection settings and the channel name used when subscribing are also built
// here.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A custom deps.out gets the line without a newline and outside the mutex, so it must do its own
// locking if tasks call it at once.
void WriteOut(const CommandDeps& deps, std::string_view line) {
  if (deps.out) {
    deps.out(line);
    return;
  }
  // One write per line so lines of different tasks never interleave.
  static std::mutex mu;
  // The mutex is shared by all callers that write to standard output, whichever deps they pass.
  std::lock_guard lock(mu);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is fully buffered when it is not a terminal, so without the flush a line could
  // sit unseen in the buffer.
  std::fflush(stdout);
}

namespace {

// The web framework's logger writes JSON lines to standard output, not to the log file.
void webLog(const CommandDeps& deps, std::string_view level, const char* file, int line, std::string_view message) {
  std::string text = WebLogLine(std::chrono::system_clock::now(), level, baseName(file), line, message);
  // WebLogLine ends its text with a newline and WriteOut adds one itself; without this cut there
  // would be an empty line after each entry.
  text.pop_back();
  WriteOut(deps, text);
}

// These are macros so that __FILE__ and __LINE__ name the place that logs, not webLog.
#define WEB_INFO(deps, msg) webLog(deps, "INFO", __FILE__, __LINE__, msg)
#define WEB_ERROR(deps, msg) webLog(deps, "ERROR", __FILE__, __LINE__, msg)

// GET of a local-API route, read as the envelope; a non-zero code fails with its message.
Error callLocalApi(const CommandDeps& deps, std::string_view path) {
  auto r = cloud::BytesToR(cloud::httpx::GetWithTimeout(deps.apiBase + std::string(path), deps.apiTimeout));
  if (!r.ok()) {
    return r.error();
  }
  if (r->Code != cloud::kCodeSuccess) {
    return Error(r->Message);
  }
  return {};
}

}  // namespace

// Starts from the build defaults and lets the environment override them one by one. A variable
// that is set but empty counts as unset, so it cannot blank out a default.
RedisSettings RedisSettings::FromEnvironment() {
  RedisSettings s;
  s.addr = build::kRedisAddrDefault;
  s.password = build::kRedisPasswordDefault;
  if (const char* a = std::getenv("ORVEL_REDIS_ADDR"); a != nullptr && *a != '\0') {
    s.addr = a;
  }
  if (const char* p = std::getenv("ORVEL_REDIS_PASSWORD"); p != nullptr && *p != '\0') {
    s.password = p;
  }
  // Exactly "1" turns TLS on; "true" or "yes" leave the setting as it was.
  if (const char* t = std::getenv("ORVEL_REDIS_TLS"); t != nullptr && std::string_view(t) == "1") {
    s.tls = true;
  }
  if (const char* ca = std::getenv("ORVEL_REDIS_CA_FILE"); ca != nullptr && *ca != '\0') {
    s.caFile = ca;
  }
  return s;
}

std::string ChannelName(std::string_view uuid) { return std::string(kChannelPrefix) + std::string(uuid); }

// Lenient about params, strict about the rest: broken JSON, a top level that is neither object nor
// null, or a command that is not a string is an error. A null or absent command leaves Command at
// its default.
Result<Message> ParseMessage(std::string_view payload) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  Message m;
  // A bare null is accepted as a message with nothing set; receiveHandler then ends in its
  // unknown-command branch.
  if (j.is_null()) {
    return m;
  }
  if (!j.is_object()) {
    return Error(fmt::format("cannot read a JSON {} as a message", j.type_name()));
  }
  if (auto c = j.find("command"); c != j.end() && !c->is_null()) {
    if (!c->is_string()) {
      return Error(fmt::format("command is a JSON {}, not a text", c->type_name()));
    }
    m.Command = c->get<std::string>();
  }
  // Values that are not strings are dropped silently: {"content":"x","n":5} yields just content. A
  // params that is not an object is ignored as a whole.
  if (auto p = j.find("params"); p != j.end() && p->is_object()) {
    for (const auto& [key, value] : p->items()) {
      if (value.is_string()) {
        m.Params[key] = value.get<std::string>();
      }
    }
  }
  return m;
}

std::string UploadDescription(const Message& message) {
  std::string text(kUploadPrefix);
  if (auto it = message.Params.find("content"); it != message.Params.end()) {
    text += it->second;
  }
  return text;
}

std::string WebLogLine(std::chrono::system_clock::time_point when, std::string_view level, std::string_view file,
                       int line, std::string_view message) {
  using namespace std::chrono;
  // floor rounds towards the past, so nanos is never negative, even for a time before 1970.
  auto secs = floor<seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string stamp = base;
  // Trailing zeros go: 120000000 ns is printed as .12, and 5000000 ns, padded to 005000000, as
  // .005. A whole second gets no fraction at all.
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    stamp += "." + frac;
  }
  if (tm.tm_gmtoff == 0) {
    stamp += "Z";
  } else {
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds gives -03:30, 19800 gives +05:30.
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    stamp += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  // ordered_json keeps the keys in the order they are inserted; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["time"] = stamp;
  j["level"] = level;
  j["prefix"] = "-";
  j["file"] = file;
  j["line"] = std::to_string(line);
  j["message"] = message;
  // The replace handler puts a substitute character where the text is not valid UTF-8; the default
  // handler would throw from inside a log call.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Error Logout(const CommandDeps& deps) {
  WEB_INFO(deps, "Socket模块 | 退出登录");
  return callLocalApi(deps, "/v1/logout");
}

Error UpdateClient(const CommandDeps& deps) {
  WEB_INFO(deps, "Socket模块 | 更新客户端");
  return callLocalApi(deps, "/v1/update");
}

Error Restart(const CommandDeps& deps) {
  WEB_INFO(deps, "Socket模块 | 重启");
  return callLocalApi(deps, "/v1/reboot");
}

Error Shutdown(const CommandDeps& deps) {
  WEB_INFO(deps, "Socket模块 | 关机");
  return callLocalApi(deps, "/v1/close");
}

// Returns success at once, before the upload has begun. A failed upload therefore shows up only as
// a web log error line, never in the returned Error.
Error UpClientLog(const CommandDeps& deps, const std::string& text) {
  WEB_INFO(deps, "Socket模块 | 上传日志");
  // deps and text are captured by value because the task may outlive the caller's references.
  Go([deps, text] {
    auto upload = deps.uploadLog ? deps.uploadLog : [](const std::string& t) { return log::UploadLog(t); };
    if (auto err = upload(text)) {
      WEB_ERROR(deps, "上传日志失败:" + err.message());
    }
  });
  return {};
}

void RedisSubClient::receiveHandler(std::string_view payload) {
  LOG_INFO("Socket模块 | 接收到消息: {}", payload);
  auto parsed = ParseMessage(payload);
  if (!parsed.ok()) {
    LOG_ERROR("Socket模块 | 解析消息失败: {}", parsed.error().message());
    return;
  }
  // m and c refer into parsed, which must stay alive until the command has been dispatched.
  const Message& m = parsed.value();
  const std::string& c = m.Command;
  if (c == "logout") {
    if (auto err = Logout(commands_)) {
      LOG_ERROR("Socket模块 | 注销操作失败: {}", err.message());
    }
  } else if (c == "update") {
    if (auto err = UpdateClient(commands_)) {
      LOG_ERROR("Socket模块 | 更新客户端失败: {}", err.message());
    }
  } else if (c == "restart") {
    if (auto err = Restart(commands_)) {
      LOG_ERROR("Socket模块 | 重启操作失败: {}", err.message());
    }
  } else if (c == "shutdown") {
    if (auto err = Shutdown(commands_)) {
      LOG_ERROR("Socket模块 | 关机操作失败: {}", err.message());
    }
  } else if (c == "uploadLog") {
    UpClientLog(commands_, UploadDescription(m));
  } else {
    LOG_ERROR("Socket模块 | 未知命令: {}", c);
  }
}

}  // namespace orvel::remote
