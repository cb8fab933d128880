#pragma once
// Threads that nobody joins (a tray command, a settings change, a recording's late finish). Each
// one is counted while it runs, so the end of the program can give those still at work a moment
// and, past it, keep what they may still reach rather than free it under them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace core {

// Runs `body` on a thread of its own named `name`, counted until it returns. When no thread could
// be made, the system's text, and `body` never runs.
Status start_detached(std::string name, std::move_only_function<void()> body);

// How many of those threads are running now.
size_t detached_running();

// Waits until none runs, at most `limit` measured on `clock`; true when none runs.
bool wait_detached_idle(std::chrono::milliseconds limit, const Clock& clock);

}  // namespace core
