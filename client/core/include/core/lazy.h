#pragma once
// Process-wide slots.
//
// `Lazy<T>`: empty until the first `get()`, which builds the value with a fixed recipe exactly
// once, whichever thread gets there first; concurrent first users wait for that build and then all
// share the same object, read-only, until the process ends.
//
// `SetOnce<T>`: empty until its owner stores a value; the first store wins, a later store is
// refused and hands the value back to its caller.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> recipe) : recipe_(std::move(recipe)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const {
    std::call_once(once_, [this] {
      value_.emplace(recipe_());
      built_.store(true, std::memory_order_release);
    });
    return *value_;
  }
  T& get_mut() const {
    get();
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  bool built() const { return built_.load(std::memory_order_acquire); }

 private:
  std::function<T()> recipe_;
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> built_{false};
};

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores `value` when the slot is empty; otherwise hands it back unchanged.
  std::optional<T> set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return std::optional<T>(std::move(value));
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  // Nothing until the store; the stored value never changes afterwards.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace core
