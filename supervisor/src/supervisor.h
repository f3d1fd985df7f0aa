#pragma once
// SystemService: the program the service manager runs. Start launches the run task, which
// starts `orvel run SERVICE`, copies its output into the log and, when the daemon dies
// abnormally while no other daemon answers on the local API, starts it again with a back-off.
// Stop ends the daemon gracefully (SIGTERM, then SIGKILL after a bound).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "execx.h"
#include "service/service.h"

namespace orvel::supervisor {

inline constexpr std::string_view kName = "orvel-service";
inline constexpr std::string_view kDisplayName = "Orvel客户端服务";
inline constexpr std::string_view kDescription = "Orvel客户端系统服务，用于管理和监控Orvel客户端主程序";
inline constexpr std::string_view kMainProgram = "orvel";  // the "linux" entry

struct Timings {
  std::chrono::milliseconds terminateWait{10000};  // SIGTERM → SIGKILL
  std::chrono::milliseconds stopWait{30000};       // Stop's bound on the run task
  std::chrono::milliseconds backoffFirst{1000};
  std::chrono::milliseconds backoffMax{60000};
  std::chrono::milliseconds goodRun{60000};        // running this long resets the back-off
};

// The restart decision, without I/O: feed it each exit of the daemon.
class RestartPolicy {
 public:
  explicit RestartPolicy(Timings t = {}) : t_(t), next_(t.backoffFirst) {}
  struct Decision {
    bool restart = false;
    std::chrono::milliseconds delay{0};
  };
  // abnormal: killed by a signal or a non-zero status; otherDaemon: another daemon answers on
  // the local API (a hand-over successor, or one started by hand); ranFor: the run's length.
  Decision OnExit(bool abnormal, bool otherDaemon, std::chrono::milliseconds ranFor);

 private:
  Timings t_;
  std::chrono::milliseconds next_;
};

// True when something accepts a connection on 127.0.0.1:7725.
bool LocalApiAnswers();

// The main program for a supervisor file: the parent of its (resolved) folder + "/orvel".
Result<std::string> getExecutablePath(const std::string& selfPath);

class SystemService : public service::Interface {
 public:
  SystemService(std::string selfPath, Timings timings = {},
                std::function<bool()> otherDaemon = LocalApiAnswers);
  ~SystemService() override;

  Error Start(service::Service& s) override;
  Error Stop(service::Service& s) override;
  // The same without a service object (tests, foreground use).
  void StartRun();
  void StopRun();
  // Current child pid (0 when none) — tests.
  pid_t ChildPid() const;

 private:
  void run();
  // Runs one child to its end or to the stop request; returns its exit error and whether the
  // stop request ended it.
  std::pair<Error, bool> runChild(const std::string& path);
  Error terminateProcess();
  bool waitCancelledFor(std::chrono::milliseconds d);

  std::string selfPath_;
  Timings timings_;
  std::function<bool()> otherDaemon_;

  std::mutex ctxMu_;  // guards below (the context and the child's exit)
  std::condition_variable ctxCv_;
  bool cancelled_ = false;
  bool childExited_ = false;
  bool runDone_ = false;

  mutable std::shared_mutex mu;  // guards below
  std::shared_ptr<CmdX> coreAppCmd;

  std::thread runTask_;
};

}  // namespace orvel::supervisor
