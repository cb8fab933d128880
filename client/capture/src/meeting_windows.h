#pragma once
// The meeting applications' windows followed on the accessibility bus, for the diagnostics: the
// top-level windows each meeting process shows there are remembered under a random token, their
// destruction is recorded, and their controls are described without their texts. Main loop only;
// the bus delivers its events there.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "processes.h"

namespace capture {

// A random UUID in upper case, naming a window or an instance without exposing it.
inline std::string new_token() {
  std::string id = core::new_uuid_v4();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  return id;
}

// Whether the accessibility bus answers now (the bus library is started on the first answer).
bool window_observation_granted();
// Follows the windows of these meeting applications and stops following every other process.
void observe_meeting_windows(const std::vector<ProcessInfo>& apps);
// The first `limit` remembered windows of `pid`: {"window_token", "structure"}.
nlohmann::json remembered_meeting_windows(int pid, size_t limit);
// The last window-destroyed events, oldest first, and the last error code per failing step.
nlohmann::json destroyed_window_events();
nlohmann::json window_observation_errors();

}  // namespace capture
