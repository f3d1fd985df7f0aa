// System V: an LSB script under /etc/init.d with rc?.d links, driven with `service`.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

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

class SystemVService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    std::string path = scriptPath();
    if (fileExists(path)) {
      return Error(fmt::format("Init already exists: {}", path));
    }
    if (c_.BoolOption("UserService")) {
      return Error(std::string(kErrUserServiceSystemV));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    if (Error err = writeFile(env_, path, text.value(), 0755)) {
      return err;
    }
    // Runlevel folders differ between distributions; a missing one is not an error.
    for (const char* n : {"2", "3", "4", "5"}) {
      (void)::symlink(path.c_str(), (env_.paths.At(std::string("/etc/rc") + n + ".d") + "/S50" + c_.Name).c_str());
    }
    for (const char* n : {"0", "1", "6"}) {
      (void)::symlink(path.c_str(), (env_.paths.At(std::string("/etc/rc") + n + ".d") + "/K02" + c_.Name).c_str());
    }
    return {};
  }

  Error Uninstall() override {
    std::error_code ec;
    std::filesystem::remove(scriptPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", scriptPath(), ec.message()));
    }
    return {};
  }

  Error Start() override { return run(env_, "service", {c_.Name, "start"}); }
  Error Stop() override { return run(env_, "service", {c_.Name, "stop"}); }
  Error Restart() override { return stopPauseStart(); }

  Result<Status> GetStatus() override {
    // `service` answers an unknown name with its own failure; without the script the answer
    // is plainly "not installed".
    if (!fileExists(scriptPath())) {
      return Error(std::string(kErrNotInstalled));
    }
    auto r = runCommand(env_, "service", true, {c_.Name, "status"});
    if (r.err) {
      return r.err;
    }
    if (r.output.find("Running") == 0) {
      return Status::Running;
    }
    if (r.output.find("Stopped") == 0) {
      return Status::Stopped;
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    TemplateData d = baseData();
    d.flags["IsRCS"] = false;
    return Render(templateFor(c_, "SysvScript", kSysvScript), d);
  }

 private:
  std::string scriptPath() const { return env_.paths.At(env_.paths.initDir) + "/" + c_.Name; }
};

class SystemV : public System {
 public:
  explicit SystemV(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "unix-systemv"; }
  bool Detect() const override { return true; }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new SystemVService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewSystemV(const Env& env) { return std::make_shared<SystemV>(env); }

}  // namespace orvel::service
