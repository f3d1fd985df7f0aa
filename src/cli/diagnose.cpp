/*
 * Runs a fixed series of health checks on the installation and reports them as text lines or as
 * one JSON document. Each check reads its paths, port and address from a DiagnoseEnv and returns a
 * DiagnoseCheck with a verdict, a detail sentence, a repair hint on failure and facts for scripts.
 * A failed check does not stop the next, so one run shows all problems found. ActionDiagnose
 * builds the default environment, prints the results and turns failures into an Error naming the
 * checks. The parsing and formatting functions outside the unnamed namespace work on plain values,
 * without touching the system.
 */
#include "cli/diagnose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "build_config.h"
#include "cli/local_api.h"
#include "cloud/endpoint.h"
#include "cloud/httpx.h"
#include "core/cmd_args.h"
#include "host/os_type.h"
#include "net/http_client.h"
#include "net/resolve.h"
#include "util/listener_owner.h"
#include "util/run_dir.h"
#include "util/self_exe.h"

namespace orvel::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Has to match the name the service is registered under, since checkService builds the definition
// file names from it.
constexpr std::string_view kServiceName = "orvel-service";
// The stored configuration is a few hundred bytes; anything far larger is not ours to parse.
constexpr std::uintmax_t kMaxStoredConfig = 1 << 20;

// Facts are left empty by this helper and by failed(). Assigning their result replaces the whole
// check, so callers add facts afterwards or lose them.
DiagnoseCheck pass(std::string name, std::string title, std::string detail) {
  DiagnoseCheck c;
  c.name = std::move(name);
  c.title = std::move(title);
  c.ok = true;
  c.detail = std::move(detail);
  return c;
}

// The verdict is not set here; it rests on the default value of ok in DiagnoseCheck.
DiagnoseCheck failed(std::string name, std::string title, std::string detail, std::string fix) {
  DiagnoseCheck c;
  c.name = std::move(name);
  c.title = std::move(title);
  c.detail = std::move(detail);
  c.fix = std::move(fix);
  return c;
}

// Uses the steady clock, so a correction of the system time during a check cannot distort the
// duration.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A short single line of an answer body, for showing.
std::string oneLine(std::string_view text, std::size_t max = 80) {
  std::string out;
  // Without a line break find_first_of gives npos and the whole text is taken. Control characters
  // become blanks so that an answer cannot steer the terminal, and the cast keeps iscntrl defined
  // for bytes above 127.
  for (char ch : text.substr(0, text.find_first_of("\r\n"))) {
    out += std::iscntrl(static_cast<unsigned char>(ch)) ? ' ' : ch;
  }
  // The limit counts bytes, not characters, so the cut may fall inside a multi-byte character.
  if (out.size() > max) {
    out.resize(max);
    out += "...";
  }
  return out;
}

std::string mib(std::uint64_t bytes) {
  // Below 1 MiB the value is shown in KiB: 1536 bytes give "1.5 KiB" and 3145728 bytes give "3.0
  // MiB".
  if (bytes < (1u << 20)) {
    return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / (1 << 10));
  }
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// A program in PATH (absolute entries only) or the system folders where root's tools live;
// "" when none is executable.
std::string findTool(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  // The system folders come after PATH, so an earlier match in PATH wins, while a user whose PATH
  // lacks sbin still finds iptables.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative entries depend on the current folder and are skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      // A folder can carry the execute bit too, so a regular file is required. stat follows
      // symbolic links, so a linked tool is accepted.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return "";
}

DiagnoseCheck checkDaemon(const DiagnoseEnv& env) {
  const std::string title = "主程序";
  const std::string port = std::to_string(env.port);
  auto owner = LocalListenerOwner(env.paths, static_cast<std::uint16_t>(env.port));
  if (!owner.ok()) {
    return failed("daemon", title, fmt::format("无法读取端口 {} 的监听信息: {}", port, owner.error().message()),
                  "确认 /proc/net/tcp 可读（以 root 运行本命令）");
  }
  DiagnoseCheck c;
  // No listener and a listener of another user both return before any request is sent, so a
  // foreign program's answer is not reported as the daemon's version.
  switch (owner.value()) {
    case ListenerOwner::None:
      c = failed("daemon", title, fmt::format("端口 {} 上没有程序在监听，主程序没有运行", port),
                 "执行 orvel start 启动主程序");
      c.facts["listener"] = "none";
      return c;
    case ListenerOwner::Other:
      c = failed("daemon", title, fmt::format("端口 {} 被其他用户的程序占用，那不是以 root 运行的主程序", port),
                 fmt::format("用 ss -ltnp 'sport = :{}' 找到并结束占用端口的程序，再执行 orvel start", port));
      c.facts["listener"] = "other";
      return c;
    case ListenerOwner::Root:
      break;
  }
  // Only root's listener is asked, and only for the version text.
  auto body = ApiGetBody(fmt::format("http://127.0.0.1:{}/", port), std::chrono::seconds(5));
  // A listener that does not answer is a failure of its own kind; the listener fact is still
  // "root", which lets scripts tell it from a stopped daemon.
  if (!body.ok()) {
    c = failed("daemon", title,
               fmt::format("端口 {} 由 root 的程序监听，但它没有应答: {}", port, body.error().message()),
               "执行 orvel restart 重启主程序；仍无应答时查看日志");
  } else {
    c = pass("daemon", title, fmt::format("在端口 {} 应答（{}），监听者是 root", port, oneLine(body.value())));
    c.facts["answer"] = oneLine(body.value());
  }
  c.facts["listener"] = "root";
  return c;
}

DiagnoseCheck checkCore(const DiagnoseEnv& env) {
  const std::string title = "核心程序";
  const std::string path = env.runDir + "/lib/" + core::GetOrvelFileName();
  DiagnoseCheck c;
  struct stat st {};
  // The tests run from existence to file type to execute permission, and the first that fails
  // picks the repair hint.
  if (::stat(path.c_str(), &st) != 0) {
    c = failed("core", title, fmt::format("{} 不存在（{}）", path, std::strerror(errno)),
               fmt::format("把核心程序 {} 放到 {}/lib/ 目录", core::GetOrvelFileName(), env.runDir));
  } else if (!S_ISREG(st.st_mode)) {
    c = failed("core", title, fmt::format("{} 不是普通文件", path), fmt::format("用核心程序文件替换 {}", path));
  } else if (::access(path.c_str(), X_OK) != 0) {
    // access refuses execution on a noexec mount even when the mode is 755, which is why the hint
    // names both causes.
    c = failed("core", title, fmt::format("{} 不可执行（{}）", path, std::strerror(errno)),
               fmt::format("执行 chmod 755 {}；若所在分区以 noexec 挂载，把运行目录放到别处", path));
  } else {
    c = pass("core", title, fmt::format("{} 存在且可执行", path));
  }
  c.facts["path"] = path;
  return c;
}

DiagnoseCheck checkTun(const DiagnoseEnv& env) {
  const std::string title = "TUN/TAP 设备";
  DiagnoseCheck c;
  // Opening the device is the whole test. It creates no interface, since that takes a further
  // ioctl on the descriptor.
  int fd = ::open(env.tunDevice.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    c = pass("tun", title, fmt::format("{} 可以打开", env.tunDevice));
  } else {
    // errno is saved before the string and format calls below can change it. ENOENT means the
    // device node is missing, EACCES or EPERM that access was denied, and other errors get the
    // general hint.
    int e = errno;
    std::string fix = e == ENOENT ? "加载 tun 内核模块（modprobe tun）；在容器中需要把 /dev/net/tun 设备交给容器"
                      : (e == EACCES || e == EPERM)
                          ? "以 root 运行；在容器中需要 NET_ADMIN 权限并允许使用 /dev/net/tun"
                          : "检查内核的 tun 支持（modprobe tun）";
    c = failed("tun", title, fmt::format("{} 无法打开: {}", env.tunDevice, std::strerror(e)), fix);
  }
  c.facts["path"] = env.tunDevice;
  return c;
}

DiagnoseCheck checkCloud(const DiagnoseEnv& env) {
  const std::string title = "云端 API";
  // Details and facts show this form of the address; the raw one is used only for parsing and for
  // the request.
  const std::string shown = cloud::httpx::RedactURL(env.apiUrl);
  DiagnoseCheck c;
  // All keys exist from the start, so the JSON has the same shape however early the check ends; a
  // null marks a step that was not reached.
  Json facts = {{"url", shown},       {"tls_checked", false}, {"addresses", Json::array()},
                {"resolve_ms", nullptr}, {"response_ms", nullptr}, {"status", nullptr},
                {"clock_skew_seconds", nullptr}};
  // Captures facts by reference, so each exit attaches what has been gathered up to that moment.
  auto done = [&](DiagnoseCheck check) {
    check.facts = facts;
    return check;
  };
  auto url = net::ParseUrl(env.apiUrl);
  if (!url.ok()) {
    return done(failed("cloud", title, fmt::format("地址 {} 无效: {}", shown, url.error().message()),
                       "检查环境变量 ORVEL_API_URL"));
  }
  // One deadline covers both resolving and the request. With a limit of 10 seconds, a lookup that
  // takes 4 leaves 6 for the answer.
  const auto deadline = Clock::now() + env.cloudLimit;
  auto started = Clock::now();
  net::ResolveOptions ro;
  ro.deadline = deadline;
  auto addrs = net::Resolve(url.value().host, url.value().port, ro);
  // Recorded before the error test, so a failed lookup also shows how long it took.
  facts["resolve_ms"] = msSince(started);
  if (!addrs.ok()) {
    return done(failed("cloud", title, fmt::format("{} 无法解析: {}", url.value().host, addrs.error().message()),
                       "检查 /etc/resolv.conf 中的 DNS 服务器和网络连接"));
  }
  std::vector<std::string> hosts;
  for (const auto& a : addrs.value()) {
    hosts.push_back(a.Host());
  }
  facts["addresses"] = hosts;

  // Any answer shows the API is reachable; its body is not wanted and no redirect is followed.
  net::HttpClient client;
  net::HttpRequest req;
  req.url = env.apiUrl;
  req.deadline = deadline;
  req.maxRedirects = 0;
  req.wantBody = [](int) { return false; };
  started = Clock::now();
  auto resp = client.Do(req);
  // Taken right after the answer, so that later work does not add to the measured clock
  // difference.
  const auto localNow = std::chrono::system_clock::now();
  facts["response_ms"] = msSince(started);
  const bool https = url.value().https;
  if (!resp.ok()) {
    std::string fix = https ? "检查网络和防火墙；证书错误时检查系统时间是否正确、CA 证书是否安装（或 SSL_CERT_FILE）"
                            : "检查网络和防火墙，以及云端地址（ORVEL_API_URL）";
    return done(failed("cloud", title,
                       fmt::format("{}（{}）没有应答: {}", shown, fmt::join(hosts, ", "), resp.error), fix));
  }
  // The status is recorded but not judged: a 404 or 500 also shows that name, connection and, with
  // https, the certificate work.
  facts["status"] = resp.status;
  facts["tls_checked"] = https;
  std::string what = fmt::format("{} 解析为 {}（{} ms），", shown, fmt::join(hosts, ", "), facts["resolve_ms"].get<long long>());
  what += https ? "TLS 证书已验证，" : "明文 http：没有 TLS 可检查（只检查了解析、连接和应答），";
  what += fmt::format("HTTP {}（{} ms）", resp.status, facts["response_ms"].get<long long>());

  auto cloudTime = ParseHttpDate(resp.Header("date"));
  // A missing or unreadable date does not fail the check; clock_skew_seconds then stays null.
  if (!cloudTime) {
    return done(pass("cloud", title, what + "；应答没有 Date 头，未比较时钟"));
  }
  // A positive skew means the local clock is ahead: local 1000 and cloud 940 give 60. The header
  // has whole seconds and the answer takes time to travel, so a small difference is normal.
  const auto local = std::chrono::duration_cast<std::chrono::seconds>(localNow.time_since_epoch()).count();
  const std::int64_t skew = local - *cloudTime;
  facts["clock_skew_seconds"] = skew;
  // A skew of exactly the limit still passes, in either direction.
  if (skew > kMaxClockSkewSeconds || skew < -kMaxClockSkewSeconds) {
    return done(failed("cloud", title,
                       what + fmt::format("；本机时钟比云端{} {} 秒", skew > 0 ? "快" : "慢", skew > 0 ? skew : -skew),
                       "校准系统时间（例如启用 NTP 时间同步）"));
  }
  return done(pass("cloud", title, what + fmt::format("；时钟与云端相差 {} 秒", skew)));
}

DiagnoseCheck checkService(const DiagnoseEnv& env) {
  const std::string title = "开机启动";
  DiagnoseCheck c;
  // A check that does not apply counts as passed, so a container does not fail the diagnosis; the
  // applies fact tells scripts the difference.
  if (autostart::InDocker()) {
    c = pass("service", title, "在容器中运行（DOCKER=true），不注册开机启动，本项不适用");
    c.facts["applies"] = false;
    return c;
  }
  c.facts["applies"] = true;
  if (host::GetOSType(env.paths) == host::OSType::OpenWRT) {
    // OpenWrt starts the program from rc.local; the line is only read here.
    autostart::Deps d;
    d.paths = env.paths;
    d.openWrt = true;
    d.bootLine = autostart::BootLine(GetCurrentRunFile());
    auto registered = autostart::AutostartLinux(std::move(d)).IsRegister();
    const std::string rc = env.paths.At(env.paths.rcLocal);
    c.facts["definition"] = rc;
    // The fields are filled one by one because pass() or failed() would replace the facts set
    // above.
    c.name = "service";
    c.title = title;
    // A file that cannot be read counts as not registered; the detail text keeps the two cases
    // apart.
    c.ok = registered.ok() && registered.value();
    c.detail = !registered.ok() ? fmt::format("无法读取 {}: {}", rc, registered.error().message())
               : c.ok           ? fmt::format("{} 中有启动本程序的行", rc)
                                : fmt::format("{} 中没有启动本程序的行", rc);
    c.fix = c.ok ? "" : "执行 orvel start，主程序启动时会写入开机启动行";
    return c;
  }
  // The definitions the supervisor writes for each init system; looking at them runs nothing
  // and writes nothing (asking the supervisor would log to lib/ when it is not installed).
  const std::vector<std::string> definitions = {
      env.paths.At(env.paths.systemdDir) + "/" + std::string(kServiceName) + ".service",
      env.paths.At("/etc/init") + "/" + std::string(kServiceName) + ".conf",
      env.paths.At(env.paths.initDir) + "/" + std::string(kServiceName),
  };
  // One existing definition is enough, and the first found is reported. Only the presence of a
  // regular file is tested, not whether the service is enabled or running.
  for (const auto& path : definitions) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      c.ok = true;
      c.name = "service";
      c.title = title;
      c.detail = fmt::format("已注册为系统服务 {}（{}）", kServiceName, path);
      c.facts["definition"] = path;
      return c;
    }
  }
  const std::string supervisor = env.runDir + "/lib/" + std::string(autostart::kServiceProgram);
  // Kept aside because failed() returns a fresh check. The definition is then set to null, so the
  // key is present in this case too.
  Json facts = c.facts;
  c = failed("service", title,
             fmt::format("没有找到系统服务 {} 的定义（{}）", kServiceName, fmt::join(definitions, "、")),
             fmt::format("执行 {} install 注册服务（主程序启动时也会自动注册）", supervisor));
  c.facts = facts;
  c.facts["definition"] = nullptr;
  return c;
}

DiagnoseCheck checkRoutingTools(const DiagnoseEnv& env) {
  const std::string title = "iptables 和 ip";
  const std::string stored = env.runDir + "/res/orvelLogin.json";
  RoutingNeeds needs;
  std::error_code ec;
  // The error_code form does not throw. A missing or oversized configuration leaves needs as it
  // was and is not a failure of this check.
  auto size = std::filesystem::file_size(stored, ec);
  if (!ec && size <= kMaxStoredConfig) {
    std::ifstream in(stored, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    needs = RoutingNeedsOf(text);
  }
  // The stored configuration tells about sharing, the running daemon about routes. The daemon is
  // asked only when root holds the port; without an answer, the stored settings alone decide.
  if (auto owner = LocalListenerOwner(env.paths, static_cast<std::uint16_t>(env.port));
      owner.ok() && owner.value() == ListenerOwner::Root) {
    if (auto info = ApiGetBody(fmt::format("http://127.0.0.1:{}/open/v1/info", env.port), std::chrono::seconds(5));
        info.ok()) {
      AddDaemonRoutingNeeds(info.value(), needs);
    }
  }
  DiagnoseCheck c;
  // Both tools are looked up even when they are not needed, so the facts show where they are in
  // either case.
  const std::string iptables = findTool("iptables");
  const std::string ip = findTool("ip");
  Json facts = {{"applies", needs.Any()},
                {"sharing", needs.sharing},
                {"routes", needs.routes},
                {"iptables", iptables.empty() ? Json(nullptr) : Json(iptables)},
                {"ip", ip.empty() ? Json(nullptr) : Json(ip)}};
  if (!needs.Any()) {
    c = pass("routing_tools", title, "配置中没有网络共享和子网路由，本项不适用");
  } else {
    // Collected first, so that a single message can name both tools when both are missing.
    std::vector<std::string> missing;
    if (iptables.empty()) {
      missing.emplace_back("iptables");
    }
    if (ip.empty()) {
      missing.emplace_back("ip");
    }
    if (missing.empty()) {
      c = pass("routing_tools", title, fmt::format("配置了网络共享或子网路由，找到 {} 和 {}", iptables, ip));
    } else {
      c = failed("routing_tools", title,
                 fmt::format("配置了网络共享或子网路由，但找不到 {}", fmt::join(missing, " 和 ")),
                 "安装 iptables 和 iproute2 软件包");
    }
  }
  c.facts = facts;
  return c;
}

DiagnoseCheck checkSpace(const DiagnoseEnv& env) {
  const std::string title = "更新空间";
  DiagnoseCheck c;
  struct stat prog {};
  // The program's size comes first because the needed space derives from it. If it cannot be read,
  // both byte counts are null.
  if (env.program.empty() || ::stat(env.program.c_str(), &prog) != 0) {
    c = failed("update_space", title, fmt::format("无法读取程序文件 {} 的大小", env.program),
               "确认程序文件存在且可读");
    c.facts = {{"path", env.runDir}, {"free_bytes", nullptr}, {"needed_bytes", nullptr}};
    return c;
  }
  // A program of 12 MiB needs 24 MiB free.
  const auto needed = UpdateSpaceNeeded(static_cast<std::uint64_t>(prog.st_size));
  struct statvfs vfs {};
  if (::statvfs(env.runDir.c_str(), &vfs) != 0) {
    c = failed("update_space", title, fmt::format("无法读取 {} 所在分区的空间: {}", env.runDir, std::strerror(errno)),
               "确认运行目录存在");
    c.facts = {{"path", env.runDir}, {"free_bytes", nullptr}, {"needed_bytes", needed}};
    return c;
  }
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize. The cast
  // makes the product 64 bits wide: 5000 blocks of 4096 bytes are 20480000 bytes, about 19.5 MiB,
  // too few for the 24 MiB above.
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::string detail = fmt::format("{} 所在分区可用 {}，更新需要约 {}（程序大小的两倍）", env.runDir, mib(free), mib(needed));
  if (free >= needed) {
    c = pass("update_space", title, detail);
  } else {
    c = failed("update_space", title, detail, fmt::format("清理 {} 所在分区，至少留出 {}", env.runDir, mib(needed)));
  }
  c.facts = {{"path", env.runDir}, {"free_bytes", free}, {"needed_bytes", needed}};
  return c;
}

DiagnoseCheck checkLog(const DiagnoseEnv& env) {
  const std::string title = "日志";
  const std::string path = env.runDir + "/res/orvel.log";
  DiagnoseCheck c;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    c = failed("log", title, fmt::format("{} 不存在（{}）", path, std::strerror(errno)),
               fmt::format("确认 {}/res 目录存在且可写", env.runDir));
  } else if (!S_ISREG(st.st_mode)) {
    c = failed("log", title, fmt::format("{} 不是普通文件", path), fmt::format("移走 {}", path));
  } else if (::access(path.c_str(), W_OK) != 0) {
    // Permission bits do not hold root back, but a read-only mount still makes access fail, so the
    // hint mentions both.
    c = failed("log", title, fmt::format("{} 不可写（{}）", path, std::strerror(errno)),
               "检查文件权限，以及所在分区是否只读");
  } else {
    c = pass("log", title, fmt::format("{}（{}）", path, mib(static_cast<std::uint64_t>(st.st_size))));
  }
  c.facts["path"] = path;
  return c;
}

int monthOf(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The comparison is case-sensitive. Real months are 1 to 12, which leaves 0 free to mean no
  // match.
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) {
      return i + 1;
    }
  }
  return 0;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // comes last. 6 November 1994 stays in 1994.
  y -= m <= 2;
  // Years are grouped in cycles of 400, and subtracting 399 first makes the division round down
  // for negative years. 1994 gives era 4 and year 394 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year, from 0. November is month 8 there, so (153 * 8 + 2) / 5
  // is 245, and the 6th makes it 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years and 719468 the days from 1 March of year 0 to
  // 1970-01-01. For the example doe is 144155, and 584388 + 144155 - 719468 gives 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Accepts decimal digits alone, so a sign or a blank fails. There is no overflow test; the callers
// pass at most four characters. After a failure out may hold a partial value.
bool digits(std::string_view s, int& out) {
  out = 0;
  if (s.empty()) {
    return false;
  }
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      return false;
    }
    out = out * 10 + (ch - '0');
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t[25] != ' ' || t.substr(26) != "GMT") {
    return std::nullopt;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The length was tested above, so each substr below lies within the text. The weekday name is
  // not examined.
  const int month = monthOf(t.substr(8, 3));
  if (month == 0 || !digits(t.substr(5, 2), day) || !digits(t.substr(12, 4), year) ||
      !digits(t.substr(17, 2), hour) || !digits(t.substr(20, 2), minute) || !digits(t.substr(23, 2), second)) {
    return std::nullopt;
  }
  // Second 60 is allowed for a leap second. digits() cannot give negative numbers, so hour, minute
  // and second need no lower bound.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // For the sample date, 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 gives 784111777.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

RoutingNeeds RoutingNeedsOf(std::string_view storedConfig) {
  RoutingNeeds needs;
  // The false argument turns a parse error into a discarded value instead of an exception; that
  // value is not an object, so broken text means no needs.
  auto doc = Json::parse(storedConfig, nullptr, false);
  if (!doc.is_object()) {
    return needs;
  }
  for (const auto& [key, value] : doc.items()) {
    std::string lower;
    for (char ch : key) {
      // Keys are compared in lower case, so "LinkSharing" and "linkSharing" both match. An empty
      // list does not count as sharing.
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (lower == "linksharing" && value.is_array() && !value.empty()) {
      needs.sharing = true;
    }
  }
  return needs;
}

void AddDaemonRoutingNeeds(std::string_view infoAnswer, RoutingNeeds& needs) {
  // Flags are only ever raised here, so what RoutingNeedsOf found in the stored configuration
  // stays. An unusable answer changes nothing.
  auto doc = Json::parse(infoAnswer, nullptr, false);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    return;
  }
  const auto& data = doc["data"];
  // The type is tested before get, which would throw on a value of another type.
  if (auto it = data.find("routeMode"); it != data.end() && it->is_boolean() && it->get<bool>()) {
    needs.routes = true;
  }
  // The parser stores whole numbers without a sign as unsigned, so 2 counts, while 0, -1 and 2.5
  // do not.
  if (auto it = data.find("routedSubnets"); it != data.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
    needs.routes = true;
  }
}

std::uint64_t UpdateSpaceNeeded(std::uint64_t programSize) { return programSize * 2; }

std::string DiagnoseLine(const DiagnoseCheck& check) {
  std::string line = fmt::format("{} {}：{}", check.ok ? "✓" : "✗", check.title, check.detail);
  // The hint is added only to a failed check that has one, so a passed check stays one short
  // statement.
  if (!check.ok && !check.fix.empty()) {
    line += "；处理：" + check.fix;
  }
  return line;
}

Json DiagnoseDocument(const std::vector<DiagnoseCheck>& checks, const std::string& runDir) {
  Json list = Json::array();
  bool all = true;
  for (const auto& c : checks) {
    // The facts form the base and the common keys are written over them, so a fact with the same
    // name as one of these would be lost.
    Json entry = c.facts.is_object() ? c.facts : Json::object();
    entry["name"] = c.name;
    entry["title"] = c.title;
    entry["ok"] = c.ok;
    entry["detail"] = c.detail;
    // Null stands for no hint, so scripts need not test for an empty string.
    entry["fix"] = c.ok || c.fix.empty() ? Json(nullptr) : Json(c.fix);
    list.push_back(std::move(entry));
    all = all && c.ok;
  }
  return Json{{"ok", all}, {"version", build::kVersion}, {"run_dir", runDir}, {"checks", std::move(list)}};
}

DiagnoseEnv DiagnoseEnv::Default() {
  // Port, system paths, device path and cloud limit are not set here and keep the defaults of the
  // struct.
  DiagnoseEnv env;
  env.runDir = GetCurrentRunDir();
  env.apiUrl = cloud::getAPIEndpoint();
  auto self = SelfExecutable();
  // If the running executable cannot be determined, checkSpace measures the file named by
  // GetCurrentRunFile instead.
  env.program = self.ok() ? self.value() : GetCurrentRunFile();
  return env;
}

std::vector<DiagnoseCheck> RunDiagnose(const DiagnoseEnv& env) {
  // A braced list is evaluated from left to right, so the checks run one after another in the
  // order shown and their waiting times add up.
  return {checkDaemon(env),       checkCore(env),  checkTun(env),   checkCloud(env),
          checkService(env),      checkRoutingTools(env), checkSpace(env), checkLog(env)};
}

Error ActionDiagnose(const CommandContext& ctx) {
  const bool json = ctx.Has("--json");
  const auto env = DiagnoseEnv::Default();
  const auto checks = RunDiagnose(env);
  std::vector<std::string> failedNames;
  for (const auto& c : checks) {
    if (!c.ok) {
      failedNames.push_back(c.name);
    }
  }
  if (json) {
    // The replace handler substitutes invalid UTF-8, such as an answer that oneLine cut inside a
    // character; the default handler would throw and print no document.
    std::printf("%s\n", DiagnoseDocument(checks, env.runDir).dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    for (const auto& c : checks) {
      std::printf("%s\n", DiagnoseLine(c).c_str());
    }
    if (failedNames.empty()) {
      std::printf("诊断完成：%zu 项全部通过\n", checks.size());
    } else {
      std::printf("诊断完成：%zu 项中 %zu 项未通过\n", checks.size(), failedNames.size());
    }
  }
  std::fflush(stdout);
  if (failedNames.empty()) {
    return {};
  }
  // Returned after the whole report is out, so the command ends with status 1 while standard
  // output still holds the full result.
  return Error(fmt::format("诊断未通过: {}", fmt::join(failedNames, ", ")));
}

}  // namespace orvel::cli
