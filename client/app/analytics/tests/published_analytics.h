#pragma once
// Analytics switched on and published for the length of a test, over the recording stand-in of
// the analytics library: for tests of the callers, which reach analytics through `instance()`.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analytics/tests/analytics_test_support.h"

namespace analytics::testing {

class PublishedAnalytics {
 public:
  explicit PublishedAnalytics(const core::Clock* clock = nullptr) {
    std::ofstream(dir_.path() / kConsentFileName, std::ios::binary) << kOn;
    Options o;
    o.data_dir = dir_.path();
    o.policy_allowed = true;
    o.app_id = "com.calbrest.vesperlyn";
    o.library = lib_.library();
    o.post_main = main_.poster();
    o.clock = clock;
    o.known_model_id = [](std::string_view) { return false; };
    o.start_worker = [this](std::function<void()> body) {
      body_ = std::move(body);
      return true;
    };
    state_ = Analytics::start(std::move(o));
    published_.emplace(state_);
    lib_.clear();
  }
  ~PublishedAnalytics() {
    published_.reset();
    state_->stop_worker();
  }
  PublishedAnalytics(const PublishedAnalytics&) = delete;
  PublishedAnalytics& operator=(const PublishedAnalytics&) = delete;

  // Closes the queue, sends what it holds and answers the events named `name`, in order. Call it
  // once, after the work under test.
  std::vector<Json> sent(std::string_view name) {
    if (!drained_) {
      state_->stop_worker();
      if (body_) body_();
      drained_ = true;
    }
    std::vector<Json> out;
    for (const auto& e : lib_.events()) {
      const auto space = e.find(' ');
      if (e.substr(0, space) == name) out.push_back(Json::parse(e.substr(space + 1)));
    }
    return out;
  }

 private:
  vtest::TempDir dir_;
  FakeLibrary lib_;
  FakeMainThread main_;
  std::function<void()> body_;
  std::shared_ptr<Analytics> state_;
  std::optional<ScopedInstance> published_;
  bool drained_ = false;
};

}  // namespace analytics::testing
