// Parking a downloaded update beside the executable and installing it at the next start.
// Every file the executable depends on is written under a temporary name, synced and renamed,
// the description last: a kill at any moment leaves either the old or the new program, and a
// description only ever names a whole, verified file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "remote/remote.h"
#include "update/internal.h"
#include "update/update.h"
#include "util/run_dir.h"
#include "util/self_exe.h"

namespace orvel::update {
namespace {

// Far more than the seven short strings of a description need. It keeps a damaged file from being
// read into memory without end.
constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;

// The error number is passed in rather than read from errno here, because callers often close or
// unlink something first, which may overwrite errno.
std::string errnoText(const std::string& op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, std::strerror(e));
}

// The directory part of path ("." for a bare name).
std::string dirOf(const std::string& path) {
  // "/opt/app/orvel" gives "/opt/app", while "/orvel" gives "/" rather than an empty string.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes renames in dir durable.
void syncDir(const std::string& dir) {
  // A rename changes the directory, which syncing the file itself does not cover. Failure is
  // ignored: the rename has already happened, and only its survival of a power loss is less
  // certain.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A new read-only descriptor is enough, because fsync flushes the file's data, whichever
// descriptor wrote it.
Error syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(errnoText("open", path, errno));
  }
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  return rc == 0 ? Error() : Error(errnoText("sync", path, e));
}

// The size is tested after each append, so memory use stays within one buffer of the limit. A file
// of exactly kMaxDescriptionBytes is accepted; one byte more is an error, not a cut-off text.
Result<std::string> readBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(errnoText("open", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(errnoText("read", path, e));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxDescriptionBytes) {
      ::close(fd);
      return Error(fmt::format("read {}: file larger than {} bytes", path, kMaxDescriptionBytes));
    }
  }
  ::close(fd);
  return out;
}

// lstat does not follow links, so a dangling symlink counts as existing. Any failure, including a
// denied directory, counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Local time as RFC 3339 in seconds, "Z" for UTC.
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Offset in seconds east of UTC: 19800 gives "+05:30" and -12600 gives "-03:30". The sign is
  // split off first because division and remainder of a negative number would put a minus into
  // both fields.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    return s + "Z";
  }
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// A file that is already gone counts as removed. The text in what must hold one {} for the error,
// and is checked only at run time.
void removeQuiet(const std::string& path, const char* what) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    LOG_DEBUG("{}", fmt::format(fmt::runtime(what), std::strerror(errno)));
  }
}

// The parked file against the digest its description records.
Error verifyFile(const std::string& path, const std::string& checksum) {
  // The form is "algorithm:digest". An empty or bare checksum is an error here, so a missing one
  // can never pass as verified.
  auto colon = checksum.find(':');
  if (colon == std::string::npos) {
    return Error(fmt::format("校验和格式无效: {}", checksum));
  }
  std::string algorithm = checksum.substr(0, colon);
  for (auto& c : algorithm) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto digest = FileDigest(path, algorithm);
  if (!digest.ok()) {
    return digest.error();
  }
  // Algorithm and digest are lowercased, so "SHA256:AB12" is compared as "sha256:ab12".
  std::string want = algorithm + ":" + checksum.substr(colon + 1);
  for (auto& c : want) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (digest.value() != want) {
    return Error(fmt::format("校验和不匹配，期望: {}，实际: {}", want.substr(colon + 1),
                             digest.value().substr(colon + 1)));
  }
  return {};
}

}  // namespace

// Everything lies in the executable's own directory, because rename replaces a file in one step
// only within a file system. For "/opt/app/orvel" the fresh copy is "/opt/app/orvel.new" and the
// parked file "/opt/app/.orvel_update_pending".
Result<PendingPaths> pendingPaths(const Deps& deps) {
  auto exe = deps.selfExecutable ? deps.selfExecutable() : SelfExecutable();
  if (!exe.ok()) {
    return Error(fmt::format("获取当前程序路径失败: {}", exe.error().message()));
  }
  PendingPaths p;
  p.exe = exe.value();
  std::string dir = dirOf(p.exe);
  p.description = dir + "/.orvel_update_info.json";
  p.pending = dir + "/.orvel_update_pending";
  p.backup = p.exe + ".backup";
  p.fresh = p.exe + ".new";
  return p;
}

// The error_code form does not throw; a marker that cannot be examined reads as not package
// managed.
bool PackageManaged(const std::string& runDir) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runDir) / kPackageMarker, ec);
}

std::string getUpdateFilePath() { return (std::filesystem::path(GetCurrentRunDir()) / "update").string(); }

// ordered_json keeps the keys in the order written here. Bytes that are not UTF-8 are replaced
// instead of throwing, so a path may be altered; the installer does not depend on it, since it
// takes the parked file from pendingPaths.
std::string EncodeUpdateInfo(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["file_path"] = info.file_path;
  j["current_ver"] = info.current_ver;
  j["latest_ver"] = info.latest_ver;
  j["channel"] = info.channel;
  j["platform_key"] = info.platform_key;
  j["download_time"] = info.download_time;
  j["checksum"] = info.checksum;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Missing or null fields stay empty and unknown keys are ignored. A description without a checksum
// therefore decodes, but fails verification at install time.
Result<UpdateInfo> DecodeUpdateInfo(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return Error("invalid character in JSON document");
  }
  if (!j.is_object()) {
    return Error("json: cannot unmarshal into Go value of type UpdateInfo");
  }
  UpdateInfo info;
  std::pair<const char*, std::string*> fields[] = {
      {"file_path", &info.file_path},   {"current_ver", &info.current_ver},     {"latest_ver", &info.latest_ver},
      {"channel", &info.channel},       {"platform_key", &info.platform_key}, {"download_time", &info.download_time},
      {"checksum", &info.checksum},
  };
  for (auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return Error(fmt::format("json: cannot unmarshal into field {} of type string", key));
    }
    *out = it->get<std::string>();
  }
  return info;
}

// Does not sync, and a new file gets 0666 less the umask, so callers that need durability or
// execute permission add them. The destination is truncated at once and left partial on failure;
// the caller removes it. The two paths must differ.
Error copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return Error(errnoText("open", from, errno));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Error(errnoText("open", to, e));
  }
  char buf[64 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      err = Error(errnoText("read", from, errno));
      break;
    }
    if (n == 0) {
      break;
    }
    // write may take fewer bytes than asked, so the rest of the buffer is offered again until all
    // n are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it, and the loop ends instead
        // of spinning.
        err = Error(errnoText("write", to, w < 0 ? errno : EIO));
        break;
      }
      done += w;
    }
    if (err) {
      break;
    }
  }
  ::close(in);
  // close can report a write error that was delayed until now. An earlier error is kept, as it is
  // the cause.
  if (::close(out) != 0 && !err) {
    err = Error(errnoText("close", to, errno));
  }
  return err;
}

// The description goes first: if this is cut short, the parked file is left without a description
// and no start will install it.
void cleanupUpdateFiles(const std::string& description, const std::string& pending, const std::string& backup) {
  removeQuiet(description, "清理更新信息文件失败: {}");
  removeQuiet(pending, "清理待安装更新文件失败: {}");
  removeQuiet(backup, "清理备份文件失败: {}");
}

// Parks the download without touching the running executable. The file is copied, synced,
// verified, made executable and renamed, then the description goes the same way.
// CheckAndInstallPendingUpdate does the replacement at the next start.
Error UpdateManager::AutoUpdate(UpdateResult& result) {
  if (!result.Downloaded) {
    return Error("更新文件尚未下载");
  }
  if (result.RequiresFull) {
    return Error("需要完整更新，无法自动安装");
  }
  std::FILE* out = outOf(deps_);
  std::fprintf(out, "🔄 正在准备更新安装...\n");
  std::fflush(out);
  auto paths = pendingPaths(deps_);
  if (!paths.ok()) {
    return paths.error();
  }
  const PendingPaths& p = paths.value();
  const std::string dir = dirOf(p.exe);
  const std::string pendingTemp = p.pending + ".tmp";
  const std::string infoTemp = p.description + ".tmp";

  // Copied instead of renamed from the download directory, which may be on another file system.
  // Until the rename below, a failure costs only the temporary file.
  if (auto err = copyFile(result.FilePath, pendingTemp)) {
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("准备更新文件失败: {}", err.message()));
  }
  // Synced before the rename, so that after a power loss the final name does not point at data
  // that never reached the disk.
  if (auto err = syncFile(pendingTemp)) {
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("准备更新文件失败: {}", err.message()));
  }
  // What is parked is checked again against the manifest, and its own digest recorded, so
  // that the start that installs it can tell a damaged file.
  std::string manifestChecksum;
  if (auto pf = result.VersionInfo.files.find(result.PlatformKey);
      pf != result.VersionInfo.files.end() && pf->second.incremental) {
    manifestChecksum = pf->second.incremental->checksum;
  }
  if (auto err = verifyFile(pendingTemp, manifestChecksum)) {
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("文件校验失败: {}", err.message()));
  }
  // Always sha256, whatever algorithm the manifest used, and taken from the copy itself. The
  // installer compares against this value.
  auto digest = FileDigest(pendingTemp, "sha256");
  if (!digest.ok()) {
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("准备更新文件失败: {}", digest.error().message()));
  }
  // copyFile creates the file without execute bits. chmod sets the mode exactly, as the umask does
  // not apply to it.
  if (::chmod(pendingTemp.c_str(), 0755) != 0) {
    int e = errno;
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("设置更新文件权限失败: {}", errnoText("chmod", pendingTemp, e)));
  }
  stepDone(deps_, kStepPendingWritten);
  // If an earlier update was parked, its description now stands beside the new file until the
  // second rename. A start in between finds that the checksum does not match and discards both.
  if (::rename(pendingTemp.c_str(), p.pending.c_str()) != 0) {
    int e = errno;
    ::unlink(pendingTemp.c_str());
    return Error(fmt::format("准备更新文件失败: {}", errnoText("rename", p.pending, e)));
  }
  syncDir(dir);
  stepDone(deps_, kStepPendingRenamed);

  UpdateInfo info;
  info.file_path = p.pending;
  info.current_ver = currentVersion_;
  info.latest_ver = result.LatestVer;
  info.channel = result.Channel;
  info.platform_key = result.PlatformKey;
  info.download_time = rfc3339Now();
  info.checksum = digest.value();
  std::string text = EncodeUpdateInfo(info);
  // Removes the parked file too, since without its description it would never be installed. The
  // reason text is built from errno before these unlinks run.
  auto failInfo = [&](const std::string& why) {
    ::unlink(infoTemp.c_str());
    ::unlink(p.pending.c_str());
    return Error(fmt::format("保存更新信息失败: {}", why));
  };
  int fd = ::open(infoTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return failInfo(errnoText("open", infoTemp, errno));
  }
  // A short write counts as a failure. fchmod is there because the umask may have narrowed the
  // mode given to open, and fsync must succeed before the rename makes the description visible.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0 &&
                 ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!written) {
    return failInfo(errnoText("write", infoTemp, e));
  }
  stepDone(deps_, kStepInfoWritten);
  // The point of commitment: from here on the next start will find and install the update.
  if (::rename(infoTemp.c_str(), p.description.c_str()) != 0) {
    return failInfo(errnoText("rename", p.description, errno));
  }
  syncDir(dir);
  stepDone(deps_, kStepParked);

  // The download is no longer needed, as the parked copy is complete. Failing to remove it only
  // wastes space, so it does not fail the update.
  if (::unlink(result.FilePath.c_str()) != 0) {
    LOG_WARN("清理下载文件失败: {}", errnoText("remove", result.FilePath, errno));
  }
  std::fprintf(out, "✅ 更新已准备完成！\n");
  std::fprintf(out, "📝 更新将在下次启动程序时自动安装\n");
  std::fprintf(out, "   版本: %s -> %s (频道: %s)\n", currentVersion_.c_str(), result.LatestVer.c_str(),
               result.Channel.c_str());
  std::fprintf(out, "🔄 请重启程序以完成更新安装\n");
  std::fflush(out);
  LOG_INFO("更新已准备完成，等待下次启动安装，版本: {} -> {} (频道: {})", currentVersion_, result.LatestVer,
           result.Channel);
  // Last, because a restart may end this process; by now all files are in place and synced.
  if (deps_.restart) {
    deps_.restart();
  } else {
    // Without a running daemon this fails and nothing restarts; the next start installs.
    (void)remote::Restart(remote::CommandDeps{});
  }
  return {};
}

// Unusable parked files are removed and reported as success, so the program simply goes on with
// the version it has. A failure while installing returns an error but keeps the description and
// the parked file, so the next start tries again. installed is cleared at once and set only after
// a completed swap.
Error CheckAndInstallPendingUpdate(const Deps& deps, std::string* installed) {
  if (installed != nullptr) {
    installed->clear();
  }
  auto paths = pendingPaths(deps);
  if (!paths.ok()) {
    return paths.error();
  }
  const PendingPaths& p = paths.value();
  // The description alone decides whether there is an update. A parked file without one, as a
  // cut-off parking leaves it, is ignored.
  if (!exists(p.description)) {
    return {};
  }
  auto cleanup = [&] { cleanupUpdateFiles(p.description, p.pending, p.backup); };
  auto text = readBounded(p.description);
  if (!text.ok()) {
    LOG_WARN("读取更新信息失败，清理更新文件: {}", text.error().message());
    cleanup();
    return {};
  }
  auto decoded = DecodeUpdateInfo(text.value());
  if (!decoded.ok()) {
    LOG_WARN("解析更新信息失败，清理更新文件: {}", decoded.error().message());
    cleanup();
    return {};
  }
  const UpdateInfo& info = decoded.value();
  if (!exists(p.pending)) {
    LOG_WARN("待安装更新文件不存在，清理更新信息: {}", p.pending);
    cleanup();
    return {};
  }
  // Only the file that was verified when it was parked is ever installed.
  if (auto err = verifyFile(p.pending, info.checksum)) {
    LOG_WARN("待安装更新文件校验失败，清理更新文件: {}", err.message());
    cleanup();
    return {};
  }
  std::FILE* out = outOf(deps);
  std::fprintf(out, "🔄 检测到待安装更新，正在安装...\n");
  std::fprintf(out, "   版本: %s -> %s (频道: %s)\n", info.current_ver.c_str(), info.latest_ver.c_str(),
               info.channel.c_str());
  std::fflush(out);
  LOG_INFO("开始安装待更新版本: {} -> {} (频道: {})", info.current_ver, info.latest_ver, info.channel);

  // A failed backup is only a warning, since the swap below is a single rename and never restores
  // from it.
  if (auto err = copyFile(p.exe, p.backup)) {
    LOG_WARN("备份当前文件失败: {}", err.message());
  } else {
    LOG_INFO("已备份当前文件到: {}", p.backup);
  }
  stepDone(deps, kStepBackupWritten);

  auto failed = [](const Error& err) { return Error(fmt::format("安装更新失败: {}", err.message())); };
  // Works on a copy, so the parked file survives a failed attempt. The sync runs only if the copy
  // succeeded, and err holds whichever of the two failed.
  if (auto err = copyFile(p.pending, p.fresh); err || (err = syncFile(p.fresh))) {
    LOG_ERROR("创建临时更新文件失败: {}", err.message());
    ::unlink(p.fresh.c_str());
    return failed(err);
  }
  if (::chmod(p.fresh.c_str(), 0755) != 0) {
    Error err(errnoText("chmod", p.fresh, errno));
    ::unlink(p.fresh.c_str());
    LOG_ERROR("设置更新文件权限失败: {}", err.message());
    return failed(err);
  }
  // The copy is verified again because these are the bytes that become the executable; the check
  // above covered only the parked file.
  if (auto err = verifyFile(p.fresh, info.checksum)) {
    ::unlink(p.fresh.c_str());
    LOG_ERROR("创建临时更新文件失败: {}", err.message());
    return failed(err);
  }
  stepDone(deps, kStepNewWritten);
  // One rename: the executable is the old file or the new one, never missing or partial. If
  // it fails the executable is untouched, so it is not overwritten from the backup.
  if (::rename(p.fresh.c_str(), p.exe.c_str()) != 0) {
    Error err(errnoText("rename", p.exe, errno));
    ::unlink(p.fresh.c_str());
    LOG_ERROR("替换程序文件失败: {}", err.message());
    return failed(err);
  }
  // The swap must be durable before the description is removed. Otherwise a power loss could keep
  // the removal but lose the swap, and the update would silently vanish.
  syncDir(dirOf(p.exe));
  stepDone(deps, kStepSwapped);

  // The description first: once it is gone nothing installs again.
  removeQuiet(p.description, "清理更新信息文件失败: {}");
  syncDir(dirOf(p.exe));
  stepDone(deps, kStepInfoRemoved);
  // Tries the description once more in case the first removal failed, then drops the parked file
  // and the backup.
  cleanup();
  std::fprintf(out, "✅ 更新安装完成！版本: %s -> %s\n", info.current_ver.c_str(), info.latest_ver.c_str());
  std::fflush(out);
  LOG_INFO("更新安装完成，版本: {} -> {} (频道: {})", info.current_ver, info.latest_ver, info.channel);
  // Only when nothing is left to install: the program started in its place installs nothing
  // and so never starts another one.
  if (installed != nullptr && !exists(p.description)) {
    *installed = p.exe;
  }
  return {};
}

// Returns only on failure, as a successful execv replaces the process. The caller supplies the
// program name as args[0].
Error ExecInstalled(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) {
    // execv takes pointers to non-const but does not modify the strings. They belong to args,
    // which outlives the call.
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  // Flushes all output streams first, because exec discards whatever is still buffered.
  std::fflush(nullptr);
  ::execv(exe.c_str(), argv.data());
  return Error(errnoText("exec", exe, errno));
}

// An empty optional means nothing is parked. This only reads: unlike the installer it neither
// verifies the parked file nor cleans up a broken description, but reports it as an error.
Result<std::optional<UpdateInfo>> GetPendingUpdateInfo(const Deps& deps) {
  auto paths = pendingPaths(deps);
  if (!paths.ok()) {
    return paths.error();
  }
  if (!exists(paths.value().description)) {
    return std::optional<UpdateInfo>();
  }
  auto text = readBounded(paths.value().description);
  if (!text.ok()) {
    return Error(fmt::format("读取更新信息失败: {}", text.error().message()));
  }
  auto info = DecodeUpdateInfo(text.value());
  if (!info.ok()) {
    return Error(fmt::format("解析更新信息失败: {}", info.error().message()));
  }
  return std::optional<UpdateInfo>(info.value());
}

// Succeeds and prints the same message when nothing is parked, and files that cannot be removed do
// not turn it into an error.
Error CancelPendingUpdate(const Deps& deps) {
  auto paths = pendingPaths(deps);
  if (!paths.ok()) {
    return paths.error();
  }
  const PendingPaths& p = paths.value();
  cleanupUpdateFiles(p.description, p.pending, p.backup);
  // Leftovers of a parking that was cut short.
  ::unlink((p.pending + ".tmp").c_str());
  ::unlink((p.description + ".tmp").c_str());
  std::FILE* out = outOf(deps);
  std::fprintf(out, "✅ 已取消待安装的更新\n");
  std::fflush(out);
  return {};
}

}  // namespace orvel::update
