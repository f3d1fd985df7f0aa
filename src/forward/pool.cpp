#include "forward/pool.h"

#include <array>
#include <mutex>
#include <vector>

namespace orvel::forward {
namespace {

constexpr std::size_t kClassCount = 6;
// Enough to absorb bursts of datagrams and relay loops without holding memory forever.
constexpr std::array<std::size_t, kClassCount> kKeepPerClass = {1024, 512, 256, 256, 128, 64};

struct SizeClass {
  std::mutex mu;  // guards below
  std::vector<Buf> free;
};

std::array<SizeClass, kClassCount>& classes() {
  // Never destroyed: detached relay tasks may still take buffers while the process exits.
  static auto* c = new std::array<SizeClass, kClassCount>();
  return *c;
}

std::size_t classOf(std::size_t n) {
  if (n < 1024) {
    return 0;
  }
  if (n < 2048) {
    return 1;
  }
  if (n < 4096) {
    return 2;
  }
  if (n < 8192) {
    return 3;
  }
  if (n < 16384) {
    return 4;
  }
  return 5;
}

}  // namespace

Buf GetBuf(std::size_t size) {
  auto& c = classes()[classOf(size)];
  {
    std::lock_guard lock(c.mu);
    if (!c.free.empty() && c.free.back().capacity() >= size) {
      Buf b = std::move(c.free.back());
      c.free.pop_back();
      b.resize(size);
      return b;
    }
  }
  return Buf(size);
}

void PutBuf(Buf buffer) {
  if (buffer.capacity() == 0) {
    return;
  }
  auto i = classOf(buffer.capacity());
  auto& c = classes()[i];
  std::lock_guard lock(c.mu);
  if (c.free.size() < kKeepPerClass[i]) {
    c.free.push_back(std::move(buffer));
  }
}

}  // namespace orvel::forward
