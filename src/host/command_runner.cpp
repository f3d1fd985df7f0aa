#include "host/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/ranges.h>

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
      if (buf_.size() == kPieceSize) {
        emit_(buf_);
        buf_.clear();
      }
    }
  }
  void Finish() {
    if (!buf_.empty()) {
      flushLine();
    }
  }

 private:
  void flushLine() {
    if (!buf_.empty() && buf_.back() == '\r') {
      buf_.pop_back();
    }
    emit_(buf_);
    buf_.clear();
  }
  std::function<void(const std::string&)> emit_;
  std::string buf_;
};

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Resolves the program like exec.LookPath: names with a slash are taken as they are.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutable(program)) {
      return program;
    }
    return Error(fmt::format("fork/exec {}: {}", program, std::strerror(errno)));
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string candidate = path.substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the working directory: never run programs from there.
    if (candidate.empty() || candidate[0] != '/') {
      continue;
    }
    candidate += '/';
    candidate += program;
    if (isExecutable(candidate)) {
      return candidate;
    }
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

class SystemCommandRunner final : public CommandRunner {
 public:
  CommandResult Run(const CommandSpec& spec) override {
    CommandResult result;
    if (spec.argv.empty()) {
      result.error = Error("exec: no command");
      return result;
    }
    auto resolved = lookPath(spec.argv[0]);
    if (!resolved.ok()) {
      result.error = resolved.error();
      return result;
    }
    LOG_DEBUG("run: {}", fmt::join(spec.argv, " "));

    int outPipe[2], errPipe[2], execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      result.error = Error(fmt::format("pipe: {}", std::strerror(errno)));
      return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      result.error = Error(fmt::format("pipe: {}", std::strerror(errno)));
      return result;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        ::close(fd);
      }
      result.error = Error(fmt::format("pipe: {}", std::strerror(errno)));
      return result;
    }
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
    ssize_t got = ::read(execPipe[0], &execErr, sizeof execErr);
    ::close(execPipe[0]);
    if (got == sizeof execErr) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      ::waitpid(pid, nullptr, 0);
      result.error = Error(fmt::format("fork/exec {}: {}", file, std::strerror(execErr)));
      return result;
    }

    // One thread reads both pipes, so callbacks never run concurrently here.
    auto deliver = [&](bool isErr) {
      return [&, isErr](const std::string& line) {
        (isErr ? result.stderrLines : result.stdoutLines).push_back(line);
        if (spec.onLine) {
          spec.onLine(line, isErr);
        }
      };
    };
    LineSplitter outSplit(deliver(false));
    LineSplitter errSplit(deliver(true));

    auto deadline = spec.timeout == std::chrono::milliseconds::max()
                        ? std::chrono::steady_clock::time_point::max()
                        : std::chrono::steady_clock::now() + spec.timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      int waitMs = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          result.timedOut = true;
          ::kill(-pid, SIGKILL);
          break;
        }
        waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
      }
      int r = ::poll(fds, 2, waitMs);
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
          continue;
        }
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? outSplit : errSplit).Feed(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) {
        ::close(f.fd);
      }
    }
    outSplit.Finish();
    errSplit.Finish();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (result.timedOut) {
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
  return defaultRunner ? defaultRunner : SystemRunner();
}

void SetDefaultRunner(std::shared_ptr<CommandRunner> runner) {
  std::lock_guard lock(defaultMu);
  defaultRunner = std::move(runner);
}

}  // namespace orvel::host

namespace orvel::command {

Error Run(const std::function<void(const std::string& line)>& callback, const std::string& program,
          const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  host::CommandSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = timeout;
  if (callback) {
    spec.onLine = [&](const std::string& line, bool) { callback(line); };
  }
  return host::DefaultRunner()->Run(spec).error;
}

}  // namespace orvel::command
