#pragma once
// CoreApp: the daemon's one connection object. It owns this device's network configuration,
// the running VPN core and the connection state every front end shows. Thread-safe: the
// state, the manual-close mark and the counters have their own locks, the configuration and
// the core child are published as immutable snapshots.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/core_status.h"
#include "cloud/client_message.h"
#include "core/cmdx.h"
#include "core/process.h"
#include "util/result.h"
#include "util/snapshot.h"
#include "util/task.h"

namespace orvel::app {

class CoreApp;

// Host work done around a connection (routing, sharing, firewall, OpenWrt, port mapping,
// port forwards). Each step returns its error; the state machine logs it and goes on. The
// daemon's steps are NewHostSteps (app/host_steps.h).
class HostSteps {
 public:
  virtual ~HostSteps() = default;
  virtual Error CloseRouting(const cloud::ClientMessage* client) = 0;
  virtual Error EnableForwarding() = 0;
  virtual bool CheckOpenWRTInterface() = 0;
  virtual Error AddOpenWRTInterface() = 0;
  virtual Error AddOpenWRTFirewall() = 0;
  virtual Error RemoveFirewallInRule(const std::string& ip) = 0;
  virtual Error AddFirewallInRule(const std::string& ip) = 0;
  virtual Error CheckLinuxRoute(const std::string& ip, const std::string& dev) = 0;
  virtual Error NetworkSharing(const cloud::ClientMessage& client) = 0;
  virtual Error EnableRouting(const cloud::ClientMessage& client) = 0;
  virtual Error RemoveOpenWRTFirewall() = 0;
  virtual Error CleanDuplicateOpenWRTForwardingRules() = 0;
  virtual Error RemoveOpenWRTInterface() = 0;
  // One port-mapping run for the connection of app: follows the core's UDP port, records it
  // as app's LocalUDPPort, and returns once the connection ends (state 17, 16 or 9, a Close,
  // or the next run).
  virtual void UseUpnp(CoreApp& app) = 0;
  // The connection closed: removes the mappings of localPort (0: nothing was mapped).
  virtual void DeletePortMapping(int localPort) = 0;
  // The daemon is stopping: waits, bounded, for the final port-mapping deletes in flight (the
  // process ends without waiting for background tasks).
  virtual void FinishPortMapping() {}
  virtual Error AddForwardServer(const cloud::ForwardList& rule) = 0;
  virtual void StopAllForwardServer() = 0;
};

// Every wait of the state machine; defaults are the product's numbers.
struct Timings {
  std::chrono::milliseconds loginPoll{1000};
  std::chrono::milliseconds loginBackoffStart{1000};
  std::chrono::milliseconds loginBackoffMax{60000};
  std::chrono::milliseconds coreFileWaitStep{2000};  // times j, j up to 60
  std::chrono::milliseconds interfaceWaitStep{2000}; // times i, i up to 60
  std::chrono::milliseconds closeDeadline{30000};
  std::chrono::milliseconds reconnectMinClose{3000};
  std::chrono::milliseconds manualHoldPoll{1000};
  std::chrono::milliseconds onlineCheckInterval{3000};
  std::chrono::milliseconds onlineProbeTimeout{3000};
  std::chrono::milliseconds networkCheckInterval{3000};
  std::chrono::seconds supernodeWindow{180};
  std::chrono::seconds supernodeBurst{60};
  int noNodeLimit = 30;
};

// What a CoreApp needs from the outside, gathered once by the composition root.
struct CoreAppDeps {
  // Required: the daemon passes NewHostSteps(), tests a double. There is no default, so a
  // composition that forgets it cannot quietly skip the host work while reporting success.
  std::shared_ptr<HostSteps> host;
  Timings timings;
  int mgmtPort = 5644;
  int apiPort = 7725;
  // The cloud login; cloud::Login when empty.
  std::function<Result<cloud::ClientMessage>(const std::string& account, const std::string& password)> login;
  // MAC address of the interface holding an address; host::GetMacAddress when empty.
  std::function<Result<std::string>(const std::string& address)> macLookup;
  core::StopCoreOptions stopCores;
  core::CmdXTimings cmdTimings;
};

class CoreApp : public std::enable_shared_from_this<CoreApp> {
 public:
  // Throws std::invalid_argument when deps.host is null.
  explicit CoreApp(CoreAppDeps deps);
  ~CoreApp();
  CoreApp(const CoreApp&) = delete;
  CoreApp& operator=(const CoreApp&) = delete;

  CoreStatus GetStatus() const;
  // The only writer of the state; logs each change at debug level.
  void SetStatus(CoreStatus status);

  // This device's configuration; null until the first login.
  std::shared_ptr<const cloud::ClientMessage> Client() const;
  void SetClient(std::shared_ptr<const cloud::ClientMessage> client);
  // The current core child; null before the first launch.
  std::shared_ptr<core::CmdX> CoreAppCmd() const;

  // The remote-command subscription's close operation (set by the subscription task).
  void SetWebSocketCloser(std::function<void()> closer);
  // Closes the subscription client if there is one; false when none is set.
  bool CloseWebSocket();

  void SetCloseCoreApp();
  bool GetCloseCoreApp() const;
  // Manual open: clears the mark; from state 4 it reconnects, from 16 it lets the held
  // reconnection go on (state 6); in any other state it changes nothing else.
  void ClearCloseCoreApp();

  void Login();
  void Forward();
  // Prepares the host, launches the core and waits for it. Before every step that starts or
  // changes something it re-checks Done, the manual-close mark and whether a Close began since
  // it was called; launching and Close's stop are exclusive, so a Close always sees the child.
  void Connect();
  void SuccessCallFunc();
  void Close();
  void CloseAll();
  // The life of the connection; returns after Done has closed everything.
  void Run();
  void Reconnect();

  // Reactions to the core's output lines.
  void OnStdoutLine(const std::string& line);
  void OnStderrLine(const std::string& line);
  // One check of the online listener (exposed so tests drive it directly).
  void OnlineCheck();
  bool CheckOnline();
  // Reaction to a change of the host's outbound address.
  void OnNetworkChange();

  // The one-shot stop signal.
  OneShot& Done() { return done_; }

  int LocalUDPPort() const { return localUDPPort_.load(); }
  void SetLocalUDPPort(int port) { localUDPPort_.store(port); }

  // Supervision counters (tests read them).
  struct Counters {
    int addressErrCount = 0;
    int bufferSpaceErrCount = 0;
    int supernodeErrCount = 0;
    std::chrono::steady_clock::time_point lastSupernodeErrTime{};  // zero = none
  };
  Counters GetCounters() const;
  bool IsReconnecting() const { return reconnecting_.load() != 0; }
  const CoreAppDeps& Deps() const { return deps_; }

 private:
  // Why Connect must not go on.
  enum class Halt { None, Closing, Manual };
  // Number of Closes begun so far; a connection run belongs to the value it started with.
  std::uint64_t closeEpoch() const;
  Halt haltedLocked(std::uint64_t epoch) const;
  // The stop conditions for a connection run of epoch; when there are none and set is given,
  // the state becomes set before any Close can begin.
  Halt checkpoint(std::uint64_t epoch, std::optional<CoreStatus> set = std::nullopt);
  void connectIn(std::uint64_t epoch);
  void resetCountersLocked();
  void resetCounters();
  void reconnectTask();
  // Stops the core from another task (the line reactions run in its reader tasks).
  void stopCoreOffReader();
  void onlineListener();
  bool sleepOrDone(std::chrono::milliseconds d);

  CoreAppDeps deps_;

  mutable std::shared_mutex statusMutex;  // guards below
  CoreStatus status_ = CoreStatus::Initializing;

  mutable std::shared_mutex closeCoreMutex;  // guards below
  bool closeCoreApp_ = false;

  mutable std::mutex countersMu_;  // guards below
  Counters counters_;

  Snapshot<const cloud::ClientMessage> client_;

  // Held while a core is launched and while Close begins: a launch either happens before
  // the Close (which then stops it) or sees the Close and does not happen.
  mutable std::mutex launchMu_;  // guards below
  std::uint64_t closeEpoch_ = 0;
  Snapshot<core::CmdX> cmd_;      // written only under launchMu_

  std::mutex wsMu_;  // guards below
  std::function<void()> wsCloser_;

  std::atomic<int> reconnecting_{0};
  std::atomic<int> localUDPPort_{0};
  int noNodeCount_ = 0;  // online listener only
  OneShot done_;
};

// The daemon's single CoreApp; null until MainApp has created it.
std::shared_ptr<CoreApp> GetCoreApp();
void SetCoreApp(std::shared_ptr<CoreApp> app);

}  // namespace orvel::app
