#pragma once
// One-shot reply channels: a sender that answers exactly once and a receiver that waits for the
// answer. A sender destroyed without answering closes the channel, so no receiver waits forever.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/clock_wait.h"
#include "core/error.h"
#include "core/spin_wait.h"

namespace core {

inline constexpr const char* kReplyChannelClosedText = "reply channel closed";
inline constexpr const char* kReplyTimedOutText = "timed out waiting for a reply";
inline constexpr const char* kReplyTakenText = "reply already taken";

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;  // guarded by mu
  bool sender_gone = false;        // guarded by mu
  bool taken = false;              // guarded by mu
  bool receiver_gone = false;      // guarded by mu
  // Set after a reply or a close, so that a waiter can spin on it without the lock.
  std::atomic<bool> settled{false};
};
}  // namespace detail

template <class T>
class OneShot;

// Move-only. Thread-safe against its receiver; one sender is used by one thread at a time.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the reply; false when this sender already sent (or never had a channel).
  bool send(Result<T> value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      state_->value.emplace(std::move(value));
    }
    state_->settled.store(true, std::memory_order_release);
    state_->cv.notify_all();
    state_.reset();
    return true;
  }
  bool can_send() const { return state_ != nullptr; }
  // True once the receiving end was destroyed: a reply sent now reaches nobody.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShot<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->settled.store(true, std::memory_order_release);
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end. The reply can be taken once.
template <class T>
class OneShot {
 public:
  OneShot() = default;  // a closed channel
  OneShot(OneShot&& o) noexcept : state_(std::move(o.state_)) {}
  OneShot& operator=(OneShot&& o) noexcept {
    if (this != &o) {
      leave();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { leave(); }

  // Waits for the reply; `timeout` is measured on `clock`. Errors: the sender's own error,
  // kReplyChannelClosedText, kReplyTimedOutText, kReplyTakenText.
  Result<T> wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                 const Clock& clock = real_clock()) {
    if (!state_) return fail(kReplyChannelClosedText, "reply_channel_closed");
    // A reply that is on its way (a short job on a pool) is taken before this thread sleeps.
    if (!timeout || *timeout > kSpinBudget)
      spin_until([&] { return state_->settled.load(std::memory_order_acquire); });
    std::unique_lock lock(state_->mu);
    const bool done = wait_until_on(state_->cv, lock, clock, deadline_after(clock, timeout), [&] {
      return state_->value.has_value() || state_->sender_gone || state_->taken;
    });
    if (!done) return fail(kReplyTimedOutText, "timeout");
    return take_locked();
  }

  // The reply if it is there (or the channel's error when closed); nothing while still waiting.
  std::optional<Result<T>> try_take() {
    if (!state_) return Result<T>(fail(kReplyChannelClosedText, "reply_channel_closed"));
    std::lock_guard lock(state_->mu);
    if (!state_->value && !state_->sender_gone && !state_->taken) return std::nullopt;
    return take_locked();
  }

  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->value.has_value() || state_->sender_gone || state_->taken;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShot<U>> make_oneshot();
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  Result<T> take_locked() {
    if (state_->taken) return fail(kReplyTakenText, "reply_taken");
    if (!state_->value) return fail(kReplyChannelClosedText, "reply_channel_closed");
    state_->taken = true;
    Result<T> out = std::move(*state_->value);
    state_->value.reset();
    return out;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShot<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShot<T>(state)};
}

}  // namespace core
