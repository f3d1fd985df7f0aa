#pragma once
// The start-at-boot routes: /v1/boot and /open/v1/autostart/status|set|disable.
#include <functional>

#include "api/router.h"
#include "autostart/autostart.h"

namespace orvel::api {

Reply GetAutostartStatus();
Reply SetAutostart(const Request& req);
Reply DisableAutostart();
Reply BootApi();

// The registration the routes use (autostart::Default unless a test replaced it).
void SetAutostartFactory(std::function<autostart::AutostartLinux()> make);

}  // namespace orvel::api
