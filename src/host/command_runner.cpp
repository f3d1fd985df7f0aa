/*
 * Runs a program to its end on the calling thread and collects its output as lines. Run forks,
 * learns over a separate pipe whether exec worked, then polls both output pipes together with the
 * child's exit and the caller's stop token until the output ends, the drain time passes, or the
 * deadline or a stop kills the process group. Bytes go through one LineSplitter per stream into
 * the result and the optional callback. The functions in the command namespace wrap this for
 * callers who need just an error, using whichever runner is installed as default.
 */
#include "host/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/ranges.h>

#include "host/child_process.h"
#include "log/log.h"

namespace orvel::host {
namespace {

constexpr size_t kPieceSize = 4096;

// Splits a stream into lines; a line longer than kPieceSize arrives in pieces.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const std::string&)> emit) : emit_(std::move(emit)) {}
  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = data[i];
      if (c == '\n') {
        flushLine();
        continue;
      }
      buf_.push_back(c);
      // A line of 5000 bytes is emitted as 4096 and then 904 bytes, so the buffer stays bounded
      // even when no newline comes.
      if (buf_.size() == kPieceSize) {
        emit_(buf_);
        buf_.clear();
      }
    }
  }
  // Delivers a last line that had no newline. It must follow the last Feed; output that ended in a
  // newline leaves nothing here, so no extra empty line appears.
  void Finish() {
    if (!buf_.empty()) {
      flushLine();
    }
  }

 private:
  void flushLine() {
    // Drops one carriage return, so "ok\r\n" is emitted as "ok".
    if (!buf_.empty() && buf_.back() == '\r') {
      buf_.pop_back();
    }
    emit_(buf_);
    buf_.clear();
  }
  std::function<void(const std::string&)> emit_;
  std::string buf_;
};

// Ends a blocking wait when the caller's stop token is raised.
class StopSignal {
 public:
  // Without a usable token or eventfd, fd_ stays -1, which poll ignores. If the stop was already
  // requested, the callback runs inside this constructor and the first poll wakes at once.
  explicit StopSignal(std::stop_token token) {
    if (!token.stop_possible()) {
      return;
    }
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      return;
    }
    callback_.emplace(token, [fd = fd_] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
    });
  }
  ~StopSignal() {
    callback_.reset();  // after this no callback can still write
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  // Optional, so that it can be built after fd_ exists and destroyed before fd_ is closed.
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// A descriptor that becomes readable when the child exits; -1 on kernels without pidfd.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Keeps no state between calls; everything about a run lives in the locals of Run.
class SystemCommandRunner final : public CommandRunner {
 public:
  CommandResult Run(const CommandSpec& spec) override {
    CommandResult result;
    if (spec.argv.empty()) {
      result.error = Error("exec: no command");
      return result;
    }
    auto resolved = LookPath(spec.argv[0]);
    if (!resolved.ok()) {
      result.error = resolved.error();
      return result;
    }
    LOG_DEBUG("run: {}", fmt::join(spec.argv, " "));

    // execPipe carries the child's errno when exec fails. Its write end closes on a successful
    // exec, so the parent then reads end of file instead. The copies dup2 makes on 1 and 2 do not
    // inherit O_CLOEXEC and survive exec.
    int outPipe[2], errPipe[2], execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      LOG_ERROR("{}: {}", command::kStdoutPipeFailed, std::strerror(errno));
      result.error = Error(std::string(command::kStdoutPipeFailed));
      return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      LOG_ERROR("{}: {}", command::kStderrPipeFailed, std::strerror(errno));
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      result.error = Error(std::string(command::kStderrPipeFailed));
      return result;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        ::close(fd);
      }
      result.error = Error(fmt::format("pipe: {}", std::strerror(errno)));
      return result;
    }
    // Built before the fork because the child must not allocate. The pointers borrow from
    // spec.argv, and argv[0] stays as the caller wrote it while execv gets the resolved path.
    std::vector<char*> argv;
    for (const auto& a : spec.argv) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string& file = resolved.value();

    pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]}) {
        ::close(fd);
      }
      result.error = Error(fmt::format("fork: {}", std::strerror(errno)));
      return result;
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      ::setsid();
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
      }
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      // Nothing of ours (relay and API sockets, the log) may live on in the tool or in a
      // daemon an init script starts; the exec pipe closes itself at exec.
      CloseInheritedDescriptors(execPipe[1]);
      // A signal mask survives exec; without this the program would start with the signals this
      // thread has blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(file.c_str(), argv.data());
      int e = errno;
      [[maybe_unused]] auto w = ::write(execPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    int execErr = 0;
    ssize_t got;
    // Blocks until exec succeeds or fails. The parent's own write end has to be closed by now, or
    // end of file would never arrive.
    do {
      got = ::read(execPipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == sizeof execErr) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      result.error = Error(fmt::format("fork/exec {}: {}", file, std::strerror(execErr)));
      return result;
    }

    // One thread reads both pipes, so callbacks never run concurrently here.
    auto deliver = [&](bool isErr) {
      // Runs on the thread that called Run, so a slow onLine holds up both pipes and the checks
      // for deadline and stop.
      return [&, isErr](const std::string& line) {
        (isErr ? result.stderrLines : result.stdoutLines).push_back(line);
        if (spec.onLine) {
          spec.onLine(line, isErr);
        }
      };
    };
    LineSplitter outSplit(deliver(false));
    LineSplitter errSplit(deliver(true));

    using Clock = std::chrono::steady_clock;
    const auto never = Clock::time_point::max();
    // The maximum timeout means no deadline; adding it to the current time would overflow.
    const auto deadline = spec.timeout == std::chrono::milliseconds::max() ? never : Clock::now() + spec.timeout;
    StopSignal stop(spec.stop);
    const int pidFd = openPidFd(pid);
    // Without a pidfd the exit is looked for at this pace.
    constexpr int kExitPollMs = 20;

    enum Slot { kOut, kErr, kExit, kStop };
    // poll skips entries with a negative descriptor. The loop relies on this to switch slots off:
    // a closed pipe, a missing pidfd, no stop token.
    pollfd fds[4] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {pidFd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int status = 0;
    bool exited = false;
    auto drainUntil = never;
    // Bytes already in each pipe when the exit was seen: written before the exit, so they are
    // read whatever the drain time says.
    std::size_t owed[2] = {0, 0};
    char buf[8192];
    // With WNOHANG a running child gives 0 and nothing changes. Call it only while exited is
    // false, since a reaped child cannot be waited for again.
    auto reap = [&](int flags) {
      pid_t r;
      do {
        r = ::waitpid(pid, &status, flags);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        exited = true;
        drainUntil = Clock::now() + kExitDrain;
        // A pidfd stays readable after the exit and would make every later poll return at once.
        // The descriptor itself is closed after the loop through pidFd.
        fds[kExit].fd = -1;
        fds[kStop].fd = -1;  // too late to cancel; what is left is only the drain
        for (int i : {kOut, kErr}) {
          int pending = 0;
          if (fds[i].fd >= 0 && ::ioctl(fds[i].fd, FIONREAD, &pending) == 0 && pending > 0) {
            owed[i] = static_cast<std::size_t>(pending);
          }
        }
      }
    };
    // The child called setsid, so its group id equals pid and the negative value also reaches
    // descendants that stayed in the group. The blocking reap then stores the status and leaves no
    // zombie.
    auto killGroup = [&] {
      ::kill(-pid, SIGKILL);
      if (!exited) {
        reap(0);
      }
    };
    for (;;) {
      // The exit is noticed here; the pidfd merely wakes the poll early.
      if (!exited) {
        reap(WNOHANG);
      }
      const bool pipesOpen = fds[kOut].fd >= 0 || fds[kErr].fd >= 0;
      // Both conditions are needed: a child may close its output and keep working, or exit while a
      // descendant still holds the pipes.
      if (exited && !pipesOpen) {
        break;
      }
      auto now = Clock::now();
      if (exited && now >= drainUntil && owed[kOut] == 0 && owed[kErr] == 0) {
        break;  // a background child holds the pipes: stop reading, leave it alone
      }
      // Once the child has exited the deadline no longer counts, so a slow drain is not reported
      // as a timeout.
      if (!exited && now >= deadline) {
        result.timedOut = true;
        killGroup();
        break;
      }
      auto until = exited ? std::max(drainUntil, now) : deadline;
      // The added 1 rounds up: 0.4 ms left would be cut to 0 and make the loop spin, but becomes
      // 1.
      long long waitMs = until == never ? -1
                                        : std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     until - now)
                                                                     .count() + 1);
      if (!exited && pidFd < 0 && (waitMs < 0 || waitMs > kExitPollMs)) {
        waitMs = kExitPollMs;
      }
      // Keeps the value within int. With five minutes left the poll returns after one minute and
      // the wait is worked out again.
      if (waitMs > 60'000) {
        waitMs = 60'000;
      }
      for (auto& f : fds) {
        f.revents = 0;
      }
      int r = ::poll(fds, 4, static_cast<int>(waitMs));
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        LOG_ERROR("run: poll: {}", std::strerror(errno));
        killGroup();
        break;
      }
      // Looked at before the pipes, so output still unread at a stop is dropped, while lines
      // already delivered remain in the result.
      if (fds[kStop].fd >= 0 && fds[kStop].revents != 0) {
        result.cancelled = true;
        killGroup();
        break;
      }
      for (int i : {kOut, kErr}) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
          continue;
        }
        // One read for each ready pipe per round, so a chatty stream can neither starve the other
        // nor delay the deadline check. A hangup also sets revents, and the read then returns 0
        // and closes the slot.
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == kOut ? outSplit : errSplit).Feed(buf, static_cast<size_t>(n));
          // Later output can arrive along with the owed bytes; the min stops the unsigned count
          // from wrapping: 100 owed and 250 read leaves 0.
          owed[i] -= std::min(owed[i], static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          owed[i] = 0;
        }
      }
    }
    for (int i : {kOut, kErr}) {
      if (fds[i].fd >= 0) {
        ::close(fds[i].fd);
      }
    }
    if (pidFd >= 0) {
      ::close(pidFd);
    }
    // Done on every way out of the loop, so a killed program's unfinished last line is delivered
    // too.
    outSplit.Finish();
    errSplit.Finish();

    // Timeout and stop give the same error text; callers tell them apart by the two flags.
    if (result.timedOut || result.cancelled) {
      result.exitCode = -1;
      result.error = Error("signal: killed");
      return result;
    }
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
      if (result.exitCode != 0) {
        result.error = Error(fmt::format("exit status {}", result.exitCode));
      }
    } else if (WIFSIGNALED(status)) {
      result.error = Error(fmt::format("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))));
    }
    return result;
  }
};

std::mutex defaultMu;  // guards below
std::shared_ptr<CommandRunner> defaultRunner;

}  // namespace

std::string CommandResult::Output() const {
  std::string out;
  for (size_t i = 0; i < stdoutLines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += stdoutLines[i];
  }
  return out;
}

std::shared_ptr<CommandRunner> SystemRunner() {
  static auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

std::shared_ptr<CommandRunner> DefaultRunner() {
  std::lock_guard lock(defaultMu);
  // Returns a shared copy, so a run in progress keeps its runner alive when another is installed.
  return defaultRunner ? defaultRunner : SystemRunner();
}

// Passing null brings the system runner back.
void SetDefaultRunner(std::shared_ptr<CommandRunner> runner) {
  std::lock_guard lock(defaultMu);
  defaultRunner = std::move(runner);
}

}  // namespace orvel::host

namespace orvel::command {

Error Run(const std::function<void(const std::string& line)>& callback, const std::string& program,
          const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return RunCtx(std::stop_token{}, callback, program, args, timeout);
}

Error RunCtx(std::stop_token stop, const std::function<void(const std::string& line)>& callback,
             const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  host::CommandSpec spec;
  spec.stop = std::move(stop);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = timeout;
  if (callback) {
    // Both streams reach the callback unmarked. It is captured by reference, so the runner must be
    // done with onLine when Run returns.
    spec.onLine = [&](const std::string& line, bool) { callback(line); };
  }
  return host::DefaultRunner()->Run(spec).error;
}

}  // namespace orvel::command
