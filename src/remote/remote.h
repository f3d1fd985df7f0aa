#pragma once
// The remote command channel: a Redis subscription on "RemoteClient_<account>" whose messages
// ask the daemon to log out, update, restart, shut down or upload its log. Commands become
// calls of the daemon's own local API (or a log upload); the subscription task keeps one
// subscription alive for the stored account.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel::remote {

// Every wait of this module; defaults are the product's numbers.
struct Timings {
  std::chrono::milliseconds accountPoll{3000};       // no account stored: look again after this
  std::chrono::milliseconds resubscribeWait{10000};  // between the end of one subscription and the next
  std::chrono::milliseconds reconnectStart{1000};    // first pause after a lost or refused connection
  std::chrono::milliseconds reconnectMax{30000};     // the pause doubles up to this
  std::chrono::milliseconds connectTimeout{10000};   // one TCP connect to the Redis server
  std::chrono::milliseconds handshakeTimeout{10000}; // TLS, AUTH, SELECT and SUBSCRIBE after the connect
  std::chrono::milliseconds pingInterval{30000};     // subscribed: send PING this long after the last answer
  std::chrono::milliseconds pingTimeout{10000};      // subscribed: no answer to PING within this: reconnect
  std::chrono::milliseconds apiTimeout{60000};       // one local-API call
};

// Address (host:port, "[v6]:port" for IPv6) and password of the Redis server.
struct RedisSettings {
  std::string addr;
  std::string password;  // empty: no AUTH
  bool tls = false;      // TLS 1.2+, the server's certificate and name verified
  std::string caFile;    // with tls: trust only this PEM file; empty: the system's trust store

  // The built-in defaults, each overridden by a non-empty ORVEL_REDIS_ADDR / ORVEL_REDIS_PASSWORD;
  // ORVEL_REDIS_TLS=1 turns TLS on, ORVEL_REDIS_CA_FILE names the trusted CA file.
  static RedisSettings FromEnvironment();
};

inline constexpr std::string_view kChannelPrefix = "RemoteClient_";
inline constexpr std::string_view kUploadPrefix = "官网后台通知上传：";
// Payloads larger than this are logged and dropped unhandled, without being buffered.
inline constexpr std::size_t kMaxPayload = 64 * 1024;
// Bytes of a payload echoed on standard output; the rest is summarised by its length.
inline constexpr std::size_t kEchoLimit = 256;

// "RemoteClient_" immediately followed by uuid.
std::string ChannelName(std::string_view uuid);

// One channel message: {"command": "...", "params": {...}}.
struct Message {
  std::string Command;
  // Only text values are kept; a parameter of another type reads as absent.
  std::map<std::string, std::string> Params;
};

// Parses a payload; a text that is not a JSON object, or a non-text command, is an error.
// JSON null reads as an empty message (its command is then unknown).
Result<Message> ParseMessage(std::string_view payload);
// The upload description: the prefix, followed by params.content when present.
std::string UploadDescription(const Message& message);

// One line of the web framework's logger: a JSON object with time (RFC 3339, nanoseconds,
// local zone), level, prefix "-", file, line (as text) and message, plus "\n".
std::string WebLogLine(std::chrono::system_clock::time_point when, std::string_view level, std::string_view file,
                       int line, std::string_view message);

// What the commands reach outside the module. Empty members use the real daemon.
struct CommandDeps {
  std::string apiBase = "http://127.0.0.1:7725";  // the daemon's local API
  std::chrono::milliseconds apiTimeout{60000};
  // Uploads the log with a description (log::UploadLog).
  std::function<Error(const std::string&)> uploadLog;
  // Receives each standard-output line without its newline (web-log lines, received messages).
  std::function<void(std::string_view)> out;
};

// The command operations; each returns the failure of its local-API call.
Error Logout(const CommandDeps& deps);
Error UpdateClient(const CommandDeps& deps);
Error Restart(const CommandDeps& deps);
Error Shutdown(const CommandDeps& deps);
// Starts the upload in a task of its own and returns at once without error; a failed upload
// is written to the web log.
Error UpClientLog(const CommandDeps& deps, const std::string& text);

// One subscription. Run receives until Close; a lost or refused connection, a handshake that
// does not finish in time, a PING left unanswered and a reply stream out of bounds are all
// retried with a doubling pause. Close may be called from any thread, any number of times,
// before, during or after Run; it ends a blocked Run at once.
class RedisSubClient {
 public:
  std::string UUID;
  std::string Addr;
  std::string Password;
  int DB = 0;

  RedisSubClient(std::string uuid, RedisSettings settings, CommandDeps commands = {}, Timings timings = {});
  ~RedisSubClient();
  RedisSubClient(const RedisSubClient&) = delete;
  RedisSubClient& operator=(const RedisSubClient&) = delete;

  void Run();
  void Close();
  // True while Run is subscribed and receiving.
  bool Status() const { return status_.load(); }
  // Handles one payload (exposed so tests drive it without a server).
  void receiveHandler(std::string_view payload);

 private:
  struct Connection;
  std::unique_ptr<Connection> connect(std::string& error);
  bool handshake(Connection& conn, const std::string& host, std::string& error);
  bool receive(Connection& conn, std::string& error);
  // Waits d or until closed; true when closed.
  bool pause(std::chrono::milliseconds d);
  bool isClosed() const;

  CommandDeps commands_;
  Timings timings_;
  bool tls_ = false;
  std::string caFile_;
  int wakeFd_ = -1;  // eventfd; Close makes it readable to end a connect in progress
  std::stop_source stop_;  // Close requests it to end a name look-up in progress

  mutable std::mutex mu_;  // guards below
  std::condition_variable cv_;
  bool closed_ = false;
  int fd_ = -1;  // the socket Run is using, so Close can shut it down

  std::atomic<bool> status_{false};
};

// What the subscription task needs from the daemon.
struct SubscriptionDeps {
  RedisSettings settings;
  CommandDeps commands;
  Timings timings;
  // The stored account number (config::GetString("account_number") when empty).
  std::function<std::string()> account;
  // Publishes the current client so other tasks can Close it.
  std::function<void(const std::shared_ptr<RedisSubClient>&)> setCurrent;
  // Waits up to d for the daemon's stop signal; true when it is raised.
  std::function<bool(std::chrono::milliseconds)> waitForStop;
};

// The subscription task: while the daemon runs, subscribe for the stored account, and after
// each subscription ends, wait and subscribe again (reading the account anew). Returns when
// the daemon's stop signal is raised.
void RunSubscription(const SubscriptionDeps& deps);

}  // namespace orvel::remote
