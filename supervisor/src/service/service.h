#pragma once
// The system-service manager: detects the host's init system once, then installs, removes,
// controls and queries one service through that system's files and tools, and runs the
// program's main loop until the init system asks it to stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/command_runner.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::service {

inline constexpr std::string_view kErrNameFieldRequired = "Config.Name field is required.";
inline constexpr std::string_view kErrNoServiceSystemDetected = "No service system detected.";
inline constexpr std::string_view kErrNotInstalled = "the service is not installed";
inline constexpr std::string_view kErrUserServiceOpenRC = "user services are not supported on OpenRC";
inline constexpr std::string_view kErrUserServiceRCS = "User services are not supported on rcS.";
inline constexpr std::string_view kErrUserServiceSystemV = "User services are not supported on SystemV.";
inline constexpr std::string_view kErrUserServiceUpstart = "User services are not supported on Upstart.";
inline constexpr std::string_view kErrServiceFailed = "service in failed state";

enum class Status : std::uint8_t { Unknown = 0, Running = 1, Stopped = 2 };

using OptionValue = std::variant<bool, std::int64_t, std::string, std::function<void()>>;

struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string UserName;
  std::vector<std::string> Arguments;
  std::string Executable;  // empty: this program
  std::vector<std::string> Dependencies;
  std::string WorkingDirectory;
  std::string ChRoot;
  // UserService, RunWait, <System>Script, ReloadSignal, PIDFile, Restart, SuccessExitStatus,
  // LogDirectory, LimitNOFILE, LogOutput.
  std::map<std::string, OptionValue> Option;
  std::map<std::string, std::string> EnvVars;

  bool BoolOption(const std::string& key, bool fallback = false) const;
  std::int64_t IntOption(const std::string& key, std::int64_t fallback) const;
  std::string StringOption(const std::string& key, const std::string& fallback = "") const;
};

class Service;

// What the program supplies. Start must return quickly and start its work in the background.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Error Start(Service& s) = 0;
  virtual Error Stop(Service& s) = 0;
};

// The host side every system works through: files under paths, tools through runner.
struct Env {
  HostPaths paths = HostPaths::Default();
  std::shared_ptr<host::CommandRunner> runner;  // null: the default runner
  // True when the program is on the search path (real PATH unless a test replaces it).
  std::function<bool(const std::string&)> lookPath;
  // This program's own file (read from /proc/self/exe unless set).
  std::string selfPath;
  // Waits for the stop request in Run (SIGTERM/SIGINT, which main blocks, unless set).
  std::function<void()> waitForStop;
  // Called with a definition file's path right after it is created, before its content is
  // written (tests look at its mode then).
  std::function<void(const std::string&)> onDefinitionCreated;
  std::chrono::milliseconds toolTimeout{30000};
  std::chrono::milliseconds restartPause{50};

  Env WithDefaults() const;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Error Run() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  virtual Result<Status> GetStatus() = 0;
  // The display name when set, else the name.
  virtual std::string String() const = 0;
  // The detected system's name.
  virtual std::string Platform() const = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual std::string String() const = 0;
  virtual bool Detect() const = 0;
  virtual Result<bool> Interactive() const = 0;
  virtual Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const = 0;
};

// The six systems in detection order: systemd, Upstart, OpenRC, rcS, procd, System V.
std::vector<std::shared_ptr<System>> Systems(const Env& env);
// The first system whose detector answers yes (null when none does).
std::shared_ptr<System> ChooseSystem(const std::vector<std::shared_ptr<System>>& systems);

// The service for the chosen system (errors: the name check, no system).
Result<std::unique_ptr<Service>> New(const std::shared_ptr<System>& system, Interface* i, const Config& c);

// start, stop, restart, install, uninstall; failures as "Failed to %s %v: %v".
Error Control(Service& s, const std::string& action);

// The definition the system would install for c (golden tests, documentation).
Result<std::string> RenderDefinition(const System& system, const Config& c);

// The definition templates' helpers. Values reach shell scripts and unit files, so each is
// quoted by the rules of the place it goes to.
// cmd: one shell word in double quotes, with ", $, ` and \ escaped by a backslash.
std::string Cmd(const std::string& s);
// cmdEscape: spaces as \x20.
std::string CmdEscape(const std::string& s);
// shq: one shell word in single quotes, an inner ' written as '\''.
std::string ShellQuote(const std::string& s);
// systemdEscape: the program word of a systemd command line (or a path setting): spaces as
// \x20, \ " ' escaped by a backslash, % doubled (no specifier is expanded; systemd expands no
// variables in the program word).
std::string SystemdEscape(const std::string& s);
// systemdQuote: a double-quoted word of a systemd command line (\ and " escaped, % and $
// doubled).
std::string SystemdQuote(const std::string& s);
// True when s holds a line break or another control character: no definition can carry it
// safely in its line-based format, so such a program path or argument is refused.
bool HasControlCharacter(const std::string& s);

// Renders a definition template with the cmd/cmdEscape functions; the data is a flat list of
// values (text, booleans, lists of texts, the key/value list EnvVars).
struct TemplateData {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::pair<std::string, std::string>> env;  // rendered as {{#EnvVars}}{{Name}}{{Value}}
};
Result<std::string> Render(const std::string& tmpl, const TemplateData& data);

}  // namespace orvel::service
