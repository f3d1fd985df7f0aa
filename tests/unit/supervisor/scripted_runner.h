#pragma once
// A CommandRunner with recorded replies: each command line (words joined by blanks) gets its
// scripted result; unknown ones fail like a missing program. Every call is recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/command_runner.h"

namespace orvel::testing {

inline host::CommandResult Reply(std::string out, int exitCode = 0) {
  host::CommandResult r;
  r.exitCode = exitCode;
  if (!out.empty()) {
    r.stdoutLines = {std::move(out)};
  }
  if (exitCode > 0) {
    r.error = Error("exit status " + std::to_string(exitCode));
  } else if (exitCode < 0) {
    r.error = Error("signal: killed");
  }
  return r;
}

class ScriptedRunner : public host::CommandRunner {
 public:
  host::CommandResult Run(const host::CommandSpec& spec) override {
    std::string line;
    for (const auto& w : spec.argv) {
      line += (line.empty() ? "" : " ") + w;
    }
    std::lock_guard lock(mu_);
    calls.push_back(line);
    auto it = replies.find(line);
    host::CommandResult r;
    if (it == replies.end()) {
      r.exitCode = -1;
      r.error = Error("exec: \"" + spec.argv[0] + "\": executable file not found in $PATH");
      return r;
    }
    r = it->second;
    if (spec.onLine) {
      for (const auto& l : r.stdoutLines) {
        spec.onLine(l, false);
      }
      for (const auto& l : r.stderrLines) {
        spec.onLine(l, true);
      }
    }
    return r;
  }
  std::map<std::string, host::CommandResult> replies;
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
};

}  // namespace orvel::testing
