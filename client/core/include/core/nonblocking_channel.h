#pragma once
// A bounded channel of many senders and one receiver: senders never wait and take no lock (a
// refused message stays with its sender, so a send with a deadline can try again); the receiver
// waits with a timeout on an injected clock.
//
// A ring of cells, each with a sequence number that says whose turn it is: a sender claims the
// next free position with one compare-and-swap, moves its message in and publishes the cell; the
// receiver takes cells in position order. Only a receiver that sleeps (or naps, for an urgent
// message) costs its waker the lock and a notify.
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/clock_wait.h"

namespace core {

enum class SendResult { Sent, Full, Closed };

template <class T>
class NonBlockingChannel {
 public:
  // The capacity is rounded up to a power of two.
  explicit NonBlockingChannel(size_t capacity)
      : mask_(std::bit_ceil(capacity < 2 ? size_t{2} : capacity) - 1), cells_(new Cell[mask_ + 1]) {
    for (size_t i = 0; i <= mask_; ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
  }
  NonBlockingChannel(const NonBlockingChannel&) = delete;
  NonBlockingChannel& operator=(const NonBlockingChannel&) = delete;

  // Moves `value` in only when it is accepted. A sender wakes the receiver only when it sleeps
  // (not while it naps between batches) or when the message is `urgent`, so a steady stream of
  // events costs its senders no system call.
  SendResult try_send(T& value, bool urgent = false) {
    bool wake = false;
    const SendResult sent = try_send_deferred(value, wake, urgent);
    if (wake) wake_receiver();
    return sent;
  }
  SendResult try_send(T&& value, bool urgent = false) { return try_send(value, urgent); }

  // As try_send, but a receiver that needs waking is only reported in `wake`: the caller then calls
  // wake_receiver() once it holds no lock of its own, so the system call is never made inside it.
  SendResult try_send_deferred(T& value, bool& wake, bool urgent = false) {
    wake = false;
    if (closed_.load(std::memory_order_acquire)) return SendResult::Closed;
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos & mask_];
      const size_t turn = cell->turn.load(std::memory_order_acquire);
      const auto lag = static_cast<intptr_t>(turn) - static_cast<intptr_t>(pos);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        return SendResult::Full;  // the cell still holds the message of the previous lap
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(value));
    // Sequentially consistent on both sides (this store and load, the receiver's store of its
    // state and its load of the cell): either it sees this message before it sleeps, or this
    // sender sees it asleep. No fence: the thread sanitizer cannot follow one.
    cell->turn.store(pos + 1, std::memory_order_seq_cst);
    int state = receiver_.load(std::memory_order_seq_cst);
    if (state == kSleeping || (urgent && state == kNapping))
      wake = receiver_.compare_exchange_strong(state, kAwake, std::memory_order_seq_cst);
    return SendResult::Sent;
  }

  // Wakes the receiver a deferred send reported; a spurious call costs only the wake-up.
  void wake_receiver() {
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }

  // The oldest message, waiting at most `timeout`. With nothing queued the receiver first naps
  // for `nap` (senders then leave it be), then sleeps until a sender wakes it. One receiver only.
  std::optional<T> receive(std::chrono::nanoseconds timeout, const core::Clock& clock,
                           std::chrono::nanoseconds nap = std::chrono::milliseconds(2)) {
    if (auto ready = take()) return ready;
    std::unique_lock lock(mu_);
    auto wait = [&](int state, std::chrono::nanoseconds d) {
      receiver_.store(state, std::memory_order_seq_cst);
      core::wait_until_on(cv_, lock, clock, core::deadline_after(clock, d), [&] {
        if (ready() || closed()) return true;
        // Woken by a later cell published before the one at this position: sleep again as
        // sleeping, so the sender of this cell, still to publish, sees it and wakes it.
        receiver_.store(state, std::memory_order_seq_cst);
        return ready() || closed();
      });
      receiver_.store(kAwake, std::memory_order_seq_cst);
    };
    if (!ready() && !closed() && nap.count() > 0 && nap < timeout) {
      wait(kNapping, nap);
      timeout -= nap;
    }
    if (!ready() && !closed()) wait(kSleeping, timeout);
    lock.unlock();
    return take();
  }

  // No sender left: the receiver drains what is there, then sees closed().
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  static constexpr int kAwake = 0;
  static constexpr int kNapping = 1;
  static constexpr int kSleeping = 2;

  struct Cell {
    std::atomic<size_t> turn{0};
    std::optional<T> value;
  };

  // Whether the cell at the receiver's position has been published (the sleeping receiver's side
  // of the pairing in try_send_deferred).
  bool ready() const {
    const size_t pos = head_.load(std::memory_order_relaxed);
    return cells_[pos & mask_].turn.load(std::memory_order_seq_cst) == pos + 1;
  }

  std::optional<T> take() {
    const size_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos & mask_];
    if (cell.turn.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
    std::optional<T> out(std::move(cell.value));
    cell.value.reset();
    head_.store(pos + 1, std::memory_order_relaxed);
    cell.turn.store(pos + mask_ + 1, std::memory_order_release);  // free for the next lap
    return out;
  }

  const size_t mask_;
  const std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> tail_{0};  // next position a sender claims
  alignas(64) std::atomic<size_t> head_{0};  // next position the receiver takes
  alignas(64) std::atomic<int> receiver_{kAwake};
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // only for the receiver's sleep and its wakers
  std::condition_variable cv_;
};

}  // namespace core
