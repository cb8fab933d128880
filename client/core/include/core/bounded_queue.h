#pragma once
// A bounded multi-producer multi-consumer queue that never blocks producers: a push onto a full
// queue is refused and counted, so a slow consumer costs dropped items, not a stalled producer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/clock_wait.h"

namespace core {

// Thread-safe.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full (the item is dropped and counted) or closed (not counted).
  bool try_push(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(value));
      count_.store(items_.size(), std::memory_order_release);
    }
    cv_.notify_one();
    return true;
  }

  // As try_push, but the waiting consumer is woken only by a later wake_one(): for a producer that
  // pushes under a lock of its own and should not make the wake-up while holding it.
  bool try_push_unwoken(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_release);
    return true;
  }
  void wake_one() { cv_.notify_one(); }

  // The oldest item; waits up to `timeout` on `clock` (none: until an item comes or the queue
  // closes). Nothing on timeout or once the queue is closed and drained.
  std::optional<T> pop(std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                       const Clock& clock = real_clock()) {
    std::unique_lock lock(mu_);
    wait_until_on(cv_, lock, clock, deadline_after(clock, timeout), [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Refuses further pushes and wakes every waiting consumer; queued items can still be popped.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // Without the lock: whether the queue was full at its last push or take. A producer that asks
  // before it builds an item spares the work, and the lock, for an item that would be refused.
  bool looks_full() const { return count_.load(std::memory_order_acquire) >= capacity_; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::atomic<size_t> count_{0};  // items_.size(), written under mu_
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace core
