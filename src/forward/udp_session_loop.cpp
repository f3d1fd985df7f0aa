// The UDP relay's way back: one epoll loop reads the replies of every session socket and
// sends them from the listening socket, directly while the reply queue is idle, else through
// the reply task.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "forward/udp_internal.h"

namespace orvel::forward {

using udp::errnoText;
using udp::kBatch;
using udp::nowNanos;
using udp::socketName;

void UDPProxy::sendReplies(const Fd& listen, std::vector<PacketQueue::Packet>& batch, bool dontWait) {
  std::vector<mmsghdr> msgs(batch.size());
  std::vector<iovec> iovs(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    iovs[i] = iovec{batch[i].data.data(), batch[i].data.size()};
    msgs[i].msg_hdr.msg_name = &batch[i].remoteAddr;
    msgs[i].msg_hdr.msg_namelen = batch[i].remoteLen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < batch.size()) {
    int n = ::sendmmsg(listen.fd, msgs.data() + done, static_cast<unsigned>(batch.size() - done),
                       dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the caller queues the rest
    }
    if (n <= 0 && isStop_.load()) {
      break;  // the listening socket was shut down: the rest goes nowhere either
    }
    if (n <= 0) {
      // This datagram failed; report it and go on with the rest.
      log().Errorf("[{}]转发目标端口数据到远程端口出错：{}", GetKey(), errnoText(errno));
      PutBuf(std::move(batch[done].data));
      ++done;
      continue;
    }
    for (std::size_t k = done; k < done + static_cast<std::size_t>(n); ++k) {
      SendDataCallback(static_cast<std::int64_t>(batch[k].data.size()));
      PutBuf(std::move(batch[k].data));
    }
    done += static_cast<std::size_t>(n);
  }
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
}

bool UDPProxy::ensureSessionLoop(const std::shared_ptr<SessionLoop>& loop, const std::shared_ptr<Fd>& listen,
                                 const std::shared_ptr<PacketQueue>& reply,
                                 std::vector<std::shared_ptr<PacketQueue>> queues) {
  std::lock_guard lock(loop->mu);
  if (loop->started) {
    return true;
  }
  if (loop->epfd < 0) {
    loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  }
  if (loop->epfd >= 0 && loop->wakefd < 0) {
    loop->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (loop->wakefd >= 0 && ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev) != 0) {
      ::close(loop->wakefd);
      loop->wakefd = -1;
    }
  }
  if (loop->epfd < 0 || loop->wakefd < 0) {
    log().Errorf("[{}]无法启动任务:{}", GetKey(), errnoText(errno));
    return false;
  }
  auto self = std::static_pointer_cast<UDPProxy>(shared_from_this());
  // The loop gets the listening socket and the reply queue through its task only, so they are
  // let go when it ends (the port must be free once StopProxy returns).
  loop->started = startTask([self, loop, listen, reply, queues = std::move(queues)]() mutable {
    self->runSessionLoop(loop, listen, reply, std::move(queues));
  });
  return loop->started;
}

bool UDPProxy::startReader(const std::shared_ptr<SessionLoop>& loop, std::string key, const sockaddr_storage& remoteAddr,
                           socklen_t remoteLen, std::shared_ptr<Session> session) {
  auto reader = std::make_shared<Reader>();
  reader->key = std::move(key);
  reader->remoteAddr = remoteAddr;
  reader->remoteLen = remoteLen;
  reader->session = std::move(session);
  const bool shortMode = ReadFromTargetOnce();
  if (shortMode) {
    reader->deadline = nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.udpShortReadWait).count();
  }
  {
    // StopProxy waits for readers as for tasks.
    std::lock_guard lock(tasksMutex_);
    ++liveTasks_;
  }
  std::unique_lock lock(loop->mu);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: a ready socket left unread is reported again
  ev.data.ptr = reader.get();
  // Registered under the loop's lock, so the loop never sees an event or a deadline of a
  // reader it does not hold yet.
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, reader->session->targetConn->fd, &ev) != 0) {
    int err = errno;
    lock.unlock();
    log().Errorf("[{}]无法启动任务:{}", GetKey(), errnoText(err));
    taskEnded();
    return false;
  }
  loop->readers.emplace(reader.get(), reader);
  if (shortMode) {
    const bool first = loop->deadlines.empty();
    loop->deadlines.push_back(reader);
    if (first) {
      loop->Wake();  // it may be waiting without a deadline
    }
  }
  return true;
}

void UDPProxy::endReader(SessionLoop& loop, Reader& reader, const std::string& errorText) {
  reader.ended = true;
  const int fd = reader.session->targetConn->fd;
  (void)::epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);
  const std::string peer = socketName(fd, true);
  const std::string local = socketName(fd, false);
  if (!errorText.empty()) {
    log().Errorf("[{}]targetConn ReadFromUDP error:read udp {}->{}: {}", GetKey(), local, peer, errorText);
  }
  // A reader that ends for any reason also frees its socket.
  dropSession(reader.key, reader.session);
  reader.session.reset();
  AddCurrentConnections(-1);
  log().Infof("[{}]目标地址[{}]关闭连接[{}]", GetKey(), peer, local);
  loop.finished.push_back(&reader);
  taskEnded();
}

void UDPProxy::handlerDataFromTargetAddress(SessionLoop& loop, Reader& reader, std::vector<Buf>& bufs,
                                            const Fd& listen, PacketQueue& reply) {
  const bool shortMode = ReadFromTargetOnce();
  Session& session = *reader.session;
  if (session.closed.load()) {
    endReader(loop, reader, "");
    return;
  }
  // Short mode wants exactly one reply; otherwise every reply already waiting is taken at once
  // (level-triggered: whatever is left is reported again on the next round).
  const std::size_t batchSize = shortMode ? 1 : kBatch;
  const auto size = static_cast<std::size_t>(GetUDPPacketSize());
  if (bufs.empty() || bufs.front().size() != size) {
    bufs.clear();
    for (std::size_t i = 0; i < kBatch; ++i) {
      bufs.push_back(Buf(size));
    }
  }
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  for (std::size_t i = 0; i < batchSize; ++i) {
    iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(session.targetConn->fd, msgs.data(), static_cast<unsigned>(batchSize), MSG_DONTWAIT, nullptr);
  if (session.closed.load()) {
    endReader(loop, reader, "");  // woken by the close
    return;
  }
  if (got < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
      return;
    }
    endReader(loop, reader, errnoText(err));
    return;
  }
  std::vector<PacketQueue::Packet> replies;
  replies.reserve(static_cast<std::size_t>(got));
  for (int k = 0; k < got; ++k) {
    const auto n = msgs[static_cast<std::size_t>(k)].msg_len;
    PacketQueue::Packet p;
    p.data = GetBuf(n);
    std::memcpy(p.data.data(), bufs[static_cast<std::size_t>(k)].data(), n);
    p.remoteAddr = reader.remoteAddr;
    p.remoteLen = reader.remoteLen;
    replies.push_back(std::move(p));
  }
  // While the reply queue is idle the replies leave at once (never waiting for room);
  // otherwise, or for what the socket cannot take now, they queue behind the others.
  if (reply.TryClaim()) {
    sendReplies(listen, replies, /*dontWait=*/true);
    reply.Done();
  }
  if (!replies.empty() && reply.TryPushBatch(replies) == PacketQueue::Offer::Closed) {
    endReader(loop, reader, "");
    return;
  }
  if (shortMode) {
    endReader(loop, reader, "");
  }
}

void UDPProxy::runSessionLoop(std::shared_ptr<SessionLoop> loop, std::shared_ptr<Fd> listen,
                              std::shared_ptr<PacketQueue> reply, std::vector<std::shared_ptr<PacketQueue>> queues) {
  std::array<epoll_event, kBatch> events{};
  std::vector<Buf> bufs;  // the read buffers every session shares
  std::vector<std::shared_ptr<Reader>> expired;
  // The listening socket, when this loop reads it too: a datagram, its session's send, the
  // reply and its send back then all happen on this one thread, with no hand-over between.
  static char listenMark;
  std::unique_ptr<ListenState> listening;
  if (!queues.empty()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listenMark;
    if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, listen->fd, &ev) == 0) {
      listening = std::make_unique<ListenState>(queues.size(), static_cast<std::size_t>(GetUDPPacketSize()));
    } else {
      log().Errorf("[{}]无法启动任务:{}", GetKey(), errnoText(errno));
    }
  }
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(loop->mu);
      if (!loop->deadlines.empty()) {
        auto left = loop->deadlines.front()->deadline - nowNanos();
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
      }
    }
    if (isStop_.load()) {
      // Stopping: look again soon whether every other task has ended.
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    }
    int n = ::epoll_wait(loop->epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      log().Errorf("[{}]epoll_wait: {}", GetKey(), errnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < n; ++i) {
      void* mark = events[static_cast<std::size_t>(i)].data.ptr;
      if (mark == &listenMark) {
        if (listening && !listenOnce(*listening, *listen, queues, MSG_DONTWAIT)) {
          (void)::epoll_ctl(loop->epfd, EPOLL_CTL_DEL, listen->fd, nullptr);
          listening.reset();
        }
        continue;
      }
      auto* reader = static_cast<Reader*>(mark);
      if (reader == nullptr) {
        std::uint64_t count = 0;
        (void)!::read(loop->wakefd, &count, sizeof count);
      } else if (!reader->ended) {
        handlerDataFromTargetAddress(*loop, *reader, bufs, *listen, *reply);
      }
    }
    {
      std::lock_guard lock(loop->mu);
      const auto now = nowNanos();
      while (!loop->deadlines.empty() && loop->deadlines.front()->deadline <= now) {
        expired.push_back(std::move(loop->deadlines.front()));
        loop->deadlines.pop_front();
      }
    }
    for (auto& reader : expired) {
      if (!reader->ended) {
        endReader(*loop, *reader, "i/o timeout");
      }
    }
    expired.clear();
    if (!loop->finished.empty()) {
      std::lock_guard lock(loop->mu);
      for (auto* reader : loop->finished) {
        loop->readers.erase(reader);
      }
      loop->finished.clear();
    }
    if (isStop_.load()) {
      // Readers and forwarders count as tasks: once this loop is the last one, no session is
      // left and none can be added.
      std::lock_guard lock(tasksMutex_);
      if (liveTasks_ == 1) {
        break;
      }
    }
  }
}

void UDPProxy::replyDataToRemotAddress(std::shared_ptr<Fd> listen, std::shared_ptr<PacketQueue> queue) {
  std::vector<PacketQueue::Packet> batch;
  while (queue->PopBatch(batch, kBatch)) {
    sendReplies(*listen, batch, /*dontWait=*/false);
    batch.clear();
    queue->Done();
  }
}

}  // namespace orvel::forward
