/*
 * Each pass makes the folders, opens the lock file afresh and tries flock; only a lock held
 * elsewhere leads to another pass, and any other error ends the call as Failed. The lock lasts
 * while the returned descriptor stays open.
 */
#include "main_entry/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace main_entry {

namespace {

LockAttempt failed(int err, int attempts, std::string message = {}) {
  LockAttempt a;
  a.outcome = LockAttempt::Outcome::Failed;
  a.attempts = attempts;
  a.system_error = err;
  a.message = message.empty() ? core::os_error_text(err) : std::move(message);
  return a;
}

}  // namespace

LockAttempt acquire_instance_lock(const std::filesystem::path& data_dir, const core::Clock& clock, int max_attempts,
                                  std::chrono::milliseconds wait) {
  const auto mcp = data_dir / "mcp";
  const auto lock_path = mcp / "instance.lock";
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return failed(ec.value(), attempt, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // The mode counts only when the folder is made here; one that exists is taken as it is.
    if (::mkdir(mcp.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno, attempt);
    // Never truncated or written: its contents mean nothing.
    core::fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return failed(errno, attempt);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      LockAttempt a;
      a.outcome = LockAttempt::Outcome::Acquired;
      a.file = std::move(fd);
      a.attempts = attempt;
      return a;
    }
    if (errno != EWOULDBLOCK) return failed(errno, attempt);
    fd.reset();
    // Tested before the sleep, so the last try answers without waiting: 10 attempts sleep nine
    // times, 1350 ms at 150 ms each.
    if (attempt >= max_attempts) {
      LockAttempt a;
      a.outcome = LockAttempt::Outcome::Held;
      a.attempts = attempt;
      return a;
    }
    clock.sleep_for(wait);
  }
}

}  // namespace main_entry
