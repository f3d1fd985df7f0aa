// The UDP relay's way in: listeners read client datagrams in batches and hand them to the
// forwarders, which send them on through each client's session, opening sessions as needed.
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "forward/udp_internal.h"

namespace orvel::forward {

using udp::errnoText;
using udp::kBatch;
using udp::kSocketBuffer;
using udp::nowNanos;
using udp::resolveUdp;
using udp::setBuffers;
using udp::sockaddrText;
using udp::splitTarget;

// Looked up for every datagram: defined next to its callers.
std::shared_ptr<UDPProxy::Session> UDPProxy::findSession(const std::string& key) const {
  std::lock_guard lock(sessionsMutex_);
  auto it = targetConnectSessions_.find(key);
  return it == targetConnectSessions_.end() ? nullptr : it->second;
}

UDPProxy::ListenState::ListenState(std::size_t queueCount, std::size_t packetSize)
    : msgs(kBatch), iovs(kBatch), froms(kBatch), pending(queueCount) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    bufs.push_back(GetBuf(packetSize));
  }
}

UDPProxy::ListenState::~ListenState() {
  for (auto& b : bufs) {
    PutBuf(std::move(b));
  }
}

void UDPProxy::ListenHandler(std::shared_ptr<Fd> listen, std::vector<std::shared_ptr<PacketQueue>> queues) {
  if (queues.empty()) {
    return;
  }
  ListenState st(queues.size(), static_cast<std::size_t>(GetUDPPacketSize()));
  while (!isStop_.load() && listenOnce(st, *listen, queues, MSG_WAITFORONE)) {
  }
}

bool UDPProxy::listenOnce(ListenState& st, const Fd& listen, const std::vector<std::shared_ptr<PacketQueue>>& queues,
                          int flags) {
  const bool shortMode = ReadFromTargetOnce();
  // With one forwarder, datagrams of a client whose session exists may leave straight from
  // here while its queue is idle; everything else goes through the queues.
  const bool direct = !shortMode && queues.size() == 1;
  auto& run = st.run;
  auto& pending = st.pending;
  auto& queuedKeys = st.queuedKeys;
  auto flushRun = [&] {
    if (run.empty()) {
      return;
    }
    if (queues[0]->TryClaim()) {
      sendRun(st.runSession, run, /*dontWait=*/true);
      queues[0]->Done();
    }
    // What could not leave at once keeps its order behind the queue, and so does everything
    // after it from the same client in this batch.
    if (!run.empty()) {
      queuedKeys.push_back(run.front().key);
    }
    for (auto& p : run) {
      pending[0].push_back(std::move(p));
    }
    run.clear();
  };
  // One read takes every datagram already waiting (up to kBatch), so a busy relay pays one
  // system call and one queue hand-over per batch rather than per datagram.
  for (std::size_t i = 0; i < kBatch; ++i) {
    st.iovs[i] = iovec{st.bufs[i].data(), st.bufs[i].size()};
    st.msgs[i] = mmsghdr{};
    st.msgs[i].msg_hdr.msg_name = &st.froms[i];
    st.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    st.msgs[i].msg_hdr.msg_iov = &st.iovs[i];
    st.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(listen.fd, st.msgs.data(), static_cast<unsigned>(kBatch), flags, nullptr);
  if (isStop_.load() || got == 0) {
    return false;  // stopped; a shut-down socket reads nothing
  }
  if (got < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      log().Errorf(" {} ReadFromUDP error:\n{} \n", String(), errnoText(errno));
    }
    return true;
  }
  queuedKeys.clear();
  for (int k = 0; k < got; ++k) {
    auto& m = st.msgs[static_cast<std::size_t>(k)];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {
      // Passing on a cut datagram would corrupt it; drop it and say why.
      log().Errorf("[{}] UDP包最大长度设置过小,请重新设置", GetKey());
      continue;
    }
    const auto& from = st.froms[static_cast<std::size_t>(k)];
    std::string key(reinterpret_cast<const char*>(&from), m.msg_hdr.msg_namelen);
    std::shared_ptr<Session> session =
        st.runSession && !run.empty() && key == run.front().key ? st.runSession : findSession(key);
    // A known client's address is formatted once, when its session opened.
    std::string formatted;
    const std::string& remote =
        session ? session->remote
                : (formatted = sockaddrText(reinterpret_cast<const sockaddr*>(&from), m.msg_hdr.msg_namelen));
    if (!SafeCheck(remote)) {
      log().Warnf("[{}]新连接 [{}]安全检查未通过", GetKey(), remote);
      continue;
    }
    if (!session) {
      log().Infof("[{}]新连接 [{}]安全检查通过", GetKey(), remote);
    }
    PacketQueue::Packet p;
    p.data = GetBuf(m.msg_len);
    std::memcpy(p.data.data(), st.bufs[static_cast<std::size_t>(k)].data(), m.msg_len);
    p.remoteAddr = from;
    p.remoteLen = m.msg_hdr.msg_namelen;
    p.key = std::move(key);
    const bool queuedBefore = std::find(queuedKeys.begin(), queuedKeys.end(), p.key) != queuedKeys.end();
    if (direct && session && !session->closed.load() && !queuedBefore) {
      if (session != st.runSession) {
        flushRun();
        st.runSession = session;
      }
      run.push_back(std::move(p));
      continue;
    }
    if (!queuedBefore) {
      queuedKeys.push_back(p.key);
    }
    pending[st.counter % queues.size()].push_back(std::move(p));
    ++st.counter;
  }
  flushRun();
  st.runSession.reset();
  bool open = true;
  for (std::size_t q = 0; q < queues.size(); ++q) {
    if (!pending[q].empty() && !queues[q]->PushBatch(pending[q])) {
      open = false;
    }
  }
  return open;
}

std::shared_ptr<UDPProxy::Session> UDPProxy::openSession(const std::string& target) {
  auto [host, port] = splitTarget(target);
  auto resolved = resolveUdp(host, port, AF_UNSPEC, false);
  if (!resolved) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]解析出错:{}", GetKey(), target, resolved.error().message());
    return nullptr;
  }
  auto* sa = reinterpret_cast<const sockaddr*>(&resolved->addr);
  int fd = ::socket(sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]连接出错:{}", GetKey(), target, errnoText(errno));
    return nullptr;
  }
  auto conn = std::make_shared<Fd>(fd);
  if (::connect(fd, sa, resolved->len) != 0) {
    log().Errorf("[{}]UDP端口转发目标地址[{}]连接出错:{}", GetKey(), target, errnoText(errno));
    return nullptr;
  }
  setBuffers(fd, kSocketBuffer);
  return std::make_shared<Session>(conn);
}

void UDPProxy::sendRun(const std::shared_ptr<Session>& session, std::vector<PacketQueue::Packet>& run,
                       bool dontWait) {
  if (run.empty()) {
    return;
  }
  session->lastTime.store(nowNanos());
  std::vector<mmsghdr> msgs(run.size());
  std::vector<iovec> iovs(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    iovs[i] = iovec{run[i].data.data(), run[i].data.size()};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < run.size()) {
    int n = ::sendmmsg(session->targetConn->fd, msgs.data() + sent, static_cast<unsigned>(run.size() - sent),
                       dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the caller queues the rest
    }
    if (n <= 0) {
      log().Errorf("[{}]转发数据到目标端口出错：{}", GetKey(), errnoText(errno));
      session->Close();
      sent = run.size();  // dropped
      break;
    }
    for (int k = 0; k < n; ++k) {
      ReceiveDataCallback(static_cast<std::int64_t>(run[sent + static_cast<std::size_t>(k)].data.size()));
    }
    sent += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < sent; ++i) {
    PutBuf(std::move(run[i].data));
  }
  run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(sent));
}

void UDPProxy::Forwarder(std::shared_ptr<PacketQueue> queue, std::shared_ptr<Fd> listen,
                         std::shared_ptr<PacketQueue> reply, std::shared_ptr<SessionLoop> loop) {
  const bool shortMode = ReadFromTargetOnce();
  std::vector<PacketQueue::Packet> batch;
  std::vector<PacketQueue::Packet> run;
  while (queue->PopBatch(batch, kBatch)) {
    // Consecutive packets for the same session leave in one sendmmsg().
    std::shared_ptr<Session> runSession;
    for (auto& p : batch) {
      std::shared_ptr<Session> session;
      if (!shortMode) {
        session = runSession && !run.empty() && p.key == run.front().key ? runSession : findSession(p.key);
        if (session && session->closed.load()) {
          session.reset();  // on its way out: a new session takes its place
        }
      }
      if (!session) {
        sendRun(runSession, run, false);
        run.clear();
        runSession.reset();
        startSession(p, shortMode, listen, reply, loop);
        continue;
      }
      if (session != runSession) {
        if (runSession) {
          sendRun(runSession, run, false);
        }
        run.clear();
        runSession = session;
      }
      run.push_back(std::move(p));
    }
    if (runSession) {
      sendRun(runSession, run, false);
    }
    run.clear();
    batch.clear();
    queue->Done();
  }
}

void UDPProxy::startSession(PacketQueue::Packet& p, bool shortMode, const std::shared_ptr<Fd>& listen,
                            const std::shared_ptr<PacketQueue>& reply, const std::shared_ptr<SessionLoop>& loop) {
  if (auto err = CheckReadTargetDataTaskLimit()) {
    log().Warnf("[{}]转发中止：{}", GetKey(), err.message());
    RuleCounters().refusedByLimit.Inc();
    return;
  }
  auto session = openSession(GetTargetAddress());
  if (!session) {
    return;
  }
  session->remote = sockaddrText(reinterpret_cast<const sockaddr*>(&p.remoteAddr), p.remoteLen);
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(sessionsMutex_);
    // Checked under the map's lock: once StopProxy has emptied the map no session may join.
    if (isStop_.load()) {
      return;
    }
    if (!shortMode) {
      replaced = std::exchange(targetConnectSessions_[p.key], session);
    }
    liveSessions_.insert(session);
  }
  if (replaced && replaced != session) {
    replaced->Close();  // its reader ends and lets go of the socket
  }
  // The first datagram must be on its way before the reader starts.
  std::string key = p.key;
  auto addr = p.remoteAddr;
  auto len = p.remoteLen;
  std::vector<PacketQueue::Packet> first;
  first.push_back(std::move(p));
  sendRun(session, first, false);
  if (session->closed.load()) {
    // No reader will ever remove it: the client's next datagram must find no session.
    dropSession(key, session);
    return;
  }
  // Counted here rather than inside the reader, so a burst cannot outrun the limit.
  AddCurrentConnections(1);
  bool started = ensureSessionLoop(loop, listen, reply) && startReader(loop, key, addr, len, session);
  if (!started) {
    dropSession(key, session);
    AddCurrentConnections(-1);
    return;
  }
  RuleCounters().accepted.Inc();
}

void UDPProxy::dropSession(const std::string& key, const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(sessionsMutex_);
    if (auto it = targetConnectSessions_.find(key); it != targetConnectSessions_.end() && it->second == session) {
      targetConnectSessions_.erase(it);
    }
    liveSessions_.erase(session);
  }
  session->Close();
}

}  // namespace orvel::forward
