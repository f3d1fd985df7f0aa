#pragma once
// The login configuration store: res/orvelLogin.json, case-insensitive keys, typed reads,
// environment overrides (KEY in upper case), and its two writers. One store per process;
// every read and write is serialised, and a writer's changes and write-back are atomic
// with respect to other readers and writers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel::config {

// The exact content of a new configuration file (254 bytes).
extern const std::string_view kDefaultLoginConf;

// Path of res/orvelLogin.json under the run directory.
std::string LoginConfPath();

// Creates the file with the default content when missing, loads it, and applies
// ORVEL_USER/ORVEL_PASS when both are set.
Error LoadLoginConf();
// Binds the store to path (when non-empty) and reads it.
Error LoadConf(const std::string& path);

// Typed reads with the store's conversion rules; a missing key reads as "", false, 0.
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
std::int64_t GetInt(std::string_view key);

// The usable password ("" when none or undecryptable).
std::string GetPassword();
// True when an account and a usable password are stored.
bool IsLoggedIn();

Error WriteOrvelConfig(const std::string& account, const std::string& password);
Error WriteAdvancedSettings(std::string forcedTransfer, std::string localUDPPort, std::string localIP,
                            std::string autoStart, std::string serviceRun, std::string upnp,
                            const std::string& override);

Result<std::string> EncryptPassword(const std::string& password, const std::string& account);
Result<std::string> DecryptPassword(const std::string& stored, const std::string& account);

// Start-at-boot operations used by WriteAdvancedSettings; the autostart module installs the
// real ones. Each returns an error on failure. Defaults do nothing and succeed.
struct AutostartHooks {
  std::function<Error()> registerDesktop;
  std::function<Error()> unregisterDesktop;
  std::function<Error()> unregisterService;
  std::function<bool()> isOpenWrt;
};
void SetAutostartHooks(AutostartHooks hooks);

// Forgets the bound file and in-memory values (tests).
void ResetForTest();

}  // namespace orvel::config

namespace orvel::aes {
// AES-256-CFB128 with the build-time IV; the key text is cut or padded to 32 bytes.
Result<std::string> Encrypt(const std::string& plain, const std::string& keyText);
Result<std::string> Decrypt(const std::string& cipher, const std::string& keyText);
// The 32-byte key derived from the key text (exposed for tests).
std::string DeriveKey(const std::string& keyText);
}  // namespace orvel::aes
