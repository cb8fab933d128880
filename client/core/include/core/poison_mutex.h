#pragma once
// A mutex that marks itself poisoned when an exception leaves a critical section, so later
// holders learn that the state it guards may be half-changed.
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace core {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonableMutex;

class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept
      : mu_(o.mu_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) { o.mu_ = nullptr; }
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  ~PoisonGuard();

  // Drops the lock early (poison check applies as at scope exit).
  void unlock();

 private:
  friend class PoisonableMutex;
  PoisonGuard(PoisonableMutex& mu, std::unique_lock<std::mutex> lock);

  PoisonableMutex* mu_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

class PoisonableMutex {
 public:
  // Fails with kPoisonedLockText (the lock is released again) when poisoned.
  Result<PoisonGuard> lock();
  // Nothing when the mutex is held elsewhere; an error when poisoned.
  std::optional<Result<PoisonGuard>> try_lock();
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  friend class PoisonGuard;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

inline PoisonGuard::PoisonGuard(PoisonableMutex& mu, std::unique_lock<std::mutex> lock)
    : mu_(&mu), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

inline void PoisonGuard::unlock() {
  if (mu_ && lock_.owns_lock()) {
    if (std::uncaught_exceptions() > exceptions_) mu_->poison();
    lock_.unlock();
  }
}

inline PoisonGuard::~PoisonGuard() { unlock(); }

inline Result<PoisonGuard> PoisonableMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  if (poisoned()) return fail(kPoisonedLockText, "poisoned_lock");
  return PoisonGuard(*this, std::move(l));
}

inline std::optional<Result<PoisonGuard>> PoisonableMutex::try_lock() {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return std::nullopt;
  if (poisoned()) return Result<PoisonGuard>(fail(kPoisonedLockText, "poisoned_lock"));
  return Result<PoisonGuard>(PoisonGuard(*this, std::move(l)));
}

}  // namespace core
