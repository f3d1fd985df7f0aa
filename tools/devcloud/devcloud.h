#pragma once
// devcloud: a stand-in for the cloud API on loopback. It serves the cloud endpoints from a JSON
// state, records every request, takes fault instructions per path, and serves static files.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvel::devcloud {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;              // 0: any free port
  std::string statePath;     // JSON state file; empty: an empty state
  std::string filesDir;      // served under /files/; empty: none
  std::string uploadDir;     // uploaded log files are stored here; empty: kept in memory only
};

// One instruction for requests to one path.
struct Fault {
  std::string path;
  std::int64_t delayMs = 0;                // wait before anything else
  int status = 0;                          // answer this status (with body) instead of the handler
  std::optional<std::string> body;         // answer this raw body (status 200 unless given)
  std::string contentType = "application/json";
  bool drop = false;                       // close the connection without an answer
  std::int64_t times = -1;                 // how many requests it applies to; -1 = all
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the state and binds; returns the bound port, or an error text in `error`.
  int Start(std::string& error);
  void Stop();

  // Configuration checksum the client would send for account's configuration ("" without one).
  static std::string ConfMd5For(const nlohmann::json& config);

 private:
  // parts: the multipart parts in arrival order (name, filename), recorded when given.
  void dispatch(const httplib::Request& req, httplib::Response& res, const nlohmann::json* parts = nullptr);
  bool control(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, const nlohmann::json* parts);
  bool applyFault(const httplib::Request& req, httplib::Response& res);
  void serve(const httplib::Request& req, httplib::Response& res);
  void serveUpdate(const httplib::Request& req, httplib::Response& res, const nlohmann::json& update);
  void dropConnection(const httplib::Request& req);
  bool sleepFor(std::int64_t ms);

  Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  std::mutex mu_;  // guards below
  nlohmann::json state_ = nlohmann::json::object();
  nlohmann::json requests_ = nlohmann::json::array();
  std::vector<Fault> faults_;
  bool stopping_ = false;
  std::condition_variable stopCv_;
};

}  // namespace orvel::devcloud
