#pragma once
// Test helper: a real redis-server on a free loopback port with a password and no persistence,
// optionally also serving TLS on a second port, stopped by its PID; and a small hiredis client
// (plain port) for PUBLISH and PUBSUB.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/temp_dir.h"

namespace orvel::testing {

inline bool HaveRedisServer() {
  return ::access("/usr/bin/redis-server", X_OK) == 0;
}

class RedisServer {
 public:
  explicit RedisServer(std::string password, int port = FreeTcpPort()) : password_(std::move(password)), port_(port) {}
  ~RedisServer() { Stop(); }

  // TLS on a second port with this certificate and key (PEM files), before Start. The server
  // then listens on 127.0.0.1 and 127.0.0.2, so a client can reach it by an address the
  // certificate does not name.
  void EnableTls(std::string cert, std::string key, std::string ca) {
    tlsPort_ = FreeTcpPort();
    tlsArgs_ = {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", std::move(cert), "--tls-key-file",
                std::move(key), "--tls-ca-cert-file", std::move(ca), "--tls-auth-clients", "no"};
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again, on the same port after Stop) and waits until it answers.
  bool Start() {
    if (pid_ > 0) {
      return true;
    }
    std::string port = std::to_string(port_);
    std::string log = dir_ / "redis.log";
    // Built before fork: the child of a threaded process must not allocate.
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1"};
    if (tlsPort_ != 0) {
      args.push_back("127.0.0.2");
    }
    for (const char* a : {"--port", port.c_str(), "--requirepass", password_.c_str(), "--save", "", "--appendonly", "no",
                          "--daemonize", "no", "--dir", dir_.path().c_str(), "--logfile", log.c_str()}) {
      args.emplace_back(a);
    }
    args.insert(args.end(), tlsArgs_.begin(), tlsArgs_.end());
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv("/usr/bin/redis-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (Command("PING") == "PONG") {
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::kill(pid_, SIGCONT);  // a server a test stopped must run to exit
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int TlsPort() const { return tlsPort_; }
  const std::string& Password() const { return password_; }

  // Runs one command (arguments as words) with AUTH first; the reply as text (integers in
  // decimal, arrays joined by ","), or "ERR:..." / "" when the server cannot be reached.
  std::string Command(const std::vector<std::string>& words) const {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (c == nullptr || c->err != 0) {
      if (c != nullptr) {
        redisFree(c);
      }
      return "";
    }
    redisSetTimeout(c, timeval{5, 0});
    std::string out;
    auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()));
    if (auth != nullptr) {
      freeReplyObject(auth);
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r != nullptr) {
      out = text(r);
      freeReplyObject(r);
    }
    redisFree(c);
    return out;
  }
  std::string Command(const std::string& word) const { return Command(std::vector<std::string>{word}); }

  // Subscribers of one channel (PUBSUB NUMSUB).
  int Subscribers(const std::string& channel) const {
    auto out = Command({"PUBSUB", "NUMSUB", channel});
    auto comma = out.find(',');
    return comma == std::string::npos ? -1 : std::stoi(out.substr(comma + 1));
  }
  std::string Publish(const std::string& channel, const std::string& payload) const {
    return Command({"PUBLISH", channel, payload});
  }

 private:
  static std::string text(const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_ERROR:
        return "ERR:" + std::string(r->str, r->len);
      case REDIS_REPLY_ARRAY: {
        std::string s;
        for (size_t i = 0; i < r->elements; ++i) {
          s += (i == 0 ? "" : ",") + text(r->element[i]);
        }
        return s;
      }
      case REDIS_REPLY_NIL:
        return "nil";
      default:
        return std::string(r->str, r->len);
    }
  }

  TempDir dir_;
  std::string password_;
  int port_;
  int tlsPort_ = 0;
  std::vector<std::string> tlsArgs_;
  pid_t pid_ = 0;
};

}  // namespace orvel::testing
