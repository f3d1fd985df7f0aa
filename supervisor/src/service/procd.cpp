// procd (OpenWrt): an rc.common script under /etc/init.d with S50/K02 links in /etc/rc.d.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

const char* const kProcdScript =
    "#!/bin/sh /etc/rc.common\n"
    "USE_PROCD=1\n"
    "# Start late, stop early\n"
    "START=99\n"
    "STOP=89\n"
    "\n"
    "name={{#cmd}}{{Name}}{{/cmd}}\n"
    "pid_file=\"/var/run/${name}.pid\"\n"
    "\n"
    "start_service() {\n"
    "    echo \"Starting ${name}\"\n"
    "    procd_open_instance\n"
    "    procd_set_param command {{#cmd}}{{Path}}{{/cmd}}{{#Arguments}} {{#cmd}}{{.}}{{/cmd}}{{/Arguments}}\n"
    "    # An instance that ends sooner than the threshold counts as crashed; after the retries\n"
    "    # procd gives up.\n"
    "    procd_set_param respawn ${respawn_threshold:-3600} ${respawn_timeout:-5} ${respawn_retry:-5}\n"
    "    procd_set_param stdout 1\n"
    "    procd_set_param stderr 1\n"
    "    procd_set_param pidfile ${pid_file}\n"
    "    procd_close_instance\n"
    "    echo \"${name} has been started\"\n"
    "}\n";

class ProcdService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    std::string path = scriptPath();
    if (fileExists(path)) {
      return Error(fmt::format("Init already exists: {}", path));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    if (Error err = writeFile(env_, path, text.value(), 0755)) {
      return err;
    }
    for (const std::string& link : {rcd() + "/S50" + c_.Name, rcd() + "/K02" + c_.Name}) {
      if (::symlink(path.c_str(), link.c_str()) != 0) {
        return Error(fmt::format("symlink {} {}: {}", path, link, std::strerror(errno)));
      }
    }
    return {};
  }

  Error Uninstall() override {
    if (Error err = run(env_, scriptPath(), {"disable"})) {
      return err;
    }
    std::error_code ec;
    std::filesystem::remove(scriptPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", scriptPath(), ec.message()));
    }
    return {};
  }

  Error Start() override { return run(env_, scriptPath(), {"start"}); }
  Error Stop() override { return run(env_, scriptPath(), {"stop"}); }
  Error Restart() override { return stopPauseStart(); }

  Result<Status> GetStatus() override {
    if (!fileExists(scriptPath())) {
      return Error(std::string(kErrNotInstalled));
    }
    auto r = runCommand(env_, scriptPath(), true, {"status"});
    if (r.err && r.err.message() != "exit status 3") {
      return r.err;
    }
    if (r.output.rfind("running", 0) == 0) {
      return Status::Running;
    }
    if (r.output.rfind("inactive", 0) == 0) {
      return Status::Stopped;
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    return Render(templateFor(c_, "ProcdScript", kProcdScript), baseData());
  }

 private:
  std::string scriptPath() const { return env_.paths.At(env_.paths.initDir) + "/" + c_.Name; }
  std::string rcd() const { return env_.paths.At("/etc/rc.d"); }
};

class Procd : public System {
 public:
  explicit Procd(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "linux-procd"; }
  bool Detect() const override { return env_.lookPath("procd"); }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new ProcdService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewProcd(const Env& env) { return std::make_shared<Procd>(env); }

}  // namespace orvel::service
