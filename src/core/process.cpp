/*
 * Finds processes by reading the proc directory and stops running cores. A search lists the
 * numeric entries, skips the caller and compares each process's name, and where paths are given
 * its executable, with what is wanted. StopCoreProcesses builds on that search: it asks through
 * the management client first, looks again until nothing is left, and kills what remains.
 * Processes can exit at any point in between, so unreadable entries give empty strings rather than
 * errors.
 */
#include "core/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <sstream>
#include <thread>

#include "core/cmd_args.h"
#include "core/sys_error.h"
#include "log/log.h"
#include "util/read_file.h"

namespace orvel::core {
namespace {

// Linux keeps this many characters of a process name.
constexpr size_t kCommLen = 15;

// Longer command lines are cut; only their first word and the "-k" pairs matter here.
constexpr std::size_t kProcFileLimit = 128 * 1024;

// Empty when the process is gone, including when it exits between open and read.
std::string readFile(const std::string& path) {
  return ReadFileUpTo(path, kProcFileLimit).value_or("");
}

// A failed kill, for instance of a process that has just exited, is logged and the rest are still
// handled.
void killAll(const std::vector<Process>& procs) {
  for (const auto& p : procs) {
    if (::kill(p.Pid, SIGKILL) != 0) {
      LOG_ERROR("Kill ProcessName:{}, ProcessID:{}, Err:{}", p.Name, p.Pid, ErrnoText(errno));
    }
  }
}

// Process ids under procDir, ascending.
Result<std::vector<int>> listPids(const std::string& procDir) {
  DIR* dir = ::opendir(procDir.c_str());
  if (!dir) {
    return Error("get processes error: open " + procDir + ": " + ErrnoText(errno));
  }
  std::vector<int> pids;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // At most nine digits, so stoi cannot overflow an int; other entries of the directory are not
    // processes.
    if (!n.empty() && n.size() < 10 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pids.push_back(std::stoi(n));
    }
  }
  ::closedir(dir);
  // readdir promises no order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

// A name of 15 characters may have been cut, so the file name in the first command-line word is
// consulted: "orvel-network-c" with "/opt/orvel-network-core" gives "orvel-network-core". The word
// is used only if it is longer and starts with the known name, because a process can put anything
// there.
std::string ProcessName(const HostPaths& paths, int pid) {
  std::string dir = paths.At(paths.proc) + "/" + std::to_string(pid);
  std::string name = readFile(dir + "/comm");
  if (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  if (name.size() >= kCommLen) {
    std::string cmdline = readFile(dir + "/cmdline");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::string base = first.substr(first.find_last_of('/') == std::string::npos ? 0 : first.find_last_of('/') + 1);
    if (base.size() > name.size() && base.compare(0, name.size(), name) == 0) {
      name = base;
    }
  }
  return name;
}

std::string ProcessCmdline(const HostPaths& paths, int pid) {
  std::string cmdline = readFile(paths.At(paths.proc) + "/" + std::to_string(pid) + "/cmdline");
  // Drops the closing NULs first; they would otherwise turn into trailing blanks.
  while (!cmdline.empty() && cmdline.back() == '\0') {
    cmdline.pop_back();
  }
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline;
}

// Splits at the NULs rather than at blanks, so a key that contains a blank is still one word and
// is replaced whole.
std::string ProcessCmdlineMasked(const HostPaths& paths, int pid) {
  std::string cmdline = readFile(paths.At(paths.proc) + "/" + std::to_string(pid) + "/cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') {
    cmdline.pop_back();
  }
  std::vector<std::string> words;
  std::istringstream in(cmdline);
  for (std::string w; std::getline(in, w, '\0');) {
    words.push_back(std::move(w));
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    out += i == 0 ? "" : " ";
    out += i > 0 && words[i - 1] == "-k" ? "******" : words[i];
  }
  return out;
}

// Uses the error_code form, so a process that has exited or a link that may not be read gives ""
// instead of an exception.
std::string ProcessExe(const HostPaths& paths, int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(paths.At(paths.proc) + "/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    return "";
  }
  std::string exe = target.string();
  // A file replaced while running (every installed update) reads "... (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

// Either match is enough. Empty values are ruled out first, so a process whose name and path could
// not be read is not taken for ours.
bool IsOwnProcess(const OwnProgram& own, const std::string& name, const std::string& exePath) {
  if (!name.empty() && std::find(own.names.begin(), own.names.end(), name) != own.names.end()) {
    return true;
  }
  return !exePath.empty() && std::find(own.paths.begin(), own.paths.end(), exePath) != own.paths.end();
}

OwnProgram CoreProgram(const std::string& coreName, const std::string& corePath) {
  OwnProgram own;
  own.names.push_back(coreName.empty() ? GetOrvelFileName() : coreName);
  if (!corePath.empty()) {
    own.paths.push_back(corePath);
  }
  return own;
}

Result<std::vector<Process>> FindProcesses(const std::vector<std::string>& names, const HostPaths& paths) {
  auto pids = listPids(paths.At(paths.proc));
  if (!pids) {
    return pids.error();
  }
  const int self = static_cast<int>(::getpid());
  std::vector<Process> out;
  for (int pid : *pids) {
    // The result may be passed to killAll, so the caller must not be in it.
    if (pid == self) {
      continue;
    }
    std::string name = ProcessName(paths, pid);
    for (const auto& want : names) {
      if (name.find(want) != std::string::npos) {
        out.push_back({pid, name});
      }
    }
  }
  return out;
}

Result<std::vector<Process>> FindOwnProcesses(const OwnProgram& own, const HostPaths& paths) {
  auto pids = listPids(paths.At(paths.proc));
  if (!pids) {
    return pids.error();
  }
  const int self = static_cast<int>(::getpid());
  std::vector<Process> out;
  for (int pid : *pids) {
    if (pid == self) {
      continue;
    }
    std::string name = ProcessName(paths, pid);
    // The exe link is read only when there are paths to compare it with.
    if (IsOwnProcess(own, name, own.paths.empty() ? "" : ProcessExe(paths, pid))) {
      out.push_back({pid, name});
    }
  }
  return out;
}

// Also false when the process list cannot be read; that case is told apart only in the log.
bool CheckCoreProcesses(const std::string& coreName, const HostPaths& paths, const std::string& corePath) {
  auto procs = FindOwnProcesses(CoreProgram(coreName, corePath), paths);
  if (!procs) {
    LOG_ERROR("FindProcesses Err:{}", procs.error().message());
    return false;
  }
  return !procs->empty();
}

// With no core running it returns before contacting the port. If the stop request fails, the
// processes found are killed at once and the error is still returned. Otherwise it looks up to
// stopLooks times, by default 120 looks one second apart, so about two minutes.
Error StopCoreProcesses(const StopCoreOptions& options) {
  const OwnProgram core = CoreProgram(options.coreName, options.corePath);
  auto procs = FindOwnProcesses(core, options.paths);
  if (!procs) {
    return Error("FindProcesses Err:" + procs.error().message());
  }
  if (procs->empty()) {
    return {};
  }
  MgmtClient& mgmt = options.mgmt ? *options.mgmt : DefaultMgmt();
  if (Error e = mgmt.Stop(options.mgmtPort)) {
    killAll(*procs);
    return Error("stop Err:" + e.message());
  }
  // Starts with the first search, so there is a list to kill even if stopLooks is 0; each look
  // then replaces it, leaving out processes that have gone.
  std::vector<Process> last = std::move(*procs);
  for (int i = 0; i < options.timings.stopLooks; ++i) {
    auto now = FindOwnProcesses(core, options.paths);
    if (!now) {
      return Error("FindProcesses Err:" + now.error().message());
    }
    if (now->empty()) {
      return {};
    }
    last = std::move(*now);
    std::this_thread::sleep_for(options.timings.stopPoll);
  }
  killAll(last);
  return {};
}

bool CheckPID(int pid) {
  // kill treats 0 and negative numbers as process groups, not as single processes.
  if (pid <= 0) {
    return false;
  }
  // EPERM means that the process exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) {
    return false;
  }
  // A zombie still answers kill(0) but no longer runs.
  std::string stat = readFile(HostPaths::Default().At(HostPaths::Default().proc) + "/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself contain ")" or blanks, so the last ")" is the
  // one to use. In "42 (a) b) S 1" the state "S" is two characters after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool IsAdminRun() { return ::geteuid() == 0; }

}  // namespace orvel::core
