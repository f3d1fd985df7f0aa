/*
 * Hands datagrams from producers to a consumer through a bounded deque, with one condition
 * variable for room and one for data. PopBatch and TryClaim set a busy flag that Done clears,
 * which keeps a direct send from overtaking a batch still being sent. Close drops what is queued,
 * wakes all waiters and makes later pushes fail.
 */
#include "forward/packet_queue.h"

#include <utility>

namespace orvel::forward {

bool PacketQueue::Push(Packet p) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) {
    return false;
  }
  items_.push_back(std::move(p));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

bool PacketQueue::PushBatch(std::vector<Packet>& items) {
  std::size_t i = 0;
  while (i < items.size()) {
    // Each round fills the free room, then unlocks and notifies before waiting again, so the
    // consumer can drain. Ten packets into an empty queue of 4 need at least three rounds, and
    // other producers may slip in between.
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) {
      return false;
    }
    while (i < items.size() && items_.size() < capacity_) {
      items_.push_back(std::move(items[i++]));
    }
    lock.unlock();
    notEmpty_.notify_one();
  }
  items.clear();
  return true;
}

PacketQueue::Offer PacketQueue::TryPushBatch(std::vector<Packet>& items) {
  std::unique_lock lock(mu_);
  if (closed_) {
    return Offer::Closed;
  }
  Offer result = Offer::Ok;
  for (auto& p : items) {
    if (items_.size() >= capacity_) {
      result = Offer::Full;
      break;
    }
    items_.push_back(std::move(p));
  }
  lock.unlock();
  // Also discards the packets that did not fit; only the Closed return leaves items untouched.
  items.clear();
  notEmpty_.notify_one();
  return result;
}

bool PacketQueue::TryClaim() {
  std::lock_guard lock(mu_);
  if (closed_ || busy_ || !items_.empty()) {
    return false;
  }
  busy_ = true;
  return true;
}

void PacketQueue::Done() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

bool PacketQueue::PopBatch(std::vector<Packet>& out, std::size_t max) {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Close empties the deque and pushes then fail, so an empty deque after the wait means closed.
  if (items_.empty()) {
    return false;
  }
  // Set under the lock that removes the packets, so TryClaim cannot see an empty queue while a
  // batch is unsent.
  busy_ = true;
  // max limits the total size of out, including what it held on entry.
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  lock.unlock();
  notFull_.notify_all();
  return true;
}

PacketQueue::Offer PacketQueue::TryPush(Packet p) {
  std::unique_lock lock(mu_);
  if (closed_) {
    return Offer::Closed;
  }
  if (items_.size() >= capacity_) {
    return Offer::Full;
  }
  items_.push_back(std::move(p));
  lock.unlock();
  notEmpty_.notify_one();
  return Offer::Ok;
}

// Leaves the busy flag alone, so no Done belongs to it.
bool PacketQueue::Pop(Packet& out) {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) {
    return false;
  }
  out = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return true;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

}  // namespace orvel::forward
