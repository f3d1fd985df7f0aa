// rcS (BusyBox init): the System V script under /etc/init.d with an S50 link in /etc/rc.d,
// driven by running the script itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "service/internal.h"

namespace orvel::service {
namespace {

class RCSService : public BaseService {
 public:
  using BaseService::BaseService;

  Error Install() override {
    std::string path = scriptPath();
    if (fileExists(path)) {
      return Error(fmt::format("Init already exists: {}", path));
    }
    if (c_.BoolOption("UserService")) {
      return Error(std::string(kErrUserServiceRCS));
    }
    auto text = Definition();
    if (!text.ok()) {
      return text.error();
    }
    if (Error err = writeFile(env_, path, text.value(), 0755)) {
      return err;
    }
    if (::symlink(path.c_str(), linkPath().c_str()) != 0) {
      return Error(fmt::format("symlink {} {}: {}", path, linkPath(), std::strerror(errno)));
    }
    return {};
  }

  Error Uninstall() override {
    std::error_code ec;
    std::filesystem::remove(scriptPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", scriptPath(), ec.message()));
    }
    std::filesystem::remove(linkPath(), ec);
    if (ec) {
      return Error(fmt::format("remove {}: {}", linkPath(), ec.message()));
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
    if (r.err) {
      return r.err;
    }
    if (r.output.rfind("Running", 0) == 0) {
      return Status::Running;
    }
    if (r.output.rfind("Stopped", 0) == 0) {
      return Status::Stopped;
    }
    return Error(std::string(kErrNotInstalled));
  }

  Result<std::string> Definition() const override {
    if (Error err = checkWords()) {
      return err;
    }
    TemplateData d = baseData();
    d.flags["IsRCS"] = true;
    return Render(templateFor(c_, "RCSScript", kSysvScript), d);
  }

 private:
  std::string scriptPath() const { return env_.paths.At(env_.paths.initDir) + "/" + c_.Name; }
  std::string linkPath() const { return env_.paths.At("/etc/rc.d") + "/S50" + c_.Name; }
};

class RCS : public System {
 public:
  explicit RCS(Env env) : env_(std::move(env)) {}
  std::string String() const override { return "linux-rcs"; }
  bool Detect() const override {
    if (!fileExists(env_.paths.At(env_.paths.initDir + "/rcS")) || env_.lookPath("service")) {
      return false;
    }
    auto tab = readFile(env_.paths.At("/etc/inittab"));
    static const std::regex re("::sysinit:.*rcS");
    return tab.ok() && std::regex_search(tab.value(), re);
  }
  Result<bool> Interactive() const override { return isInteractive(env_); }
  Result<std::unique_ptr<Service>> New(Interface* i, const Config& c) const override {
    return std::unique_ptr<Service>(new RCSService(env_, i, c, String()));
  }

 private:
  Env env_;
};

}  // namespace

std::shared_ptr<System> NewRCS(const Env& env) { return std::make_shared<RCS>(env); }

}  // namespace orvel::service
