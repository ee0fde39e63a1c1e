// Ring: a double-ended FIFO queue over one buffer that only grows (a boost::circular_buffer whose
// room doubles when full). Unlike std::deque, it keeps its storage when it empties and allocates
// nothing while it holds no more than it held before, so a queue that is filled and drained over
// and over (a connection's pending replies) costs no allocation per use. An element is
// constructed in its slot when pushed and destroyed when popped, so what it held is let go of
// then.
//
// Thread safety: none; one user at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/circular_buffer.hpp>

namespace orvane::collections {

template <typename T>
class Ring {
 public:
  bool empty() const { return buf_.empty(); }
  size_t size() const { return buf_.size(); }

  T& front() { return buf_.front(); }

  template <typename U>
  void push_back(U&& value) {
    if (buf_.full()) grow();
    buf_.push_back(std::forward<U>(value));
  }

  template <typename U>
  void push_front(U&& value) {
    if (buf_.full()) grow();
    buf_.push_front(std::forward<U>(value));
  }

  void pop_front() { buf_.pop_front(); }

 private:
  // A full buffer would overwrite its oldest element: twice the room (at least 8) first.
  void grow() { buf_.set_capacity(std::max<size_t>(8, 2 * buf_.capacity())); }

  boost::circular_buffer<T> buf_;
};

}  // namespace orvane::collections
