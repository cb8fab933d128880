#pragma once
// A fixture for analytics: a consent file in a temporary folder, a recording stand-in of the
// analytics library and a main thread that runs posted steps at once, holds them, or refuses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "core/fs.h"
#include "core/journal.h"
#include "testing/temp_dir.h"

namespace analytics::testing {

inline constexpr const char* kOn = R"({"policy_version":1,"enabled":true})";
inline constexpr const char* kOff = R"({"policy_version":1,"enabled":false})";

struct FakeLibrary {
  std::mutex mu;
  std::vector<std::string> calls;  // "initialize <id>", "collection 1", "event <name> <json>"
  int32_t initialize_answer = 1;
  int32_t collection_answer = 1;
  int32_t event_answer = 1;

  Library library() {
    Library l;
    l.initialize = [this](const char* id) {
      std::lock_guard lock(mu);
      calls.push_back(std::string("initialize ") + id);
      return initialize_answer;
    };
    l.collection = [this](int32_t on) {
      std::lock_guard lock(mu);
      calls.push_back("collection " + std::to_string(on));
      return collection_answer;
    };
    l.event = [this](const char* name, const char* params) {
      std::lock_guard lock(mu);
      calls.push_back(std::string("event ") + name + " " + params);
      return event_answer;
    };
    return l;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& c : taken())
      if (c.rfind("event ", 0) == 0) out.push_back(c.substr(6));
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
};

enum class MainMode { RunAtOnce, Hold, Refuse };

struct FakeMainThread {
  std::mutex mu;
  MainMode mode = MainMode::RunAtOnce;
  std::deque<std::function<void()>> held;

  PostMain poster() {
    return [this](std::function<void()> step) {
      std::unique_lock lock(mu);
      if (mode == MainMode::Refuse) return false;
      if (mode == MainMode::Hold) {
        held.push_back(std::move(step));
        return true;
      }
      lock.unlock();
      step();
      return true;
    };
  }
  // Runs what was held, in posting order.
  void run_held() {
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard lock(mu);
      steps.swap(held);
    }
    for (auto& s : steps) s();
  }
};

class AnalyticsFixture : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  FakeLibrary lib;
  FakeMainThread main_thread;
  runtime_journal::ScopedCapture journal;
  std::shared_ptr<Analytics> state;
  // The worker's body, run on the test thread by drain() unless a test asks for the real thread.
  std::function<void()> worker_body;
  bool real_worker = false;

  void TearDown() override {
    if (state) state->stop_worker();
  }

  std::filesystem::path consent() const { return dir.path() / kConsentFileName; }
  void write_consent(std::string_view text) { std::ofstream(consent(), std::ios::binary) << text; }
  std::string consent_text() const {
    auto t = core::fs::read_file(consent());
    return t ? *t : std::string("<none>");
  }

  Options options(bool policy_allowed, const core::Clock* clock = nullptr) {
    Options o;
    o.data_dir = dir.path();
    o.policy_allowed = policy_allowed;
    o.app_id = "com.calbrest.vesperlyn";
    o.library = lib.library();
    o.post_main = main_thread.poster();
    o.clock = clock;
    o.known_model_id = [](std::string_view id) { return id == "whisper-small"; };
    if (!real_worker)
      o.start_worker = [this](std::function<void()> body) {
        worker_body = std::move(body);
        return true;
      };
    return o;
  }
  std::shared_ptr<Analytics> start(bool policy_allowed, const core::Clock* clock = nullptr) {
    state = Analytics::start(options(policy_allowed, clock));
    return state;
  }

  // Closes the queue and runs the worker over what it holds, on this thread.
  void drain() {
    state->stop_worker();
    if (worker_body) worker_body();
  }

  // Journal entries of a module as "event stage outcome".
  std::vector<std::string> journal_of(std::string_view module) {
    std::vector<std::string> out;
    for (const auto& e : journal.sink().entries()) {
      if (e.module != module) continue;
      out.push_back(e.event + " " + e.fields.value("stage", "") + " " + e.fields.value("outcome", ""));
    }
    return out;
  }
};

}  // namespace analytics::testing
