/*
 * Holds the daemon's settings and login in one process-wide store bound to a JSON file. A load
 * reads the file into one layer, setters put text into a second layer above it, and a write-back
 * merges both into the file; environment variables can override most keys on reading but are not
 * written. The password is encrypted with the account as key text, so the two are stored together.
 * Functions that read or change several keys hold the store's recursive mutex throughout, and the
 * advanced settings also drive the autostart hooks.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/identity.h"
#include "json/json.h"
#include "log/log.h"
#include "util/run_dir.h"

namespace orvel::config {

// Load lower-cases these keys, so the first write-back turns "autoStart" into "autostart". Values
// that are set later are stored as text, so a false here can become "true" in quotes; the typed
// readers accept both forms.
const std::string_view kDefaultLoginConf =
    "{\n"
    "  \"remember_password\":false,\n"
    "  \"autoStart\":true,\n"
    "  \"encryption\":true,\n"
    "  \"serviceRun\": false,\n"
    "  \"upnp\": false,\n"
    "  \"forcedTransfer\": 0,\n"
    "  \"localUDPPort\": \"\",\n"
    "  \"localIP\": \"\",\n"
    "  \"account_number\":\"\",\n"
    "  \"password\":\"\",\n"
    "  \"accessRules\":[],\n"
    "  \"linkSharing\":[]\n"
    "}";

namespace {

using Json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // the bytes of non-ASCII text can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Lower-cases every object key, recursively (keys are case-insensitive everywhere).
Json lowerKeys(const Json& v) {
  // Arrays are returned as they are, so objects inside "accessRules" keep the case of their keys.
  // Two keys that differ only in case merge, and the later one in sorted order wins: "upnp" beats
  // "Upnp".
  if (!v.is_object()) {
    return v;
  }
  Json out = Json::object();
  for (const auto& [k, child] : v.items()) {
    out[lower(k)] = lowerKeys(child);
  }
  return out;
}

std::string formatFloat(double f) {
  // Whole numbers are printed without a fraction or exponent: 3.0 gives "3", while 2.5 stays
  // "2.5". From 1e21 upwards the general format applies.
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 1e21) {
    return fmt::format("{:.0f}", f);
  }
  return fmt::format("{}", f);
}

std::string toString(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return formatFloat(v.get<double>());
    // Null, arrays and objects have no text form here, so a missing key and an empty setting both
    // read as "".
    default: return "";
  }
}

bool toBool(const Json& v) {
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_number()) {
    return v.get<double>() != 0;
  }
  if (v.is_string()) {
    // Set and environment values arrive as text, so the accepted spellings are listed. The match
    // is exact: "1" and "True" are true, "yes" and "tRUE" are false.
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    auto s = v.get<std::string>();
    return std::any_of(std::begin(yes), std::end(yes), [&](const char* y) { return s == y; });
  }
  return false;
}

std::int64_t toInt(const Json& v) {
  if (v.is_boolean()) {
    return v.get<bool>() ? 1 : 0;
  }
  if (v.is_number_float()) {
    // The fraction is dropped; a value no 64-bit integer holds (1e300) reads as 0 like any
    // other unusable value, since converting it would be undefined.
    double d = v.get<double>();
    return std::isfinite(d) && d > -9223372036854775809.0 && d < 9223372036854775808.0 ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_number()) {
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    auto s = v.get<std::string>();
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be a number: "42" gives 42, while "42x", "+5" and "" give 0.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
      return out;
    }
  }
  return 0;
}

// Two layers under one mutex: file_ holds what was loaded, sets_ what was set since and wins over
// it. Methods ending in Locked expect the caller to hold mutex(), so that several of them form one
// step; Load, Get and Reset lock for themselves.
class Store {
 public:
  Error Load(const std::string& path) {
    std::lock_guard lock(mu_);
    // An empty path reloads the file that is already bound.
    if (!path.empty()) {
      path_ = path;
    }
    // Only the file layer is emptied. Values in sets_ survive a reload and still win over the new
    // file content.
    file_ = Json::object();
    loadFailed_ = false;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      return Error(fmt::format("open {}: {}", path_, std::strerror(errno)));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::ParseGeneric(ss.str());
    if (!parsed || !parsed->is_object()) {
      loadFailed_ = true;
      return Error(fmt::format("While parsing config: {} is not a valid JSON object", path_));
    }
    file_ = lowerKeys(*parsed);
    return {};
  }

  // The effective value: set in memory, else the environment (KEY in upper case), else the file.
  Json GetLocked(std::string_view key) const {
    auto k = lower(key);
    // A refilled key is skipped here so that the environment is asked first; if it has no value,
    // PersistedLocked still finds the entry in sets_.
    if (auto it = sets_.find(k); it != sets_.end() && !refilled_.contains(k)) {
      return it->second;
    }
    if (overridable(k)) {
      // The key "autoStart" is looked up as AUTOSTART. An empty variable counts as not set.
      if (const char* env = std::getenv(upper(k).c_str()); env != nullptr && *env != '\0') {
        return Json(env);
      }
    }
    return PersistedLocked(k);
  }

  // The value the file holds or will hold after the next write-back: never the environment's.
  Json PersistedLocked(std::string_view key) const {
    auto k = lower(key);
    if (auto it = sets_.find(k); it != sets_.end()) {
      return it->second;
    }
    if (auto it = file_.find(k); it != file_.end()) {
      return *it;
    }
    return Json();
  }

  Json Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    return GetLocked(key);
  }

  void SetLocked(std::string_view key, const std::string& value) {
    auto k = lower(key);
    // An explicit value ends the environment's hold on the key: from now on GetLocked returns the
    // value from sets_.
    refilled_.erase(k);
    sets_[k] = value;
  }

  // Writes the key's persisted value back as text without taking it out of the environment's
  // reach: a writer that keeps a value it was not given must not freeze the override.
  void RefillLocked(std::string_view key) {
    auto k = lower(key);
    // With false in the file and UPNP=true in the environment, "false" is stored and written,
    // while GetLocked keeps answering "true".
    sets_[k] = toString(PersistedLocked(k));
    refilled_.insert(k);
  }

  // Writes every known key: lower-case, sorted, two-space indent. Values from the environment
  // are never written: they would replace what the user stored with what a container happens
  // to carry.
  Error WriteBackLocked() {
    if (path_.empty()) {
      return Error("config file not bound");
    }
    Json all = Json::object();
    // The file layer goes first and the set values over it, so keys this program does not know
    // survive the rewrite.
    for (const auto& [k, v] : file_.items()) {
      all[k] = v;
    }
    for (const auto& [k, v] : sets_) {
      all[k] = v;
    }
    if (loadFailed_) {
      // Keep the unreadable file for the user instead of silently replacing it.
      std::error_code ec;
      std::filesystem::copy_file(path_, path_ + ".corrupt", std::filesystem::copy_options::overwrite_existing, ec);
      loadFailed_ = false;
    }
    return writeAtomic(path_, json::GoMarshal(all, 2));
  }

  std::recursive_mutex& mutex() const { return mu_; }

  void Reset() {
    std::lock_guard lock(mu_);
    path_.clear();
    file_ = Json::object();
    sets_.clear();
    refilled_.clear();
    loadFailed_ = false;
  }

  // A temporary file of its own (the CLI and the daemon may write at the same moment), then
  // fsync and rename over the file. mkstemp creates it 0600.
  static Error writeAtomic(const std::string& path, std::string_view content) {
    // The temporary file lies beside the target, so the rename stays within one file system and
    // replaces the target in one step: a reader sees the old content or the new, not a mixture.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
      return Error(fmt::format("create {}: {}", tmp, std::strerror(errno)));
    }
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno.
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return Error(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      e = errno;
      ::unlink(tmp.c_str());
      return Error(fmt::format("rename {}: {}", path, std::strerror(e)));
    }
    return {};
  }

 private:
  // Recursive: GetPassword rewrites the file from inside a read.
  mutable std::recursive_mutex mu_;  // guards below
  std::string path_;
  Json file_ = Json::object();
  std::map<std::string, Json> sets_;
  std::set<std::string> refilled_;  // keys of sets_ the environment still overrides
  bool loadFailed_ = false;

  // Credentials come from the file (or ORVEL_USER/ORVEL_PASS provisioning) only: common
  // variables such as PASSWORD must not log the device into another account.
  static bool overridable(std::string_view key) {
    return key != "account_number" && key != "password" && key != "encryption";
  }
};

Store& store() {
  // Never destroyed, so code that still runs during process exit can use it.
  static auto* s = new Store();
  return *s;
}

std::mutex hooksMu;  // guards below
AutostartHooks hooks;

// Returns a copy, so that hooks run without hooksMu held and may themselves call
// SetAutostartHooks.
AutostartHooks currentHooks() {
  std::lock_guard lock(hooksMu);
  return hooks;
}

// A hook that is not installed counts as success.
Error call(const std::function<Error()>& fn) { return fn ? fn() : Error(); }

Error writeOrvelConfigLocked(const std::string& account, const std::string& password) {
  auto& s = store();
  s.SetLocked("account_number", account);
  // An empty password leaves the stored password and the encryption flag as they are; GetPassword
  // uses this form when decryption fails.
  if (!password.empty()) {
    // The account is the key text, and GetPassword decrypts with the stored account, so both must
    // be set together.
    auto enc = EncryptPassword(password, account);
    if (!enc.ok()) {
      return enc.error();
    }
    s.SetLocked("password", enc.value());
    s.SetLocked("encryption", "true");
  }
  return s.WriteBackLocked();
}

}  // namespace

std::string LoginConfPath() { return (std::filesystem::path(ResPath()) / "orvelLogin.json").string(); }

// Creates the default file if there is none, loads it, then applies the login from the
// environment.
Error LoadLoginConf() {
  auto path = LoginConfPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto err = Store::writeAtomic(path, kDefaultLoginConf)) {
      return err;
    }
  }
  if (auto err = LoadConf(path)) {
    return err;
  }
  const char* user = std::getenv("ORVEL_USER");
  const char* pass = std::getenv("ORVEL_PASS");
  // Both variables must be non-empty. This has to follow LoadConf: before it no path is bound and
  // the write-back would fail, and the file's other keys would not be in memory to be written
  // again.
  if (user != nullptr && *user != '\0' && pass != nullptr && *pass != '\0') {
    return WriteOrvelConfig(user, pass);
  }
  return {};
}

Error LoadConf(const std::string& path) { return store().Load(path); }

std::string GetString(std::string_view key) { return toString(store().Get(key)); }
bool GetBool(std::string_view key) { return toBool(store().Get(key)); }
std::int64_t GetInt(std::string_view key) { return toInt(store().Get(key)); }

std::string GetPassword() {
  auto& s = store();
  // Held over all three reads, so that password, flag and account belong to the same login even
  // while another thread writes a new one.
  std::lock_guard lock(s.mutex());
  auto password = toString(s.GetLocked("password"));
  if (password.empty()) {
    return "";
  }
  // A missing flag reads as false, and the password is then returned as it is stored.
  if (!toBool(s.GetLocked("encryption"))) {
    return password;
  }
  auto account = toString(s.GetLocked("account_number"));
  auto plain = DecryptPassword(password, account);
  if (plain.ok()) {
    return plain.value();
  }
  LOG_ERROR("Decrypt Err {}", plain.error().message());
  if (auto err = writeOrvelConfigLocked(account, "")) {
    LOG_ERROR("Decrypt SetAccountAndPassword Err:{}", err.message());
  }
  return "";
}

// A local check that both parts are present; it does not ask the cloud whether they are accepted.
bool IsLoggedIn() { return !GetString("account_number").empty() && !GetPassword().empty(); }

Error WriteOrvelConfig(const std::string& account, const std::string& password) {
  std::lock_guard lock(store().mutex());
  return writeOrvelConfigLocked(account, password);
}

Result<std::string> EncryptPassword(const std::string& password, const std::string& account) {
  auto cipher = aes::Encrypt(password, account);
  if (!cipher.ok()) {
    LOG_ERROR("WriteOrvelConfig Encrypt Err:{}", cipher.error().message());
    return Error("加密失败:" + cipher.error().message());
  }
  // Cipher bytes need not be valid text, so Base64 makes them fit for a JSON string.
  return Base64Encode(cipher.value());
}

Result<std::string> DecryptPassword(const std::string& stored, const std::string& account) {
  auto raw = Base64Decode(stored);
  if (!raw.ok()) {
    LOG_ERROR("DecryptPassword Base64Decode Err {}", raw.error().message());
    return Error("解密失败:" + raw.error().message());
  }
  auto plain = aes::Decrypt(raw.value(), account);
  if (!plain.ok()) {
    LOG_ERROR("DecryptPassword Decrypt Err {}", plain.error().message());
    return Error("解密失败:" + plain.error().message());
  }
  return plain.value();
}

// Resolves the fields, runs the autostart hooks, then stores and writes everything. The store
// mutex is held throughout, so configuration reads on other threads wait until the hooks return.
Error WriteAdvancedSettings(std::string forcedTransfer, std::string localUDPPort, std::string localIP,
                            std::string autoStart, std::string serviceRun, std::string upnp,
                            const std::string& override) {
  auto& s = store();
  std::lock_guard lock(s.mutex());
  struct Field {
    const char* key;
    std::string* value;
  };
  Field fields[] = {{"forcedTransfer", &forcedTransfer}, {"localUDPPort", &localUDPPort}, {"localIP", &localIP},
                    {"autoStart", &autoStart},           {"serviceRun", &serviceRun},     {"upnp", &upnp}};
  bool keep[std::size(fields)] = {};
  // With "n" an empty field means "not given" and keeps its value; with anything else it is stored
  // as empty. If the file has autoStart true and the environment says AUTOSTART=false, an empty
  // autoStart takes the "false" branch below, yet the file keeps "true".
  if (override == "n") {
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (fields[i].value->empty()) {
        *fields[i].value = toString(s.GetLocked(fields[i].key));  // what is in effect decides below
        keep[i] = true;
      }
    }
  }
  auto h = currentHooks();
  // Only the exact text "true" enables autostart; a kept JSON true matches because toString spells
  // it that way. A failing hook is logged and does not stop the settings from being saved.
  if (autoStart == "true") {
    LOG_INFO("设置Gui开机启动");
    // A running service takes the place of the desktop entry, so that entry is removed instead of
    // registered.
    if (serviceRun == "true") {
      LOG_INFO("取消Gui开机启动");
      if (auto err = call(h.unregisterDesktop)) {
        LOG_ERROR("取消Gui开机启动失败:{}", err.message());
      }
    } else {
      LOG_INFO("设置Gui开机启动");
      if (auto err = call(h.unregisterDesktop)) {
        LOG_ERROR("取消Gui开机启动失败:{}", err.message());
      }
      if (auto err = call(h.registerDesktop)) {
        LOG_ERROR("设置Gui开机启动失败:{}", err.message());
      }
    }
  } else {
    LOG_INFO("取消Gui开机启动");
    if (auto err = call(h.unregisterDesktop)) {
      LOG_ERROR("取消Gui开机启动失败:{}", err.message());
    }
    // isOpenWrt is tested first because calling an empty std::function throws.
    if (h.isOpenWrt && h.isOpenWrt()) {
      if (auto err = call(h.unregisterService)) {
        LOG_ERROR("取消OpenWRT开机启动失败:{}", err.message());
      }
    }
  }
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (keep[i]) {
      s.RefillLocked(fields[i].key);
    } else {
      s.SetLocked(fields[i].key, *fields[i].value);
    }
  }
  return s.WriteBackLocked();
}

void SetAutostartHooks(AutostartHooks h) {
  std::lock_guard lock(hooksMu);
  hooks = std::move(h);
}

// Clears the store only; installed autostart hooks stay in place.
void ResetForTest() { store().Reset(); }

}  // namespace orvel::config
