/*
 * Reads words, hidden input, menu keys and yes/no answers from a terminal or a pipe, and draws
 * download progress. Input passes through readByte one byte at a time, and firstWord cuts a
 * finished line down to its answer. getInput and SelectMenu hold a TermiosGuard while they read.
 * The guard shares a single saved state with its signal handler, so two guards must not be active
 * at once. ProgressBar uses no guard: it keeps the latest counts, and ProgressLine turns them into
 * text.
 */
#include "cli/terminal.h"

#include <poll.h>
#include <termios.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

namespace orvel::cli {
namespace {

// The settings to put back if a signal ends the process while a guard is active.
int gSavedFd = -1;
termios gSaved{};

// Raising the signal again under its default action makes the process die of that signal, so the
// parent sees the real cause and not a normal exit.
void restoreAndReraise(int sig) {
  if (gSavedFd >= 0) {
    ::tcsetattr(gSavedFd, TCSANOW, &gSaved);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Puts a terminal into the wanted mode and puts it back when it goes out of scope, or when
// Ctrl-C, a hang-up or a termination signal ends the process meanwhile.
class TermiosGuard {
 public:
  TermiosGuard(int fd, bool raw, bool noEcho) : fd_(fd) {
    // Piped input has no settings to change: the guard stays inactive, installs no handlers, and
    // reading goes on as usual.
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) {
      return;
    }
    termios t = saved_;
    if (noEcho) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    if (raw) {
      // Without ICANON each key arrives before Enter is pressed, and without ISIG Ctrl-C arrives
      // as byte 3, which SelectMenu handles itself.
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
      // With ICRNL off Enter arrives as '\r', so a raw reader has to accept that as well as '\n'.
      t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    }
    // The saved state is filled before the handlers go in and before the mode changes, so a signal
    // at any later point finds something to restore.
    gSaved = saved_;
    gSavedFd = fd;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      ::signal(sig, restoreAndReraise);
    }
    // TCSANOW, not TCSAFLUSH: answers typed or pasted ahead of the prompt stay queued.
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  ~TermiosGuard() {
    if (active_) {
      ::tcsetattr(fd_, TCSADRAIN, &saved_);
    }
    if (gSavedFd == fd_) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::signal(sig, SIG_DFL);
      }
      gSavedFd = -1;
    }
  }
  // A copy would restore the terminal when it is destroyed, while the first guard is still in use.
  TermiosGuard(const TermiosGuard&) = delete;
  TermiosGuard& operator=(const TermiosGuard&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Also drops the '\r' of a CRLF line: " yes please\r" gives "yes", and a line of blanks gives "".
std::string firstWord(const std::string& line) {
  const char* ws = " \t\r\n\v\f";
  auto b = line.find_first_not_of(ws);
  if (b == std::string::npos) {
    return "";
  }
  auto e = line.find_first_of(ws, b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// One byte from fd; -1 at end of input, -2 when the input cannot be read (closed,
// hung up): waiting longer would never bring a key.
int readByte(int fd) {
  // Unsigned, so bytes from 0x80 up return as 128 to 255 and cannot be mistaken for -1 or -2.
  unsigned char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      return c;
    }
    if (n == 0) {
      return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // inherited non-blocking input
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno != EINTR) {
      return -2;
    }
  }
}

}  // namespace

std::string getInput(const std::string& prompt, bool hidden) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  {
    // The guard's block ends before the line break below is written, so the settings are already
    // back by then.
    TermiosGuard guard(0, false, hidden);
    // Byte-wise, so nothing beyond this line is taken from the input.
    for (int c = readByte(0); c >= 0 && c != '\n'; c = readByte(0)) {
      line.push_back(static_cast<char>(c));
    }
  }
  // With echo off the user's Enter does not show, so the line is ended here.
  if (hidden && ::isatty(0) != 0) {
    std::fputs("\n", stdout);
  }
  return firstWord(line);
}

Result<MenuResult> SelectMenu(const std::string& label, const std::vector<std::string>& items, int in,
                              std::FILE* out) {
  if (items.empty()) {
    return Error("no items to select");
  }
  constexpr int kVisible = 5;
  TermiosGuard guard(in, true, true);
  // cursor is the chosen item, top the first visible one, and drawn the number of lines the last
  // draw printed.
  int cursor = 0;
  int top = 0;
  int drawn = 0;
  auto draw = [&] {
    if (drawn > 0) {
      std::fprintf(out, "\x1b[%dA", drawn);  // back to the label line
    }
    std::fprintf(out, "\r\x1b[J\x1b[?25l? %s: \n", label.c_str());
    int shown = std::min<int>(kVisible, static_cast<int>(items.size()));
    for (int i = top; i < top + shown; ++i) {
      std::fprintf(out, "%s%s\n", i == cursor ? "▸ " : "  ", items[static_cast<size_t>(i)].c_str());
    }
    // The label line counts too: five visible items mean moving up six lines before the next
    // redraw.
    drawn = shown + 1;
    std::fflush(out);
  };
  // Shows the cursor that draw hides; each return after the first draw has to call this first.
  auto finish = [&] {
    std::fputs("\x1b[?25h", out);
    std::fflush(out);
  };
  draw();
  for (;;) {
    int c = readByte(in);
    if (c == -1) {
      finish();
      return MenuResult{MenuOutcome::EndOfInput, -1};
    }
    if (c == -2 || c == 3) {  // the input is gone, or Ctrl-C: both end the menu
      finish();
      return MenuResult{MenuOutcome::Interrupted, -1};
    }
    // Raw mode delivers Ctrl-D as byte 4. From a pipe that byte is ignored like any unknown key.
    if (c == 4 && ::isatty(in) != 0) {  // Ctrl-D on a terminal
      finish();
      return MenuResult{MenuOutcome::EndOfInput, -1};
    }
    if (c == '\r' || c == '\n') {
      finish();
      return MenuResult{MenuOutcome::Chosen, cursor};
    }
    int move = 0;
    // Arrow keys send three bytes, ESC [ A or ESC O A for up, with B for down.
    if (c == 0x1b) {
      int c2 = readByte(in);
      int c3 = c2 == '[' || c2 == 'O' ? readByte(in) : -1;
      if (c3 == 'A') {
        move = -1;
      } else if (c3 == 'B') {
        move = 1;
      }
    } else if (c == 'k' || c == 16) {  // k, Ctrl-P
      move = -1;
    } else if (c == 'j' || c == 14) {  // j, Ctrl-N
      move = 1;
    }
    if (move != 0) {
      // The cursor stops at both ends, and the window scrolls just enough to show it. With seven
      // items, moving down from 4 gives cursor 5 and top 1, so items 1 to 5 show.
      cursor = std::clamp(cursor + move, 0, static_cast<int>(items.size()) - 1);
      if (cursor < top) {
        top = cursor;
      } else if (cursor >= top + kVisible) {
        top = cursor - kVisible + 1;
      }
      draw();
    }
  }
}

Result<bool> AskYesNo(const std::string& label, bool defaultYes, int in, std::FILE* out) {
  for (;;) {
    std::fprintf(out, "%s %s: ", label.c_str(), defaultYes ? "[Y/n]" : "[y/N]");
    std::fflush(out);
    std::string line;
    // The first byte is read apart from the rest to tell end of input from an empty line, which
    // takes the default. A last line without a line end still counts as an answer.
    int c = readByte(in);
    if (c < 0) {
      std::fputs("\n", out);
      return Error("EOF");
    }
    for (; c >= 0 && c != '\n'; c = readByte(in)) {
      line.push_back(static_cast<char>(c));
    }
    std::string word = firstWord(line);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (word.empty()) {
      return defaultYes;
    }
    if (word == "y" || word == "yes") {
      return true;
    }
    if (word == "n" || word == "no") {
      return false;
    }
  }
}

namespace {

// Stops at GiB, so 2 TiB prints as "2048.0 GiB"; 1536 prints as "1.5 KiB".
std::string humanBytes(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  while (n >= 1024 && u < 3) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, kUnits[u]) : fmt::format("{:.1f} {}", n, kUnits[u]);
}

// Rounds to whole seconds first, so 59.6 becomes "1m00s". From one hour up the seconds are
// dropped: 3725 gives "1h02m".
std::string humanDuration(double seconds) {
  auto s = static_cast<std::int64_t>(seconds + 0.5);
  if (s >= 3600) {
    return fmt::format("{}h{:02d}m", s / 3600, (s % 3600) / 60);
  }
  if (s >= 60) {
    return fmt::format("{}m{:02d}s", s / 60, s % 60);
  }
  return fmt::format("{}s", s);
}

}  // namespace

std::string ProgressLine(std::int64_t got, std::int64_t total, double seconds, int width) {
  double rate = seconds > 0 ? static_cast<double>(got) / seconds : 0;
  std::string line;
  if (total > 0) {
    double frac = std::clamp(static_cast<double>(got) / static_cast<double>(total), 0.0, 1.0);
    // Half of the total at width 30 gives 15 '=', one '>' and 14 spaces. A full bar has no '>', so
    // the width stays the same.
    int fill = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(fill), '=');
    if (fill < width) {
      bar += '>';
      bar += std::string(static_cast<size_t>(width - fill - 1), ' ');
    }
    line = fmt::format("[{}] {:3.0f}% {} / {}", bar, frac * 100, humanBytes(static_cast<double>(got)),
                       humanBytes(static_cast<double>(total)));
  } else {
    line = humanBytes(static_cast<double>(got));
  }
  line += fmt::format("  {}/s", humanBytes(rate));
  if (total > 0) {
    if (got >= total) {
      line += "  剩余 0s";
    } else if (rate > 0) {
      line += "  剩余 " + humanDuration(static_cast<double>(total - got) / rate);
    } else {
      line += "  剩余 --";
    }
  }
  return line;
}

// The clock starts here and not at the first Update, so the rate is an average since construction.
ProgressBar::ProgressBar(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Finish() {
  if (drawn_) {
    drawn_ = false;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(out_, "\r\x1b[K%s\n", ProgressLine(got_, total_, secs).c_str());
    std::fflush(out_);
  }
}

void ProgressBar::Update(std::int64_t got, std::int64_t total) {
  // Stored before the time check, so Finish shows the newest counts even when this call draws
  // nothing.
  got_ = got;
  total_ = total;
  auto now = std::chrono::steady_clock::now();
  // The first call and a completed download are drawn regardless of the 100 ms limit.
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100) && !(total > 0 && got >= total)) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  double secs = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "\r\x1b[K%s", ProgressLine(got, total, secs).c_str());
  std::fflush(out_);
}

}  // namespace orvel::cli
