#pragma once
// Lock-guarded values for the process-wide registries: the owner changes the content under the
// lock, one read or change per call.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace shared_objects {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  std::mutex mu_;
  T value_;  // guarded by mu_
};

template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}
  T read() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::unique_lock lock(mu_);
    return fn(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace shared_objects
