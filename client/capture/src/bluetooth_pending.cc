// The recorder's Bluetooth bridge is not built on this platform yet: every request of a created
// bridge gets the error reply below, on the bridge's own serial thread and in call order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bluetooth.h"

namespace capture::bluetooth {

namespace {

constexpr const char* kPendingText = "Not available in this build yet (subsystem 7: recorder Bluetooth bridge)";

class SerialQueue {
 public:
  SerialQueue() : worker_([this] { run(); }) { worker_.detach(); }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::thread worker_;
};

SerialQueue& queue() {
  static auto* q = new SerialQueue();
  return *q;
}

// Touched only on the queue's thread.
std::map<uint64_t, ql_recorder_bluetooth_callback>& bridges() {
  static auto* map = new std::map<uint64_t, ql_recorder_bluetooth_callback>();
  return *map;
}

}  // namespace

int32_t authorization_undetermined() noexcept { return 0; }

void create(uint64_t handle, ql_recorder_bluetooth_callback callback) noexcept {
  try {
    queue().post([handle, callback] { bridges()[handle] = callback; });
  } catch (...) {
  }
}

void request(uint64_t handle, uint64_t request_id, const uint8_t* json, intptr_t length) noexcept {
  if (json == nullptr || length < 1 || length > 65536) return;
  try {
    queue().post([handle, request_id] {
      auto it = bridges().find(handle);
      if (it == bridges().end() || request_id == 0 || it->second == nullptr) return;
      const std::string text = kPendingText;
      it->second(handle, request_id, 0, 2, reinterpret_cast<const uint8_t*>(text.data()),
                 static_cast<intptr_t>(text.size()));
    });
  } catch (...) {
  }
}

void cancel(uint64_t, uint64_t) noexcept {}

void destroy(uint64_t handle) noexcept {
  try {
    queue().post([handle] { bridges().erase(handle); });
  } catch (...) {
  }
}

}  // namespace capture::bluetooth
