#include "log/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "log/log.h"

namespace orvel::log {
namespace {

constexpr const char* kCrashFile = "crash_log.txt";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Prepared at set-up, read in the signal handler: the working directory held open (so a
// crash never creates an empty file where none is needed), a descriptor kept in reserve so
// the file can be opened even when the process ran out of descriptors, and the offset of
// local time from UTC.
std::atomic<int> crashDirFd{-1};
std::atomic<int> reserveFd{-1};
std::atomic<long> utcOffsetSeconds{0};
std::atomic<bool> handling{false};

void reportCrash(std::string_view what) {
  auto text = fmt::format("严重错误 - 未捕获的异常: {}\n堆栈信息:\n{}", what, StackTrace());
  Emit(Level::Error, Caller{}, text);
  AppendCrashLog(text);
}

void onTerminate() {
  std::string what = "unknown";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  reportCrash(what);
  std::abort();
}

// --- Async-signal-safe helpers: no allocation, no locks, no stdio. ---

// A fixed buffer that drops what does not fit.
struct SafeText {
  char data[512];
  std::size_t len = 0;
  void add(const char* s) {
    while (*s != '\0' && len < sizeof data) {
      data[len++] = *s++;
    }
  }
  void addNumber(long long v, int width) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && n < 20);
    while (n < width) {
      digits[n++] = '0';
    }
    if (negative) {
      add("-");
    }
    while (n > 0 && len < sizeof data) {
      data[len++] = digits[--n];
    }
  }
};

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// "YYYY-MM-DD HH:MM:SS" of local time, from the clock and the offset taken at set-up.
void addLocalTime(SafeText& out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = static_cast<long long>(ts.tv_sec) + utcOffsetSeconds.load();
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.addNumber(year, 4);
  out.add("-");
  out.addNumber(month, 2);
  out.add("-");
  out.addNumber(day, 2);
  out.add(" ");
  out.addNumber(rem / 3600, 2);
  out.add(":");
  out.addNumber(rem % 3600 / 60, 2);
  out.add(":");
  out.addNumber(rem % 60, 2);
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGFPE:
      return "Floating point exception";
    case SIGILL:
      return "Illegal instruction";
    default:
      return "fatal signal";
  }
}

// Runs on a fatal signal, possibly inside malloc or with the logger's lock held by this very
// thread: so it only writes to a file with plain system calls, then ends the process the way
// the signal would have.
void onSignal(int sig) {
  // SA_RESETHAND already restored the default action: a second fault (here or in another
  // thread) ends the process at once instead of coming back.
  if (!handling.exchange(true)) {
    int reserve = reserveFd.exchange(-1);
    if (reserve >= 0) {
      ::close(reserve);
    }
    int dir = crashDirFd.load();
    int fd = dir >= 0 ? ::openat(dir, kCrashFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
      SafeText head;
      head.add("[");
      addLocalTime(head);
      head.add("] 严重错误 - 未捕获的异常: signal ");
      head.add(signalText(sig));
      head.add("\n堆栈信息:\n");
      writeAll(fd, head.data, head.len);
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      ::close(fd);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  // Delivered when the handler returns (the signal is blocked until then); a real fault
  // would also simply recur on return.
  ::raise(sig);
}

}  // namespace

bool AppendCrashLog(std::string_view text) {
  int fd = ::open(kCrashFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto entry = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  bool ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  return ok;
}

void SetupGlobalPanicHandler() {
  std::set_terminate(onTerminate);

  int dir = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (int old = crashDirFd.exchange(dir); old >= 0) {
    ::close(old);
  }
  if (reserveFd.load() < 0) {
    reserveFd.store(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  utcOffsetSeconds.store(tm.tm_gmtoff);
  // backtrace loads its unwinder on first use (dlopen, malloc): do that now, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // The main thread's handler also runs when its stack overflowed.
  static char* altStack = [] {
    auto* mem = static_cast<char*>(std::malloc(SIGSTKSZ * 4));
    if (mem != nullptr) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = SIGSTKSZ * 4;
      ::sigaltstack(&ss, nullptr);
    }
    return mem;
  }();
  (void)altStack;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : kFatalSignals) {
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace orvel::log
