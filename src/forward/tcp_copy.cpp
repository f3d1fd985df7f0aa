// The TCP relay's copy, one direction at a time: short exchanges through a small buffer, bulk
// through splice() and pooled pipes, a pooled-buffer loop where the kernel refuses splice;
// counted in bytes written.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "forward/tcp_internal.h"

namespace orvel::forward::tcp_relay {
namespace {

// The copy buffer of the fallback loop: eight times 32 KiB.
constexpr std::size_t kCopyBufferSize = 262144;
// Pipe capacity for splice(); larger pipes move more per system call.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;
// Reads smaller than this stay on the plain copy path; one that fills it makes the stream bulk.
constexpr std::size_t kSmallChunk = 4096;

}  // namespace

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      // Best effort: a smaller pipe still works, only with more system calls.
      (void)::fcntl(w, F_SETPIPE_SZ, kPipeSize);
    }
  }
  ~Pipe() {
    if (r >= 0) {
      ::close(r);
    }
    if (w >= 0) {
      ::close(w);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return r >= 0; }
};

namespace {

// Empty pipes are kept for the next connection: creating and sizing a pipe costs several
// system calls, which short connections would otherwise pay every time.
class PipePool {
 public:
  Pipe* Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Pipe* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new Pipe();
  }
  // Only an empty pipe may come back.
  void Put(Pipe* p) {
    {
      std::lock_guard lock(mu_);
      if (p->ok() && free_.size() < kKeep) {
        free_.push_back(p);
        return;
      }
    }
    delete p;
  }

 private:
  static constexpr std::size_t kKeep = 256;
  std::mutex mu_;  // guards below
  std::vector<Pipe*> free_;
};

PipePool& pipePool() {
  static auto* pool = new PipePool();  // outlives relay threads at exit
  return *pool;
}

// The loop thread's buffer for short reads: written on at once, copied only when the
// destination cannot take all of it.
thread_local char scratch[kSmallChunk];

enum class Step { More, Wait, End };

Step writeFailed(Side& dst) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    dst.writable = false;
    return Step::Wait;
  }
  return errno == EINTR ? Step::More : Step::End;
}

// Writes what is pending in flow's buffer or pipe.
Step flush(Flow& flow, Side& dst, int dstFd) {
  while (flow.done < flow.pendingSize) {
    if (!dst.writable) {
      return Step::Wait;
    }
    ssize_t w = ::send(dstFd, flow.pending.data() + flow.done, flow.pendingSize - flow.done, MSG_NOSIGNAL);
    if (w < 0) {
      if (auto s = writeFailed(dst); s != Step::More) {
        return s;
      }
      continue;
    }
    flow.done += static_cast<std::size_t>(w);
    flow.total += w;
  }
  if (flow.pendingSize != 0 && flow.mode != Flow::Mode::Buffer) {
    PutBuf(std::move(flow.pending));  // the Buffer mode keeps its buffer for the next read
  }
  flow.done = flow.pendingSize = 0;
  while (flow.inPipe > 0) {
    if (!dst.writable) {
      return Step::Wait;
    }
    ssize_t m = ::splice(flow.pipe->r, nullptr, dstFd, nullptr, flow.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      flow.inPipe -= static_cast<std::size_t>(m);
      flow.total += m;
    } else if (m == 0) {
      return Step::End;
    } else if (auto s = writeFailed(dst); s != Step::More) {
      return s;
    }
  }
  return Step::More;
}

// A read of n bytes short of what was asked leaves the socket drained, unless its end was
// reported: then reading goes on until it returns 0.
void readSome(Side& src, std::size_t got, std::size_t asked) {
  if (got < asked && !src.peerClosed) {
    src.readable = false;
  }
}

Step readEnded(Flow& flow, Side& src, ssize_t n) {
  if (n == 0) {
    flow.eof = true;
    return Step::More;  // the end is reported once everything read is written
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    src.readable = false;
    return Step::Wait;
  }
  return errno == EINTR ? Step::More : Step::End;
}

Step readSmall(Flow& flow, int src, Side& srcSide, int dst, Side& dstSide) {
  ssize_t n = ::recv(src, scratch, sizeof scratch, 0);
  if (n <= 0) {
    return readEnded(flow, srcSide, n);
  }
  const auto got = static_cast<std::size_t>(n);
  readSome(srcSide, got, sizeof scratch);
  std::size_t sent = 0;
  while (sent < got && dstSide.writable) {
    ssize_t w = ::send(dst, scratch + sent, got - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (auto s = writeFailed(dstSide); s == Step::End) {
        return s;
      }
      continue;
    }
    sent += static_cast<std::size_t>(w);
    flow.total += w;
  }
  if (sent < got) {
    flow.pending = GetBuf(got - sent);
    std::memcpy(flow.pending.data(), scratch + sent, got - sent);
    flow.done = 0;
    flow.pendingSize = got - sent;
  }
  if (got == sizeof scratch) {
    flow.mode = Flow::Mode::Splice;  // bulk from here on
  }
  return Step::More;
}

Step readSplice(Flow& flow, int src, Side& srcSide) {
  if (!flow.pipe) {
    flow.pipe.reset(pipePool().Get());
    if (!flow.pipe->ok()) {
      flow.pipe.reset();
      flow.mode = Flow::Mode::Buffer;
      return Step::More;
    }
  }
  ssize_t n = ::splice(src, nullptr, flow.pipe->w, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    flow.inPipe += static_cast<std::size_t>(n);
    flow.spliced = true;
    return Step::More;
  }
  if (n < 0 && !flow.spliced && (errno == EINVAL || errno == ENOSYS)) {
    pipePool().Put(flow.pipe.release());  // refused for these descriptors: the portable loop takes over
    flow.mode = Flow::Mode::Buffer;
    return Step::More;
  }
  return readEnded(flow, srcSide, n);
}

Step readBuffer(Flow& flow, int src, Side& srcSide) {
  if (flow.pending.capacity() < kCopyBufferSize) {
    flow.pending = GetBuf(kCopyBufferSize);
  }
  flow.pending.resize(kCopyBufferSize);
  ssize_t n = ::recv(src, flow.pending.data(), flow.pending.size(), 0);
  if (n <= 0) {
    return readEnded(flow, srcSide, n);
  }
  readSome(srcSide, static_cast<std::size_t>(n), flow.pending.size());
  flow.done = 0;
  flow.pendingSize = static_cast<std::size_t>(n);
  return Step::More;
}

}  // namespace

void PipeClose::operator()(Pipe* p) const { delete p; }

Flow::~Flow() {
  if (pipe && inPipe == 0) {
    pipePool().Put(pipe.release());
  }
}

FlowEnd Pump(Flow& flow, int src, Side& srcSide, int dst, Side& dstSide) {
  for (;;) {
    Step s = flush(flow, dstSide, dst);
    if (s == Step::End) {
      return FlowEnd::Ended;
    }
    if (s == Step::Wait) {
      return FlowEnd::Waiting;
    }
    if (flow.eof) {
      return FlowEnd::Ended;
    }
    if (!srcSide.readable) {
      return FlowEnd::Waiting;
    }
    switch (flow.mode) {
      case Flow::Mode::Small:
        s = readSmall(flow, src, srcSide, dst, dstSide);
        break;
      case Flow::Mode::Splice:
        s = readSplice(flow, src, srcSide);
        break;
      case Flow::Mode::Buffer:
        s = readBuffer(flow, src, srcSide);
        break;
    }
    if (s == Step::End) {
      return FlowEnd::Ended;
    }
    if (s == Step::Wait && flow.pendingSize == 0 && flow.inPipe == 0) {
      return FlowEnd::Waiting;
    }
  }
}

}  // namespace orvel::forward::tcp_relay
