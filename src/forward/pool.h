#pragma once
// Reusable byte buffers in six size classes by capacity (<1 KiB, 1-2, 2-4, 4-8, 8-16, >=16 KiB).
// Thread-safe. The pool keeps a bounded number of buffers per class and may drop any.
#include <cstddef>
#include <memory>
#include <utility>

namespace orvel::forward {

class Buf {
 public:
  Buf() = default;
  explicit Buf(std::size_t size) : data_(new std::byte[size]), size_(size), capacity_(size) {}
  // A moved-from buffer is empty, so handing it to the pool again is harmless.
  Buf(Buf&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  Buf& operator=(Buf&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  char* chars() { return reinterpret_cast<char*>(data_.get()); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Cuts or re-extends the visible length within the capacity.
  void resize(std::size_t n) { size_ = n <= capacity_ ? n : capacity_; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A buffer of exactly size bytes (contents unspecified).
Buf GetBuf(std::size_t size);
void PutBuf(Buf buffer);

}  // namespace orvel::forward
