#pragma once
// SystemService: the program the service manager runs. Start launches the run task, which
// starts `orvel run SERVICE`, copies its output into the log and, when the daemon dies
// abnormally, starts it again on a back-off schedule once no other daemon answers on the
// local API.
// Stop ends the daemon gracefully (SIGTERM, then SIGKILL after a bound). Only a root-owned
// listener on 7725 counts as a daemon: another user's program there is a squatter.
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
#include "util/listener_owner.h"
#include "service/service.h"

namespace orvel::supervisor {

inline constexpr std::string_view kName = "orvel-service";
inline constexpr std::string_view kDisplayName = "Orvel客户端服务";
inline constexpr std::string_view kDescription = "Orvel客户端系统服务，用于管理和监控Orvel客户端主程序";
inline constexpr std::string_view kMainProgram = "orvel";  // the "linux" entry
// The daemon's output lines are copied into the log up to this many bytes each (with the
// length of a longer one): the daemon echoes remote messages of up to 64 KiB on its output.
inline constexpr std::size_t kChildLineLimit = 512;

struct Timings {
  std::chrono::milliseconds terminateWait{10000};  // SIGTERM → SIGKILL
  std::chrono::milliseconds stopWait{30000};       // Stop's bound on the run task
  std::chrono::milliseconds backoffFirst{1000};
  std::chrono::milliseconds backoffMax{60000};
  std::chrono::milliseconds goodRun{60000};        // running this long resets the back-off
};

// The restart decision, without I/O: feed it each exit of the daemon and the result of each
// look at the local API's port when a wait ends.
class RestartPolicy {
 public:
  explicit RestartPolicy(Timings t = {}) : t_(t), next_(t.backoffFirst) {}
  enum class Action {
    Idle,   // leave the daemon down (it ended normally)
    Wait,   // look at the port again after delay
    Start,  // start the daemon now
  };
  struct Decision {
    Action action = Action::Idle;
    std::chrono::milliseconds delay{0};
  };
  // abnormal: killed by a signal or a non-zero status; ranFor: the run's length.
  Decision OnExit(bool abnormal, std::chrono::milliseconds ranFor);
  // owner: who listens on the local API's port now. A root daemon there (a successor, or one
  // started by hand) is waited out on the same schedule; anything else does not stop a start.
  Decision OnCheck(ListenerOwner owner);

 private:
  Decision waitNext();

  Timings t_;
  std::chrono::milliseconds next_;
};

// Who listens on the local API's port 7725 of this host (None when that cannot be read).
ListenerOwner LocalApiListener();

// The main program for a supervisor file: the parent of its (resolved) folder + "/orvel".
Result<std::string> getExecutablePath(const std::string& selfPath);

class SystemService : public service::Interface {
 public:
  SystemService(std::string selfPath, Timings timings = {},
                std::function<ListenerOwner()> listener = LocalApiListener);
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
  std::function<ListenerOwner()> listener_;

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
