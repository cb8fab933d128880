#pragma once
// Waits on the recorder service's busy flag: read at once, then every 50 ms (the scan guard) or
// every 100 ms (the disconnection), on the injected clock. The caller's limit decides what a wait
// that did not end means; these only report whether the flag cleared in time.
#include <chrono>

#include "core/clock.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::service {

inline constexpr std::chrono::milliseconds kBusyPollFast{50};
inline constexpr std::chrono::milliseconds kBusyPoll{100};

// True when the flag was clear within `limit`.
bool wait_while_busy_fast(const RecorderService& service, const core::Clock& clock, std::chrono::nanoseconds limit);
bool wait_while_busy(const RecorderService& service, const core::Clock& clock, std::chrono::nanoseconds limit);

}  // namespace external_recorder::service
