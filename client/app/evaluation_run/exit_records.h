#pragma once
// How an evaluation run ended, in the runtime journal, and the bounded flushes before the process
// ends: whatever the journal and the diagnostic SDK still hold would otherwise be lost. A null field
// means the writer did not observe that fact.
#include <atomic>
#include <chrono>
#include <functional>

#include "core/json.h"

namespace evaluation {

inline constexpr std::chrono::seconds kExitFlushBound{2};

// The shell's two exit moments, in this order on the main thread.
enum class RunEvent { ExitRequested, Exit };

// The process's diagnostic SDK as the exit path sees it; empty functions mean none is installed.
struct DiagnosticPort {
  std::function<core::json::Value()> health;                  // has "session_active"
  std::function<void(std::chrono::nanoseconds)> shutdown;  // only when one is installed
};

// A job run whose setup failed: its record, then the SDK and the journal flushed.
void record_setup_failure_exit(const DiagnosticPort& sdk);

void on_job_run_event(RunEvent event, const std::atomic<bool>& worker_complete, const DiagnosticPort& sdk);
void on_install_run_event(RunEvent event);

// After a job run's shell returned; true when the last journal flush completed in time.
bool flush_and_exit(const DiagnosticPort& sdk);

}  // namespace evaluation
