#pragma once
// Watchers beside the core: the outbound-address detector, the per-second management
// queries with the values they publish, and the peer keep-alive pings.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/mgmt.h"
#include "util/result.h"
#include "util/task.h"

namespace orvel::app {

class CoreApp;

// Watches the host's outbound address and calls back when it changes.
class NetworkChangeDetector {
 public:
  // Records the current outbound address. probe returns it ("" when unknown); host::GetLocalIP
  // when empty.
  NetworkChangeDetector(std::chrono::milliseconds interval, std::function<void()> callback,
                        std::function<std::string()> probe = {});
  ~NetworkChangeDetector();
  void Start();
  void Stop();
  bool IsRunning() const;
  // One look; true when the address changed (the callback has run).
  bool CheckOnce();

 private:
  std::chrono::milliseconds interval_;
  std::function<void()> callback_;
  std::function<std::string()> probe_;
  mutable std::mutex mu_;  // guards below
  std::string previousOutboundIP_;
  std::jthread task_;
};

// Values the per-second check publishes; each is replaced whole.
struct CoreSnapshot {
  std::vector<core::Row> peers;       // rows of "r 1 edges"; empty after a failure
  std::shared_ptr<const core::Info> info;  // null after a failure
  bool usingNode = false;
};
std::shared_ptr<const std::vector<core::Row>> PeerTable();
std::shared_ptr<const core::Info> CoreInfo();
bool UsingNode();
void SetUsingNodeForTest(bool value);

// The give-up rule: at 10 or more consecutive failures, state 10 and a reconnection.
void handlerErr(int count, CoreApp& app);

// Consecutive failed management queries, shared by all runs of the check.
int CheckFailureCount();
// A reconnection starts afresh: the next failure counts from one again.
void ResetCheckFailures();

struct CheckOptions {
  int mgmtPort = core::kMgmtPort;
  core::MgmtClient* mgmt = nullptr;  // the process-wide connection when null
  std::chrono::milliseconds interval{1000};
};

// One run of the per-second check: each query only while the state is 7 or 8, so a run
// that outlives the connection sends nothing more and gives up nothing.
void RunCoreCheck(CoreApp& app, const CheckOptions& options = {});
// Starts the per-second scheduler in a detached task that ends once stop is requested. Each
// run gets a task of its own; a run is skipped while the previous one is still busy, so a
// silent core costs one waiting run rather than a queue of them.
void StartTask(std::shared_ptr<CoreApp> app, CheckOptions options, std::stop_token stop);

// The networking_ip of every device of the account (this one included), from the cached list.
Result<std::vector<std::string>> DeviceAddresses();
// The same, logging a failure and giving an empty list.
std::vector<std::string> GetIpList();

// Pings every address at once (ICMP, 24 data bytes, 1 s apart, at most 4, at most 3 s);
// returns when all have ended. Needs root: without it nothing is sent.
void PreheatList(const std::vector<std::string>& addresses);
// The peer keep-alive task body (runs until the device list cannot be fetched or stop is
// requested).
void KeepAlive(std::shared_ptr<CoreApp> app, std::stop_token stop);

}  // namespace orvel::app
