#pragma once
// Every external tool runs through a CommandRunner: production runs the real program,
// tests script results or run real tools inside a namespace.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace orvel::host {

struct CommandResult {
  int exitCode = -1;                 // -1 when the program did not exit normally
  bool timedOut = false;             // killed because the time limit ran out
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;
  // Set when the program could not start, exited non-zero ("exit status N"), died by a
  // signal ("signal: killed") or timed out.
  Error error;
  std::string Output() const;        // stdout lines joined with "\n"
};

// Called for each output line (without its line end); isStderr tells the stream.
// Both streams are read concurrently: the callback must protect what it gathers.
using LineCallback = std::function<void(const std::string& line, bool isStderr)>;

struct CommandSpec {
  std::vector<std::string> argv;     // argv[0] is the program (looked up in PATH)
  std::chrono::milliseconds timeout{10000};
  LineCallback onLine;               // optional
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs to completion; every line has reached the callback before this returns.
  virtual CommandResult Run(const CommandSpec& spec) = 0;
};

// The real runner: fork/exec in a new session, both pipes read line by line in 4096-byte
// pieces, the whole process group killed on time-out.
std::shared_ptr<CommandRunner> SystemRunner();

// The process-wide runner (SystemRunner unless a test replaced it).
std::shared_ptr<CommandRunner> DefaultRunner();
void SetDefaultRunner(std::shared_ptr<CommandRunner> runner);

}  // namespace orvel::host

namespace orvel::command {
// Runs a short host command to its end, handing every output line (both streams, each in
// pieces of at most 4096 bytes) to callback. Returns the start error or the exit error.
Error Run(const std::function<void(const std::string& line)>& callback, const std::string& program,
          const std::vector<std::string>& args,
          std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
}  // namespace orvel::command
