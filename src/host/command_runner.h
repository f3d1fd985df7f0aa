#pragma once
// Every external tool runs through a CommandRunner: production runs the real program,
// tests script results or run real tools inside a namespace.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvel::host {

// After the program itself has exited, how long its pipes are still read (what was already in
// them at the exit is read in any case). A background child it left behind (an init script's
// daemon, `sh -c 'x &'`) may hold them open for ever; it is not waited for and not killed.
inline constexpr std::chrono::milliseconds kExitDrain{200};

struct CommandResult {
  int exitCode = -1;                 // -1 when the program did not exit normally
  bool timedOut = false;             // killed because the time limit ran out
  bool cancelled = false;            // killed because the caller's stop token was raised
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
  // Raising it kills the program's process group; the result is then "signal: killed".
  std::stop_token stop;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs until the program has exited (or was killed by the time limit or the stop token);
  // every line it wrote before exiting has reached the callback before this returns.
  virtual CommandResult Run(const CommandSpec& spec) = 0;
};

// The real runner: fork/exec in a new session with no descriptor of ours above 2, both pipes
// read line by line in 4096-byte pieces, the whole process group killed on time-out or stop.
// Returns once the program has exited and its pipes were drained (at most kExitDrain more).
std::shared_ptr<CommandRunner> SystemRunner();

// The process-wide runner (SystemRunner unless a test replaced it).
std::shared_ptr<CommandRunner> DefaultRunner();
void SetDefaultRunner(std::shared_ptr<CommandRunner> runner);


}  // namespace orvel::host

namespace orvel::command {

// Failure texts of setting up the output pipes.
inline constexpr std::string_view kStdoutPipeFailed = "获取标准输出管道失败";
inline constexpr std::string_view kStderrPipeFailed = "获取标准错误管道失败";

// RunCtx with a stop token nobody raises.
Error Run(const std::function<void(const std::string& line)>& callback, const std::string& program,
          const std::vector<std::string>& args,
          std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
// Runs a short host command to its end, handing every output line (both streams, each in
// pieces of at most 4096 bytes) to callback. Returns the start error or the exit error;
// raising stop kills the command (its process group) and returns "signal: killed".
Error RunCtx(std::stop_token stop, const std::function<void(const std::string& line)>& callback,
             const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
}  // namespace orvel::command
