#pragma once
// The single-instance lock: an exclusive, non-blocking advisory lock on mcp/instance.lock in the
// application data directory, tried up to 10 times with 150 ms between attempts.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/fs.h"

namespace main_entry {

struct LockAttempt {
  enum class Outcome { Acquired, Held, Failed } outcome = Outcome::Failed;
  core::fs::UniqueFd file;  // open and locked when Acquired
  int attempts = 0;
  int system_error = 0;  // Failed: the errno, 0 when none
  std::string message;   // Failed: display text
};

LockAttempt acquire_instance_lock(const std::filesystem::path& data_dir, const core::Clock& clock = core::real_clock(),
                                  int max_attempts = 10,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(150));

}  // namespace main_entry
