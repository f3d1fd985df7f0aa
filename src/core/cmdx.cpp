/*
 * Runs a child process and feeds its output to callbacks. Start forks and execs the program, one
 * reader thread per stream with a callback splits the output into lines, and Wait reaps the child
 * before publishing the end through done_ and doneCv_. The process id and the state flags are
 * guarded by mu_, which keeps a kill and the reaping from overlapping. An eventfd ends the readers
 * even while another process holds a pipe open, and an optional timer thread kills the child at a
 * deadline. Stop needs another thread to be in Wait, because only Wait sets done_.
 */
#include "core/cmdx.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/cmd_args.h"
#include "core/sys_error.h"
#include "host/child_process.h"
#include "log/log.h"
#include "util/task.h"

extern char** environ;

namespace orvel::core {
namespace {

// Reader buffer: a longer line reaches the callback in pieces of this size.
constexpr size_t kLineBuf = 4096;

// The index is the Linux signal number, so slot 0 is empty and 9 gives "killed". Numbers from 32
// up, the real-time signals, give null.
const char* signalName(int sig) {
  static constexpr std::array<const char*, 32> names = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(names.size())) {
    return names[sig];
  }
  return nullptr;
}

// Resetting to -1 makes a second call harmless, so cleanup can cover descriptors that were never
// opened, already closed or handed on.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string WaitStatusText(int status) {
  // The status word packs the exit code and the signal together, so it must be taken apart with
  // the macros: on Linux a raw 256 means exit code 1.
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // A signal without a name falls back to its number, so 34 reads "signal: signal 34".
    const char* name = signalName(sig);
    std::string text = "signal: " + (name ? std::string(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return text;
  }
  return "exit status unknown";
}

// Overridden names are left out of the copy and appended afterwards, so none of them appears twice
// with two values.
std::vector<std::string> EnvironWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (overrides.count(key) == 0) {
      out.push_back(std::move(entry));
    }
  }
  for (const auto& [k, v] : overrides) {
    out.push_back(k + "=" + v);
  }
  return out;
}

CmdX::CmdX(std::string program, std::vector<std::string> args, std::vector<std::string> env, CmdXOptions options)
    : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)), options_(options) {}

// The order matters: the timer and reader threads use this object and must be joined before its
// members go. Readers also poll stopFd_, so it is closed last.
CmdX::~CmdX() {
  cancelTimeout();
  if (timeoutThread_.joinable()) {
    timeoutThread_.join();
  }
  stopReaders();
  std::lock_guard lock(mu_);
  // Once Wait was called, reaping is its job alone.
  if (started_ && !reaped_ && !waitCalled_) {
    // Reap a child that already ended; a running one keeps running.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
    }
  }
  closeFd(stopFd_);
}

pid_t CmdX::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

// mu_ is held from the checks until pid_ is set, so Kill and the timer see either no child or a
// fully started one.
Error CmdX::Start() {
  std::unique_lock lock(mu_);
  if (started_) {
    return Error("exec: already started");
  }
  // The limit runs from CommandWithTimeout, so it can expire before Start; no child is created
  // then.
  if (timeLimitHit_) {
    return Error("context deadline exceeded");
  }
  std::string path = program_;
  if (path.find('/') == std::string::npos) {
    auto found = host::LookPath(program_);
    if (!found) {
      return found.error();
    }
    path = *found;
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStore;
  // The child sees the name as the caller gave it in argv[0], even when a PATH lookup supplied the
  // file to execute.
  argvStore.push_back(program_);
  argvStore.insert(argvStore.end(), args_.begin(), args_.end());
  // These pointers refer into argvStore, which must not change from here until exec; envp depends
  // on envStore in the same way.
  std::vector<char*> argv;
  for (auto& a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env_.empty() ? EnvironWith({}) : env_;
  std::vector<char*> envp;
  for (auto& e : envStore) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // Serves as the child's standard input, and as its output for a stream without a callback.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    return Error("open /dev/null: " + ErrnoText(errno));
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};
  auto closeAll = [&] {
    closeFd(devNull);
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
    closeFd(execPipe[0]);
    closeFd(execPipe[1]);
  };
  if (StdoutRead && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    Error e("StdoutPipe: " + ErrnoText(errno));
    closeAll();
    return e;
  }
  if (StderrRead && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    Error e("StderrPipe: " + ErrnoText(errno));
    closeAll();
    return e;
  }
  // This pipe reports whether exec worked. On success close-on-exec shuts the child's end and the
  // parent reads 0 bytes; on failure the child writes its errno first.
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    Error e("pipe: " + ErrnoText(errno));
    closeAll();
    return e;
  }
  // Created before the readers because they poll it from their first step.
  if (stopFd_ < 0) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
      Error e("eventfd: " + ErrnoText(errno));
      closeAll();
      return e;
    }
  }

  // Readers run before the child so no early line is missed.
  if (outPipe[0] >= 0) {
    // Counted here and not in the thread, so Wait cannot see zero while a reader has yet to begin.
    readersLeft_.fetch_add(1);
    int fd = outPipe[0];
    // The reader now owns the descriptor and closes it; -1 keeps the cleanup here from closing it
    // too.
    outPipe[0] = -1;
    readers_.emplace_back([this, fd] {
      NameThread("core-stdout");
      readLoop(fd, StdoutRead);
    });
  }
  if (errPipe[0] >= 0) {
    readersLeft_.fetch_add(1);
    int fd = errPipe[0];
    errPipe[0] = -1;
    readers_.emplace_back([this, fd] {
      NameThread("core-stderr");
      readLoop(fd, StderrRead);
    });
  }

  pid_t pid = ::fork();
  // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive exec.
  if (pid == 0) {
    ::dup2(devNull, 0);
    ::dup2(outPipe[1] >= 0 ? outPipe[1] : devNull, 1);
    ::dup2(errPipe[1] >= 0 ? errPipe[1] : devNull, 2);
    // The core outlives us: it must not keep relay or API sockets (or anything else of ours)
    // open. The exec pipe closes itself at exec.
    host::CloseInheritedDescriptors(execPipe[1]);
    // A blocked signal mask and ignored signals would carry over through exec, so both are reset.
    // SIGKILL and SIGSTOP are skipped because their handling cannot be changed.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Kept before the closes below, which may change errno.
  int forkErr = errno;
  // The parent must give up its write ends: otherwise the readers would never see the end of a
  // stream, and the read on the exec pipe would block forever.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  closeFd(devNull);

  Error startErr;
  if (pid < 0) {
    startErr = Error("fork/exec " + path + ": " + ErrnoText(forkErr));
  } else {
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(execPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int status = 0;
      // The child that failed to exec has to be reaped here, as Wait refuses to run for a command
      // that did not start.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      startErr = Error("fork/exec " + path + ": " + ErrnoText(childErr));
    }
  }
  closeFd(execPipe[0]);
  if (startErr) {
    // The write ends are gone, so the readers see the end of their streams.
    lock.unlock();
    // mu_ was released first because a leaving reader locks it; joining with it held would
    // deadlock.
    for (auto& t : readers_) {
      t.join();
    }
    readers_.clear();
    return startErr;
  }
  pid_ = pid;
  started_ = true;
  if (timeLimitHit_) {
    ::kill(pid_, SIGKILL);
  }
  return {};
}

void CmdX::readLoop(int fd, const LineFn& fn) {
  auto deliver = [&](std::string piece) { RunGuarded([&] { fn(piece); }); };
  std::string pending;
  char buf[kLineBuf];
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      LOG_ERROR("{} {}{}", program_, FormatArgsMasked(args_), "poll: " + ErrnoText(errno));
      break;
    }
    // A stop request goes before data: output still in the pipe and an unfinished line are not
    // delivered.
    if (fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      LOG_ERROR("{} {}{}", program_, FormatArgsMasked(args_), "read: " + ErrnoText(errno));
      break;
    }
    // End of stream. A last line without a newline is still delivered.
    if (n == 0) {
      if (!pending.empty()) {
        deliver(std::move(pending));
      }
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (;;) {
      auto nl = pending.find('\n');
      if (nl == std::string::npos) {
        // A piece leaves once the line is known to be longer than the buffer, even if the
        // next bytes turn out to be "\r\n".
        bool crMayEnd = pending.size() == kLineBuf + 1 && pending.back() == '\r';
        // A line of exactly 4096 bytes ending in "\r\n" may arrive cut after the "\r", leaving
        // 4097 bytes pending. Waiting for the next byte lets it leave as one piece, without an
        // extra empty one.
        if (pending.size() > kLineBuf && !crMayEnd) {
          deliver(pending.substr(0, kLineBuf));
          pending.erase(0, kLineBuf);
          continue;
        }
        break;
      }
      size_t end = nl;
      if (end > 0 && pending[end - 1] == '\r') {
        --end;
      }
      size_t pos = 0;
      // The body runs at least once, so an empty line still reaches the callback as "". A
      // 5000-byte line gives pieces of 4096 and 904.
      do {
        size_t len = std::min(kLineBuf, end - pos);
        deliver(pending.substr(pos, len));
        pos += len;
      } while (pos < end);
      pending.erase(0, nl + 1);
    }
  }
  ::close(fd);
  {
    // The counter is atomic, but without the lock Wait could test it, miss the notification and
    // sleep for the whole drain time.
    std::lock_guard lock(mu_);
    readersLeft_.fetch_sub(1);
  }
  readersCv_.notify_all();
}

// The eventfd is never read, so one write stays visible to both readers. Callers must not hold
// mu_, which each reader locks on its way out.
void CmdX::stopReaders() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
  }
  for (auto& t : readers_) {
    if (t.joinable()) {
      t.join();
    }
  }
  readers_.clear();
}

Error CmdX::Wait() {
  pid_t pid = 0;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      return Error("exec: not started");
    }
    if (waitCalled_) {
      return Error("exec: Wait was already called");
    }
    waitCalled_ = true;
    pid = pid_;
  }
  // Learn of the end without reaping, so Kill never signals a recycled process id.
  Error waitErr;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      waitErr = Error("wait: " + ErrnoText(errno));
      break;
    }
  }
  int status = 0;
  {
    // The child has already ended, so waitpid returns promptly. Reaping and setting reaped_ under
    // one lock means Kill cannot act in between.
    std::unique_lock lock(mu_);
    if (!waitErr) {
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
          waitErr = Error("wait: " + ErrnoText(errno));
          break;
        }
      }
    }
    reaped_ = true;
    // Sleeping releases mu_, which lets the readers count themselves out. If a grandchild keeps a
    // pipe open, the wait ends after readerDrain and stopReaders cuts them off.
    readersCv_.wait_for(lock, options_.timings.readerDrain, [&] { return readersLeft_.load() == 0; });
  }
  stopReaders();
  {
    std::lock_guard lock(mu_);
    // Set after the readers are joined, so once IsDone is true no further output callback runs.
    // Holding the lock keeps Stop from missing the notification.
    done_.store(true);
  }
  doneCv_.notify_all();
  // Called without mu_, since cancelTimeout locks it.
  if (CancelFunc) {
    CancelFunc();
  }
  if (waitErr) {
    return waitErr;
  }
  std::string text = WaitStatusText(status);
  return text.empty() ? Error() : Error(text);
}

Error CmdX::Run() {
  if (Error e = Start()) {
    return e;
  }
  return Wait();
}

Error CmdX::Kill() {
  std::lock_guard lock(mu_);
  if (!started_) {
    return {};
  }
  // After reaping, the process id may belong to another process. A child that ended but is not yet
  // reaped still holds its id, so the signal below is harmless.
  if (reaped_) {
    return Error("kill process error: os: process already finished");
  }
  if (::kill(pid_, SIGKILL) != 0) {
    return Error("kill process error: " + ErrnoText(errno));
  }
  return {};
}

Error CmdX::Stop() {
  if (done_.load()) {
    return {};
  }
  MgmtClient& mgmt = options_.mgmt ? *options_.mgmt : DefaultMgmt();
  // If the request itself fails there is nothing to wait for: the child is killed at once, and the
  // request's error is returned even when the kill succeeds.
  if (Error e = mgmt.Stop(options_.mgmtPort)) {
    if (Error k = Kill()) {
      LOG_ERROR("{}", k.message());
    }
    return e;
  }
  // With the default timings this allows 120 waits of one second, about two minutes. The end of
  // the child wakes it early.
  for (int i = 0; i < options_.timings.stopChecks; ++i) {
    std::unique_lock lock(mu_);
    if (doneCv_.wait_for(lock, options_.timings.stopPoll, [&] { return done_.load(); })) {
      return {};
    }
  }
  if (Error k = Kill()) {
    LOG_ERROR("{}", k.message());
  }
  // Returned even when the kill worked, so the caller can tell a forced end from a graceful one.
  return Error("stop process timeout");
}

void CmdX::armTimeout(std::chrono::milliseconds limit) {
  // Computed before the thread exists, so a slow thread start does not lengthen the limit; the
  // steady clock ignores changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  timeoutThread_ = std::thread([this, deadline] {
    NameThread("core-timeout");
    std::unique_lock lock(mu_);
    // doneCv_ also announces the child's end, but this predicate looks only at cancellation, so
    // the thread sleeps on until cancelTimeout or the deadline.
    if (doneCv_.wait_until(lock, deadline, [&] { return timeoutCancelled_; })) {
      return;
    }
    timeLimitHit_ = true;
    // Before Start there is nothing to kill, and the flag alone makes a later Start fail.
    if (started_ && !reaped_) {
      ::kill(pid_, SIGKILL);
    }
  });
}

void CmdX::cancelTimeout() {
  {
    std::lock_guard lock(mu_);
    timeoutCancelled_ = true;
  }
  doneCv_.notify_all();
}

std::unique_ptr<CmdX> CommandWithTimeout(std::chrono::milliseconds limit, std::string program,
                                         std::vector<std::string> args) {
  auto cmd = std::make_unique<CmdX>(std::move(program), std::move(args));
  cmd->armTimeout(limit);
  CmdX* raw = cmd.get();
  // The raw pointer stays valid because the callback is a member of the object it points to, and
  // that object can be neither copied nor moved.
  cmd->CancelFunc = [raw] { raw->cancelTimeout(); };
  return cmd;
}

}  // namespace orvel::core
