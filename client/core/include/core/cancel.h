#pragma once
#include <atomic>
#include <memory>

namespace core {

// A flag that long waits poll; shared between the canceller and the worker.
class CancelFlag {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
  void reset() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

using SharedCancelFlag = std::shared_ptr<CancelFlag>;

}  // namespace core
