#pragma once
// The runs the assistant accepted and has not finished, each with its cancel flag.
//
// A run is keyed by the canonical form of its identifier (lower-case, hyphenated), never by the
// text as sent: two spellings of one UUID are one run, so they can neither run side by side nor
// write one trace file from two threads, and a cancel sent in another spelling still reaches it.
//
// States of an entry: absent → registered (register_run) → absent (remove). A flag is set once
// (cancel, cancel_all) and never cleared; the runner and every stage hold the same flag.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/poison_mutex.h"

namespace ask_ai {

using RunCancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr size_t kMaxActiveRuns = 8;
inline constexpr std::string_view kTooManyRuns = "Too many pending requests. Stop a request before trying again.";
inline constexpr std::string_view kRunAlreadyActive = "Run identifier already exists; retry with a new attempt";

// The UUID parser's text for an identifier that is not one.
std::string invalid_run_id_text(std::string_view run_id);
// The canonical identifier, or the parser's text.
core::Result<std::string> canonical_run_id(std::string_view run_id);

// The caller's checks of a registration, each run under the registry lock at its place in the
// order: `first` before the registry's own checks (a closing service), `after_identity` after the
// duplicate check and before the limit (a trace file of the same run), `accepted` after every
// check and before the insertion (the inference ticket is enqueued there). Any failure leaves
// nothing registered.
struct RunAdmission {
  std::function<core::Status()> first;
  std::function<core::Status()> after_identity;
  std::function<core::Status()> accepted;
};

class RunRegistry {
 public:
  // Registers a fresh flag under the canonical id: the duplicate check, then the limit of runs.
  core::Result<RunCancelFlag> register_run(std::string_view run_id, const RunAdmission& admission);
  core::Result<RunCancelFlag> register_run(std::string_view run_id,
                                           const std::function<core::Status()>& accepted = {});
  core::Status remove(std::string_view run_id);
  // Sets the run's flag and calls `wake` (the inference queue's waiters) under the lock. An
  // unknown run is no error.
  core::Status cancel(std::string_view run_id, const std::function<void()>& wake = {});
  // Sets every flag; the number of runs reached.
  core::Result<size_t> cancel_all(const std::function<void()>& wake = {});
  core::Result<size_t> size();
  // The flag of a registered run (for the runner), or null.
  core::Result<RunCancelFlag> flag(std::string_view run_id);

 private:
  core::PoisonableMutex mu_;
  std::map<std::string, RunCancelFlag> runs_;  // guarded by mu_; canonical id -> flag
};

}  // namespace ask_ai
