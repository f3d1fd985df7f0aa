#pragma once
// CmdX, reduced: a child whose standard output and error are read line by line (4096-byte
// pieces, or cut at a line limit) into callbacks. The supervisor waits for the child itself.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/cap_line.h"
#include "util/result.h"

namespace orvel::supervisor {

using util::CapLine;

class CmdX {
 public:
  using LineFn = std::function<void(const std::string&)>;
  CmdX(std::string path, std::vector<std::string> args, LineFn stdoutRead, LineFn stderrRead)
      : path_(std::move(path)), args_(std::move(args)), StdoutRead(std::move(stdoutRead)),
        StderrRead(std::move(stderrRead)) {}
  ~CmdX();
  CmdX(const CmdX&) = delete;
  CmdX& operator=(const CmdX&) = delete;

  // Before Start: a line longer than limit bytes is handed on once, as its first bytes and its
  // length (see CapLine), the rest of it is read and dropped. 0 (the default) hands every
  // line on in full, a long one in 4096-byte pieces.
  void SetLineLimit(std::size_t limit) { lineLimit_ = limit; }
  // Starts the line readers, then the process (environment and working directory inherited).
  Error Start();
  // Start, then wait for the exit.
  Error Run();
  // Waits for the child's exit (once): empty on status 0, else "exit status N" or
  // "signal: <name>"; ReturnExit is set.
  Error Wait();
  // ReturnExit, or -1 when it is 0.
  int GetReturnExit() const { return ReturnExit == 0 ? -1 : ReturnExit; }
  pid_t Pid() const { return pid_; }

  int ReturnExit = 0;

 private:
  void readLines(int fd, const LineFn& fn);

  std::string path_;
  std::vector<std::string> args_;
  LineFn StdoutRead;
  LineFn StderrRead;
  std::size_t lineLimit_ = 0;
  pid_t pid_ = -1;
  std::thread outReader_, errReader_;
};

}  // namespace orvel::supervisor
