// Ring: a double-ended FIFO queue over one buffer that only grows. Unlike std::deque, it keeps its
// storage when it empties and allocates nothing while it holds no more than it held before, so a
// queue that is filled and drained over and over (a connection's pending replies) costs no
// allocation per use. An element is constructed in its slot when pushed and destroyed when popped,
// so what it held is let go of then.
//
// Thread safety: none; one user at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::collections {

template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  T& front() { return *buf_[head_]; }

  template <typename U>
  void push_back(U&& value) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & mask()].emplace(std::forward<U>(value));
    ++size_;
  }

  template <typename U>
  void push_front(U&& value) {
    if (size_ == buf_.size()) grow();
    head_ = (head_ - 1) & mask();
    buf_[head_].emplace(std::forward<U>(value));
    ++size_;
  }

  void pop_front() {
    buf_[head_].reset();
    head_ = (head_ + 1) & mask();
    --size_;
  }

 private:
  // The room is a power of two, so positions wrap with a mask.
  size_t mask() const { return buf_.size() - 1; }
  // Twice the room (at least 8), the elements moved to its start in order.
  void grow() {
    std::vector<std::optional<T>> bigger(buf_.empty() ? 8 : 2 * buf_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(buf_[(head_ + i) & mask()]);
    buf_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace orvane::collections
