/*
 * Passes the answer of one background device query to the threads that wait for it. A mutex guards
 * an optional that is filled once, a condition variable wakes the waiters, and the thread body
 * fills the optional even when the query throws.
 */
#include "recording/first_run_preferences.h"

#include "core/clock_wait.h"
#include "core/thread_names.h"

namespace recording {

FirstRunPreferences::FirstRunPreferences(const core::Clock* clock)
    : clock_(clock ? *clock : core::real_clock()) {}

void FirstRunPreferences::set(RecordingPreferences prefs) {
  {
    std::lock_guard lock(mu_);
    if (prefs_) return;
    prefs_.emplace(std::move(prefs));
  }
  // Called after the lock's scope has ended, so a woken waiter does not run straight into a mutex
  // this thread still holds.
  cv_.notify_all();
}

bool FirstRunPreferences::ready() const {
  std::lock_guard lock(mu_);
  return prefs_.has_value();
}

std::optional<RecordingPreferences> FirstRunPreferences::wait(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  if (!core::wait_until_on(cv_, lock, clock_, core::deadline_after(clock_, limit), [this] { return prefs_.has_value(); }))
    return std::nullopt;
  return prefs_;
}

RecordingPreferences first_run_preferences(const core::Result<core::json::Value>& devices) {
  RecordingPreferences prefs = RecordingPreferences::defaults();
  // `devices &&` comes first because a failed result has no value to dereference.
  prefs.system_audio = devices && core::json::member(*devices, "system_audio_supported") == core::json::Value(true);
  return prefs;
}

std::thread start_first_run_query(std::shared_ptr<FirstRunPreferences> latch,
                                  std::function<core::Result<core::json::Value>()> query,
                                  std::function<void(const RecordingPreferences&)> before_ready) {
  return std::thread([latch = std::move(latch), query = std::move(query), before_ready = std::move(before_ready)] {
    core::set_current_thread_name("vesperlyn-first-run-devices");
    RecordingPreferences prefs = RecordingPreferences::defaults();
    prefs.system_audio = false;
    try {
      prefs = first_run_preferences(query());
      if (before_ready) before_ready(prefs);
    } catch (...) {
      // Whatever went wrong, the waiters get the answer of a failed query.
    }
    // Stands outside the try so that it runs on both paths; without this store the waiters would
    // sit until their deadline.
    latch->set(std::move(prefs));
  });
}

}  // namespace recording
