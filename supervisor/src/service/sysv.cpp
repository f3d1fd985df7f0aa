// System V: an LSB script under /etc/init.d with rc?.d links, driven with `service`.
#include "service/internal.h"

namespace orvel::service {

// Shared with rcS (IsRCS switches the name source and the environment exports). The command is
// started through a function so that $! is the program itself and paths with blanks survive.
const char* const kSysvScript =
    "#!/bin/sh\n"
    "# For RedHat and cousins:\n"
    "# chkconfig: - 99 01\n"
    "# description: {{Description}}\n"
    "# processname: {{Path}}\n"
    "\n"
    "### BEGIN INIT INFO\n"
    "# Provides:          {{Name}}\n"
    "# Required-Start:\n"
    "# Required-Stop:\n"
    "# Default-Start:     2 3 4 5\n"
    "# Default-Stop:      0 1 6\n"
    "# Short-Description: {{DisplayName}}\n"
    "# Description:       {{Description}}\n"
    "### END INIT INFO\n"
    "\n"
    "run_cmd() {\n"
    "    exec {{#cmd}}{{Path}}{{/cmd}}{{#Arguments}} {{#cmd}}{{.}}{{/cmd}}{{/Arguments}}\n"
    "}\n"
    "\n"
    "{{#IsRCS}}name={{#cmd}}{{Name}}{{/cmd}}\n{{/IsRCS}}"
    "{{^IsRCS}}name=$(basename \"$(readlink -f \"$0\")\")\n{{/IsRCS}}"
    "pid_file=\"/var/run/$name.pid\"\n"
    "stdout_log=\"{{LogDirectory}}/$name.log\"\n"
    "stderr_log=\"{{LogDirectory}}/$name.err\"\n"
    "\n"
    "{{^IsRCS}}{{#EnvVars}}export {{Name}}={{#cmd}}{{Value}}{{/cmd}}\n{{/EnvVars}}{{/IsRCS}}"
    "[ -e \"/etc/sysconfig/$name\" ] && . \"/etc/sysconfig/$name\"\n"
    "\n"
    "get_pid() {\n"
    "    cat \"$pid_file\"\n"
    "}\n"
    "\n"
    "is_running() {\n"
    "    [ -f \"$pid_file\" ] && kill -0 \"$(get_pid)\" > /dev/null 2>&1\n"
    "}\n"
    "\n"
    "case \"$1\" in\n"
    "    start)\n"
    "        if is_running; then\n"
    "            echo \"Already started\"\n"
    "        else\n"
    "            echo \"Starting $name\"\n"
    "{{#WorkingDirectory}}            cd {{#cmd}}{{WorkingDirectory}}{{/cmd}}\n{{/WorkingDirectory}}"
    "            run_cmd >> \"$stdout_log\" 2>> \"$stderr_log\" &\n"
    "            echo $! > \"$pid_file\"\n"
    "            if ! is_running; then\n"
    "                echo \"Unable to start, see $stdout_log and $stderr_log\"\n"
    "                exit 1\n"
    "            fi\n"
    "        fi\n"
    "    ;;\n"
    "    stop)\n"
    "        if is_running; then\n"
    "            echo \"Stopping $name..\"\n"
    "            kill \"$(get_pid)\"\n"
    "            i=0\n"
    "            while [ $i -lt 10 ]; do\n"
    "                if ! is_running; then\n"
    "                    break\n"
    "                fi\n"
    "                sleep 1\n"
    "                i=$((i + 1))\n"
    "            done\n"
    "            if is_running; then\n"
    "                echo \"Not stopped; may still be shutting down or shutdown may have failed\"\n"
    "                exit 1\n"
    "            else\n"
    "                echo \"Stopped\"\n"
    "                if [ -f \"$pid_file\" ]; then\n"
    "                    rm \"$pid_file\"\n"
    "                fi\n"
    "            fi\n"
    "        else\n"
    "            echo \"Not running\"\n"
    "        fi\n"
    "    ;;\n"
    "    restart)\n"
    "        $0 stop\n"
    "        if is_running; then\n"
    "            echo \"Unable to stop, will not attempt to start\"\n"
    "            exit 1\n"
    "        fi\n"
    "        $0 start\n"
    "    ;;\n"
    "    status)\n"
    "        if is_running; then\n"
    "            echo \"Running\"\n"
    "        else\n"
    "            echo \"Stopped\"\n"
    "            exit 1\n"
    "        fi\n"
    "    ;;\n"
    "    *)\n"
    "        echo \"Usage: $0 {start|stop|restart|status}\"\n"
    "        exit 1\n"
    "    ;;\n"
    "esac\n"
    "exit 0\n";

namespace {

// Supplies only the script and the list of steps; installing, linking, starting, stopping and
// reading the status are done by ToolService from those two.
class SystemVService : public ToolService {
 public:
  using ToolService::ToolService;

  // Renders the shared script with IsRCS false, which keeps the environment exports and makes the
  // script take its name from its own file. Started through a link such as /etc/rc3.d/S50foo, it
  // follows the link with readlink -f to the script foo, so the pid file is /var/run/foo.pid
  // whichever way it was called.
  Result<std::string> Definition() const override {
    return renderDefinition("SysvScript", kSysvScript, [](TemplateData& d) { d.flags["IsRCS"] = false; });
  }

 protected:
  // Builds the step list afresh from the configured name on each call. No restart call is filled
  // in, and ToolService::Restart stops, pauses and starts when that field is empty.
  Steps steps() const override {
    Steps s;
    // A non-empty text here is what makes Install refuse a configuration with UserService set,
    // before anything is rendered or written.
    s.userRefused = kErrUserServiceSystemV;
    // Init calls S links with start on entering a runlevel, in the order of their numbers. The
    // levels match Default-Start in the script header, so a service foo gets /etc/rc2.d/S50foo up
    // to /etc/rc5.d/S50foo.
    for (const char* n : {"2", "3", "4", "5"}) {
      s.links.push_back(env_.paths.At(std::string("/etc/rc") + n + ".d") + "/S50" + c_.Name);
    }
    // K links are called with stop. Levels 0, 1 and 6 are halt, single user and reboot, as in
    // Default-Stop, and the low number 02 places the stop early in the sequence.
    for (const char* n : {"0", "1", "6"}) {
      s.links.push_back(env_.paths.At(std::string("/etc/rc") + n + ".d") + "/K02" + c_.Name);
    }
    // Runlevel folders differ between distributions; a missing one is not an error.
    s.linksOptional = true;
    // The service tool finds the script by its file name, so the name passed here has to be the
    // one the definition was installed under.
    s.start = {"service", {c_.Name, "start"}};
    // The script's stop branch sends the signal and then checks up to ten times, a second apart,
    // before it exits with 1, so this call can take about ten seconds.
    s.stop = {"service", {c_.Name, "stop"}};
    s.status = StatusQuery{{"service", {c_.Name, "status"}}, StatusExits::Success, "Running", "Stopped"};
    return s;
  }
};

// Accepts any host, so System V has to stay last in the detection order: ChooseSystem takes the
// first yes, and a system listed after this one would not be reached. The parameter is there to
// fit the detector signature.
bool detectAlways(const Env& /*env*/) { return true; }

}  // namespace

std::shared_ptr<System> NewSystemV(const Env& env) {
  return makeSystem<SystemVService>(env, "unix-systemv", detectAlways);
}

}  // namespace orvel::service
