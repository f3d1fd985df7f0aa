#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for client tests, plain or TLS: each path answers with
// raw bytes written as given, so broken and hostile answers are as easy to serve as good ones.
// It counts accepted connections and requests per path. Every connection thread ends when
// the server is destroyed.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace orvel::testing {

struct Route {
  std::vector<std::string> pieces;  // written in turn, each with its own send
  bool closeAfter = false;          // close the connection after answering
  bool stall = false;               // after writing, say nothing more until the server ends
  int dropFirst = 0;                // the first N requests are read and the connection closed unanswered
};

class LoopbackServer {
 public:
  // ctx: a server TLS context (taken over), or nullptr for plain HTTP.
  explicit LoopbackServer(SSL_CTX* ctx = nullptr) : ctx_(ctx) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    listen_ = BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_);
    ::listen(listen_, 16);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& t : workers_) {
      t.join();
    }
    ::close(listen_);
    ::close(stopFd_);
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
    }
  }

  void Set(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  int port() const { return port_; }
  int Accepts() const { return accepts_.load(); }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
        return;
      }
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++accepts_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        finish(fd, ssl);
        return;
      }
    }
    auto recvSome = [&](char* buf, int size) {
      return ssl != nullptr ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0));
    };
    auto sendAll = [&](const std::string& s) {
      std::size_t done = 0;
      while (done < s.size()) {
        int n = ssl != nullptr ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                               : static_cast<int>(::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL));
        if (n <= 0) {
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    std::string in;
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        int n = recvSome(buf, sizeof buf);
        if (n <= 0 || in.size() > 65536) {
          finish(fd, ssl);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, end);
      std::size_t length = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 16));
      }
      while (in.size() < end + 4 + length) {
        char buf[4096];
        int n = recvSome(buf, sizeof buf);
        if (n <= 0) {
          finish(fd, ssl);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + length);
      auto sp = head.find(' ');
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      Route r;
      bool drop = false;
      {
        std::lock_guard lock(mu_);
        ++hits_[path];
        auto it = routes_.find(path);
        if (it != routes_.end()) {
          drop = it->second.dropFirst > 0;
          if (drop) {
            --it->second.dropFirst;
          }
          r = it->second;
        } else {
          r.pieces = {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        }
      }
      if (drop) {
        finish(fd, ssl);
        return;
      }
      for (const auto& piece : r.pieces) {
        if (!sendAll(piece)) {
          finish(fd, ssl);
          return;
        }
      }
      if (r.stall) {
        pollfd p{stopFd_, POLLIN, 0};
        ::poll(&p, 1, -1);
      }
      if (r.closeAfter || r.stall) {
        finish(fd, ssl);
        return;
      }
    }
  }

  void finish(int fd, SSL* ssl) {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  SSL_CTX* ctx_;
  int listen_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepts_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards below
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace orvel::testing
