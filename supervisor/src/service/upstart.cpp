// Upstart: a job file under /etc/init, driven with initctl.
#include <regex>

#include "service/internal.h"

namespace orvel::service {
namespace {

// The exec in the script section replaces the shell, so respawn tracks the daemon itself. set -a
// exports whatever the sysconfig file assigns, which is how those settings reach the daemon, and
// sudo -E carries them across the user switch. When the program is missing, pre-start stops the
// job and exits 0, so it does not respawn in vain.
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
  // Strictly newer, compared field by field: 1.4.0 and 1.3.9 are both not above (1, 4, 0), while
  // 1.4.1 and 1.5.0 are. An unknown version counts as above everything, so both version-gated
  // stanzas stay available.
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

class UpstartService : public ToolService {
 public:
  using ToolService::ToolService;

  Result<std::string> Definition() const override {
    return renderDefinition("UpstartScript", kUpstartScript, [&](TemplateData& d) {
      Version v = version();
      d.flags["HasKillSignal"] = v.Above(0, 6, 5);
      // A user name leads to exactly one of setuid and sudo: upstart 1.4.0 gets sudo, 1.5.0 gets
      // setuid. With an empty name both flags are false.
      bool setuid = !c_.UserName.empty() && v.Above(1, 4, 0);
      d.flags["HasSetuid"] = setuid;
      d.flags["SudoUser"] = !c_.UserName.empty() && !setuid;
    });
  }

 protected:
  Steps steps() const override {
    Steps s;
    s.mode = 0644;
    s.userRefused = kErrUserServiceUpstart;
    s.start = {"initctl", {"start", c_.Name}};
    s.stop = {"initctl", {"stop", c_.Name}};
    s.restart = ToolCall{"initctl", {"restart", c_.Name}};
    s.status = StatusQuery{{"initctl", {"status", c_.Name}}, StatusExits::Any, c_.Name + " start/running",
                           c_.Name + " stop/waiting"};
    return s;
  }
  // Upstart takes the job name from the file name, so this must stay equal to the name passed to
  // initctl in steps().
  Result<std::string> definitionPath() const override {
    return env_.paths.At("/etc/init") + "/" + c_.Name + ".conf";
  }

 private:
  Version version() const {
    Version v;
    auto r = runCommand(env_, "/sbin/initctl", true, {"--version"});
    static const std::regex re(R"(initctl \(upstart (\d+).(\d+).(\d+)\))");
    std::smatch m;
    // A failed command or unmatched output leaves known false. The matches point into r.output, so
    // r has to outlive m.
    if (!r.err && std::regex_search(r.output, m, re)) {
      v = Version{std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoi(m[3].str()), true};
    }
    return v;
  }
};

bool detectUpstart(const Env& env) {
  if (fileExists(env.paths.At("/sbin/upstart-udev-bridge"))) {
    return true;
  }
  // The presence of initctl proves little, since other init systems have shipped one, so it must
  // also name upstart in its version output.
  if (!fileExists(env.paths.At("/sbin/initctl"))) {
    return false;
  }
  auto r = runCommand(env, "/sbin/initctl", true, {"--version"});
  return !r.err && r.output.find("initctl (upstart") != std::string::npos;
}

}  // namespace

std::shared_ptr<System> NewUpstart(const Env& env) {
  return makeSystem<UpstartService>(env, "linux-upstart", detectUpstart);
}

}  // namespace orvel::service
