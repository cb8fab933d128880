#pragma once
// Lock-guarded values for the process-wide registries: the owner changes the content under the
// lock, one read or change per call.
#include <mutex>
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

}  // namespace shared_objects
