#pragma once
// The TCP relays' event loops: a few process-wide epoll loops, each run by one thread of its
// own, started on first use. A connection lives on one loop from accept to close, so its
// state needs no lock; other threads reach a loop only through Post().
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvel::forward {

class RelayLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TimerId = std::multimap<Clock::time_point, Task>::iterator;

  // Something registered for events. Keys are the loop's own (another loop may hand out the
  // same number). Looked up by number, never by pointer, so an event that
  // arrives after its watcher was removed (a socket still open in a forked child keeps its
  // registration) finds nothing instead of freed memory.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnEvents(std::uint64_t key, std::uint32_t events) = 0;
  };

  RelayLoop();
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // From any thread: runs task on the loop's thread, after the events in hand.
  void Post(Task task);
  // Loop thread only. Registers fd under a new key (events as for epoll_ctl); 0 when refused,
  // with errno set.
  std::uint64_t Add(int fd, std::uint32_t events, Watcher* watcher);
  // Loop thread only: events of key reach nobody any more (the descriptor stays registered
  // until it is closed).
  void Forget(std::uint64_t key);
  // Loop thread only: Forget, and the descriptor leaves the set now (it stays open).
  void Remove(int fd, std::uint64_t key);
  // Loop thread only.
  bool Modify(int fd, std::uint64_t key, std::uint32_t events);
  // Loop thread only. Timers run on the loop thread; a cancelled one never runs.
  TimerId AddTimer(Clock::duration after, Task task);
  void CancelTimer(TimerId id);
  TimerId NoTimer() { return timers_.end(); }
  // Loop thread only: keeps what it holds alive until the events in hand are handled.
  void Retire(std::shared_ptr<void> object) { retired_.push_back(std::move(object)); }
  // The loop whose thread is calling, or null.
  static RelayLoop* Current();

  void Run();

 private:
  void runTasks();
  int nextTimeout();
  void runTimers();

  int epfd_ = -1;
  int wakefd_ = -1;
  std::uint64_t nextKey_ = 1;
  std::unordered_map<std::uint64_t, Watcher*> watchers_;
  std::multimap<Clock::time_point, Task> timers_;
  std::vector<std::shared_ptr<void>> retired_;

  std::mutex mu_;  // guards below
  std::vector<Task> tasks_;
  bool woken_ = false;
};

// The next loop in turn.
RelayLoop& NextRelayLoop();
// Every loop, for work that each must do (a listener on each).
const std::vector<RelayLoop*>& RelayLoops();

}  // namespace orvel::forward
