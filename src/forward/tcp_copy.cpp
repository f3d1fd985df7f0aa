// The TCP relay's two-way copy: short exchanges through a small buffer, bulk through splice()
// and pooled pipes, a pooled-buffer loop where the kernel refuses splice; counted per direction.
#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <mutex>
#include <vector>

#include "forward/pool.h"
#include "forward/tcp_internal.h"

namespace orvel::forward {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using tcp_relay::lastError;

namespace {

// The copy buffer of the fallback loop: eight times 32 KiB.
constexpr std::size_t kCopyBufferSize = 262144;
// Pipe capacity for splice(); larger pipes move more per system call.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;
// Reads smaller than this stay on the plain copy path.
constexpr std::size_t kSmallChunk = 4096;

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

// Empty pipes are kept for the next connection: creating and sizing a pipe costs several
// system calls, which short connections would otherwise pay every time.
class PipePool {
 public:
  std::unique_ptr<Pipe> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<Pipe>();
  }
  // Only an empty pipe may come back; one still holding bytes is closed.
  void Put(std::unique_ptr<Pipe> p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) {
      free_.push_back(std::move(p));
    }
  }

 private:
  static constexpr std::size_t kKeep = 256;
  std::mutex mu_;  // guards below
  std::vector<std::unique_ptr<Pipe>> free_;
};

PipePool& pipePool() {
  static PipePool* pool = new PipePool();  // outlives relay threads at exit
  return *pool;
}

// Moves bytes src -> dst through a pipe without copying them into user space. Sets
// unsupported when the kernel refuses splice for these descriptors before any byte moved.
awaitable<std::error_code> spliceCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total,
                                      bool& unsupported) {
  auto pooled = pipePool().Get();
  if (!pooled->ok()) {
    unsupported = true;
    co_return std::error_code{};
  }
  Pipe& pipe = *pooled;
  std::size_t inPipe = 0;
  // splice() honours only the descriptors' own non-blocking flag.
  std::error_code nb;
  src.native_non_blocking(true, nb);
  dst.native_non_blocking(true, nb);
  // Hands the pipe back to the pool when it ends empty.
  struct Release {
    std::unique_ptr<Pipe>& p;
    std::size_t& left;
    ~Release() {
      if (left == 0) {
        pipePool().Put(std::move(p));
      }
    }
  } release{pooled, inPipe};
  bool eof = false;
  bool first = true;
  std::error_code ec;
  for (;;) {
    if (!eof) {
      // Always re-read the handle: a closed socket reads -1, never a reused number.
      if (!src.is_open()) {
        co_return asio::error::operation_aborted;
      }
      ssize_t n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe += static_cast<std::size_t>(n);
        first = false;
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        if (inPipe == 0) {
          co_await src.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
          if (ec) {
            co_return ec;
          }
          continue;
        }
      } else if (errno == EINTR) {
        continue;
      } else if (first && (errno == EINVAL || errno == ENOSYS)) {
        unsupported = true;
        co_return std::error_code{};
      } else {
        co_return lastError();
      }
    }
    while (inPipe > 0) {
      if (!dst.is_open()) {
        co_return asio::error::operation_aborted;
      }
      ssize_t m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        inPipe -= static_cast<std::size_t>(m);
        total += m;
      } else if (m < 0 && errno == EAGAIN) {
        co_await dst.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          co_return ec;
        }
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        co_return m < 0 ? lastError() : std::make_error_code(std::errc::broken_pipe);
      }
    }
    if (eof) {
      co_return std::error_code{};
    }
  }
}

// The portable loop: a pooled 256 KiB buffer, read then write all of it.
awaitable<std::error_code> bufferCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total) {
  Buf buf = GetBuf(kCopyBufferSize);
  std::error_code ec;
  for (;;) {
    std::size_t n = co_await src.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      std::error_code wec;
      std::size_t w = co_await asio::async_write(dst, asio::buffer(buf.data(), n),
                                                 asio::redirect_error(use_awaitable, wec));
      total += static_cast<std::int64_t>(w);
      if (wec) {
        ec = wec;
        break;
      }
      if (w != n) {
        ec = std::make_error_code(std::errc::io_error);  // short write
        break;
      }
    }
    if (ec) {
      if (ec == asio::error::eof) {
        ec = {};
      }
      break;
    }
  }
  PutBuf(std::move(buf));
  co_return ec;
}

// copyBuffer as the relays use it: the zero-copy path where the kernel offers it.
// Short exchanges (requests, replies) are copied through a small buffer; once a read fills
// it the stream counts as bulk and moves to splice().
awaitable<bool> smallCopy(tcp::socket& src, tcp::socket& dst, std::int64_t& total) {
  char buf[kSmallChunk];
  std::error_code ec;
  for (;;) {
    std::size_t n = co_await src.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      std::error_code wec;
      std::size_t w = co_await asio::async_write(dst, asio::buffer(buf, n), asio::redirect_error(use_awaitable, wec));
      total += static_cast<std::int64_t>(w);
      if (wec || w != n) {
        co_return false;
      }
      if (n == sizeof buf) {
        co_return true;
      }
    }
    if (ec) {
      co_return false;
    }
  }
}

awaitable<std::int64_t> copyBuffer(tcp::socket& dst, tcp::socket& src) {
  std::int64_t total = 0;
  if (!co_await smallCopy(src, dst, total)) {
    co_return total;
  }
  bool unsupported = false;
  co_await spliceCopy(src, dst, total, unsupported);
  if (unsupported && src.is_open() && dst.is_open()) {
    co_await bufferCopy(src, dst, total);
  }
  co_return total;
}

}  // namespace

awaitable<void> TcpRelayAccess::relayData(std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) {
  auto in = [](std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) -> awaitable<void> {
    std::int64_t n = co_await copyBuffer(c->target, c->client);
    c->closeBoth();
    self->ReceiveDataCallback(n);
  };
  auto out = [](std::shared_ptr<TCPProxy> self, std::shared_ptr<Conn> c) -> awaitable<void> {
    std::int64_t n = co_await copyBuffer(c->client, c->target);
    c->closeBoth();
    self->SendDataCallback(n);
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (in(self, c) && out(self, c));
}

}  // namespace orvel::forward
