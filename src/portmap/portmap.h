#pragma once
// Port mapping of the VPN core's UDP port on the home router: NAT-PMP towards the gateway and
// UPnP IGD towards every WANIPConnection:1 service on the LAN, for UDP and TCP, renewed every
// three hours, following the core when it moves to another port and removed when the
// connection ends. Every router call blocks; each is bounded here, never by the caller.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvel::portmap {

inline constexpr std::string_view kDescription = "orvel-client";
inline constexpr int kNatPmpLifetime = 36000;  // seconds
inline constexpr int kUpnpLeaseDuration = 0;   // no expiry
inline constexpr std::string_view kSearchTarget = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr int kNatPmpPort = 5351;

struct Timings {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds renewal{std::chrono::hours(3)};
  // Longest wait for one NAT-PMP answer. libnatpmp's own schedule (250 ms, doubling, nine
  // tries) gives up after about 128 s; this bound only matters when it is shorter.
  std::chrono::milliseconds natpmpAnswer{128000};
  // How long an SSDP search listens for answers.
  std::chrono::milliseconds discovery{2000};
  // Longest HTTP exchange with a UPnP device: one SOAP call, or all description fetches of
  // one search together.
  std::chrono::milliseconds upnpExchange{5000};
  // When the daemon stops: how long mapping work still in flight (the final delete) may run
  // before it is cancelled. Service managers kill a daemon that takes 10 s to stop, and a LAN
  // whose ".1" does not answer costs NAT-PMP about 3 s a request, so this stays well below.
  std::chrono::milliseconds exitGrace{4000};
};

// The daemon's timings: the defaults, with the renewal period taken from
// ORVEL_PORTMAP_RENEWAL_SECONDS when that holds a number from 1 to 10800 (scenario tests).
Timings DaemonTimings();

// One mapping client (NAT-PMP or UPnP). Calls block; each is bounded by the client.
class NAT {
 public:
  virtual ~NAT() = default;
  // Returns the external port the router granted (UPnP: 0).
  virtual Result<int> AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                                     const std::string& description, int lifetimeSeconds) = 0;
  virtual Error DeletePortMapping(const std::string& protocol, int externalPort, int internalPort) = 0;
  virtual Result<std::string> GetExternalAddress() = 0;
};

// Why a NAT-PMP request failed. Only Refused and NoAnswer show that the gateway has no NAT-PMP.
enum class NatPmpFailure { None, Refused, NoAnswer, Other };

// NAT-PMP towards gateway:5351. stop cancels a wait in progress (failure Other). A gateway that
// is loopback or one of this host's own addresses is refused before anything is sent (Other).
class NatPMPClient final : public NAT {
 public:
  NatPMPClient(std::string gateway, Timings timings, std::stop_token stop = {});
  Result<int> AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                             const std::string& description, int lifetimeSeconds) override;
  Error DeletePortMapping(const std::string& protocol, int externalPort, int internalPort) override;
  Result<std::string> GetExternalAddress() override;
  // The kind of the last failure (None after a success).
  NatPmpFailure LastFailure() const { return last_; }

 private:
  struct Reply;
  Result<Reply> exchange(int protocol, int privatePort, int publicPort, int lifetime);

  std::string gateway_;
  Timings timings_;
  std::stop_token stop_;
  NatPmpFailure last_ = NatPmpFailure::None;
};

// The UPnP search found devices but none with a WANIPConnection:1 service (or none answered).
inline constexpr std::string_view kNoUpnpDevice = "error discovering UPnP device: no suitable UPnP devices found";

// SSDP discovery of WANIPConnection:1 services: one client for each matching service of every
// device that answered with a root description that parses. Only a LAN neighbour that answered
// the search itself is contacted (never loopback or this host). stop cancels the search, the
// fetches and every later SOAP call. Fails with kNoUpnpDevice when there is none.
Result<std::unique_ptr<NAT>> NewUPnPClient(const Timings& timings, std::stop_token stop = {});

// What a mapping run needs from the connection it serves.
struct RunHooks {
  // True once the connection state is 17, 16 or 9: the run ends.
  std::function<bool()> ended;
  // The core's socket address from its latest info record; nullopt when there is none.
  std::function<std::optional<std::string>()> sockAddr;
  // Records a newly seen port as the connection's local UDP port.
  std::function<void(int)> setLocalPort;
};

struct MapperOptions {
  Timings timings;
  // The gateway address; host::GetGateway when empty.
  std::function<Result<std::string>()> gateway;
};

// The process-wide mapping state: the mapping lock, the NAT-PMP and UPnP switches, the
// renewal task. Thread-safe. Work it starts in the background keeps its own reference to
// the state, so destroying a Mapper only cancels and waits (bounded) for it.
class Mapper {
 public:
  explicit Mapper(MapperOptions options = {});
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // One mapping run; blocks until hooks.ended() holds (checked every poll period), EndRun is
  // called or another run starts. It deletes what it mapped before it returns.
  void UseUpnp(const RunHooks& hooks);
  // Ends the current run now (the connection it serves is closing). Returns the port that run
  // had mapped, which its own final delete removes (0 when no run was active).
  int EndRun();
  // Map / unmap port by NAT-PMP and UPnP, UDP then TCP, under the mapping lock. Port 0 (or
  // any number outside 1..65535) does nothing.
  void AddPortMapping(int port);
  void DeletePortMapping(int port);

  bool NatPmpEnabled() const;
  bool UpnpEnabled() const;
  // Renewal tasks running now.
  int RenewalTasks() const;
  // Add and delete operations begun so far (tests wait on it).
  int OperationsStarted() const;
  // Waits up to grace for background work (the run included) to end, then cancels what is
  // left and waits up to 5 s more; true when nothing is left. For the end of the
  // process: a cancelled mapper maps nothing more.
  bool Drain(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The daemon's mapper (DaemonTimings). Never destroyed: detached work may still hold it while
// the process ends.
Mapper& DefaultMapper();

// The port of a "host:port" socket address; an error for anything else.
Result<int> PortOfSockAddr(std::string_view sockAddr);

}  // namespace orvel::portmap
