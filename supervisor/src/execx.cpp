/*
 * Runs a child program and turns what it prints into calls of the two line callbacks. Start makes
 * a pipe per stream, forks, and gives each read end to a thread of its own, which stays in
 * readLines until end-of-file; Wait only collects the exit status. The two sides end
 * independently, so lines can still arrive after Wait has returned. The callbacks run on the
 * reader threads, possibly at the same moment, so state they share needs its own lock.
 */
#include "execx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "host/child_process.h"
#include "logx.h"

namespace orvel::supervisor {

CmdX::~CmdX() {
  // The threads use this object's callbacks and limit, so both are joined before the members go.
  // End-of-file comes once no process holds the write end any more, so a grandchild that inherited
  // it prolongs the join.
  if (outReader_.joinable()) {
    outReader_.join();
  }
  if (errReader_.joinable()) {
    errReader_.join();
  }
}

void CmdX::readLines(int fd, const LineFn& fn) {
  std::string pending;
  std::size_t total = 0;  // bytes of the current line, with a limit (pending holds its head)
  char buf[4096];
  auto deliver = [&](std::string line) {
    if (fn) {
      fn(line);
    }
  };
  auto endLine = [&] {
    // A CR belongs to the line end only if the whole line was kept; in a cut line the last kept
    // byte lies somewhere in the middle. With a limit of 10, ten bytes and a CR make pending and
    // total 11, and both drop to 10.
    if (!pending.empty() && pending.back() == '\r' && total == pending.size()) {
      pending.pop_back();
      --total;
    }
    deliver(CapLine(pending, total, lineLimit_));
    pending.clear();
    total = 0;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      SVC_LOG(Error, "{} {} {}", path_, fmt::format("[{}]", fmt::join(args_, " ")), std::strerror(errno));
      break;
    }
    if (n == 0) {
      break;
    }
    if (lineLimit_ > 0) {
      // Keep at most the limit (and one byte more, to see a line end's CR) of each line.
      std::string_view data(buf, static_cast<std::size_t>(n));
      while (!data.empty()) {
        auto nl = data.find('\n');
        std::string_view part = data.substr(0, nl);
        // Room shrinks as a line grows over several reads; at 0 its further bytes are only counted
        // in total.
        std::size_t room = lineLimit_ + 1 > pending.size() ? lineLimit_ + 1 - pending.size() : 0;
        pending.append(part.substr(0, std::min(room, part.size())));
        total += part.size();
        if (nl == std::string_view::npos) {
          break;
        }
        endLine();
        data.remove_prefix(nl + 1);
      }
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) {
        break;
      }
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      deliver(std::move(line));
      start = nl + 1;
    }
    pending.erase(0, start);
    // A line longer than the buffer arrives in pieces.
    while (pending.size() >= sizeof buf) {
      deliver(pending.substr(0, sizeof buf));
      pending.erase(0, sizeof buf);
    }
  }
  if (lineLimit_ > 0 && total > 0) {
    endLine();
  } else if (lineLimit_ == 0 && !pending.empty()) {
    deliver(pending);
  }
  ::close(fd);
}

Error CmdX::Start() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error(fmt::format("pipe: {}", std::strerror(e)));
  }
  std::vector<std::string> argvText{path_};
  argvText.insert(argvText.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // argv points into argvText, which is complete by now and must not change before the exec.
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Checked before the fork, since a failed execv in the child could only show up as exit status
  // 127.
  if (::access(path_.c_str(), X_OK) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      ::close(fd);
    }
    return Error(fmt::format("fork/exec {}: {}", path_, std::strerror(e)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      ::close(fd);
    }
    return Error(fmt::format("fork/exec {}: {}", path_, std::strerror(e)));
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    host::CloseInheritedDescriptors(-1);
    // The supervisor blocks SIGTERM/SIGINT for its own waiter; the daemon must get them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path_.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent gives up its write ends; while it held them, the readers would never reach
  // end-of-file.
  pid_ = pid;
  ::close(out[1]);
  ::close(err[1]);
  int outFd = out[0], errFd = err[0];
  outReader_ = std::thread([this, outFd] { readLines(outFd, StdoutRead); });
  errReader_ = std::thread([this, errFd] { readLines(errFd, StderrRead); });
  return {};
}

Error CmdX::Wait() {
  if (pid_ <= 0) {
    return Error("exec: not started");
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return Error(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    ReturnExit = WEXITSTATUS(status);
    if (ReturnExit == 0) {
      return {};
    }
    return Error(fmt::format("exit status {}", ReturnExit));
  }
  // -1 marks death by a signal, as an exit status is 0 to 255. SIGKILL's text "Killed" is returned
  // as "signal: killed".
  ReturnExit = -1;
  int sig = WTERMSIG(status);
  std::string name = ::strsignal(sig);
  for (char& ch : name) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return Error(fmt::format("signal: {}", name));
}

Error CmdX::Run() {
  if (Error err = Start()) {
    return err;
  }
  return Wait();
}

}  // namespace orvel::supervisor
