/*
 * Runs the server binary as a child process for a test and drives it over HTTP. Start forks, reads
 * the port from the first line of the child's output and returns an object that owns the process.
 * The query and change methods each open a short-lived client to a control route, and the
 * destructor ends and reaps the child.
 */
#pragma once
// Test helper: runs the devcloud binary on loopback and talks to its control routes.
// Link PkgConfig::HTTPLIB and nlohmann_json where this is included.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace orvel::devcloud::testing {

class DevcloudProcess {
 public:
  // Starts `binary --listen 127.0.0.1:0 --state statePath extraArgs...` and reads its port.
  // Returns null and fills error on failure.
  static std::unique_ptr<DevcloudProcess> Start(const std::string& binary, const std::string& statePath,
                                                const std::vector<std::string>& extraArgs, std::string& error) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the started program. The copy dup2 makes below
    // does not inherit the flag, so standard output alone survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0"};
    if (!statePath.empty()) {
      args.insert(args.end(), {"--state", statePath});
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_t pid = fork();
    if (pid < 0) {
      error = "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers copied from the parent, and
      // the parent sees the end of the pipe.
      _exit(127);
    }
    // While the parent held this end open, read would never report the end of output if the child
    // died early.
    close(out[1]);
    // Takes ownership before the port is known, so every return from here on also stops the child.
    std::unique_ptr<DevcloudProcess> p(new DevcloudProcess(pid));
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out[0], POLLIN, 0};
      // Waits at most 200 ms at a time, so the ten-second deadline is checked even when the child
      // prints nothing.
      if (poll(&pfd, 1, 200) <= 0) {
        continue;
      }
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    try {
      // stoi stops at the newline, so "43127\n" gives 43127. Empty output throws and becomes the
      // error below.
      p->port_ = std::stoi(line);
    } catch (const std::exception&) {
      error = "devcloud printed no port (got \"" + line + "\")";
      return nullptr;  // the destructor stops the process
    }
    return p;
  }

  ~DevcloudProcess() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGTERM);
    // Allows 100 waits of 50 ms, about five seconds, for an orderly exit. After that SIGKILL
    // follows, and the blocking waitpid leaves no zombie.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every recorded request (control routes excluded), oldest first.
  nlohmann::json Requests() const { return getJson("/_devcloud/requests"); }
  // Recorded requests to one path.
  nlohmann::json RequestsTo(const std::string& path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : Requests()) {
      // Compares the path without its query string, which is recorded separately.
      if (r.value("path", "") == path) {
        out.push_back(r);
      }
    }
    return out;
  }
  bool ClearRequests() const { return post("/_devcloud/requests/clear", "{}"); }
  bool AddFault(const nlohmann::json& fault) const { return post("/_devcloud/faults", fault.dump()); }
  bool ClearFaults() const { return post("/_devcloud/faults/clear", "{}"); }
  bool SetState(const nlohmann::json& state) const { return post("/_devcloud/state", state.dump()); }

 private:
  explicit DevcloudProcess(pid_t pid) : pid_(pid) {}

  nlohmann::json getJson(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(path.c_str());
    if (!res || res->status != 200) {
      // Null stands for no answer or a status other than 200. Iterating over null yields nothing,
      // so RequestsTo then returns an empty array.
      return nlohmann::json();
    }
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  bool post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post(path.c_str(), body, "application/json");
    return res && res->status == 200;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvel::devcloud::testing
