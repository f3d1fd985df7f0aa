// systemd: a unit file under /etc/systemd/system, driven with systemctl.
#include <fcntl.h>
#include "util/passwd.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

const char* const kSystemdScript =
    "[Unit]\n"
    "Description={{Description}}\n"
    // Section tags share a line with text: a tag alone on its line would swallow the line end
    // that separates the sections.
    "ConditionFileIsExecutable={{#systemdEscape}}{{Path}}{{/systemdEscape}}{{#Dependencies}}\n{{.}}{{/Dependencies}}\n"
    "\n"
    "[Service]\n"
    "StartLimitInterval=5\n"
    "StartLimitBurst=10\n"
    "ExecStart={{#systemdEscape}}{{Path}}{{/systemdEscape}}{{#Arguments}} {{#systemdQuote}}{{.}}{{/systemdQuote}}{{/Arguments}}\n"
    "{{#ChRoot}}RootDirectory={{#cmdEscape}}{{ChRoot}}{{/cmdEscape}}\n{{/ChRoot}}"
    "{{#WorkingDirectory}}WorkingDirectory={{#cmdEscape}}{{WorkingDirectory}}{{/cmdEscape}}\n{{/WorkingDirectory}}"
    "{{#UserName}}User={{UserName}}\n{{/UserName}}"
    "{{#ReloadSignal}}ExecReload=/bin/kill -{{ReloadSignal}} \"$MAINPID\"\n{{/ReloadSignal}}"
    "{{#PIDFile}}PIDFile={{PIDFile}}\n{{/PIDFile}}"
    "{{#LogOutputFiles}}StandardOutput=file:{{LogDirectory}}/{{Name}}.out\n"
    "StandardError=file:{{LogDirectory}}/{{Name}}.err\n{{/LogOutputFiles}}"
    "{{#LimitNOFILE}}LimitNOFILE={{LimitNOFILE}}\n{{/LimitNOFILE}}"
    "{{#Restart}}Restart={{Restart}}\n{{/Restart}}"
    "{{#SuccessExitStatus}}SuccessExitStatus={{SuccessExitStatus}}\n{{/SuccessExitStatus}}"
    "RestartSec=120\n"
    "EnvironmentFile=-/etc/sysconfig/{{Name}}{{#EnvVars}}\nEnvironment=\"{{Name}}={{Value}}\"{{/EnvVars}}\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

class SystemdService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    auto path = unitPath();
    if (!path.ok()) {
      return path.error();
    }
    if (fileExists(path.value())) {
      return Error(fmt::format("Init already exists: {}", path.value()));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    if (Error err = writeFile(env_, path.value(), text.value(), 0644)) {
      return err;
    }
    if (Error err = systemctl({"enable", unitName()})) {
      return err;
    }
    return systemctl({"daemon-reload"});
  }

  Error Uninstall() override {
    if (Error err = systemctl({"disable", unitName()})) {
      return err;
    }
    auto path = unitPath();
    if (!path.ok()) {
      return path.error();
    }
    std::error_code ec;
    if (!std::filesystem::remove(path.value(), ec) || ec) {
      return Error(fmt::format("remove {}: {}", path.value(), ec ? ec.message() : "no such file or directory"));
    }
    return {};
  }

  Error Start() override { return systemctl({"start", unitName()}); }
  Error Stop() override { return systemctl({"stop", unitName()}); }
  Error Restart() override { return systemctl({"restart", unitName()}); }

  Result<Status> GetStatus() override {
    auto r = runCommand(env_, "systemctl", true, withUser({"is-active", unitName()}));
    if (r.err && r.exitCode < 0) {
      return r.err;
    }
    const std::string& out = r.output;
    auto starts = [&](std::string_view p) { return out.rfind(p, 0) == 0; };
    if (starts("active") || starts("activating")) {
      return Status::Running;
    }
    if (starts("failed")) {
      return Error(std::string(kErrServiceFailed));
    }
    if (starts("inactive")) {
      auto l = runCommand(env_, "systemctl", true, withUser({"list-unit-files", "-t", "service", unitName()}));
      if (l.output.find(c_.Name) != std::string::npos) {
        return Status::Stopped;
      }
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    TemplateData d = baseData();
    d.text["ReloadSignal"] = c_.StringOption("ReloadSignal");
    d.text["PIDFile"] = c_.StringOption("PIDFile");
    d.text["Restart"] = c_.StringOption("Restart", "always");
    d.text["SuccessExitStatus"] = c_.StringOption("SuccessExitStatus");
    auto limit = c_.IntOption("LimitNOFILE", -1);
    if (limit >= 0) {
      d.text["LimitNOFILE"] = std::to_string(limit);
    }
    d.flags["LogOutputFiles"] = c_.BoolOption("LogOutput") && version() > 235;
    return Render(templateFor(c_, "SystemdScript", kSystemdScript), d);
  }

 private:
  bool user() const { return c_.BoolOption("UserService"); }
  std::string unitName() const { return c_.Name + ".service"; }

  std::vector<std::string> withUser(std::vector<std::string> args) const {
    if (user()) {
      args.insert(args.begin(), "--user");
    }
    return args;
  }
  Error systemctl(std::vector<std::string> args) { return run(env_, "systemctl", withUser(std::move(args))); }

  Result<std::string> unitPath() const {
    if (!user()) {
      return env_.paths.At(env_.paths.systemdDir) + "/" + unitName();
    }
    const char* home = std::getenv("HOME");
    std::string h = home != nullptr ? home : "";
    if (h.empty()) {
      auto pw = LookUpUser(::getuid());
      if (!pw) {
        return Error("user: unknown home directory");
      }
      h = pw->home;
    }
    std::string dir = h + "/.config/systemd/user";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
    }
    return dir + "/" + unitName();
  }

  // The systemd version, or a large number when unknown (newer features assumed).
  int version() const {
    auto r = runCommand(env_, "systemctl", true, {"--version"});
    std::smatch m;
    static const std::regex re("systemd ([0-9]+)");
    if (!r.err && std::regex_search(r.output, m, re)) {
      return std::stoi(m[1].str());
    }
    return 1 << 30;
  }
};

class Systemd : public System {
 public:
  explicit Systemd(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "linux-systemd"; }
  bool Detect() const override {
    if (fileExists(env_.paths.At("/run/systemd/system"))) {
      return true;
    }
    if (!env_.lookPath("systemctl")) {
      return false;
    }
    auto comm = readFile(env_.paths.At(env_.paths.proc + "/1/comm"));
    return comm.ok() && trimSpace(comm.value()) == "systemd";
  }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new SystemdService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewSystemd(const Env& env) { return std::make_shared<Systemd>(env); }

}  // namespace orvel::service
