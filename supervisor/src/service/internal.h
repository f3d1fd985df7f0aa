#pragma once
// Shared by the per-system files: tool runs, file helpers and the common service base.
#include <sys/types.h>

#include <memory>
#include <string>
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

  Env env_;
  Interface* i_;
  Config c_;
  std::string platform_;
};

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
