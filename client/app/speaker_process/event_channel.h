#pragma once
// The bounded channel between the stdout reader and the driver: the reader blocks while it is
// full (the driver lags) until half of it is free, the driver waits for the next event up to its
// poll on an injected clock. Closing it wakes both; a closed channel still hands out what it holds.
//
// A hand-over must not cost a sleep and a wake-up on each side: the writer can offer events without waiting or waking the driver
// until the channel is full, and the driver spins a moment on an empty channel before it sleeps.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/clock_wait.h"
#include "core/spin_wait.h"

namespace speaker_process {

template <class T>
class EventChannel {
 public:
  explicit EventChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), slots_(capacity_) {}

  // False once the channel is closed (the item is dropped).
  bool push(T value) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || size_ < capacity_; });
    if (closed_) return false;
    put_locked(std::move(value));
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
      if (!closed_ && size_ >= capacity_) {
        ready_.notify_one();
        space_.wait(lock, [&] { return closed_ || size_ < capacity_; });
      }
      if (closed_) {
        open = false;
        break;
      }
      put_locked(std::move(v));
    }
    values.clear();
    ready_.notify_one();
    return open;
  }

  // As many items as fit now, from `values[from]` on, without waiting; `from` moves past them.
  // The driver is woken only once the channel is full: it takes the rest when it next looks, or
  // when wake() or a push tells it. False once the channel is closed.
  template <class Items>
  bool offer(Items& values, size_t& from) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    while (from < values.size() && size_ < capacity_) put_locked(std::move(values[from++]));
    if (size_ >= capacity_) ready_.notify_one();
    return true;
  }

  // Wakes a waiting driver for what offer() left unannounced.
  void wake() {
    std::lock_guard lock(mu_);
    ready_.notify_one();
  }

  std::optional<T> pop(std::chrono::nanoseconds timeout, const core::Clock& clock) {
    std::unique_lock lock(mu_);
    if (size_ == 0 && !closed_) {
      lock.unlock();
      (void)core::spin_until([&] { return count_.load(std::memory_order_acquire) != 0; }, kPopSpin);
      lock.lock();
    }
    core::wait_until_on(ready_, lock, clock, core::deadline_after(clock, timeout),
                        [&] { return size_ != 0 || closed_; });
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

  // Closed with nothing left to take: the writer can have pushed its last items and closed the
  // channel after a pop found it empty, so only this tells that nothing more will come.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && size_ == 0;
  }

 private:
  // A writer refills within microseconds when the stream is fast; the spin is real processor
  // time, well under the driver's poll.
  static constexpr std::chrono::microseconds kPopSpin{30};

  void put_locked(T value) {
    slots_[(head_ + size_) % capacity_].emplace(std::move(value));
    count_.store(++size_, std::memory_order_release);
  }

  std::optional<T> take_locked() {
    if (size_ == 0) return std::nullopt;
    T out = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    count_.store(--size_, std::memory_order_release);
    // A writer waits only on a full channel; waking it once half is free (not on every item
    // taken) lets it hand over several at a time instead of trading places with the reader per item.
    if (size_ == capacity_ / 2) space_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  // The slots are allocated once: an item is moved in and out, never allocated for.
  std::vector<std::optional<T>> slots_;  // guarded by mu_
  size_t head_ = 0;                      // guarded by mu_
  size_t size_ = 0;                      // guarded by mu_
  std::atomic<size_t> count_{0};         // size_, for the spin that reads it without the lock
  bool closed_ = false;                  // guarded by mu_
};

}  // namespace speaker_process
