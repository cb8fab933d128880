#pragma once
// The first run's preferences come from a device query child (system audio only where the machine
// can record it). That child takes a few hundred milliseconds, so it runs on a thread of its own
// while start-up goes on; whoever needs its answer waits here, with a deadline on the injected
// clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/preferences_record.h"

namespace recording {

// Well past the query's own 5 s limit and the child's start; only a thread that never answers
// reaches it.
inline constexpr auto kFirstRunPreferencesWait = std::chrono::seconds(15);

class FirstRunPreferences {
 public:
  explicit FirstRunPreferences(const core::Clock* clock = nullptr);
  FirstRunPreferences(const FirstRunPreferences&) = delete;
  FirstRunPreferences& operator=(const FirstRunPreferences&) = delete;

  // The first store wins; later ones are ignored.
  void set(RecordingPreferences prefs);
  bool ready() const;
  // The stored preferences, waiting for them at most `limit`; nothing when the limit passed first.
  std::optional<RecordingPreferences> wait(std::chrono::nanoseconds limit = kFirstRunPreferencesWait) const;

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<RecordingPreferences> prefs_;  // guarded by mu_
};

// The defaults with `system_audio` from a device snapshot: true only when it says
// "system_audio_supported": true (a failed query gives false).
RecordingPreferences first_run_preferences(const core::Result<core::json::Value>& devices);

// Runs `query` on a thread named "vesperlyn-first-run-devices" and stores its preferences in
// `latch`; the defaults with `system_audio` false when it throws. `before_ready` runs with the
// answer just before the store, so what it updates is current for every waiter. Joined by the
// caller.
std::thread start_first_run_query(std::shared_ptr<FirstRunPreferences> latch,
                                  std::function<core::Result<core::json::Value>()> query,
                                  std::function<void(const RecordingPreferences&)> before_ready = {});

}  // namespace recording
