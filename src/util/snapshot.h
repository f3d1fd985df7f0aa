#pragma once
// A value replaced whole while others read it: readers take a shared_ptr snapshot and never
// see a half-written value. A small mutex rather than std::atomic<std::shared_ptr>: the
// libstdc++ 12 version of the latter is reported as a data race by ThreadSanitizer.
#include <memory>
#include <mutex>

namespace orvel {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    // The old value is released outside the lock.
  }

 private:
  mutable std::mutex mu_;  // guards below
  std::shared_ptr<T> value_;
};

}  // namespace orvel
