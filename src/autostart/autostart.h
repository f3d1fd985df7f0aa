#pragma once
// Registration for start at boot. On OpenWrt a line "<program> start" in /etc/rc.local; on
// other Linux systems the supervisor program lib/orvel-service_linux_amd64, installed as a
// system service. The desktop ("gui") mode is recorded in the configuration only.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_runner.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::autostart {

inline constexpr std::string_view kServiceProgram = "orvel-service_linux_amd64";

struct AutostartStatus {
  bool serviceEnabled = false;
  bool guiEnabled = false;
  std::string currentMode = "none";  // "service", "gui" or "none"
};
AutostartStatus MakeStatus(bool serviceEnabled, bool guiEnabled);

struct Deps {
  HostPaths paths = HostPaths::Default();
  std::shared_ptr<host::CommandRunner> runner;  // null: the default runner
  bool openWrt = false;
  std::string servicePath;  // the supervisor program
  std::string bootLine;     // OpenWrt: "<program> start"
  // install and uninstall may wait on the init system's tools (the System V stop alone
  // waits up to 10 s).
  std::chrono::milliseconds timeout{120000};
};

class AutostartLinux {
 public:
  explicit AutostartLinux(Deps deps);
  Error Register();
  Error Unregister();
  Result<bool> IsRegister();
  Error RegisterGui() { return {}; }
  Error UnregisterGui() { return {}; }
  Result<bool> IsRegisterGui() { return false; }
  bool OpenWrt() const { return d_.openWrt; }

 private:
  Error runService(const std::string& action);
  Deps d_;
};

// The host's registration: the real paths, runner and OS family, lib/ of the run directory.
AutostartLinux Default();

// The boot-time check (connection state 20); logs, never fails.
void SetAutoStart(AutostartLinux& a, bool autoStart, bool serviceRun);
// The same with the host's registration and the stored configuration.
void SetAutoStart();
// Installs the real registration behind the configuration store's start-at-boot side effects.
void InstallConfigHooks();

// True when the DOCKER marker says this runs in a container.
bool InDocker();

// The rc.local line that starts program: "<program> start", the program quoted for the shell
// unless it is made only of characters the shell takes literally (so a plain path gives the
// line earlier versions wrote).
std::string BootLine(const std::string& program);

// rc.local editing, without I/O.
std::vector<std::string> InsertBootLine(std::vector<std::string> lines, const std::string& bootLine);
std::vector<std::string> RemoveBootLine(std::vector<std::string> lines, const std::string& bootLine);
bool HasBootLine(const std::vector<std::string>& lines, const std::string& bootLine);

// Reads a text file as lines ("\n" ends, a trailing "\r" dropped, lines up to 64 KiB).
Result<std::vector<std::string>> readLines(const std::string& path);
// Replaces the file with the lines, each followed by "\n": written to a temporary file beside
// it and renamed over it, keeping the file's mode (0666 before the umask when new).
Error writeLines(const std::vector<std::string>& lines, const std::string& path);

}  // namespace orvel::autostart
