#pragma once
// The task-diagnostics events of the test process, captured by one body installed on first use
// (the process takes only one), for every test that reads them.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "shared_objects/diagnostics_writers.h"

namespace pipeline::test {

class CapturedTaskEvents final : public shared_objects::TaskEventBody {
 public:
  core::Status write(const shared_objects::TaskEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return {};
  }
  // The first event of `task` and `stage` written within two seconds.
  std::optional<shared_objects::TaskEvent> wait_for(std::string_view task, std::string_view stage) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& e : events_)
          if (e.task == task && e.stage == stage) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<shared_objects::TaskEvent> events_;
};

inline CapturedTaskEvents& captured_task_events() {
  static CapturedTaskEvents* const captured = [] {
    auto body = std::make_unique<CapturedTaskEvents>();
    CapturedTaskEvents* raw = body.get();
    (void)shared_objects::install_task_event_body(std::move(body));
    return raw;
  }();
  return *captured;
}

}  // namespace pipeline::test
