/*
 * Runs the epoll loops that carry the relays' events, timers and posted tasks. Each round of Run
 * waits for events or the nearest timer, hands events to their watchers by key, then runs posted
 * tasks, then due timers, and last frees retired objects. Other threads enter through Post, which
 * wakes the loop by an eventfd; the watchers and timers have no lock and belong to the loop's
 * thread.
 */
#include "forward/relay_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace orvel::forward {
namespace {

// Watcher keys start at 1, so 0 is free to mark the wake descriptor and to mean "refused" in Add.
constexpr std::uint64_t kWakeKey = 0;
// Events beyond one batch are not lost; the kernel reports them in the next round.
constexpr int kEventBatch = 128;

// A failing handler ends only its own work; the loop serves on.
void reportFailure(const std::exception& e) {
  LOG_ERROR("端口转发 | relay task failed: {}\n{}", e.what(), log::Verbatim{log::StackTrace()});
}

thread_local RelayLoop* current = nullptr;

struct Pool {
  std::vector<RelayLoop*> loops;
  std::atomic<std::size_t> next{0};
};

Pool& pool() {
  // Never destroyed: relays may still finish connections while the process exits.
  static Pool* p = [] {
    auto* pool = new Pool();
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, so at least two loops are
    // started.
    if (n < 2) {
      n = 2;
    }
    for (unsigned i = 0; i < n; ++i) {
      auto* loop = new RelayLoop();
      pool->loops.push_back(loop);
      std::thread([loop] { loop->Run(); }).detach();
    }
    return pool;
  }();
  return *p;
}

}  // namespace

RelayLoop::RelayLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) {
    throw std::system_error(errno, std::system_category(), "relay loop");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
    throw std::system_error(errno, std::system_category(), "relay loop");
  }
}

RelayLoop::~RelayLoop() {
  ::close(wakefd_);
  ::close(epfd_);
}

void RelayLoop::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Only the first Post since the loop last took its tasks writes to the eventfd; later ones
    // find woken_ set and ride on that wake-up.
    wake = !std::exchange(woken_, true);
  }
  // Written after the lock is released, so the woken loop does not run straight into a held mutex.
  if (wake) {
    std::uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

// The watcher is not owned: it must stay alive until Forget or Remove is called with the returned
// key.
std::uint64_t RelayLoop::Add(int fd, std::uint32_t events, Watcher* watcher) {
  const std::uint64_t key = nextKey_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return 0;
  }
  watchers_.emplace(key, watcher);
  return key;
}

void RelayLoop::Forget(std::uint64_t key) { watchers_.erase(key); }

void RelayLoop::Remove(int fd, std::uint64_t key) {
  Forget(key);
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

bool RelayLoop::Modify(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

// Several timers may share one time point. A multimap iterator stays valid while other entries
// come and go, so it can serve as the timer's id.
RelayLoop::TimerId RelayLoop::AddTimer(Clock::duration after, Task task) {
  return timers_.emplace(Clock::now() + after, std::move(task));
}

// The id must not belong to a timer that has fired, since its entry is already erased. A timer's
// task should therefore reset the stored id to NoTimer(), as the connect deadline does.
void RelayLoop::CancelTimer(TimerId id) {
  if (id != timers_.end()) {
    timers_.erase(id);
  }
}

// Gives epoll_wait its limit in milliseconds: -1 waits without end, 0 returns at once, and 0.2 ms
// left becomes 1.
int RelayLoop::nextTimeout() {
  if (timers_.empty()) {
    return -1;
  }
  auto left = timers_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // Rounded up, so a timer is never woken for early and spun on.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void RelayLoop::runTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Taken out and erased before it runs, so the task may freely add timers or cancel others.
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    try {
      task();
    } catch (const std::exception& e) {
      reportFailure(e);
    }
  }
}

void RelayLoop::runTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Swapped out so tasks run without the lock and may call Post themselves; what they post runs
    // in the next round. Clearing woken_ under the same lock makes that Post wake the loop again.
    tasks.swap(tasks_);
    woken_ = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      reportFailure(e);
    }
  }
}

RelayLoop* RelayLoop::Current() { return current; }

void RelayLoop::Run() {
  current = this;
  std::array<epoll_event, kEventBatch> events{};
  for (;;) {
    // On failure, such as an interrupting signal, n is -1: the event loop is skipped, while tasks
    // and timers still get their turn.
    int n = ::epoll_wait(epfd_, events.data(), kEventBatch, nextTimeout());
    for (int i = 0; i < n; ++i) {
      const auto& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.u64 == kWakeKey) {
        // The wake descriptor is level-triggered, so its counter must be read back to zero or
        // epoll_wait would keep returning at once.
        std::uint64_t count = 0;
        (void)!::read(wakefd_, &count, sizeof count);
        continue;
      }
      auto it = watchers_.find(ev.data.u64);
      if (it == watchers_.end()) {
        continue;  // removed earlier in this round, or a registration left in a forked child
      }
      try {
        it->second->OnEvents(ev.data.u64, ev.events);
      } catch (const std::exception& e) {
        reportFailure(e);
      }
    }
    runTasks();
    runTimers();
    // Comes last because events, tasks and timers of this round may still refer to a retired
    // object.
    retired_.clear();
  }
}

RelayLoop& NextRelayLoop() {
  auto& p = pool();
  return *p.loops[p.next.fetch_add(1) % p.loops.size()];
}

const std::vector<RelayLoop*>& RelayLoops() { return pool().loops; }

}  // namespace orvel::forward
