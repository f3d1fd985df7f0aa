#pragma once
// The bounded datagram queue between the UDP relay's tasks (see udp_proxy.h).
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "forward/pool.h"

namespace orvel::forward {

// A bounded queue of datagrams between the relay's tasks.
class PacketQueue {
 public:
  struct Packet {
    Buf data;
    sockaddr_storage remoteAddr{};
    socklen_t remoteLen = 0;
    std::string key;  // the client's raw address, the session map's key
  };
  enum class Offer { Ok, Full, Closed };

  explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits while full; false when the queue is closed.
  bool Push(Packet p);
  // Pushes all of items in order, waiting for room as needed; false when closed.
  bool PushBatch(std::vector<Packet>& items);
  // Never waits.
  Offer TryPush(Packet p);
  // Never waits: what does not fit is dropped. Closed when the queue is closed.
  Offer TryPushBatch(std::vector<Packet>& items);
  // Waits for a packet; false once closed.
  bool Pop(Packet& out);
  // Waits for at least one packet and takes up to max, marking the consumer busy until
  // Done(); false once closed.
  bool PopBatch(std::vector<Packet>& out, std::size_t max);
  // Claims the consumer's place when nothing is queued or being sent, so a producer may send
  // directly without overtaking queued packets; release with Done().
  bool TryClaim();
  void Done();
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;  // guards below
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<Packet> items_;
  bool closed_ = false;
  bool busy_ = false;
};

}  // namespace orvel::forward
