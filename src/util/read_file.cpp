/*
 * Reads through raw descriptor calls so that a failed read shows its errno; the local Closer
 * releases the descriptor on every return.
 */
#include "util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvel {

Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error("open " + path + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // Never asks beyond the limit: with 5000, full reads take 4096 and then 904 bytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orvel
