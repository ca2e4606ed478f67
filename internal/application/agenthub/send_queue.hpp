#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tavok::application::agenthub {

// A bounded queue with one consumer (a connection's writer) and any number
// of producers that never wait. Closing is one-way and happens once,
// whoever closes first; items queued before the close are still handed to
// the consumer, then it sees the end.
//
// The consumer does not poll: it installs a waker, which the queue calls
// (outside its lock, on the producer's or closer's thread) whenever an item
// arrives or the queue closes. A waker must only schedule work, never run
// the consumer inline.
//
// A queue may also be bounded in bytes: given a size for each item, it
// refuses an item that would take what it holds beyond max_bytes (an item
// larger than that is still taken into an empty queue).
template <typename T>
class SendQueue {
 public:
  using SizeOf = std::function<std::size_t(const T&)>;

  explicit SendQueue(std::size_t capacity, std::size_t max_bytes = 0, SizeOf size_of = {})
      : capacity_(capacity), max_bytes_(max_bytes), size_of_(std::move(size_of)) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Offers the item without waiting: false when the queue is closed or
  // already holds its capacity of items (or of bytes).
  bool TrySend(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      const std::size_t size = size_of_ ? size_of_(item) : 0;
      if (max_bytes_ > 0 && !items_.empty() && bytes_ + size > max_bytes_) return false;
      bytes_ += size;
      items_.push_back(std::move(item));
      wake = waker_;
    }
    if (wake) wake();
    return true;
  }

  // Closes the queue; true only for the call that closed it.
  bool Close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      wake = waker_;
    }
    if (wake) wake();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The consumer's side, one at a time: true with the next item in `out`;
  // false when nothing is queued, with `closed` telling whether anything
  // more can come.
  bool TryPop(T& out, bool& closed) {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      closed = closed_;
      return false;
    }
    out = std::move(items_.front());
    items_.pop_front();
    if (size_of_) bytes_ -= size_of_(out);
    return true;
  }

  // The consumer's side: moves every queued item into `out`; returns true
  // when the queue is closed and nothing is left after this batch (the
  // consumer ends once it has handled `out`).
  template <typename Container>
  bool Drain(Container& out) {
    std::lock_guard lock(mu_);
    while (!items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    bytes_ = 0;
    return closed_;
  }

  // Installs the consumer's waker. Items queued before it are not
  // announced: the consumer drains once after installing it.
  void SetWaker(std::function<void()> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
  }

 private:
  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const SizeOf size_of_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

}  // namespace tavok::application::agenthub
