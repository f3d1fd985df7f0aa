// procd (OpenWrt): an rc.common script under /etc/init.d with S50/K02 links in /etc/rc.d.
#include "service/internal.h"

namespace orvel::service {
namespace {

// Double braces are filled in on rendering, while ${name} is left to the shell. Path and every
// argument are quoted separately, so procd receives them as separate words: run and a b follow the
// path as "run" "a b".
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

class ProcdService : public ToolService {
 public:
  using ToolService::ToolService;

  Result<std::string> Definition() const override { return renderDefinition("ProcdScript", kProcdScript); }

 protected:
  Steps steps() const override {
    Steps s;
    std::string rcd = env_.paths.At("/etc/rc.d");
    // The service name follows the order number: web gets S50web and K02web.
    s.links = {rcd + "/S50" + c_.Name, rcd + "/K02" + c_.Name};
    // disable is a command of the script itself, so it has to run while the script still exists.
    // It takes the rc.d links away, hence linksRemoved stays false.
    s.beforeRemove = {{initScript(), {"disable"}}};
    s.start = {initScript(), {"start"}};
    s.stop = {initScript(), {"stop"}};
    // A stopped service prints "inactive" but exits with 3, so that status must not count as a
    // failed run.
    s.status = StatusQuery{{initScript(), {"status"}}, StatusExits::OrExit3, "running", "inactive"};
    return s;
  }
};

bool detectProcd(const Env& env) { return env.lookPath("procd"); }

}  // namespace

std::shared_ptr<System> NewProcd(const Env& env) { return makeSystem<ProcdService>(env, "linux-procd", detectProcd); }

}  // namespace orvel::service
