#pragma once
// The user's answer to the dialog shown when the workspace database cannot be opened at start.
//
// Only a workspace at a custom location offers the default location: there OK (or the custom
// button labelled like the use-default button) removes `workspace-location.json` and restarts;
// every other answer, and any answer at the default location, quits with status 1. The decision is
// journalled once ("workspace" / "database_open_recovery"), the diagnostic SDK (when started) and
// the runtime journal are flushed with 2 s bounds, and the single-instance lock is closed before
// the process restarts or ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_runtime/app.h"
#include "core/error.h"
#include "core/fs.h"

namespace database_recovery {

enum class DialogAnswer { Yes, No, Ok, Cancel, Custom };

struct DatabaseRecoveryAnswer {
  DialogAnswer answer = DialogAnswer::Cancel;
  std::string custom_label;  // the custom button's label when answer is Custom
  std::string use_default_label;
  bool custom_location = false;
  std::filesystem::path pointer_dir;
  std::string operation_id;
  std::optional<core::fs::UniqueFd> instance_lock;
};

struct RecoveryDecision {
  std::string stage;        // "custom_location" | "default_location"
  std::string action;       // "use_default_directory" | "quit"
  std::string outcome;      // "restarted" | "failed" | "exited"
  std::string reason_code;  // "pointer_removed" | "pointer_remove_failed" | "user_quit"
  bool restart = false;     // otherwise exit with status 1
};

// The decision table; `pointer_removed` is the result of removing the pointer (asked only for the
// use-default action).
RecoveryDecision decide(const DatabaseRecoveryAnswer& answer, const std::function<bool()>& remove_pointer);

// Removes `workspace-location.json` from `dir`; a pointer already gone counts as removed.
core::Status remove_location_pointer(const std::filesystem::path& dir);

struct RecoveryEffects {
  std::function<core::Status(const std::filesystem::path&)> remove_pointer = remove_location_pointer;
  // Nothing when the diagnostic SDK has not been started.
  std::function<void(std::chrono::milliseconds)> sdk_flush;
  std::function<void(std::chrono::milliseconds)> journal_flush;
  std::function<void()> restart;
  std::function<void(int status)> exit;
};

// Restart and exit through the shell: the event loop ends with the restart marked, or with 1.
RecoveryEffects shell_effects(app::App& app);

// The handler; the process restarts or exits through `effects` afterwards.
RecoveryDecision on_database_recovery_answer(DatabaseRecoveryAnswer answer, const RecoveryEffects& effects);

}  // namespace database_recovery
