#pragma once
// Self-update: the manifest with its release channels, the version rule, the check, the
// download with its checksum, parking the file beside the executable, and installing a parked
// file at the next start of the program.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::update {

inline constexpr std::string_view kRunningVersion = "5.1.5";
inline constexpr std::string_view kDefaultChannel = "stable";
// Only the path is fixed; the server is ours to choose.
inline constexpr std::string_view kManifestURLDefault = "https://update.orvel.example/orvel/version/prod/manifest.json";

// Bounds on what the manifest may carry.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxPlatforms = 64;
inline constexpr std::size_t kMaxVersionText = 64;
// Largest update file accepted, whatever the manifest says.
inline constexpr std::int64_t kMaxUpdateBytes = std::int64_t{256} << 20;

// The manifest address: ORVEL_MANIFEST_URL when set, else the built-in default.
std::string ManifestURL();

struct FileInfo {
  std::string url;
  std::int64_t size = 0;
  std::string checksum;  // "md5:<hex>" or "sha256:<hex>"
  std::string description;
};

struct FullUpdateInfo {
  std::string description;
  std::string download_page;
  std::string message;
};

struct PlatformFiles {
  std::optional<FileInfo> incremental;
  std::optional<FullUpdateInfo> full;
};

struct UpdateStrategy {
  bool auto_update_enabled = false;
  bool incremental_update_enabled = false;
  std::string full_update_required_message;
  std::string download_instructions;
};

struct ChannelVersion {
  std::string version;
  std::string changelog;
  bool mandatory = false;
  std::string update_type;
  std::map<std::string, PlatformFiles> files;
  UpdateStrategy update_strategy;
};

struct Channel {
  std::string name;
  std::string description;
  ChannelVersion latest;
};

struct Manifest {
  std::string version;
  std::string updated_at;
  std::map<std::string, Channel> channels;
};

// Decodes a manifest document; a wrong type or an over-long list is an error.
Result<Manifest> ParseManifest(std::string_view text);

struct UpdateResult {
  bool HasUpdate = false;
  std::string CurrentVer;
  std::string LatestVer;
  bool Mandatory = false;
  std::string UpdateType;
  std::string Channel;
  update::Channel ChannelInfo;
  ChannelVersion VersionInfo;
  bool Downloaded = false;
  std::string FilePath;
  bool RequiresFull = false;
  std::string DownloadPage;
  std::string PlatformKey;
};

// The pending description, written beside the executable.
struct UpdateInfo {
  std::string file_path;
  std::string current_ver;
  std::string latest_ver;
  std::string channel;
  std::string platform_key;
  std::string download_time;
  std::string checksum;  // the parked file's digest, checked again before it is installed
};

std::string EncodeUpdateInfo(const UpdateInfo& info);
Result<UpdateInfo> DecodeUpdateInfo(std::string_view text);

// Version rule (decisions without I/O).
Result<std::vector<std::int64_t>> parseVersion(std::string_view text);
Result<bool> compareVersions(std::string_view current, std::string_view latest);
std::string getPlatformKey();
// The platform key of one host type (the integer of host::OSType).
std::string PlatformKeyFor(int osType);

Error verifyChecksum(std::string_view data, std::string_view checksum);
// Incremental form of verifyChecksum for a streamed body.
class ChecksumVerifier {
 public:
  // An error for a checksum text of bad form or an unknown algorithm.
  static Result<ChecksumVerifier> Create(std::string_view checksum);
  ChecksumVerifier(ChecksumVerifier&&) noexcept;
  ChecksumVerifier& operator=(ChecksumVerifier&&) noexcept;
  ~ChecksumVerifier();
  void Update(std::string_view data);
  // The digest comparison; call once.
  Error Finish();

 private:
  struct Impl;
  explicit ChecksumVerifier(Impl* impl);
  Impl* impl_;
};
// "<algorithm>:<hex>" of a file with the given algorithm ("md5" or "sha256").
Result<std::string> FileDigest(const std::string& path, std::string_view algorithm);

// Waits of this module; the defaults are the product's numbers.
struct Timings {
  std::chrono::milliseconds manifestTimeout{30000};
  // A download is abandoned when it stalls: fewer than downloadStallBytes per second over
  // downloadStallTime. Whatever its pace, it ends after downloadTimeout plus the time the
  // file takes at downloadMinRate, at most downloadTimeoutCap, so a large file over a slow
  // but working link still arrives.
  std::chrono::milliseconds downloadTimeout{60000};
  std::int64_t downloadMinRate = 100 * 1024;  // bytes per second
  std::chrono::milliseconds downloadTimeoutCap{std::chrono::hours(1)};
  long downloadStallBytes = 1024;
  std::chrono::seconds downloadStallTime{30};
};

// The overall limit of downloading a file of size bytes (0: size unknown, taken as the most
// accepted).
std::chrono::milliseconds DownloadTimeLimit(const Timings& timings, std::int64_t size);

// Steps of parking and install, named for the step hook.
inline constexpr std::string_view kStepPendingWritten = "pending-written";      // temp file synced
inline constexpr std::string_view kStepPendingRenamed = "pending-renamed";      // pending file in place
inline constexpr std::string_view kStepInfoWritten = "info-written";            // description temp synced
inline constexpr std::string_view kStepParked = "parked";                       // description in place
inline constexpr std::string_view kStepBackupWritten = "backup-written";        // backup in place
inline constexpr std::string_view kStepNewWritten = "new-written";              // .new synced
inline constexpr std::string_view kStepSwapped = "swapped";                     // executable replaced
inline constexpr std::string_view kStepInfoRemoved = "info-removed";            // description gone

// What the update reaches outside the module. Empty members use the real program.
struct Deps {
  std::function<Result<std::string>()> selfExecutable;  // SelfExecutable
  std::function<std::string()> updatePath;              // getUpdateFilePath (the download directory)
  // Yes/no question, default yes; an error when the answer cannot be read. Empty: nobody
  // can be asked, which fails like an interrupted question.
  std::function<Result<bool>(const std::string& label)> confirm;
  // Progress of the download: bytes so far, total (0 when unknown). Empty: no progress shown.
  std::function<void(std::int64_t, std::int64_t)> progress;
  std::function<void()> progressDone;  // the transfer ended (any outcome)
  // Asks the running daemon to restart; its outcome is ignored. Empty: the remote channel's
  // restart request.
  std::function<void()> restart;
  // Test hook: called after each step of parking and install. Empty in the program.
  std::function<void(std::string_view)> step;
  std::string manifestURL;  // empty: ManifestURL()
  std::FILE* out = nullptr;  // standard output when null
  Timings timings;
};

// Beside the executable of a package install (lib/installed-by, written by the .deb).
inline constexpr std::string_view kPackageMarker = "lib/installed-by";
inline constexpr std::string_view kPackageManagedText =
    "本程序由软件包管理器安装，不会自行替换文件；请用软件包管理器更新 (apt install ./orvel_<版本>_amd64.deb)，新版本: ";
// True when the program in runDir was installed by a package (the marker exists).
bool PackageManaged(const std::string& runDir);

class UpdateManager {
 public:
  // downloadDir: where downloads are written (getUpdateFilePath() in the program); created
  // only when a download starts, owned by this user with mode 0700.
  UpdateManager(std::string currentVersion, std::string channel, std::string downloadDir, Deps deps = {});

  Result<UpdateResult> CheckUpdate();
  Result<std::map<std::string, Channel>> GetAvailableChannels();
  Error CheckAndUpdate(bool autoMode);
  Result<bool> PromptUpdate(const UpdateResult& result);
  Error DownloadUpdate(UpdateResult& result);
  Error AutoUpdate(UpdateResult& result);

  const Manifest& manifest() const { return manifest_; }
  std::chrono::system_clock::time_point lastCheck() const { return lastCheck_; }
  const Deps& deps() const { return deps_; }

 private:
  Result<Manifest> fetchManifest();

  std::string currentVersion_;
  std::string channel_;
  std::string downloadDir_;
  Deps deps_;
  std::mutex mu_;  // guards below
  Manifest manifest_;
  std::chrono::system_clock::time_point lastCheck_{};
  bool isUpdating_ = false;
};

// The download directory: "update" in the run directory, beside lib/ and res/. Never in a
// home or temporary directory, which other users may share or a root service may lack.
std::string getUpdateFilePath();

Error ForceUpdateWithChannel(const std::string& version, const std::string& channel, Deps deps = {});
Error ListChannels(Deps deps = {});

// Installs a parked update; called first thing at every start. When installed is given, it
// receives the path of the executable that was replaced when an update was installed and
// nothing is left pending (empty otherwise): the caller runs that program in its place.
Error CheckAndInstallPendingUpdate(const Deps& deps = {}, std::string* installed = nullptr);
// Runs exe in place of this process with args (argv[0] first) and the same environment.
// Returns only when that fails.
Error ExecInstalled(const std::string& exe, const std::vector<std::string>& args);
Result<std::optional<UpdateInfo>> GetPendingUpdateInfo(const Deps& deps = {});
Error CancelPendingUpdate(const Deps& deps = {});
void cleanupUpdateFiles(const std::string& description, const std::string& pending, const std::string& backup);
Error copyFile(const std::string& from, const std::string& to);

}  // namespace orvel::update
