#pragma once
// The writer's bounded channel: senders never wait (a refused message stays with its sender, so
// a send with a deadline can try again), the one receiver waits with a timeout on the SDK clock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/clock_wait.h"

namespace diagnostic_sdk {

enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Moves `value` in only when it is accepted. A sender wakes the receiver only when it sleeps
  // (not while it naps between batches) or when the message is `urgent`, so a steady stream of
  // events costs its senders no system call.
  SendResult try_send(T& value, bool urgent = false) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(value));
      wake = receiver_sleeping_ || (urgent && receiver_napping_);
      if (wake) receiver_sleeping_ = false;
    }
    if (wake) cv_.notify_one();
    return SendResult::Sent;
  }
  SendResult try_send(T&& value, bool urgent = false) { return try_send(value, urgent); }

  // The oldest message, waiting at most `timeout`. With nothing queued the receiver first naps
  // for `nap` (senders then leave it be), then sleeps until a sender wakes it.
  std::optional<T> receive(std::chrono::nanoseconds timeout, const core::Clock& clock,
                           std::chrono::nanoseconds nap = std::chrono::milliseconds(2)) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_ && nap.count() > 0 && nap < timeout) {
      receiver_napping_ = true;
      core::wait_until_on(cv_, lock, clock, core::deadline_after(clock, nap), [&] { return !items_.empty() || closed_; });
      receiver_napping_ = false;
      timeout -= nap;
    }
    if (items_.empty() && !closed_) {
      receiver_sleeping_ = true;
      core::wait_until_on(cv_, lock, clock, core::deadline_after(clock, timeout),
                          [&] { return !items_.empty() || closed_; });
      receiver_sleeping_ = false;
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  // No sender left: the receiver drains what is there, then sees closed().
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

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  bool receiver_sleeping_ = false;  // guarded by mu_
  bool receiver_napping_ = false;   // guarded by mu_
};

}  // namespace diagnostic_sdk
