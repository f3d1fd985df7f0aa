// Checksums and the download of an update file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cloud/httpx.h"
#include "log/log.h"
#include "update/internal.h"
#include "update/update.h"

namespace orvel::update {
namespace {

// Downloads an incremental update into a private directory, hashing it on the way, and gives it
// its final name only once the digest matches. DownloadUpdate builds a ChecksumVerifier from an
// "algorithm:hex" text, then passes each received chunk to the verifier and to a ".part" file. A
// verifier goes through Create, then Update as often as needed, then Finish once. verifyChecksum
// runs the same steps on data in memory, while FileDigest computes the digest text of a stored
// file.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Matches lower-case names only. Create lowers its input first; FileDigest does not, so "SHA256"
// is refused there.
const EVP_MD* digestFor(std::string_view algorithm) {
  if (algorithm == "md5") {
    return EVP_md5();
  }
  if (algorithm == "sha256") {
    return EVP_sha256();
  }
  return nullptr;
}

// Two lower-case digits per byte, high half first: 0x3C gives "3c". Finish compares this text with
// the lowered expected value, so the case must stay the same.
std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The download directory, opened for the *at calls: created 0700 when missing; an existing
// one must be a real directory (not a symbolic link) owned by this user, and loses any
// access for others. Root writes here, so nobody else may have placed or may place links.
Result<int> openDownloadDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);  // a failure shows at mkdir below
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  // The owner and mode checks below work on this descriptor, not on the path, so they apply to the
  // very directory that later calls use.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return Error(fmt::format("stat {}: {}", dir, std::strerror(e)));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(fmt::format("{}: owned by uid {}, not by this user", dir, st.st_uid));
  }
  // The mask includes the setuid, setgid and sticky bits, so a directory with mode 02700 is reset
  // to 0700 as well.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return Error(fmt::format("chmod {}: {}", dir, std::strerror(e)));
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

}  // namespace

// The base timeout plus the time the size takes at the minimum rate in bytes per second. With a
// base of 60 s and a rate of 100000, 5000000 bytes add 50 s, giving 110 s. The cap then applies,
// but a cap below the base does not shorten the base.
std::chrono::milliseconds DownloadTimeLimit(const Timings& timings, std::int64_t size) {
  // An unknown or excessive size gets the allowance of the largest update, which also bounds the
  // multiplication by 1000 below.
  if (size <= 0 || size > kMaxUpdateBytes) {
    size = kMaxUpdateBytes;
  }
  auto limit = timings.downloadTimeout;
  if (timings.downloadMinRate > 0) {
    limit += std::chrono::milliseconds(size * 1000 / timings.downloadMinRate);
  }
  return std::min(limit, std::max(timings.downloadTimeoutCap, timings.downloadTimeout));
}

// Owns the digest context. EVP_MD_CTX_free accepts null, so an Impl whose context could not be
// created can still be deleted.
struct ChecksumVerifier::Impl {
  EVP_MD_CTX* ctx = nullptr;
  std::string expected;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

ChecksumVerifier::ChecksumVerifier(Impl* impl) : impl_(impl) {}
// The source is left with a null impl_: it may be destroyed or assigned to, but Update and Finish
// would dereference null.
ChecksumVerifier::ChecksumVerifier(ChecksumVerifier&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
// After the swap the source holds the old state and frees it in its own destructor.
ChecksumVerifier& ChecksumVerifier::operator=(ChecksumVerifier&& o) noexcept {
  std::swap(impl_, o.impl_);
  return *this;
}
ChecksumVerifier::~ChecksumVerifier() { delete impl_; }

// Splits at the first colon and lowers both halves: "SHA256:AB12" gives "sha256" and "ab12". The
// digest part is not checked for length or hex digits here; a malformed one shows up as a mismatch
// in Finish.
Result<ChecksumVerifier> ChecksumVerifier::Create(std::string_view checksum) {
  auto colon = checksum.find(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("校验和格式无效: {}", checksum));
  }
  std::string algorithm = lower(checksum.substr(0, colon));
  const EVP_MD* md = digestFor(algorithm);
  if (md == nullptr) {
    return Error(fmt::format("不支持的校验算法: {}", algorithm));
  }
  auto* impl = new Impl;
  impl->expected = lower(checksum.substr(colon + 1));
  impl->ctx = EVP_MD_CTX_new();
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx, md, nullptr) != 1) {
    delete impl;
    return Error("校验初始化失败");
  }
  return ChecksumVerifier(impl);
}

void ChecksumVerifier::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

// Finalises the context, so no Update or second Finish may follow on the same verifier.
Error ChecksumVerifier::Finish() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d, &n);
  std::string actual = hex(d, n);
  if (actual != impl_->expected) {
    return Error(fmt::format("校验和不匹配，期望: {}，实际: {}", impl_->expected, actual));
  }
  return {};
}

Error verifyChecksum(std::string_view data, std::string_view checksum) {
  auto v = ChecksumVerifier::Create(checksum);
  if (!v.ok()) {
    return v.error();
  }
  v.value().Update(data);
  return v.value().Finish();
}

// Returns "algorithm:hex", the form Create accepts, reading the file in 64 KiB blocks rather than
// loading it whole.
Result<std::string> FileDigest(const std::string& path, std::string_view algorithm) {
  const EVP_MD* md = digestFor(algorithm);
  if (md == nullptr) {
    return Error(fmt::format("不支持的校验算法: {}", algorithm));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  char buf[64 * 1024];
  ssize_t n;
  // An interrupted read re-enters the loop with n at -1, which the inner test keeps out of the
  // digest. The loop ends at end of file (0) or on another error.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
  }
  // A read error is kept until the context has been finalised and freed; the digest of the partial
  // data is then thrown away.
  int readErr = n < 0 ? errno : 0;
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  if (readErr != 0) {
    return Error(fmt::format("read {}: {}", path, std::strerror(readErr)));
  }
  return std::string(algorithm) + ":" + hex(d, len);
}

// Downloaded and FilePath in result are set only after the rename has succeeded; an error return
// leaves them untouched.
Error UpdateManager::DownloadUpdate(UpdateResult& result) {
  if (!result.HasUpdate) {
    return Error("没有可用的更新");
  }
  if (result.RequiresFull) {
    return Error("需要完整更新，请手动下载");
  }
  auto pf = result.VersionInfo.files.find(result.PlatformKey);
  if (pf == result.VersionInfo.files.end() || !pf->second.incremental) {
    return Error(fmt::format("当前平台 ({}) 没有可用的增量更新", result.PlatformKey));
  }
  const FileInfo& file = *pf->second.incremental;
  std::FILE* out = outOf(deps_);
  LOG_INFO("正在下载更新文件: {}", cloud::httpx::RedactURL(file.url));
  std::fprintf(out, "📥 正在下载更新文件...\n");
  if (!file.description.empty()) {
    std::fprintf(out, "描述: %s\n", file.description.c_str());
  }
  std::fflush(out);

  // A checksum of bad form fails before anything is fetched; the outcome is the same.
  auto verifier = ChecksumVerifier::Create(file.checksum);
  if (!verifier.ok()) {
    return Error(fmt::format("文件校验失败: {}", verifier.error().message()));
  }
  if (file.size > kMaxUpdateBytes) {
    return Error(fmt::format("下载失败: 文件大小 {} 超过上限 {} 字节", file.size, kMaxUpdateBytes));
  }
  // A declared size is an upper bound, not an exact length: a shorter body passes this limit and
  // is left to the checksum. Without a declared size the general maximum applies.
  const std::int64_t limit = file.size > 0 ? file.size : kMaxUpdateBytes;

  // The version is digits and dots once compared, and the platform key is ours: both are safe
  // in a file name.
  auto dirFd = openDownloadDir(downloadDir_);
  if (!dirFd.ok()) {
    return Error(fmt::format("创建更新目录失败: {}", dirFd.error().message()));
  }
  // From here on each return has to close dfd.
  const int dfd = dirFd.value();
  const std::string name = fmt::format("orvel_update_{}_{}", result.LatestVer, result.PlatformKey);
  const std::string target = (std::filesystem::path(downloadDir_) / name).string();
  // Written under a temporary name and renamed once verified: a failed or damaged download
  // leaves nothing under the real name. Whatever sits at the temporary name is an earlier
  // run's leftover (nobody else can write here): it is unlinked, never written through.
  const std::string tempName = name + ".part";
  const std::string temp = target + ".part";
  if (::unlinkat(dfd, tempName.c_str(), 0) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(dfd);
    return Error(fmt::format("保存更新文件失败: remove {}: {}", temp, std::strerror(e)));
  }
  // With O_EXCL the open succeeds only if it creates the file, so an entry that appeared after the
  // unlink is not reused. The mode stays 0600 until the content is verified.
  int fd = ::openat(dfd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    return Error(fmt::format("保存更新文件失败: open {}: {}", temp, std::strerror(e)));
  }
  std::int64_t got = 0;
  int writeErr = 0;
  bool tooLarge = false;
  cloud::httpx::Request req;
  req.url = file.url;
  req.timeout = DownloadTimeLimit(deps_.timings, limit);
  req.lowSpeedBytes = deps_.timings.downloadStallBytes;
  req.lowSpeedTime = deps_.timings.downloadStallTime;
  req.onData = [&](std::string_view data) {
    // Tested before the chunk is hashed or written. With a limit of 1000 and 900 received, 100
    // more bytes fit, while 101 stop the transfer.
    if (static_cast<std::int64_t>(data.size()) > limit - got) {
      tooLarge = true;
      return false;
    }
    got += static_cast<std::int64_t>(data.size());
    // Must come before the write loop, which consumes data.
    verifier.value().Update(data);
    // write may take only part of the chunk, so the rest is offered again. A result of 0 counts as
    // EIO, which keeps the loop from spinning.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        writeErr = n < 0 ? errno : EIO;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (deps_.progress) {
    req.onProgress = [&](std::int64_t now, std::int64_t total) {
      // If the transfer reports no total, the declared size stands in, or 0 when that is unknown
      // too.
      deps_.progress(now, total > 0 ? total : std::max<std::int64_t>(file.size, 0));
    };
  }
  auto body = cloud::httpx::Do(req);
  if (deps_.progressDone) {
    deps_.progressDone();
  }
  // Cleanup for failures while fd is still open. It may change errno, so callers save the error
  // first.
  auto discard = [&] {
    ::close(fd);
    ::unlinkat(dfd, tempName.c_str(), 0);
    ::close(dfd);
  };
  // writeErr and tooLarge are looked at before body, so the message names the cause found in
  // onData rather than the stopped transfer.
  if (writeErr != 0) {
    discard();
    return Error(fmt::format("保存更新文件失败: write {}: {}", temp, std::strerror(writeErr)));
  }
  if (tooLarge) {
    discard();
    return Error(fmt::format("下载失败: 文件超过 {} 字节", limit));
  }
  if (!body.ok()) {
    discard();
    return Error(fmt::format("下载失败: {}", body.error().message()));
  }
  if (auto err = verifier.value().Finish()) {
    discard();
    return Error(fmt::format("文件校验失败: {}", err.message()));
  }
  // Syncing before the rename puts the content on disk before the real name refers to it. The
  // execute bits are granted only now that the digest has matched.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) {
    int e = errno;
    discard();
    return Error(fmt::format("保存更新文件失败: {}", std::strerror(e)));
  }
  ::close(fd);
  // A rename replaces whatever entry has the real name; it never writes through a link.
  if (::renameat(dfd, tempName.c_str(), dfd, name.c_str()) != 0) {
    // fd is already closed here, so discard, which would close it again, cannot be used.
    int e = errno;
    ::unlinkat(dfd, tempName.c_str(), 0);
    ::close(dfd);
    return Error(fmt::format("保存更新文件失败: rename {}: {}", target, std::strerror(e)));
  }
  ::close(dfd);
  result.Downloaded = true;
  result.FilePath = target;
  LOG_INFO("更新文件下载完成: {}", target);
  std::fprintf(out, "✅ 下载完成: %s\n", target.c_str());
  std::fflush(out);
  return {};
}

}  // namespace orvel::update
