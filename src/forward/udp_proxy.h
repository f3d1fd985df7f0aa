#pragma once
// The UDP relay: datagrams from each client go to that client's target session (a socket of
// its own towards a target host, chosen in turn), and the session's replies go back from the
// listening socket. Sessions end after a quiet period; short mode (always for target port 53)
// opens one socket per datagram and passes back only the first reply. Tasks are threads:
// N forwarders, one reply task, one sweeper, and one session loop that waits on every session
// socket at once (epoll) and reads the replies of whichever is ready, so a session costs a
// socket and a few hundred bytes rather than a thread. With one listener (the usual case) the
// session loop also reads the listening socket, so a datagram and its reply pass through one
// thread; performance mode has N listeners of their own.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <functional>
#include <vector>

#include "forward/packet_queue.h"
#include "forward/pool.h"
#include "forward/proxy.h"

namespace orvel::forward {

class UDPProxy final : public TCPUDPProxyCommonConf {
 public:
  UDPProxy(std::shared_ptr<RuleLogger> logger, std::string type, std::string listenIP,
           std::vector<std::string> targets, int listenPort, int targetPort, const RelayRuleOptions& options,
           const RelayTimings& timings);
  ~UDPProxy() override;

  std::string GetStatus() const override { return GetProxyType(); }
  void StartProxy() override;
  void StopProxy() override;

  void SetUDPPacketSize(int n);
  int GetUDPPacketSize() const { return udpPackageSize_.load(); }
  // One target socket per datagram, first reply only.
  bool ReadFromTargetOnce() const { return ShortMode || GetTargetPort() == 53; }
  Error CheckReadTargetDataTaskLimit() const;
  std::int64_t GetSessionLimit() const { return SingleProxyMaxUDPReadTargetDataTaskCount; }
  std::size_t SessionCount() const;
  bool Listening() const;

  struct Fd;
  struct Session;
  struct Reader;
  struct SessionLoop;
  struct ListenState;

 private:
  int getHandleTaskNum() const;
  // Starts fn as a task of this relay (StopProxy waits for them); false when no thread could
  // be started, after logging why.
  bool startTask(std::function<void()> fn);
  void taskEnded();
  void ListenHandler(std::shared_ptr<Fd> listen, std::vector<std::shared_ptr<PacketQueue>> queues);
  // Reads one batch of client datagrams (recvmmsg with flags) and sends or queues them; false
  // once the relay stops listening (stopped, socket shut down, queues closed).
  bool listenOnce(ListenState& st, const Fd& listen, const std::vector<std::shared_ptr<PacketQueue>>& queues,
                  int flags);
  void Forwarder(std::shared_ptr<PacketQueue> queue, std::shared_ptr<Fd> listen, std::shared_ptr<PacketQueue> reply,
                 std::shared_ptr<SessionLoop> loop);
  // Opens the session of a client's first datagram, sends it and starts the session's reader.
  void startSession(PacketQueue::Packet& p, bool shortMode, const std::shared_ptr<Fd>& listen,
                    const std::shared_ptr<PacketQueue>& reply, const std::shared_ptr<SessionLoop>& loop);
  // Starts the session loop's thread (at start when it listens too, else on the first
  // session); false (logged) when it cannot run. With queues it also reads the listening socket.
  bool ensureSessionLoop(const std::shared_ptr<SessionLoop>& loop, const std::shared_ptr<Fd>& listen,
                         const std::shared_ptr<PacketQueue>& reply,
                         std::vector<std::shared_ptr<PacketQueue>> queues = {});
  // Registers the session's reader with the loop; false (logged) when it could not be.
  bool startReader(const std::shared_ptr<SessionLoop>& loop, std::string key, const sockaddr_storage& remoteAddr,
                   socklen_t remoteLen, std::shared_ptr<Session> session);
  // The session loop: serves every ready session socket and ends short-mode readers whose
  // wait for the one reply has passed.
  void runSessionLoop(std::shared_ptr<SessionLoop> loop, std::shared_ptr<Fd> listen,
                      std::shared_ptr<PacketQueue> reply, std::vector<std::shared_ptr<PacketQueue>> queues);
  // Ends a reader: logs errorText (when not empty), drops its session, counts it down.
  void endReader(SessionLoop& loop, Reader& reader, const std::string& errorText);
  // Takes the session out of the map (if it is still the one there) and out of the live set.
  void dropSession(const std::string& key, const std::shared_ptr<Session>& session);
  // Reads the replies waiting on a ready session socket (one batch) and sends them back.
  void handlerDataFromTargetAddress(SessionLoop& loop, Reader& reader, std::vector<Buf>& bufs, const Fd& listen,
                                    PacketQueue& reply);
  // Sends packets of one session in order; with dontWait what the socket cannot take now
  // stays in run. A send failure closes the session and drops the rest.
  void sendRun(const std::shared_ptr<Session>& session, std::vector<PacketQueue::Packet>& run, bool dontWait);
  // Sends replies from the listening socket; with dontWait the unsent rest stays in batch.
  void sendReplies(const Fd& listen, std::vector<PacketQueue::Packet>& batch, bool dontWait);
  // A socket connected to target, or null after logging why not.
  std::shared_ptr<Session> openSession(const std::string& target);
  void replyDataToRemotAddress(std::shared_ptr<Fd> listen, std::shared_ptr<PacketQueue> queue);
  void CheckTargetUDPConnectSessions();
  std::shared_ptr<Session> findSession(const std::string& key) const;
  // StopProxy's work; listenConnMutex_ held.
  void stopLocked();

  const bool Upm;
  const bool ShortMode;
  const std::int64_t SingleProxyMaxUDPReadTargetDataTaskCount;
  const RelayTimings timings_;
  std::atomic<int> udpPackageSize_{1500};
  std::atomic<bool> isStop_{false};

  mutable std::mutex listenConnMutex_;  // guards below
  std::shared_ptr<Fd> listenConn_;
  std::vector<std::shared_ptr<PacketQueue>> relayChs_;
  std::shared_ptr<PacketQueue> replyCh_;
  std::shared_ptr<SessionLoop> sessionLoop_;

  mutable std::mutex sessionsMutex_;  // guards below
  // Keyed by the client's raw socket address.
  std::unordered_map<std::string, std::shared_ptr<Session>> targetConnectSessions_;
  // Every session that has (or is about to get) a reader, short-mode ones included; a session
  // joins only while the relay is not stopped, so StopProxy sees all of them.
  std::unordered_set<std::shared_ptr<Session>> liveSessions_;

  std::mutex tasksMutex_;  // guards below
  std::condition_variable tasksDone_;
  int liveTasks_ = 0;

  std::mutex sweepMutex_;  // guards below; wakes the sweeper early at stop
  std::condition_variable sweepWake_;
};

std::shared_ptr<UDPProxy> CreateUDPProxy(std::shared_ptr<RuleLogger> logger, std::string_view type,
                                         std::string_view listenIP, std::vector<std::string> targets,
                                         int listenPort, int targetPort, const RelayRuleOptions& options,
                                         const RelayTimings& timings = {});

}  // namespace orvel::forward
