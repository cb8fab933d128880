#pragma once
// Connections run as background tasks: "connect", "connect/trusted", "authenticate" and
// "files/refresh" answer at once, and the outcome arrives in the published state. This waits for
// the task the answer started and reads its outcome: the state snapshot, or the error the task
// published.
#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::service::test {

inline constexpr std::chrono::seconds kConnectOutcomeLimit{600};

inline bool starts_connect_task(std::string_view action) {
  return action == "connect" || action == "connect/trusted" || action == "authenticate" ||
         action == "files/refresh";
}

// The answer of `action` as the test reads it: for the words that start a connect task, that task's
// outcome; for the others the answer itself.
inline core::Result<core::json::Value> connect_outcome(RecorderService& service, const core::Clock& clock,
                                                       std::string_view action,
                                                       core::Result<core::json::Value> answer) {
  if (!answer || !starts_connect_task(action)) return answer;
  // The task holds the slot it was claimed for; a later claim (a heartbeat tick's) means it ended.
  const uint64_t generation = service.operation_generation();
  const auto deadline = clock.mono_now() + kConnectOutcomeLimit;
  while (service.operation_running() && service.operation_generation() == generation &&
         clock.mono_now() < deadline)
    clock.sleep_for(std::chrono::milliseconds(5));
  core::json::Value live = service.state_snapshot();
  if (const auto error = core::json::as_string(core::json::member(live, "error")); error)
    return core::fail(std::string(*error));
  return live;
}

}  // namespace external_recorder::service::test
