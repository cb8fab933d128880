#pragma once
// The bounded channel between the stdout reader and the driver: the reader blocks while it is
// full (the driver lags) until half of it is free, the driver waits for the next event up to its
// poll on an injected clock. Closing it wakes both; a closed channel still hands out what it holds.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/clock_wait.h"

namespace speaker_process {

template <class T>
class EventChannel {
 public:
  explicit EventChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False once the channel is closed (the item is dropped).
  bool push(T value) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Every item in order, under one lock: the driver is woken once for them, or whenever the
  // channel is full. False once the channel is closed (the rest are dropped). Empties `values`.
  template <class Items>
  bool push_all(Items& values) {
    std::unique_lock lock(mu_);
    bool open = true;
    for (auto& v : values) {
      if (!closed_ && items_.size() >= capacity_) {
        ready_.notify_one();
        space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      }
      if (closed_) {
        open = false;
        break;
      }
      items_.push_back(std::move(v));
    }
    values.clear();
    ready_.notify_one();
    return open;
  }

  std::optional<T> pop(std::chrono::nanoseconds timeout, const core::Clock& clock) {
    std::unique_lock lock(mu_);
    core::wait_until_on(ready_, lock, clock, core::deadline_after(clock, timeout),
                        [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    // A writer waits only on a full channel; waking it once half is free (not on every item
    // taken) lets it hand over several at a time instead of trading places with the reader per item.
    if (items_.size() == capacity_ / 2) space_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace speaker_process
