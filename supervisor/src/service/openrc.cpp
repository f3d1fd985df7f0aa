// OpenRC: a supervise-daemon script under /etc/init.d, driven with rc-update and rc-service.
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

// Each argument is double-quoted on its own and the joined list then single-quoted, because OpenRC
// evaluates command_args a second time: run and a b give '"run" "a b" '. Inside EnvVars, Name
// means the variable, elsewhere the service. Dependencies are copied as they stand into depend(),
// so each must be a full statement such as "need net".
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

class OpenRCService : public ToolService {
 public:
  using ToolService::ToolService;

  // rc-service answers by its exit status alone.
  Result<Status> GetStatus() override {
    auto r = runCommand(env_, "rc-service", true, {c_.Name, "status"});
    if (!r.err) {
      return Status::Running;
    }
    // A tool that was killed or did not start has exit code -1 and reaches the default case.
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
    // A flag of its own, as a section over Dependencies would repeat depend() for every entry.
    return renderDefinition("OpenRCScript", kOpenRCScript,
                            [&](TemplateData& d) { d.flags["HasDependencies"] = !c_.Dependencies.empty(); });
  }

 protected:
  // No restart is set, so it becomes stop, pause, start; rc-update delete runs after the script is
  // gone.
  Steps steps() const override {
    Steps s;
    s.userRefused = kErrUserServiceOpenRC;
    s.installed = {{"rc-update", {"add", c_.Name}}};
    s.removed = {{"rc-update", {"delete", c_.Name}}};
    s.start = {"rc-service", {c_.Name, "start"}};
    s.stop = {"rc-service", {c_.Name, "stop"}};
    return s;
  }
};

bool detectOpenRC(const Env& env) {
  if (env.lookPath("openrc-init")) {
    return true;
  }
  // Without openrc-init, a line such as "::sysinit:/sbin/openrc sysinit" decides; an unreadable
  // file means no.
  auto tab = readFile(env.paths.At("/etc/inittab"));
  static const std::regex re("::sysinit:.*openrc.*sysinit");
  return tab.ok() && std::regex_search(tab.value(), re);
}

}  // namespace

std::shared_ptr<System> NewOpenRC(const Env& env) {
  return makeSystem<OpenRCService>(env, "linux-openrc", detectOpenRC);
}

}  // namespace orvel::service
