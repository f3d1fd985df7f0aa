#pragma once
// Polls a condition until it holds or the limit passes; the last answer.
#include <chrono>
#include <functional>
#include <thread>

namespace orvel::testing {

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace orvel::testing
