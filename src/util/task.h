#pragma once
// Background tasks. Every task starts through these helpers: a failure (exception) that
// escapes the task is reported (ReportKind::TaskFailure, see report.h) and ends only that task.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvel {

// Runs fn in a detached thread with the crash guard.
void Go(std::function<void()> fn);
// The same, the thread named (at most 15 bytes; shown by ps -L and in /proc/PID/task/*/comm).
void Go(const char* name, std::function<void()> fn);
// Names the calling thread (cut to 15 bytes).
void NameThread(const char* name);
// Runs fn in a joinable thread with the crash guard; the thread gets a stop token.
std::jthread StartTask(std::function<void(std::stop_token)> fn);
// Runs fn with the crash guard in the calling thread; returns false when it failed.
bool RunGuarded(const std::function<void()>& fn);

// A one-shot event: Raise() any number of times, every waiter wakes, never blocks.
class OneShot {
 public:
  void Raise();
  bool IsRaised() const;
  // Waits until raised or the timeout passes; true when raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }
  void Wait() const;

 private:
  mutable std::mutex mu_;  // guards below
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace orvel
