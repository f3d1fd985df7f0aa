/*
 * Works out where the program lives and where its lib and res folders are. The environment
 * override moves the run directory and both folders, but not GetCurrentRunFile, which stays with
 * the real executable's folder.
 */
#include "util/run_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "util/report.h"

namespace orvel {
namespace {

std::mutex argMu;  // guards below
std::string programArg0;

// Folder of the running executable, symlinks resolved.
std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // Report exits the process on Fatal, so exe is valid below.
    Report(ReportKind::Fatal, ec.message());
  }
  auto resolved = std::filesystem::weakly_canonical(exe, ec);
  if (ec) {
    resolved = exe;
  }
  return resolved.parent_path().string();
}

std::string ensureDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // 0755 rather than world-writable: this folder holds the core binary and the config.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      // Highest severity, but the caller still gets the path and decides.
      Report(ReportKind::Panic, "无法创建资源文件目录:mkdir " + path + ": " + std::strerror(errno));
    }
  }
  return path;
}

}  // namespace

void SetProgramArg0(const std::string& arg0) {
  std::lock_guard lock(argMu);
  programArg0 = arg0;
}

std::string GetCurrentRunDir() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("ORVEL_DEBUG_RUN_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return executableDir();
}

std::string GetCurrentRunFile() {
  std::string arg0;
  {
    std::lock_guard lock(argMu);
    arg0 = programArg0;
  }
  auto base = std::filesystem::path(arg0).filename().string();
  // Reached when argv[0] was never recorded, is empty or ends in a slash. Unlike the call in
  // executableDir, this read_symlink overload throws on failure.
  if (base.empty()) {
    base = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  }
  return (std::filesystem::path(executableDir()) / base).string();
}

std::string LibPath() { return ensureDir((std::filesystem::path(GetCurrentRunDir()) / "lib").string()); }
std::string ResPath() { return ensureDir((std::filesystem::path(GetCurrentRunDir()) / "res").string()); }

}  // namespace orvel
