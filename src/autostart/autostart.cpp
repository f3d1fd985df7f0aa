/*
 * Registers the program for start at boot by one of two routes, chosen by the openWrt flag:
 * editing the lines of rc.local, or running the supervisor program with install, uninstall or
 * status. The rc.local route reads the file into lines, changes them with pure functions and
 * writes the whole file back through a rename. SetAutoStart asks for the present state first and
 * then acts only where it differs from the wanted one, apart from the desktop entry, which it sets
 * each time.
 */
#include "autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "host/os_type.h"
#include "log/log.h"
#include "util/run_dir.h"

namespace orvel::autostart {

AutostartStatus MakeStatus(bool serviceEnabled, bool guiEnabled) {
  AutostartStatus s;
  s.serviceEnabled = serviceEnabled;
  s.guiEnabled = guiEnabled;
  // The service wins when both are enabled, so (true, true) gives "service".
  s.currentMode = serviceEnabled ? "service" : guiEnabled ? "gui" : "none";
  return s;
}

AutostartLinux::AutostartLinux(Deps deps) : d_(std::move(deps)) {
  if (!d_.runner) {
    d_.runner = host::DefaultRunner();
  }
}

Error AutostartLinux::runService(const std::string& action) {
  host::CommandSpec spec;
  spec.argv = {d_.servicePath, action};
  spec.timeout = d_.timeout;
  auto r = d_.runner->Run(spec);
  return r.error;
}

// Does not look for an existing boot line: on OpenWrt a second call would insert a second one, so
// ask IsRegister first, as SetAutoStart does.
Error AutostartLinux::Register() {
  if (!d_.openWrt) {
    return runService("install");
  }
  std::string path = d_.paths.At(d_.paths.rcLocal);
  auto lines = readLines(path);
  if (!lines.ok()) {
    return lines.error();
  }
  return writeLines(InsertBootLine(lines.value(), d_.bootLine), path);
}

Error AutostartLinux::Unregister() {
  if (!d_.openWrt) {
    return runService("uninstall");
  }
  std::string path = d_.paths.At(d_.paths.rcLocal);
  auto lines = readLines(path);
  if (!lines.ok()) {
    return lines.error();
  }
  return writeLines(RemoveBootLine(lines.value(), d_.bootLine), path);
}

Result<bool> AutostartLinux::IsRegister() {
  if (d_.openWrt) {
    auto lines = readLines(d_.paths.At(d_.paths.rcLocal));
    if (!lines.ok()) {
      return lines.error();
    }
    return HasBootLine(lines.value(), d_.bootLine);
  }
  // Both streams feed the one collection from two reader threads.
  std::mutex mu;
  std::string collected;
  host::CommandSpec spec;
  spec.argv = {d_.servicePath, "status"};
  spec.timeout = d_.timeout;
  spec.onLine = [&](const std::string& line, bool) {
    std::lock_guard lock(mu);
    // The newline keeps text of two separate lines from joining into a false match.
    if (!collected.empty()) {
      collected += "\n";
    }
    collected += line;
  };
  auto r = d_.runner->Run(spec);
  std::lock_guard lock(mu);
  // Tested before r.error: a missing service is an answer, not a failure, even if the status
  // command also ends with an error.
  if (collected.find("is not installed") != std::string::npos) {
    return false;
  }
  if (r.error) {
    return r.error;
  }
  return true;
}

// Without quotes a space in the path would split the command in rc.local. Inside single quotes
// only the quote itself is special, so each one closes the string, adds an escaped quote and opens
// it again: /opt/it's becomes '/opt/it'\''s' start. An empty path also takes the quoted form.
std::string BootLine(const std::string& program) {
  bool plain = !program.empty() && program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_@%+=:,./-") == std::string::npos;
  if (plain) {
    return program + " start";
  }
  std::string quoted = "'";
  for (char ch : program) {
    quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  }
  return quoted + "' start";
}

AutostartLinux Default() {
  Deps d;
  d.openWrt = host::GetOSType() == host::OSType::OpenWRT;
  d.servicePath = LibPath() + "/" + std::string(kServiceProgram);
  d.bootLine = BootLine(GetCurrentRunFile());
  return AutostartLinux(std::move(d));
}

void SetAutoStart(AutostartLinux& a, bool autoStart, bool serviceRun) {
  auto reg = a.IsRegister();
  // A failed query counts as not registered, so registration is tried and its own error is logged.
  bool registered = reg.ok() && reg.value();
  if (a.OpenWrt()) {
    if (autoStart && !registered) {
      if (Error err = a.Register()) {
        LOG_ERROR("设置OpenWRT开机启动失败:{}", err.message());
      } else {
        LOG_INFO("设置OpenWRT开机启动成功");
      }
    } else if (!autoStart && registered) {
      if (Error err = a.Unregister()) {
        LOG_ERROR("取消OpenWRT开机启动失败:{}", err.message());
      } else {
        LOG_INFO("取消OpenWRT开机启动成功");
      }
    }
    return;
  }
  // On these systems serviceRun decides only about the desktop entry; the service is registered
  // whenever it is missing.
  if (!registered) {
    if (Error err = a.Register()) {
      LOG_ERROR("设置开机启动失败:{}", err.message());
    }
  }
  if (serviceRun) {
    if (Error err = a.UnregisterGui()) {
      LOG_ERROR("取消Gui开机启动失败:{}", err.message());
    }
  } else {
    if (Error err = a.UnregisterGui()) {
      LOG_ERROR("取消Gui开机启动失败:{}", err.message());
    }
    if (Error err = a.RegisterGui()) {
      LOG_ERROR("设置Gui开机启动失败:{}", err.message());
    }
  }
}

void SetAutoStart() {
  auto a = Default();
  SetAutoStart(a, config::GetBool("autostart"), config::GetBool("serviceRun"));
}

// The hooks capture nothing and build a fresh registration at each call, so they have no object to
// outlive.
void InstallConfigHooks() {
  config::AutostartHooks h;
  h.registerDesktop = [] { return Default().RegisterGui(); };
  h.unregisterDesktop = [] { return Default().UnregisterGui(); };
  h.unregisterService = [] { return Default().Unregister(); };
  h.isOpenWrt = [] { return host::GetOSType() == host::OSType::OpenWRT; };
  config::SetAutostartHooks(std::move(h));
}

// Only the exact text "true" counts; "1", "TRUE" or an unset variable give false.
bool InDocker() {
  const char* v = std::getenv("DOCKER");
  return v != nullptr && std::string_view(v) == "true";
}

namespace {
std::string trimBlank(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return "";
  }
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

// The line goes in front of the first "exit 0", since the shell would not reach anything after it.
// Blanks around that command are ignored, so an indented one matches, but "exit 0 # done" does
// not.
std::vector<std::string> InsertBootLine(std::vector<std::string> lines, const std::string& bootLine) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimBlank(lines[i]) == "exit 0") {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), bootLine);
      break;
    }
  }
  return lines;
}

std::vector<std::string> RemoveBootLine(std::vector<std::string> lines, const std::string& bootLine) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The same substring test as in HasBootLine, so whatever that function finds can be removed
    // here, even if the line was indented or had text added after the command.
    if (lines[i].find(bootLine) != std::string::npos) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return lines;
}

// Read from /proc: umask() itself would change the mask for every thread for a moment.
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // Skips the six characters of "Umask:"; strtoul passes over the blanks that follow and reads
      // the octal digits, so 0022 gives 022.
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  // The usual mask, for when the status file cannot be read or has no such entry.
  return 022;
}

bool HasBootLine(const std::vector<std::string>& lines, const std::string& bootLine) {
  for (const auto& l : lines) {
    if (l.find(bootLine) != std::string::npos) {
      return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Refuses the whole file rather than cutting the line, because writeLines would otherwise
    // store the shortened text.
    if (line.size() > 64 * 1024) {
      return Error("bufio.Scanner: token too long");
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Error writeLines(const std::vector<std::string>& lines, const std::string& path) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  // For a new file 0666 is later cut by the umask: with 022 it becomes 0644. An existing file
  // keeps its own bits, and the umask must not touch them.
  mode_t mode = 0666;
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
  }
  // Kept in the same directory because rename cannot move a file across file systems. The old file
  // stays whole until that last step.
  std::string tmp = path + ".orvel-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  }
  auto fail = [&](const char* what) {
    // Saved at once, since close and unlink may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(fmt::format("{} {}: {}", what, tmp, std::strerror(e)));
  };
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write");
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<std::size_t>(n);
  }
  if (!existed) {
    mode &= ~currentUmask();
  }
  if (::fchmod(fd, mode) != 0) {
    return fail("chmod");
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the new name
  // with missing content.
  if (::fsync(fd) != 0) {
    return fail("sync");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
  return {};
}

}  // namespace orvel::autostart
