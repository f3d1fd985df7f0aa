// The manifest model, the version rule, the platform key and the update check.
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/httpx.h"
#include "host/os_type.h"
#include "log/log.h"
#include "update/update.h"

namespace orvel::update {
namespace {

using nlohmann::json;

// Reads key of object j into out. Absent or null leaves out as it is (like an omitted key);
// any other type than the field's is an error naming the key.
struct Reader {
  Reader(const json& object, std::string path) : j(object), where(std::move(path)) {}
  // Held by reference: the parsed document must outlive the Reader.
  const json& j;
  // Prefix for error texts, ending in a dot unless empty. "channels." with key "name" gives
  // "channels.name".
  std::string where;
  // Holds the first error. Once it is set, find returns null and the remaining reads do nothing,
  // so a caller can read a run of fields and test err once at the end.
  Error err;

  void text(const char* key, std::string& out) { field(key, out, &json::is_string, "string"); }
  void boolean(const char* key, bool& out) { field(key, out, &json::is_boolean, "bool"); }
  // Signed and unsigned integers pass. 5.0 is stored as a float and is refused.
  void integer(const char* key, std::int64_t& out) { field(key, out, &json::is_number_integer, "int64"); }
  // The object under key, or null when absent; an error when it is not an object.
  const json* object(const char* key) {
    // Null is returned both for an absent key and for a wrong type, so the caller has to look at
    // err to tell them apart.
    auto v = find(key);
    if (v != nullptr && !v->is_object()) {
      fail(key, "object");
      return nullptr;
    }
    return v;
  }

 private:
  // The type is tested before get, which would otherwise throw on a mismatch. The type argument is
  // only text for the message.
  template <class T>
  void field(const char* key, T& out, bool (json::*isType)() const noexcept, const char* type) {
    if (auto v = find(key); v != nullptr) {
      if (!((*v).*isType)()) {
        fail(key, type);
        return;
      }
      out = v->get<T>();
    }
  }
  const json* find(const char* key) {
    if (err) {
      return nullptr;
    }
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  void fail(const char* key, const char* type) {
    err = Error(fmt::format("json: cannot unmarshal into field {}{} of type {}", where, key, type));
  }
};

// where is already the full prefix, so a bad size reads "channels.latest.files.incremental.size".
// Channel and platform keys do not appear in it.
Error readFileInfo(const json& j, const std::string& where, FileInfo& out) {
  Reader r{j, where};
  r.text("url", out.url);
  r.integer("size", out.size);
  r.text("checksum", out.checksum);
  r.text("description", out.description);
  return r.err;
}

// Each nested object gets its own Reader, whose err has to be tested separately. If a field of the
// outer object has the wrong type, the object calls after it return null, their blocks are skipped
// and r.err is returned at the end.
Error readChannelVersion(const json& j, const std::string& where, ChannelVersion& out) {
  Reader r{j, where};
  r.text("version", out.version);
  r.text("changelog", out.changelog);
  r.boolean("mandatory", out.mandatory);
  r.text("update_type", out.update_type);
  if (const json* s = r.object("update_strategy")) {
    Reader rs{*s, where + "update_strategy."};
    rs.boolean("auto_update_enabled", out.update_strategy.auto_update_enabled);
    rs.boolean("incremental_update_enabled", out.update_strategy.incremental_update_enabled);
    rs.text("full_update_required_message", out.update_strategy.full_update_required_message);
    rs.text("download_instructions", out.update_strategy.download_instructions);
    if (rs.err) {
      return rs.err;
    }
  }
  if (const json* files = r.object("files")) {
    // The count is checked before any entry is built, so an oversized table costs no further work.
    if (files->size() > kMaxPlatforms) {
      return Error(fmt::format("too many platforms: {}", files->size()));
    }
    for (const auto& [key, pf] : files->items()) {
      if (pf.is_null()) {
        // A null platform still gets an entry, with neither incremental nor full. CheckUpdate then
        // asks for a full update with no download page.
        out.files[key];
        continue;
      }
      if (!pf.is_object()) {
        return Error(fmt::format("json: cannot unmarshal into field {}files of type PlatformFiles", where));
      }
      PlatformFiles entry;
      Reader rp{pf, where + "files."};
      if (const json* inc = rp.object("incremental")) {
        FileInfo fi;
        if (auto err = readFileInfo(*inc, where + "files.incremental.", fi)) {
          return err;
        }
        // Presence alone decides that an in-place update exists: an empty object also sets it,
        // with empty fields. Its empty checksum is then refused by AutoUpdate's verification.
        entry.incremental = std::move(fi);
      }
      if (const json* full = rp.object("full")) {
        FullUpdateInfo fu;
        Reader rf{*full, where + "files.full."};
        rf.text("description", fu.description);
        rf.text("download_page", fu.download_page);
        rf.text("message", fu.message);
        if (rf.err) {
          return rf.err;
        }
        entry.full = std::move(fu);
      }
      // Catches "incremental" or "full" being something other than an object, which the two blocks
      // above see only as null.
      if (rp.err) {
        return rp.err;
      }
      out.files[key] = std::move(entry);
    }
  }
  return r.err;
}

}  // namespace

// An environment variable set to the empty string counts as unset. fetchManifest asks here only
// when Deps names no URL.
std::string ManifestURL() {
  if (const char* env = std::getenv("ORVEL_MANIFEST_URL"); env != nullptr && *env != '\0') {
    return env;
  }
  return std::string(kManifestURLDefault);
}

// Unknown keys are ignored and missing ones keep their defaults, so "{}" is a valid manifest with
// no channels. The whole manifest is refused if any channel is malformed, even one the caller does
// not follow.
Result<Manifest> ParseManifest(std::string_view text) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return Error("invalid character in JSON document");
  }
  if (!j.is_object()) {
    return Error("json: cannot unmarshal into Go value of type Manifest");
  }
  Manifest m;
  Reader r{j, ""};
  r.text("version", m.version);
  r.text("updated_at", m.updated_at);
  if (const json* channels = r.object("channels")) {
    if (channels->size() > kMaxChannels) {
      return Error(fmt::format("too many channels: {}", channels->size()));
    }
    for (const auto& [key, cj] : channels->items()) {
      Channel c;
      if (cj.is_null()) {
        // A null channel stays listed but has an empty version, which parseVersion refuses, so a
        // check on that channel fails rather than reporting "up to date".
        m.channels[key] = c;
        continue;
      }
      if (!cj.is_object()) {
        return Error("json: cannot unmarshal into field channels of type Channel");
      }
      Reader rc{cj, "channels."};
      rc.text("name", c.name);
      rc.text("description", c.description);
      if (const json* latest = rc.object("latest")) {
        if (auto err = readChannelVersion(*latest, "channels.latest.", c.latest)) {
          return err;
        }
      }
      if (rc.err) {
        return rc.err;
      }
      m.channels[key] = std::move(c);
    }
  }
  // Also reports a "channels" value that is not an object, since that leaves the pointer null and
  // skips the loop.
  if (r.err) {
    return r.err;
  }
  return m;
}

// "v1.10.3" gives {1, 10, 3}. One leading lowercase v is dropped, and the number of parts is free.
// Empty parts are errors, so "", "1." and "1..2" are refused, as is a suffix such as "1.2-beta".
Result<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  if (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  auto invalid = [&] { return Error(fmt::format("无效的版本号格式: {}", text)); };
  if (text.size() > kMaxVersionText) {
    return invalid();
  }
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A decimal integer with an optional sign, as the number parser takes it.
    std::string_view digits = piece;
    // from_chars does not accept a plus sign, so the sign is taken off here and a minus is applied
    // again when the part is stored.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      digits.remove_prefix(1);
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // ec catches a part too large for 64 bits, and the end test catches trailing characters, as in
    // "3rc1", where parsing stops after the 3.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return invalid();
    }
    parts.push_back(piece.front() == '-' ? -n : n);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return parts;
}

// True when latest is newer than current. Parts are compared as numbers from the left and the
// first difference decides: for 1.9.0 against 1.10.0 the second parts give 10 > 9, so true, where
// comparing text would say the opposite.
Result<bool> compareVersions(std::string_view current, std::string_view latest) {
  auto cur = parseVersion(current);
  if (!cur.ok()) {
    return Error(fmt::format("解析当前版本失败: {}", cur.error().message()));
  }
  auto lat = parseVersion(latest);
  if (!lat.ok()) {
    return Error(fmt::format("解析最新版本失败: {}", lat.error().message()));
  }
  const auto& a = cur.value();
  const auto& b = lat.value();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return b[i] > a[i];
    }
  }
  // With all shared parts equal, the longer version is newer: 1.2 against 1.2.0 is an update,
  // 1.2.0 against 1.2 is not.
  return b.size() > a.size();
}

// The result is looked up in the manifest's files table, so the strings must match its keys
// exactly. A key without an entry there makes CheckUpdate require a full update.
std::string PlatformKeyFor(int osType) {
  auto t = static_cast<host::OSType>(osType);
  if (t == host::OSType::Windows) {
    return "windows_amd64";
  }
  if (t == host::OSType::MacOS) {
    return "darwin_amd64";
  }
  // Tested before the Linux family, so that OpenWRT keeps its own key whether or not IsLinuxFamily
  // includes it.
  if (t == host::OSType::OpenWRT) {
    return "openwrt_amd64";
  }
  if (host::IsLinuxFamily(t)) {
    return "linux_amd64";
  }
  return "unknown_amd64";
}

std::string getPlatformKey() { return PlatformKeyFor(static_cast<int>(host::GetOSType())); }

UpdateManager::UpdateManager(std::string currentVersion, std::string channel, std::string downloadDir, Deps deps)
    : currentVersion_(std::move(currentVersion)),
      channel_(std::move(channel)),
      downloadDir_(std::move(downloadDir)),
      deps_(std::move(deps)) {}

// A URL in Deps wins over ManifestURL. The timeout and the body limit bound what a slow or
// oversized reply can cost. Nothing is stored here; CheckUpdate does that under the lock.
Result<Manifest> UpdateManager::fetchManifest() {
  cloud::httpx::Request req;
  req.url = deps_.manifestURL.empty() ? ManifestURL() : deps_.manifestURL;
  req.timeout = deps_.timings.manifestTimeout;
  req.maxBodyBytes = kMaxManifestBytes;
  auto body = cloud::httpx::Do(req);
  if (!body.ok()) {
    return body.error();
  }
  auto m = ParseManifest(body.value());
  if (!m.ok()) {
    return Error(fmt::format("解析版本清单失败: {}", m.error().message()));
  }
  return m;
}

// Having no newer version is a successful result with HasUpdate false. Errors are kept for a
// failed fetch, an unknown channel or a version that does not parse.
Result<UpdateResult> UpdateManager::CheckUpdate() {
  LOG_INFO("正在检查更新 (频道: {})...", channel_);
  auto fetched = fetchManifest();
  if (!fetched.ok()) {
    LOG_ERROR("获取版本清单失败: {}", fetched.error().message());
    return Error(fmt::format("获取版本清单失败: {}", fetched.error().message()));
  }
  Manifest manifest;
  {
    // The lock is taken only after the network request, so other users of mu_ do not wait for it.
    // The lookups below work on the local copy, which another check cannot replace under them.
    std::lock_guard lock(mu_);
    manifest_ = std::move(fetched).value();
    lastCheck_ = std::chrono::system_clock::now();
    manifest = manifest_;
  }
  // The manifest is already stored at this point, so after an unknown channel GetAvailableChannels
  // can still list the ones that exist.
  auto it = manifest.channels.find(channel_);
  if (it == manifest.channels.end()) {
    return Error(fmt::format("频道 '{}' 不存在", channel_));
  }
  const Channel& channel = it->second;
  auto newer = compareVersions(currentVersion_, channel.latest.version);
  if (!newer.ok()) {
    std::string text = fmt::format("版本比较失败: {}", newer.error().message());
    LOG_ERROR("{}", text);
    return Error(text);
  }
  UpdateResult r;
  r.PlatformKey = getPlatformKey();
  // Full is the assumption, and only an incremental entry for this platform clears it. If both
  // kinds are present incremental wins and DownloadPage stays empty.
  r.RequiresFull = true;
  if (auto pf = channel.latest.files.find(r.PlatformKey); pf != channel.latest.files.end()) {
    if (pf->second.incremental) {
      r.RequiresFull = false;
    } else if (pf->second.full) {
      r.DownloadPage = pf->second.full->download_page;
    }
  }
  // Independent of RequiresFull, which can be true even when nothing is newer. Callers have to
  // test HasUpdate first.
  r.HasUpdate = newer.value();
  r.CurrentVer = currentVersion_;
  r.LatestVer = channel.latest.version;
  r.Mandatory = channel.latest.mandatory;
  r.UpdateType = channel.latest.update_type;
  r.Channel = channel_;
  r.ChannelInfo = channel;
  r.VersionInfo = channel.latest;
  if (r.HasUpdate) {
    LOG_INFO("发现新版本: {} -> {} (频道: {})", r.CurrentVer, r.LatestVer, r.Channel);
    if (r.Mandatory) {
      LOG_WARN("这是一个强制更新！");
    }
    if (r.RequiresFull) {
      LOG_WARN("当前版本需要完整更新");
    }
  } else {
    LOG_INFO("当前已是最新版本");
  }
  return r;
}

// Fetches at most on the first use: once a manifest has been stored, later calls return it without
// asking the server again.
Result<std::map<std::string, Channel>> UpdateManager::GetAvailableChannels() {
  bool empty;
  {
    std::lock_guard lock(mu_);
    // The epoch value stands for "never fetched"; CheckUpdate sets lastCheck_ together with
    // manifest_.
    empty = lastCheck_ == std::chrono::system_clock::time_point{};
  }
  if (empty) {
    // Called with mu_ released, because CheckUpdate locks it itself.
    auto r = CheckUpdate();
    if (!r.ok()) {
      return r.error();
    }
  }
  std::lock_guard lock(mu_);
  // The return value is built before the lock guard is destroyed, so the map is copied while mu_
  // is held.
  return manifest_.channels;
}

}  // namespace orvel::update
