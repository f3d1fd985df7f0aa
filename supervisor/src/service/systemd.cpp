// systemd: a unit file under /etc/systemd/system, driven with systemctl.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"
#include "util/passwd.h"

namespace orvel::service {
namespace {

// Runs a service as a systemd unit. The template is filled from the Config fields plus the options
// Definition adds, while steps names the systemctl calls that the shared install and uninstall
// code makes around writing or deleting the unit file. The UserService option selects the
// directory for that file and puts --user on the calls that act on the unit. Status comes from
// systemctl's own words instead of the shared status query.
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

class SystemdService : public ToolService {
 public:
  using ToolService::ToolService;

  Result<Status> GetStatus() override {
    auto r = runCommand(env_, "systemctl", true, withUser({"is-active", unitName()}));
    // is-active exits non-zero for a unit that is not active, so an error with an exit code of 0
    // or above still carries a usable answer. Only a negative code ends the query here.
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
      // systemctl can also say inactive for a unit it does not know, so the list of unit files
      // decides between stopped and not installed.
      auto l = runCommand(env_, "systemctl", true, withUser({"list-unit-files", "-t", "service", unitName()}));
      if (l.output.find(c_.Name) != std::string::npos) {
        return Status::Stopped;
      }
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    return renderDefinition("SystemdScript", kSystemdScript, [&](TemplateData& d) {
      d.text["ReloadSignal"] = c_.StringOption("ReloadSignal");
      d.text["PIDFile"] = c_.StringOption("PIDFile");
      d.text["Restart"] = c_.StringOption("Restart", "always");
      d.text["SuccessExitStatus"] = c_.StringOption("SuccessExitStatus");
      // -1 stands for an unset option, so the key is added only for 0 and above.
      auto limit = c_.IntOption("LimitNOFILE", -1);
      if (limit >= 0) {
        d.text["LimitNOFILE"] = std::to_string(limit);
      }
      // The file: output form needs systemd 236 or later. LogOutput is tested first, so the
      // version is asked for only when logging is wanted; 249 passes, 235 does not.
      d.flags["LogOutputFiles"] = c_.BoolOption("LogOutput") && version() > 235;
    });
  }

 protected:
  Steps steps() const override {
    Steps s;
    s.mode = 0644;
    s.missingFails = true;
    s.installed = {systemctl({"enable", unitName()}), systemctl({"daemon-reload"})};
    // Disabled while the unit file is still there to name it.
    s.beforeRemove = {systemctl({"disable", unitName()})};
    s.start = systemctl({"start", unitName()});
    s.stop = systemctl({"stop", unitName()});
    s.restart = systemctl({"restart", unitName()});
    return s;
  }
  Result<std::string> definitionPath() const override { return unitPath(); }

 private:
  bool user() const { return c_.BoolOption("UserService"); }
  std::string unitName() const { return c_.Name + ".service"; }

  std::vector<std::string> withUser(std::vector<std::string> args) const {
    if (user()) {
      // The flag goes before the verb: is-active x.service becomes --user is-active x.service.
      args.insert(args.begin(), "--user");
    }
    return args;
  }
  ToolCall systemctl(std::vector<std::string> args) const { return {"systemctl", withUser(std::move(args))}; }

  Result<std::string> unitPath() const {
    if (!user()) {
      return env_.paths.At(env_.paths.systemdDir) + "/" + unitName();
    }
    const char* home = std::getenv("HOME");
    std::string h = home != nullptr ? home : "";
    // An empty HOME counts as unset; the home directory then comes from the password entry of the
    // real user id.
    if (h.empty()) {
      auto pw = LookUpUser(::getuid());
      if (!pw) {
        return Error("user: unknown home directory");
      }
      h = pw->home;
    }
    std::string dir = h + "/.config/systemd/user";
    std::error_code ec;
    // Asking for the path of a user unit also creates its directory, so Install can write the file
    // straight away. A directory that already exists is not an error.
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

bool detectSystemd(const Env& env) {
  // systemd creates this directory when it is the running init, so its presence settles the
  // question without a look at process 1.
  if (fileExists(env.paths.At("/run/systemd/system"))) {
    return true;
  }
  if (!env.lookPath("systemctl")) {
    return false;
  }
  // Finding systemctl does not prove that systemd booted the host, so process 1 must carry the
  // name too. The trim drops the line break that ends comm.
  auto comm = readFile(env.paths.At(env.paths.proc + "/1/comm"));
  return comm.ok() && trimSpace(comm.value()) == "systemd";
}

}  // namespace

std::shared_ptr<System> NewSystemd(const Env& env) {
  return makeSystem<SystemdService>(env, "linux-systemd", detectSystemd);
}

}  // namespace orvel::service
