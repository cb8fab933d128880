/*
 * Runs each switch of the watching state under one process-wide lock, so that switches do not
 * overlap and wait_until_idle() can wait out the one in progress.
 */
#include "input_activity/input_activity.h"

namespace recording::input_activity {

namespace {
// Holding it means a switch is in progress; it guards no data. Constant-initialised, never destroyed.
constinit std::mutex g_switch_lock;
}  // namespace

core::Result<core::json::Value> set_watching(const Watch& watch, bool watching, RecordingShutdown& state) {
  return set_watching(watch, watching, [&state] {
    std::lock_guard lock(state.mu);
    return state.shutting_down;
  });
}

core::Result<core::json::Value> set_watching(const Watch& watch, bool watching,
                                             const std::function<bool()>& unavailable) {
  std::lock_guard switching(g_switch_lock);
  // Checked under the switch lock, so once a caller has made this true and wait_until_idle() has
  // returned, no earlier switch is still running and later ones are refused. An empty function
  // counts as available.
  if (unavailable && unavailable()) return core::fail(kRecorderUnavailableText);
  return watch(watching);
}

void wait_until_idle() { std::lock_guard wait(g_switch_lock); }

bool watching_of(const core::json::Value& body) {
  const auto& v = core::json::member(body, "watching");
  // Anything but a boolean reads as true.
  return v.is_boolean() ? v.get<bool>() : true;
}

}  // namespace recording::input_activity
