/*
 * Runs thread bodies inside RunGuarded, because an exception leaving a thread function would
 * terminate the process. OneShot is separate: a mutex-guarded flag that stays raised.
 */
#include "util/task.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "util/report.h"

namespace orvel {

bool RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    Report(ReportKind::TaskFailure, e.what());
  } catch (...) {
    Report(ReportKind::TaskFailure, "unknown exception");
  }
  return false;
}

void Go(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { RunGuarded(fn); }).detach();
}

void Go(const char* name, std::function<void()> fn) {
  // Only the pointer is captured, so name must stay valid until the new thread has read it.
  std::thread([name, fn = std::move(fn)] {
    NameThread(name);
    RunGuarded(fn);
  }).detach();
}

void NameThread(const char* name) {
  char cut[16] = {};
  // The last byte stays zero, since strncpy adds no terminator when it fills its count.
  std::strncpy(cut, name, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

std::jthread StartTask(std::function<void(std::stop_token)> fn) {
  return std::jthread([fn = std::move(fn)](std::stop_token st) { RunGuarded([&] { fn(st); }); });
}

void OneShot::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool OneShot::IsRaised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate lets a waiter that comes after Raise return at once.
  cv_.wait(lock, [&] { return raised_; });
}

}  // namespace orvel
