#pragma once
// Finding and stopping core processes that may have outlived the daemon that started them.
#include <chrono>
#include <string>
#include <vector>

#include "core/mgmt.h"
#include "util/host_paths.h"
#include "util/result.h"

namespace orvel::core {

struct Process {
  int Pid = 0;
  std::string Name;  // executable name, completed past the kernel's 15 characters
};

struct ProcTimings {
  std::chrono::milliseconds stopPoll{1000};  // between looks for remaining cores
  int stopLooks = 120;                        // looks before the survivors are killed
};

struct StopCoreOptions {
  ProcTimings timings;
  int mgmtPort = kMgmtPort;
  MgmtClient* mgmt = nullptr;  // the process-wide connection when null
  std::string coreName;        // GetOrvelFileName() when empty
  std::string corePath;        // the core file we launch; LibPath()/coreName when empty
  HostPaths paths = HostPaths::Default();
};

// What makes a process one of ours: its executable name is exactly one of names, or its
// executable file is one of paths. Other programs whose names merely contain ours are not.
struct OwnProgram {
  std::vector<std::string> names;
  std::vector<std::string> paths;
};

// True when a process with this name and executable path is one of own's.
bool IsOwnProcess(const OwnProgram& own, const std::string& name, const std::string& exePath);

// The name under which the host lists pid: /proc/<pid>/comm, completed from the first
// command-line word when the kernel cut it short. "" when unreadable.
std::string ProcessName(const HostPaths& paths, int pid);

// The command line of pid, its words joined by blanks; "" when unreadable.
std::string ProcessCmdline(const HostPaths& paths, int pid);
// The same with the word after "-k" (the core's network key) replaced by "******".
std::string ProcessCmdlineMasked(const HostPaths& paths, int pid);

// The executable file of pid (the /proc link, without a " (deleted)" mark); "" when unreadable.
std::string ProcessExe(const HostPaths& paths, int pid);

// Every process but the caller that IsOwnProcess accepts, in ascending process id order.
Result<std::vector<Process>> FindOwnProcesses(const OwnProgram& own, const HostPaths& paths = HostPaths::Default());

// The core as discovery knows it: the exact core file name and the core file we launch.
OwnProgram CoreProgram(const std::string& coreName = "", const std::string& corePath = "");

// Every process but the caller whose name contains one of names, once per matching text,
// in ascending process id order.
Result<std::vector<Process>> FindProcesses(const std::vector<std::string>& names,
                                           const HostPaths& paths = HostPaths::Default());

// True when a core process (other than the caller) runs. A core is a process named exactly
// like the core file, or running the core file we launch.
bool CheckCoreProcesses(const std::string& coreName = "", const HostPaths& paths = HostPaths::Default(),
                        const std::string& corePath = "");

// Asks running cores to stop through the management port, waits for them to go, and kills
// the ones left after the allowed looks.
Error StopCoreProcesses(const StopCoreOptions& options = {});

// True when pid names a live (not zombie) process.
bool CheckPID(int pid);

// True when the effective user is root.
bool IsAdminRun();

}  // namespace orvel::core
