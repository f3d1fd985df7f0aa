#include "api/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"

namespace orvel::api {

// Shared with the (detached) workers, so the last one may still unlock it after the pool is
// gone.
struct WorkerPool::State {
  int max = 1;
  std::chrono::milliseconds idleExit{};
  std::mutex mu;  // guards below
  std::condition_variable cv;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
};

void WorkerPool::StartDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

WorkerPool::WorkerPool(int max, std::chrono::milliseconds idleExit, StartThread start)
    : s_(std::make_shared<State>()), start_(std::move(start)) {
  s_->max = std::max(1, max);
  s_->idleExit = idleExit;
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Enqueue(std::function<void()> fn) {
  std::unique_lock lock(s_->mu);
  s_->queue.push_back(std::move(fn));
  // An idle worker takes it, unless every idle one was woken for an earlier request already.
  if (static_cast<int>(s_->queue.size()) <= s_->idle) {
    s_->cv.notify_one();
    return true;
  }
  if (s_->threads >= s_->max) {
    return true;  // a busy worker takes it when it is done
  }
  ++s_->threads;
  try {
    start_([s = s_] { work(*s); });
    return true;
  } catch (const std::exception& e) {
    // Out of threads (EAGAIN) or memory: the worker that was counted does not exist.
    --s_->threads;
    std::string why = e.what();
    bool kept = s_->threads > 0;  // a running worker still comes to the queue
    if (!kept) {
      s_->queue.pop_back();  // nobody ever would: nothing else waits while no worker runs
      s_->ended.notify_all();
    }
    lock.unlock();
    try {
      LOG_ERROR("API工作线程启动失败: {}", why);
    } catch (...) {  // the caller must learn what became of fn whatever the log does
    }
    return kept;
  }
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->ended.wait(lock, [this] { return s_->threads == 0; });
}

void WorkerPool::work(State& s) {
  ::pthread_setname_np(::pthread_self(), "api-worker");
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty()) {
      if (s.stopping) {
        break;
      }
      ++s.idle;
      bool woke = s.cv.wait_for(lock, s.idleExit, [&s] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      if (!woke) {
        break;
      }
      continue;
    }
    auto fn = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
  }
  if (--s.threads == 0) {
    s.ended.notify_all();
  }
}

}  // namespace orvel::api
