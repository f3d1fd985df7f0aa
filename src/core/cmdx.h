#pragma once
// CmdX: a child process whose standard output and error reach callbacks line by line, with
// graceful stop (for the core, through its management port) and kill.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mgmt.h"
#include "util/result.h"

namespace orvel::core {

struct CmdXTimings {
  std::chrono::milliseconds stopPoll{1000};  // between looks at Done after a stop request
  int stopChecks = 120;                      // looks before the child is killed
  // After the child ended, how long readers may still drain pipes that a grandchild holds open.
  std::chrono::milliseconds readerDrain{2000};
};

struct CmdXOptions {
  int mgmtPort = kMgmtPort;      // where Stop asks the core to end
  MgmtClient* mgmt = nullptr;    // the process-wide connection when null
  CmdXTimings timings;
};

// One child, started once. Set the callbacks before Start; they run in reader threads, the
// stdout and stderr callbacks possibly at the same time. Wait runs in one thread while Stop,
// Kill and IsDone may be called from others. The child gets no process group and no
// parent-death signal of its own: it outlives the daemon.
class CmdX {
 public:
  using LineFn = std::function<void(const std::string& line)>;

  // program: a path, or a bare name looked up in PATH. args exclude the program. env: full
  // "KEY=VALUE" list; empty inherits the daemon's environment.
  CmdX(std::string program, std::vector<std::string> args, std::vector<std::string> env = {},
       CmdXOptions options = {});
  // Ends the reader threads and the time limit. A running child is left running.
  ~CmdX();
  CmdX(const CmdX&) = delete;
  CmdX& operator=(const CmdX&) = delete;

  // Readers first (stdout, then stderr), then the child.
  Error Start();
  // Blocks until the child ended and its output was delivered; "exit status N",
  // "signal: killed", or no error for status 0. Sets Done and calls CancelFunc.
  Error Wait();
  Error Run();
  // SIGKILL to the started child; no-op before Start.
  Error Kill();
  // Graceful stop through the management port, SIGKILL after the allowed looks.
  Error Stop();

  int GetReturnExit() const { return returnExit_.load(); }
  // The owner marks its own stop (188) before calling Stop.
  void SetReturnExit(int value) { returnExit_.store(value); }
  bool IsDone() const { return done_.load(); }
  // The child's process id; 0 before a successful Start.
  pid_t Pid() const;
  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }

  LineFn StdoutRead;
  LineFn StderrRead;
  // Releases the time limit of a CommandWithTimeout child; empty otherwise.
  std::function<void()> CancelFunc;

 private:
  friend std::unique_ptr<CmdX> CommandWithTimeout(std::chrono::milliseconds, std::string,
                                                  std::vector<std::string>);
  void readLoop(int fd, const LineFn& fn);
  void stopReaders();
  void armTimeout(std::chrono::milliseconds limit);
  void cancelTimeout();

  const std::string program_;
  const std::vector<std::string> args_;
  const std::vector<std::string> env_;
  const CmdXOptions options_;

  std::atomic<int> returnExit_{0};
  std::atomic<bool> done_{false};

  mutable std::mutex mu_;  // guards below
  std::condition_variable doneCv_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool reaped_ = false;
  bool waitCalled_ = false;
  bool timeLimitHit_ = false;
  bool timeoutCancelled_ = false;

  int stopFd_ = -1;  // eventfd that ends the readers
  std::vector<std::thread> readers_;
  std::atomic<int> readersLeft_{0};
  std::condition_variable readersCv_;
  std::thread timeoutThread_;
};

// A child killed once `limit` has passed since this call; CancelFunc releases the limit.
std::unique_ptr<CmdX> CommandWithTimeout(std::chrono::milliseconds limit, std::string program,
                                         std::vector<std::string> args);

// The daemon's environment with the given variables set or replaced ("KEY=VALUE" list).
std::vector<std::string> EnvironWith(const std::map<std::string, std::string>& overrides);

// Text of a wait status as errors carry it: "" for exit 0, "exit status 3", "signal: killed".
std::string WaitStatusText(int status);

}  // namespace orvel::core
