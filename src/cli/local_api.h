#pragma once
// The command line's one client of the daemon's local API: the HTTP call, the envelope and
// the fixed error texts live here, so commands only decide what to print.
#include <chrono>
#include <string>

#include "cloud/httpx.h"
#include "cloud/r.h"
#include "json/json.h"
#include "util/result.h"

namespace orvel::cli {

inline constexpr int kApiPort = 7725;
inline constexpr std::chrono::milliseconds kApiTimeout{60000};

// True when the daemon is up: nothing can listen on port 7725 (any program there counts).
Result<bool> CheckPort(int port);

// Error unless the program listening on the local API's port is root's, as the daemon is: the
// account and password go only to it, never to another user's program sitting on the port.
Error CheckDaemonListener(int port = kApiPort);

// Requests to the daemon's API on loopback (http://127.0.0.1:PORT or http://localhost:PORT)
// are sent directly rather than through the shared HTTP client, other addresses through it;
// failures are the client's three fixed errors either way. The raw body of a GET:
Result<std::string> ApiGetBody(const std::string& url, std::chrono::milliseconds limit = kApiTimeout);
// GET or POST against base + path, the reply read as the envelope.
Result<cloud::R> ApiGet(const std::string& url, std::chrono::milliseconds limit = kApiTimeout);
Result<cloud::R> ApiPostForm(const std::string& url, const cloud::httpx::Form& form,
                             std::chrono::milliseconds limit = kApiTimeout);
// GET, the reply read with the forgiving document model (a non-object reads as empty).
Result<json::JSONObject> ApiGetObject(const std::string& url, std::chrono::milliseconds limit = kApiTimeout);

// "http://127.0.0.1:7725" + path, and the same with "localhost".
std::string LocalURL(const std::string& path);
std::string LocalhostURL(const std::string& path);

}  // namespace orvel::cli
