// OpenRC: a supervise-daemon script under /etc/init.d, driven with rc-update and rc-service.
#include <fcntl.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

const char* const kOpenRCScript =
    "#!/sbin/openrc-run\n"
    "supervisor=supervise-daemon\n"
    "name={{#cmd}}{{DisplayName}}{{/cmd}}\n"
    "description={{#cmd}}{{Description}}{{/cmd}}\n"
    "command={{#cmd}}{{#cmdEscape}}{{Path}}{{/cmdEscape}}{{/cmd}}\n"
    "command_args={{#shq}}{{#Arguments}}{{#cmd}}{{.}}{{/cmd}} {{/Arguments}}{{/shq}}\n"
    "name=$(basename $(readlink -f $command))\n"
    "supervise_daemon_args=\"--stdout {{LogDirectory}}/{{Name}}.log --stderr {{LogDirectory}}/{{Name}}.err\"\n"
    "{{#EnvVars}}export {{Name}}={{#cmd}}{{Value}}{{/cmd}}\n{{/EnvVars}}"
    "{{#HasDependencies}}\n"
    "depend() {\n"
    "{{#Dependencies}}    {{.}}\n{{/Dependencies}}"
    "}\n{{/HasDependencies}}";

class OpenRCService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    std::string path = scriptPath();
    if (fileExists(path)) {
      return Error(fmt::format("Init already exists: {}", path));
    }
    if (c_.BoolOption("UserService")) {
      return Error(std::string(kErrUserServiceOpenRC));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    if (Error err = writeFile(env_, path, text.value(), 0755)) {
      return err;
    }
    return run(env_, "rc-update", {"add", c_.Name});
  }

  Error Uninstall() override {
    std::error_code ec;
    std::filesystem::remove(scriptPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", scriptPath(), ec.message()));
    }
    return run(env_, "rc-update", {"delete", c_.Name});
  }

  Error Start() override { return run(env_, "rc-service", {c_.Name, "start"}); }
  Error Stop() override { return run(env_, "rc-service", {c_.Name, "stop"}); }
  Error Restart() override { return stopPauseStart(); }

  Result<Status> GetStatus() override {
    auto r = runCommand(env_, "rc-service", true, {c_.Name, "status"});
    if (!r.err) {
      return Status::Running;
    }
    switch (r.exitCode) {
      case 3:
        return Status::Stopped;
      case 2:
        return Error(std::string(kErrNotInstalled));
      case 1:
        return r.err;
      default:
        return Error(fmt::format("unknown error: {} - {}", r.output, r.err.message()));
    }
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    TemplateData d = baseData();
    d.flags["HasDependencies"] = !c_.Dependencies.empty();
    return Render(templateFor(c_, "OpenRCScript", kOpenRCScript), d);
  }

 private:
  std::string scriptPath() const { return env_.paths.At(env_.paths.initDir) + "/" + c_.Name; }
};

class OpenRC : public System {
 public:
  explicit OpenRC(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "linux-openrc"; }
  bool Detect() const override {
    if (env_.lookPath("openrc-init")) {
      return true;
    }
    auto tab = readFile(env_.paths.At("/etc/inittab"));
    static const std::regex re("::sysinit:.*openrc.*sysinit");
    return tab.ok() && std::regex_search(tab.value(), re);
  }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new OpenRCService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewOpenRC(const Env& env) { return std::make_shared<OpenRC>(env); }

}  // namespace orvel::service
