#pragma once
// A size-rotating log file: before a write would pass maxSize the file is renamed to
// "<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (local time), a new file is started (0600), and
// the backup is gzip-compressed in the background; only maxBackups backups are kept.
// Not thread-safe: the logger serialises writes.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel::log {

class RotatingFile {
 public:
  RotatingFile(std::string path, std::uintmax_t maxSize, int maxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Error Write(std::string_view data);
  // Waits until background compression has finished.
  void WaitIdle();

 private:
  Error openExistingOrNew();
  Error openNew();
  Error rotate();
  void millInBackground();
  void millRunOnce();

  std::string path_;
  std::uintmax_t maxSize_;
  int maxBackups_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;

  std::mutex millMu_;  // guards below
  std::condition_variable millCv_;
  int millRunning_ = 0;
};

// Backup name for a rotation at the given local time (exposed for tests).
std::string BackupName(const std::string& path, std::int64_t unixMillis);

}  // namespace orvel::log
