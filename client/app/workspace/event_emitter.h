#pragma once
// Where the workspace service's application events go ("recording-saved", "trash-changed"). The
// program emits through the shell to every window (app_runtime/shell_event_emitter.h); tests record
// what was sent.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual core::Status emit(const std::string& event, const core::json::Value& payload) = 0;
};

// Keeps every event in order (tests, benchmarks).
class RecordingEventEmitter final : public EventEmitter {
 public:
  core::Status emit(const std::string& event, const core::json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    return {};
  }
  std::vector<std::pair<std::string, core::json::Value>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t count(const std::string& event) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == event;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, core::json::Value>> events_;
};

}  // namespace workspace
