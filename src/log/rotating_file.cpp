/*
 * Appends log data to one file and, when the size limit would be passed, moves it aside under a
 * time-stamped name and starts again empty. Write opens the file on first use and calls rotate
 * when needed; rotate ends by starting a detached thread that runs millRunOnce. That thread works
 * from a fresh directory listing, so the names built by BackupName and parsed by listBackups are
 * the sole record of which backups exist and how old they are. The threads use the object itself,
 * so millRunning_ counts them and the destructor waits for zero.
 */
#include "log/rotating_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace orvel::log {
namespace {

struct NameParts {
  std::string dir, prefix, ext;  // prefix includes the trailing "-"
};

// For "/var/log/orvel.log" this gives dir "/var/log", prefix "orvel-" and ext ".log".
NameParts splitName(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().string();
  n.ext = p.extension().string();
  n.prefix = p.stem().string() + "-";
  return n;
}

// The source is removed only after the compressed copy is complete. If reading or compressing
// fails, the partial output is removed and the source stays, so a later mill can try again.
Error gzipFile(const std::string& src, const std::string& dst) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) {
    return Error(fmt::format("open {}: {}", src, std::strerror(errno)));
  }
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fclose(in);
    return Error(fmt::format("open {}: {}", dst, std::strerror(errno)));
  }
  gzFile gz = gzdopen(fd, "wb6");
  if (gz == nullptr) {
    ::close(fd);
    std::fclose(in);
    return Error("gzdopen failed");
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before fclose.
  ok = ok && !std::ferror(in);
  std::fclose(in);
  // gzclose writes out what zlib still buffers, so a full disk may show only here. It is called
  // after a failed loop too, since it also releases the descriptor.
  if (gzclose(gz) != Z_OK) {
    ok = false;
  }
  if (!ok) {
    ::unlink(dst.c_str());
    return Error(fmt::format("compress {} failed", src));
  }
  ::unlink(src.c_str());
  return {};
}

struct Backup {
  std::string path;
  std::string stamp;
  bool compressed;
};

// The time-stamped backups of the log at path, in no order.
std::vector<Backup> listBackups(const std::string& path) {
  auto n = splitName(path);
  std::vector<Backup> backups;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an empty range, and so no backups.
  for (const auto& e : fs::directory_iterator(n.dir.empty() ? "." : n.dir, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind(n.prefix, 0) != 0) {
      continue;
    }
    std::string rest = name.substr(n.prefix.size());
    bool gz = false;
    // The 3 is the length of ".gz". "2006-01-02T15-04-05.000.log.gz" has 30 characters; less 4 for
    // ".log" and 3 for ".gz", the 23 of the stamp remain.
    if (rest.size() > n.ext.size() + 3 && rest.ends_with(n.ext + ".gz")) {
      gz = true;
      rest.resize(rest.size() - n.ext.size() - 3);
    } else if (rest.size() > n.ext.size() && rest.ends_with(n.ext)) {
      rest.resize(rest.size() - n.ext.size());
    } else {
      continue;
    }
    // 2006-01-02T15-04-05.000
    if (rest.size() != 23 || rest[10] != 'T') {
      continue;
    }
    backups.push_back({e.path().string(), rest, gz});
  }
  return backups;
}

// Whether a mill would do anything: compress a backup, or remove one over the count.
bool millNeeded(const std::vector<Backup>& backups, int maxBackups) {
  std::vector<std::string> stamps;
  for (const auto& b : backups) {
    if (!b.compressed || std::find(stamps.begin(), stamps.end(), b.stamp) != stamps.end()) {
      return true;
    }
    stamps.push_back(b.stamp);
  }
  // Only compressed backups get this far. With maxBackups 3, three stamps need no mill and a
  // fourth does.
  return static_cast<int>(stamps.size()) > maxBackups;
}

}  // namespace

// The fields run from year to millisecond and are zero-padded, so comparing two stamps as strings
// compares their local times; millRunOnce sorts by this. 1700000000123 splits into 1700000000
// seconds and the suffix ".123".
std::string BackupName(const std::string& path, std::int64_t unixMillis) {
  auto n = splitName(path);
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  auto name = fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", n.prefix, tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unixMillis % 1000, n.ext);
  return (fs::path(n.dir) / name).string();
}

RotatingFile::RotatingFile(std::string path, std::uintmax_t maxSize, int maxBackups)
    : path_(std::move(path)), maxSize_(maxSize), maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  // Mill threads are detached and use this object's members, so they must finish before those are
  // destroyed.
  WaitIdle();
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

Error RotatingFile::Write(std::string_view data) {
  // Data longer than a whole file would not fit even after a rotation, so it is refused before any
  // file is touched.
  if (data.size() > maxSize_) {
    return Error(fmt::format("write length {} exceeds maximum file size {}", data.size(), maxSize_));
  }
  if (file_ == nullptr) {
    if (auto err = openExistingOrNew()) {
      return err;
    }
  }
  // An exact fit stays: with a limit of 100 and size_ 90, 10 bytes are appended and 11 cause a
  // rotation.
  if (size_ + data.size() > maxSize_) {
    if (auto err = rotate()) {
      return err;
    }
  }
  size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  std::fflush(file_);
  // Bytes of a short write count too, since they take up room in the file.
  size_ += n;
  if (n != data.size()) {
    return Error(fmt::format("write {}: {}", path_, std::strerror(errno)));
  }
  return {};
}

Error RotatingFile::openExistingOrNew() {
  // Backups a previous run left behind; a thread only when there is work, since every
  // command-line call opens the log once.
  if (millNeeded(listBackups(path_), maxBackups_)) {
    millInBackground();
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return openNew();
  }
  // A file already at the limit is rotated at once; a smaller one is continued, with size_
  // starting from its present length.
  if (static_cast<std::uintmax_t>(st.st_size) >= maxSize_) {
    return rotate();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return openNew();
  }
  file_ = ::fdopen(fd, "a");
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return {};
}

Error RotatingFile::openNew() {
  std::error_code ec;
  // An error here is dropped, because the open below then fails and reports it.
  fs::create_directories(fs::path(path_).parent_path(), ec);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(fmt::format("can't open new logfile: {}", std::strerror(errno)));
  }
  file_ = ::fdopen(fd, "a");
  size_ = 0;
  return {};
}

Error RotatingFile::rotate() {
  if (file_ != nullptr) {
    std::fclose(file_);
    // Cleared so that, if the rename fails, the next Write opens the file again and does not use a
    // closed stream.
    file_ = nullptr;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (::access(path_.c_str(), F_OK) == 0) {
    auto backup = BackupName(path_, now);
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return Error(fmt::format("can't rename log file: {}", std::strerror(errno)));
    }
  }
  // The mill starts even when this fails, since the rename may already have produced a backup to
  // compress.
  auto err = openNew();
  millInBackground();
  return err;
}

void RotatingFile::millInBackground() {
  {
    std::lock_guard lock(millMu_);
    // Counted before the thread exists; otherwise a WaitIdle called right after could see zero and
    // return too early.
    ++millRunning_;
  }
  std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "log-gzip");
    millRunOnce();
    std::lock_guard lock(millMu_);
    --millRunning_;
    // Notified under the lock, so a waiter cannot return and destroy the condition variable during
    // this call.
    millCv_.notify_all();
  }).detach();
}

void RotatingFile::millRunOnce() {
  // One mill at a time per file: two overlapping runs would compress the same backup.
  static std::mutex runMu;
  // runMu is static, so mills of different RotatingFile objects take turns as well.
  std::lock_guard run(runMu);
  auto backups = listBackups(path_);
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  // Newest first; a stamp seen twice (.log and .log.gz) counts once.
  std::vector<std::string> seen;
  for (const auto& b : backups) {
    bool dup = std::find(seen.begin(), seen.end(), b.stamp) != seen.end();
    if (!dup) {
      seen.push_back(b.stamp);
    }
    // With maxBackups_ 2 and stamps C, B, A from newest to oldest, C and B bring seen to 1 and 2
    // and are kept; A makes it 3 and is deleted.
    if (static_cast<int>(seen.size()) > maxBackups_ && !dup) {
      ::unlink(b.path.c_str());
      continue;
    }
    // Sorting puts equal stamps side by side, so this removes the second file of a stamp just
    // deleted, while the twin of a kept stamp goes on below.
    if (dup && static_cast<int>(seen.size()) > maxBackups_) {
      ::unlink(b.path.c_str());
      continue;
    }
    // A plain file may still have a .gz beside it, for example after an interrupted run; it is
    // compressed again over that one.
    if (!b.compressed) {
      auto gz = b.path + ".gz";
      if (auto err = gzipFile(b.path, gz)) {
        std::fprintf(stderr, "log: %s\n", err.message().c_str());
      }
    }
  }
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [&] { return millRunning_ == 0; });
}

}  // namespace orvel::log
