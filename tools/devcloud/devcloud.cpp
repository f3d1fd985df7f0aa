/*
 * Answers HTTP requests as a scriptable cloud API. The registered routes lead to dispatch, which
 * lets the control routes answer first, then records the request, applies a matching fault and
 * otherwise builds the normal answer from the JSON state. Worker threads share the state, the
 * request list, the faults and the stop flag under one mutex, which is released for long waits and
 * for file work. Start loads the state and binds before the listener thread runs; Stop wakes
 * waiting handlers before it joins that thread.
 */
#include "devcloud.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <openssl/evp.h>

#include "cloud/client_message.h"
#include "config/identity.h"

namespace orvel::devcloud {
namespace {

using nlohmann::json;

constexpr std::string_view kControlPrefix = "/_devcloud/";
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kUploadPath = "/open/api/client/upload/log/v2";
constexpr std::string_view kManifestPath = "/orvel/version/prod/manifest.json";
constexpr std::string_view kUpdateFilesPrefix = "/update/files/";

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// is copied unchanged, so "%4" and "%zz" stay as they are.
std::string urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked above, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b=2&a=3" as {"a":["1","3"],"b":["2"]}.
json parseQueryText(std::string_view text) {
  json out = json::object();
  size_t start = 0;
  while (start < text.size()) {
    // Pairs are split before decoding, so an encoded "%26" or "%3D" stays part of its key or
    // value. Empty pairs, as in "a=1&&b=2", are skipped.
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = urlDecode(pair.substr(0, eq));
      // Only the first '=' separates: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
      std::string value = eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
      // A new key starts as null, which push_back turns into an array, so even a single value is
      // stored in a list.
      out[key].push_back(value);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    start = amp + 1;
  }
  return out;
}

// Gives the first value of a key in the lists built by parseQueryText, or an empty string when the
// key is missing or its list is empty.
std::string first(const json& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_array() || it->empty()) {
    return "";
  }
  return it->front().get<std::string>();
}

void reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  // Recorded bodies can hold bytes that are not UTF-8. The replace handler substitutes them, where
  // the default one would throw.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

json envelope(std::int64_t code, const std::string& message, json data = nullptr) {
  return json{{"code", code}, {"message", message}, {"data", std::move(data)}};
}

// Works on the raw target, so only values from the URL appear here, never those of the body.
json queryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? json::object() : parseQueryText(std::string_view(req.target).substr(q + 1));
}

// Collects the fields of a urlencoded body, or the multipart parts without a file name. Parts with
// a file name are left to record, which lists them as files.
json formOf(const httplib::Request& req) {
  json form = json::object();
  std::string type = req.get_header_value("Content-Type");
  // A prefix match, so a type followed by "; charset=utf-8" is accepted too.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    form = parseQueryText(req.body);
  }
  for (const auto& [name, file] : req.files) {
    if (file.filename.empty()) {
      form[name].push_back(file.content);
    }
  }
  return form;
}

// A value of the request: the form first, then the query.
std::string param(const json& form, const json& query, const std::string& key) {
  // A key present in the form wins even when its value is empty: the form "uuid=" hides "uuid=7"
  // in the query.
  if (form.contains(key)) {
    return first(form, key);
  }
  return first(query, key);
}

// Leaves out untouched when the file cannot be opened; an empty file succeeds with an empty
// string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Reduces a client's file name to its last component, for both kinds of slash: "..\logs/a.log"
// becomes "a.log". Names with nothing usable left, such as "x/" or "..", become "upload.bin".
std::string baseName(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  std::string b = slash == std::string::npos ? name : name.substr(slash + 1);
  if (b.empty() || b == "." || b == "..") {
    return "upload.bin";
  }
  return b;
}

// "<algorithm>:<hex digest>" of data; algorithm "md5" or "sha256".
std::string digestOf(const std::string& data, const std::string& algorithm) {
  // Any name other than "sha256" selects MD5, and the prefix of the result follows the same
  // choice.
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : EVP_md5();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = (algorithm == "sha256" ? "sha256" : "md5") + std::string(":");
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so the byte 0xA3 gives "a3".
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The manifest of the update section: every "incremental" entry naming a "file" gets the
// URL on this server and, unless given, the size and the checksum of that file. The
// "checksum" fault flips the last digit of each computed checksum.
json updateManifest(const json& update, const std::string& base) {
  // Works on a copy, so the state keeps its "file" entries for the next request.
  json manifest = update.value("manifest", json::object());
  const json files = update.value("files", json::object());
  const bool wrong = update.value("fault", std::string()) == "checksum";
  if (!manifest.contains("channels") || !manifest["channels"].is_object()) {
    return manifest;
  }
  for (auto& [key, channel] : manifest["channels"].items()) {
    if (!channel.is_object() || !channel.contains("latest") || !channel["latest"].contains("files")) {
      continue;
    }
    for (auto& [platform, entry] : channel["latest"]["files"].items()) {
      if (!entry.is_object() || !entry.contains("incremental") || !entry["incremental"].is_object()) {
        continue;
      }
      json& inc = entry["incremental"];
      std::string name = inc.value("file", std::string());
      if (name.empty()) {
        continue;
      }
      inc["url"] = base + std::string(kUpdateFilesPrefix) + name;
      std::string content;
      // The "files" section maps a name to a local path. Without a readable file the entry keeps
      // its new URL but gets no size or checksum.
      if (!files.contains(name) || !files[name].is_string() || !readFile(files[name].get<std::string>(), content)) {
        continue;
      }
      if (!inc.contains("size")) {
        inc["size"] = content.size();
      }
      if (!inc.contains("checksum")) {
        std::string sum = digestOf(content, inc.value("checksum_algo", std::string("md5")));
        if (wrong) {
          // The result differs from the true digit in every case: '0' becomes '1' and any other
          // digit becomes '0'.
          sum.back() = sum.back() == '0' ? '1' : '0';
        }
        inc["checksum"] = sum;
      }
      // These two keys are input for this function only, so they are removed from what the client
      // receives.
      inc.erase("file");
      inc.erase("checksum_algo");
    }
  }
  return manifest;
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() { Stop(); }

// The configuration goes through ClientMessage and back to text before hashing, so the layout of
// the state file does not affect the result. A configuration that cannot be converted gives an
// empty string.
std::string Server::ConfMd5For(const json& config) {
  if (config.is_null()) {
    // The client remembers the zero configuration for a reply without data.
    return config::GetConfMd5(cloud::ToJSONText(cloud::ClientMessage{})).value_or("");
  }
  auto msg = cloud::ClientMessageFromJson(config);
  if (!msg.ok()) {
    return "";
  }
  return config::GetConfMd5(cloud::ToJSONText(msg.value())).value_or("");
}

int Server::Start(std::string& error) {
  if (!options_.statePath.empty()) {
    std::string text;
    if (!readFile(options_.statePath, text)) {
      error = "cannot read state file " + options_.statePath;
      return -1;
    }
    // Exceptions are off, so broken JSON comes back as a discarded value and is reported through
    // error.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      error = "state file is not a JSON object: " + options_.statePath;
      return -1;
    }
    // No lock is needed: the listener thread starts only at the end of this method.
    state_ = std::move(parsed);
  }
  http_ = std::make_unique<httplib::Server>();
  // The library's default sets SO_REUSEPORT, which hides a port already in use.
  http_->set_socket_options([](socket_t s) {
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A delayed request keeps its thread for the whole wait, so several threads are needed for the
  // control routes to answer meanwhile. The library takes ownership of the pool.
  http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle keep-alive connection also occupies a pool thread; after two seconds it is given back.
  http_->set_keep_alive_timeout(2);
  // 512 << 20 is 536870912 bytes, or 512 MiB.
  http_->set_payload_max_length(std::size_t{512} << 20);
  // The log upload is read as a stream so that the order of its multipart parts is recorded too
  // (the parsed form keeps them sorted by name).
  http_->Post(std::string(kUploadPath), [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
    // The request is const and its body has not been read yet, so a copy is filled in and passed
    // on like an ordinary parsed request.
    httplib::Request whole = req;
    json parts = json::array();
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormDataMap::iterator current = whole.files.end();
      reader(
          [&](const httplib::MultipartFormData& part) {
            // Data chunks carry no part name. This iterator remembers the part they belong to, and
            // later insertions into the multimap leave it valid.
            current = whole.files.emplace(part.name, part);
            parts.push_back({{"name", part.name}, {"filename", part.filename}});
            return true;
          },
          [&](const char* data, size_t n) {
            current->second.content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        whole.body.append(data, n);
        return true;
      });
    }
    dispatch(whole, res, &parts);
  });
  auto d = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // The pattern matches any path, because control and serve choose the route themselves. HEAD
  // requests arrive through the Get registration.
  http_->Get(".*", d).Post(".*", d).Put(".*", d).Patch(".*", d).Delete(".*", d);
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.host);
  } else {
    // Both ways of binding end with -1 on failure, so one check below covers them.
    port_ = http_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    return -1;
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return port_;
}

// The flag is set and the sleepers are woken before the join, because the listener thread waits
// for running handlers and a long delay would hold it up. A second call, such as the destructor's
// after an explicit Stop, finds no thread left to join.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (http_) {
    http_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Returns true after the full time and false as soon as the server is stopping. The wait releases
// mu_, so other requests go on; callers must not hold mu_ themselves.
bool Server::sleepFor(std::int64_t ms) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// The entry is built without the lock, which is taken only to number and append it.
void Server::record(const httplib::Request& req, const json* parts) {
  json files = json::array();
  for (const auto& [name, file] : req.files) {
    if (file.filename.empty()) {
      continue;
    }
    json f{{"name", name}, {"filename", file.filename}, {"content_type", file.content_type},
           {"size", file.content.size()}};
    // Content up to 65536 bytes is kept in the entry; for a larger file only the size and names
    // are recorded.
    if (file.content.size() <= 65536) {
      f["content"] = file.content;
    }
    files.push_back(std::move(f));
  }
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    // When a header name is repeated in the same spelling, the last value remains.
    headers[k] = v;
  }
  auto q = req.target.find('?');
  json entry{{"method", req.method},
             {"path", req.path},
             {"raw_query", q == std::string::npos ? "" : req.target.substr(q + 1)},
             {"query", queryOf(req)},
             {"form", formOf(req)},
             {"files", std::move(files)},
             {"headers", std::move(headers)}};
  if (parts != nullptr) {
    entry["parts"] = *parts;
  }
  std::lock_guard lock(mu_);
  // Numbered under the same lock as the append, so the numbers follow the list order. They start
  // again at 1 after the list is cleared.
  entry["seq"] = requests_.size() + 1;
  requests_.push_back(std::move(entry));
}

void Server::dropConnection(const httplib::Request& req) {
  // Find this request's accepted socket and cut it: the client gets no answer at all.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", for which atoi gives 0.
    if (fd <= 2) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t ll = sizeof local;
    socklen_t pl = sizeof peer;
    // Files, pipes and the listening socket fail one of these calls, so only connected sockets go
    // on.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      continue;
    }
    auto portOf = [](const sockaddr_storage& ss) {
      if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
      }
      if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
      }
      return std::uint16_t{0};
    };
    // Both ports must match. With the server on 8080 and a client on 51000, the accepted socket
    // has local 8080 and peer 51000; the client's own end has them reversed and is left alone.
    if (portOf(local) == port_ && portOf(peer) == req.remote_port) {
      // Shut down but not closed, because the library still owns the descriptor and closes it
      // itself.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(dir);
}

// Returns true when the request has been dealt with and serve must not run. The first fault in
// list order with this exact path applies, and only that one.
bool Server::applyFault(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->path != req.path) {
        continue;
      }
      // Copied under the lock, since the list entry may be erased next and the delay runs without
      // the lock.
      fault = *it;
      // With times 2 the first request lowers it to 1, and the second to 0, which removes the
      // fault. Zero or a negative value is never counted down, so such a fault stays until
      // cleared.
      if (it->times > 0 && --it->times == 0) {
        faults_.erase(it);
      }
      break;
    }
  }
  if (!fault) {
    return false;
  }
  // The delay comes first, so it also precedes a drop or a fixed answer. If the server stops
  // meanwhile, the connection is cut instead.
  if (fault->delayMs > 0 && !sleepFor(fault->delayMs)) {
    dropConnection(req);
    return true;
  }
  if (fault->drop) {
    dropConnection(req);
    return true;
  }
  if (fault->status != 0 || fault->body) {
    // A body alone is sent with status 200; a status alone is sent with an empty body.
    res.status = fault->status != 0 ? fault->status : 200;
    res.set_content(fault->body.value_or(""), fault->contentType);
    return true;
  }
  return false;  // a delay alone: the normal answer follows
}

// Returns true for every path under the control prefix, even an unknown one, so such requests are
// neither recorded nor met by faults. It holds mu_ throughout, so nothing called here may lock it
// again.
bool Server::control(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  if (!path.starts_with(kControlPrefix)) {
    return false;
  }
  std::string what(path.substr(kControlPrefix.size()));
  std::lock_guard lock(mu_);
  if (what == "requests" && req.method == "GET") {
    reply(res, requests_);
  } else if (what == "requests/clear" || (what == "requests" && req.method == "DELETE")) {
    requests_ = json::array();
    reply(res, envelope(0, "ok"));
  } else if (what == "faults" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    // A single fault object is treated as a list of one. Text that is not JSON becomes an element
    // that is not an object, which the check below answers with 400.
    json list = body.is_array() ? body : json::array({body});
    for (const auto& f : list) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) {
        reply(res, envelope(400, "fault needs a path"), 400);
        return true;
      }
      Fault fault;
      fault.path = f["path"].get<std::string>();
      fault.delayMs = f.value("delay_ms", std::int64_t{0});
      fault.status = f.value("status", 0);
      if (f.contains("body") && f["body"].is_string()) {
        fault.body = f["body"].get<std::string>();
      }
      fault.contentType = f.value("content_type", std::string("application/json"));
      fault.drop = f.value("drop", false);
      fault.times = f.value("times", std::int64_t{-1});
      faults_.push_back(std::move(fault));
    }
    reply(res, envelope(0, "ok"));
  } else if (what == "faults/clear" || (what == "faults" && req.method == "DELETE")) {
    faults_.clear();
    reply(res, envelope(0, "ok"));
  } else if (what == "state" && req.method == "GET") {
    reply(res, state_);
  } else if (what == "state" && (req.method == "POST" || req.method == "PUT")) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      reply(res, envelope(400, "state must be a JSON object"), 400);
      return true;
    }
    // Replaces the whole state; keys missing from the new body are gone, not merged.
    state_ = std::move(body);
    reply(res, envelope(0, "ok"));
  } else {
    reply(res, envelope(404, "unknown control route"), 404);
  }
  return true;
}

// The order matters: recording comes before the fault, so requests that are delayed, dropped or
// answered with an error still appear in the list.
void Server::dispatch(const httplib::Request& req, httplib::Response& res, const json* parts) {
  if (control(req, res)) {
    return;
  }
  record(req, parts);
  if (applyFault(req, res)) {
    return;
  }
  serve(req, res);
}

void Server::serve(const httplib::Request& req, httplib::Response& res) {
  const json query = queryOf(req);
  const json form = formOf(req);
  const std::string uuid = param(form, query, "uuid");
  const std::string password = param(form, query, "password");
  const std::string& path = req.path;

  std::unique_lock lock(mu_);
  // A copy, so the account pointer below stays valid after the lock is released, even if a control
  // request replaces the state.
  const json accounts = state_.value("accounts", json::object());
  const json* account = accounts.contains(uuid) ? &accounts.at(uuid) : nullptr;
  // The account check of the endpoints that carry a password; empty when it passes.
  auto refusal = [&]() -> std::string {
    if (account == nullptr || !account->is_object()) {
      return "账号不存在";
    }
    if (account->value("password", std::string()) != password) {
      return "账号或密码错误";
    }
    return "";
  };

  if (path == "/open/client/v5/networking/config" && req.method == "POST") {
    if (auto why = refusal(); !why.empty()) {
      // Refusals travel as HTTP status 200 with code 500 inside the envelope; only the code tells
      // the client.
      return reply(res, envelope(500, why));
    }
    if (!account->value("member", true)) {
      return reply(res, envelope(500, "请使用成员账号登陆"));
    }
    json config = account->value("config", json());
    // The configuration is a copy by now, so the checksum can be computed without blocking other
    // requests.
    lock.unlock();
    std::string sent = param(form, query, "conf_md5");
    // A client whose checksum matches gets code 30001 and null data. One that sends no checksum
    // gets the configuration every time.
    if (!sent.empty() && sent == ConfMd5For(config)) {
      return reply(res, envelope(30001, "配置未变更"));
    }
    return reply(res, envelope(0, "获取成功", config));
  }
  if (path == "/open/client/v2/verification/accountNumber" && req.method == "GET") {
    if (auto why = refusal(); !why.empty()) {
      return reply(res, envelope(500, why));
    }
    return reply(res, envelope(0, "验证成功"));
  }
  if (path == "/open/api/client/status/v2" && req.method == "GET") {
    if (auto why = refusal(); !why.empty()) {
      return reply(res, envelope(500, why));
    }
    return reply(res, envelope(0, "", account->value("online", json(2))));
  }
  if (path == "/open/api/client/listMap/v5" && req.method == "GET") {
    // This endpoint carries no password, so only the existence of the account is checked.
    if (account == nullptr || !account->is_object()) {
      return reply(res, envelope(500, "账号不存在"));
    }
    return reply(res, envelope(0, "获取成功", account->value("devices", json::array())));
  }
  if (path == "/open/client/v1/interconnection/add" && req.method == "POST") {
    // The state supplies the complete reply here, code and message included, not just its data.
    return reply(res, state_.value("interconnection", envelope(0, "添加成功")));
  }
  if (path == kUploadPath && req.method == "POST") {
    lock.unlock();
    // Without an upload folder the file exists only in the recorded request. With one, a later
    // upload of the same name overwrites the earlier.
    if (!options_.uploadDir.empty() && req.has_file("file")) {
      const auto& file = req.get_file_value("file");
      std::ofstream out(options_.uploadDir + "/" + baseName(file.filename), std::ios::binary | std::ios::trunc);
      out << file.content;
    }
    return reply(res, envelope(0, "上传成功"));
  }
  if (path == kManifestPath || std::string_view(path).starts_with(kUpdateFilesPrefix)) {
    // Copied so that the lock can go before serveUpdate reads files.
    const json update = state_.value("update", json::object());
    lock.unlock();
    return serveUpdate(req, res, update);
  }
  lock.unlock();
  if (std::string_view(path).starts_with(kFilesPrefix) && !options_.filesDir.empty() &&
      (req.method == "GET" || req.method == "HEAD")) {
    std::string rel = path.substr(kFilesPrefix.size());
    // Rejects ".." anywhere in the path, so a plain name such as "a..b" is not found either.
    if (rel.find("..") != std::string::npos) {
      return reply(res, envelope(404, "not found"), 404);
    }
    std::string content;
    if (!readFile(options_.filesDir + "/" + rel, content)) {
      return reply(res, envelope(404, "not found"), 404);
    }
    // The length test comes first, because for a name shorter than five characters the subtraction
    // would wrap around and compare would throw.
    bool isJson = rel.size() >= 5 && rel.compare(rel.size() - 5, 5, ".json") == 0;
    res.set_content(content, isJson ? "application/json" : "application/octet-stream");
    return;
  }
  reply(res, envelope(404, "not found"), 404);
}

void Server::serveUpdate(const httplib::Request& req, httplib::Response& res, const json& update) {
  const std::string fault = update.value("fault", std::string());
  // This fault covers both the manifest and the files.
  if (fault == "500") {
    return reply(res, envelope(500, "update server error"), 500);
  }
  if (req.path == kManifestPath) {
    // The URLs in the manifest repeat the host the client used, so its downloads come back to this
    // server by the same address.
    std::string host = req.get_header_value("Host");
    if (host.empty()) {
      host = options_.host + ":" + std::to_string(port_);
    }
    return reply(res, updateManifest(update, "http://" + host));
  }
  std::string name = req.path.substr(kUpdateFilesPrefix.size());
  const json files = update.value("files", json::object());
  std::string content;
  if (!files.contains(name) || !files[name].is_string() || !readFile(files[name].get<std::string>(), content)) {
    return reply(res, envelope(404, "not found"), 404);
  }
  if (fault != "slow") {
    res.set_content(content, "application/octet-stream");
    return;
  }
  // The "slow" fault: the body in pieces of slow_chunk bytes (default 64 KiB), each after a
  // pause of slow_ms (default 200); with stall_ms, the second piece waits that long instead
  // (a transfer that stops for a while after it began).
  const std::int64_t pause = update.value("slow_ms", std::int64_t{200});
  const std::int64_t stall = update.value("stall_ms", std::int64_t{0});
  // At least one byte, so a chunk size of 0 still moves the transfer on.
  const size_t chunk = std::max<size_t>(1, update.value("slow_chunk", size_t{64 * 1024}));
  // The provider runs after this function has returned, so it shares ownership of the body.
  auto body = std::make_shared<std::string>(std::move(content));
  auto stalled = std::make_shared<bool>(false);  // the provider runs on one connection's thread
  res.set_content_provider(body->size(), "application/octet-stream",
                           [this, body, pause, stall, stalled, chunk](size_t offset, size_t length,
                                                                      httplib::DataSink& sink) {
                             std::int64_t wait = pause;
                             // Applies once, after the first piece. With 150000 bytes, default
                             // chunks and stall_ms 5000, the pieces are 65536, 65536 and 18928
                             // bytes, after waits of 200, 5000 and 200 ms.
                             if (stall > 0 && offset > 0 && !*stalled) {
                               *stalled = true;
                               wait = stall;
                             }
                             if (!sleepFor(wait)) {
                               // Returning false ends the transfer, so a slow download does not
                               // hold up Stop.
                               return false;
                             }
                             size_t n = std::min(length, chunk);
                             sink.write(body->data() + offset, n);
                             return true;
                           });
}

}  // namespace orvel::devcloud
