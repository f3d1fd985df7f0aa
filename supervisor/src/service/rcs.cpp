// rcS (BusyBox init): the System V script under /etc/init.d with an S50 link in /etc/rc.d,
// driven by running the script itself.
#include <regex>

#include "service/internal.h"

namespace orvel::service {
namespace {

class RCSService : public ToolService {
 public:
  using ToolService::ToolService;

  Result<std::string> Definition() const override {
    return renderDefinition("RCSScript", kSysvScript, [](TemplateData& d) { d.flags["IsRCS"] = true; });
  }

 protected:
  Steps steps() const override {
    Steps s;
    s.userRefused = kErrUserServiceRCS;
    s.links = {env_.paths.At("/etc/rc.d") + "/S50" + c_.Name};
    s.linksRemoved = true;
    s.start = {initScript(), {"start"}};
    s.stop = {initScript(), {"stop"}};
    s.status = StatusQuery{{initScript(), {"status"}}, StatusExits::Success, "Running", "Stopped"};
    return s;
  }
};

bool detectRCS(const Env& env) {
  if (!fileExists(env.paths.At(env.paths.initDir + "/rcS")) || env.lookPath("service")) {
    return false;
  }
  auto tab = readFile(env.paths.At("/etc/inittab"));
  static const std::regex re("::sysinit:.*rcS");
  return tab.ok() && std::regex_search(tab.value(), re);
}

}  // namespace

std::shared_ptr<System> NewRCS(const Env& env) { return makeSystem<RCSService>(env, "linux-rcs", detectRCS); }

}  // namespace orvel::service
