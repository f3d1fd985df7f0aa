/*
 * Turns the kernel's link to the running program into a path that can be started now.
 * SelfExecutable only fetches the link text; ExecutableFromLink makes the decisions.
 */
#include "util/self_exe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvel {

Result<std::string> ExecutableFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string path(link);
  struct stat st {};
  // A file really named "... (deleted)" is taken as it is.
  if (path.ends_with(kDeleted) && ::stat(path.c_str(), &st) != 0) {
    path.resize(path.size() - kDeleted.size());
  }
  // Checked after the cut, because a link text consisting of the mark alone is now empty.
  if (path.empty() || path.front() != '/') {
    return Error("executable path is not absolute: " + std::string(link));
  }
  // Needed even after the stat above, which is skipped for unmarked links and otherwise looked at
  // the uncut name.
  if (::stat(path.c_str(), &st) != 0) {
    return Error("stat " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return Error("not an executable file: " + path);
  }
  return path;
}

Result<std::string> SelfExecutable() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error("readlink /proc/self/exe: " + ec.message());
  }
  return ExecutableFromLink(link.string());
}

}  // namespace orvel
