/*
 * Prepares what a launcher needs around fork. LookPath runs first and may allocate; it turns a
 * program name into a path for exec or an error that carries the reason. CloseInheritedDescriptors
 * is for the child and tries its three methods in turn, moving on only when one reports failure,
 * so a range that was already closed is simply gone over again. The two halves share no state.
 */
#include "host/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvel::host {
namespace {

// A regular file we may run: a directory of the same name further up PATH is no match.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) {
      return program;
    }
    return Error(fmt::format("fork/exec {}: {}", program, std::strerror(errno)));
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // An end at path.size() puts start one past it, which ends the loop. With "/usr/bin::/bin" the
  // entries end at 8, 9 and 14: the middle one is empty and skipped, and start becomes 15.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string candidate = path.substr(start, end - start);
    start = end + 1;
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

namespace {

bool closeRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
  return first > last || ::syscall(SYS_close_range, first, last, 0) == 0;
#else
  (void)first;
  (void)last;
  errno = ENOSYS;
  return false;
#endif
}

// Walks /proc/self/fd with getdents64 (no allocation) and closes what it finds.
bool closeListed(int keep) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return false;
  }
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    // Zero is the end of the directory and counts as success; a negative result sends the caller
    // on to its last fallback.
    if (n <= 0) {
      ::close(dir);
      return n == 0;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      int fd = 0;
      bool number = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > 2 && fd != keep && fd != dir) {
        ::close(fd);
      }
    }
  }
}

}  // namespace

bool CloseInheritedDescriptors(int keep) noexcept {
  int saved = errno;
  // The range is split around keep. With keep 3 the lower part is 3 to 2, which closeRange accepts
  // as empty without a system call.
  bool done = keep < 3 ? closeRange(3, ~0U)
                       : closeRange(3, static_cast<unsigned>(keep) - 1) && closeRange(static_cast<unsigned>(keep) + 1, ~0U);
  if (!done) {
    done = closeListed(keep);
  }
  if (!done) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // An unlimited setting would make the loop endless in practice, so it stops at 1048576.
      rlim_t limit = rl.rlim_cur == RLIM_INFINITY ? (rlim_t{1} << 20) : rl.rlim_cur;
      for (rlim_t fd = 3; fd < limit; ++fd) {
        if (static_cast<int>(fd) != keep) {
          ::close(static_cast<int>(fd));
        }
      }
      done = true;
    }
  }
  errno = saved;
  return done;
}

}  // namespace orvel::host
