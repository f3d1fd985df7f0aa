// Upstart: a job file under /etc/init, driven with initctl.
#include <fcntl.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

const char* const kUpstartScript =
    "# {{Description}}\n"
    "\n"
    "{{#DisplayName}}description    {{#cmd}}{{DisplayName}}{{/cmd}}\n{{/DisplayName}}"
    "\n"
    "{{#HasKillSignal}}kill signal INT\n{{/HasKillSignal}}"
    "{{#ChRoot}}chroot {{ChRoot}}\n{{/ChRoot}}"
    "{{#WorkingDirectory}}chdir {{WorkingDirectory}}\n{{/WorkingDirectory}}"
    "start on filesystem or runlevel [2345]\n"
    "stop on runlevel [!2345]\n"
    "\n"
    "{{#HasSetuid}}setuid {{UserName}}\n{{/HasSetuid}}"
    "respawn\n"
    "respawn limit 10 5\n"
    "umask 022\n"
    "\n"
    "console none\n"
    "\n"
    "pre-start script\n"
    "    test -x {{#cmd}}{{Path}}{{/cmd}} || { stop; exit 0; }\n"
    "end script\n"
    "\n"
    "script\n"
    "    if [ -f \"/etc/sysconfig/{{Name}}\" ]; then\n"
    "        set -a\n"
    "        . \"/etc/sysconfig/{{Name}}\"\n"
    "        set +a\n"
    "    fi\n"
    "    exec {{#SudoUser}}sudo -E -u {{UserName}} {{/SudoUser}}{{#cmd}}{{Path}}{{/cmd}}"
    "{{#Arguments}} {{#cmd}}{{.}}{{/cmd}}{{/Arguments}}"
    "{{#LogOutput}} >> {{LogDirectory}}/{{Name}}.out 2>> {{LogDirectory}}/{{Name}}.err{{/LogOutput}}\n"
    "end script\n";

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool known = false;
  bool Above(int a, int b, int c) const {
    if (!known) {
      return true;
    }
    if (major != a) {
      return major > a;
    }
    if (minor != b) {
      return minor > b;
    }
    return patch > c;
  }
};

class UpstartService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    std::string path = jobPath();
    if (fileExists(path)) {
      return Error(fmt::format("Init already exists: {}", path));
    }
    if (c_.BoolOption("UserService")) {
      return Error(std::string(kErrUserServiceUpstart));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    return writeFile(env_, path, text.value(), 0644);
  }

  Error Uninstall() override {
    std::error_code ec;
    std::filesystem::remove(jobPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", jobPath(), ec.message()));
    }
    return {};
  }

  Error Start() override { return run(env_, "initctl", {"start", c_.Name}); }
  Error Stop() override { return run(env_, "initctl", {"stop", c_.Name}); }
  Error Restart() override { return run(env_, "initctl", {"restart", c_.Name}); }

  Result<Status> GetStatus() override {
    // Without the job file there is nothing to ask initctl about.
    if (!fileExists(jobPath())) {
      return Error(std::string(kErrNotInstalled));
    }
    auto r = runCommand(env_, "initctl", true, {"status", c_.Name});
    if (r.err && r.exitCode < 0) {
      return r.err;
    }
    if (r.output.rfind(c_.Name + " start/running", 0) == 0) {
      return Status::Running;
    }
    if (r.output.rfind(c_.Name + " stop/waiting", 0) == 0) {
      return Status::Stopped;
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    Version v = version();
    TemplateData d = baseData();
    d.flags["HasKillSignal"] = v.Above(0, 6, 5);
    bool setuid = !c_.UserName.empty() && v.Above(1, 4, 0);
    d.flags["HasSetuid"] = setuid;
    d.flags["SudoUser"] = !c_.UserName.empty() && !setuid;
    return Render(templateFor(c_, "UpstartScript", kUpstartScript), d);
  }

 private:
  std::string jobPath() const { return env_.paths.At("/etc/init") + "/" + c_.Name + ".conf"; }

  Version version() const {
    Version v;
    auto r = runCommand(env_, "/sbin/initctl", true, {"--version"});
    static const std::regex re(R"(initctl \(upstart (\d+).(\d+).(\d+)\))");
    std::smatch m;
    if (!r.err && std::regex_search(r.output, m, re)) {
      v = Version{std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoi(m[3].str()), true};
    }
    return v;
  }
};

class Upstart : public System {
 public:
  explicit Upstart(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "linux-upstart"; }
  bool Detect() const override {
    if (fileExists(env_.paths.At("/sbin/upstart-udev-bridge"))) {
      return true;
    }
    if (!fileExists(env_.paths.At("/sbin/initctl"))) {
      return false;
    }
    auto r = runCommand(env_, "/sbin/initctl", true, {"--version"});
    return !r.err && r.output.find("initctl (upstart") != std::string::npos;
  }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new UpstartService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewUpstart(const Env& env) { return std::make_shared<Upstart>(env); }

}  // namespace orvel::service
