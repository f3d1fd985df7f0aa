#pragma once
// Shared by the per-system files: tool runs, file helpers and the common service base.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"

namespace orvel::service {

// One tool run: err is empty on success; exitCode is -1 when the tool was killed or did not start.
struct ToolRun {
  Error err;
  int exitCode = 0;
  std::string output;  // standard output, when asked for
};
ToolRun runCommand(const Env& env, const std::string& program, bool readStdout, const std::vector<std::string>& args);
Error run(const Env& env, const std::string& program, const std::vector<std::string>& args);

bool fileExists(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Writes a new definition file with exactly mode from its creation on (the umask does not
// apply, and no other mode is ever visible); an existing file or a symbolic link at path fails.
Error writeFile(const Env& env, const std::string& path, const std::string& content, mode_t mode);
// The container/parent-process check shared by every system.
Result<bool> isInteractive(const Env& env);
// Replaces the template by the configured replacement for the given option key.
std::string templateFor(const Config& c, const std::string& optionKey, const std::string& builtin);
std::string trimSpace(std::string s);

class BaseService : public Service {
 public:
  BaseService(Env env, Interface* i, Config c, std::string platform)
      : env_(std::move(env)), i_(i), c_(std::move(c)), platform_(std::move(platform)) {}
  Error Run() override;
  // The service definition this configuration installs.
  virtual Result<std::string> Definition() const = 0;
  std::string String() const override { return c_.DisplayName.empty() ? c_.Name : c_.DisplayName; }
  std::string Platform() const override { return platform_; }

 protected:
  // Executable made absolute when set, else this program's own file.
  std::string execPath() const;
  std::string logDirectory() const { return c_.StringOption("LogDirectory", "/var/log"); }
  // Stop, a short pause, start: the restart of the script-driven systems.
  Error stopPauseStart();
  TemplateData baseData() const;
  // Refuses a program path or argument with a control character (see HasControlCharacter).
  Error checkWords() const;
  // The definition: the words checked first (before fill may ask a tool for its version),
  // then the template under optionKey, else builtin, rendered with baseData and what fill adds.
  Result<std::string> renderDefinition(const std::string& optionKey, const char* builtin,
                                       const std::function<void(TemplateData&)>& fill = {}) const;
  // The script of this service in the init script folder.
  std::string initScript() const { return env_.paths.At(env_.paths.initDir) + "/" + c_.Name; }

  Env env_;
  Interface* i_;
  Config c_;
  std::string platform_;
};

// A tool and its arguments.
struct ToolCall {
  std::string program;
  std::vector<std::string> args;
};

// Which failed status runs still answer through their output.
enum class StatusExits {
  Success,  // every failure is returned as it is
  OrExit3,  // exit status 3 also answers (rc.common's "inactive")
  Any,      // only a tool that did not run fails
};

// A status read from how the tool's output begins.
struct StatusQuery {
  ToolCall call;
  StatusExits answers = StatusExits::Success;
  std::string running;
  std::string stopped;
};

// What one system does differently, as data; ToolService runs the steps all systems share.
struct Steps {
  mode_t mode = 0755;                  // the definition file's mode
  std::string_view userRefused;        // the refusal of a user service; empty: supported
  std::vector<std::string> links;      // symbolic links to the definition, made after it
  bool linksOptional = false;          // a link that cannot be made is skipped
  bool linksRemoved = false;           // uninstall removes the links as well
  bool missingFails = false;           // uninstall fails when the definition is not there
  std::vector<ToolCall> installed;     // run once the definition is in place
  std::vector<ToolCall> beforeRemove;  // run before the definition is removed
  std::vector<ToolCall> removed;       // run after it was removed
  ToolCall start;
  ToolCall stop;
  std::optional<ToolCall> restart;     // none: stop, a short pause, start
  std::optional<StatusQuery> status;   // none: the system overrides GetStatus
};

// A service installed as one definition file and driven by a tool.
class ToolService : public BaseService {
 public:
  using BaseService::BaseService;
  Error Install() override;
  Error Uninstall() override;
  Error Start() override;
  Error Stop() override;
  Error Restart() override;
  Result<Status> GetStatus() override;

 protected:
  virtual Steps steps() const = 0;
  // Where the definition goes; asked for by install and uninstall only (systemd's user folder
  // is made then).
  virtual Result<std::string> definitionPath() const { return initScript(); }
};

// A system by its name and detector, making services of one class.
class BasicSystem : public System {
 public:
  using Make = std::unique_ptr<Service> (*)(Env env, Interface* i, Config c, std::string platform);
  BasicSystem(Env env, std::string name, bool (*detect)(const Env&), Make make)
      : env_(std::move(env)), name_(std::move(name)), detect_(detect), make_(make) {}
  std::string String() const override { return name_; }
  bool Detect() const override { return detect_(env_); }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return make_(env_, i, c, name_);
  }

 private:
  Env env_;
  std::string name_;
  bool (*detect_)(const Env&);
  Make make_;
};

template <class S>
std::shared_ptr<System> makeSystem(const Env& env, std::string name, bool (*detect)(const Env&)) {
  BasicSystem::Make make = [](Env e, Interface* i, Config c, std::string platform) -> std::unique_ptr<Service> {
    return std::make_unique<S>(std::move(e), i, std::move(c), std::move(platform));
  };
  return std::make_shared<BasicSystem>(env, std::move(name), detect, make);
}

std::shared_ptr<System> NewSystemd(const Env& env);
std::shared_ptr<System> NewUpstart(const Env& env);
std::shared_ptr<System> NewOpenRC(const Env& env);
std::shared_ptr<System> NewRCS(const Env& env);
std::shared_ptr<System> NewProcd(const Env& env);
std::shared_ptr<System> NewSystemV(const Env& env);

// The System V / rcS script, shared by both (rcS leaves out the environment exports and uses
// the configured name).
extern const char* const kSysvScript;

}  // namespace orvel::service
