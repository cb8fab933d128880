/*
 * Carries the dialog's answer through a fixed order: decide, journal, flush, release the lock,
 * then restart or exit. The decision touches nothing itself; the pointer removal reaches it as a
 * callback, so the outcome already tells whether the removal worked. The effects are plain
 * callbacks, and an empty one is skipped.
 */
#include "database_recovery/recovery_answer.h"

#include "core/journal.h"
#include "diagnostic_bridge/diagnostic_bridge.h"
#include "runtime_journal/journal.h"
#include "workspace_location/workspace_location.h"

namespace database_recovery {

RecoveryDecision decide(const DatabaseRecoveryAnswer& a, const std::function<bool()>& remove_pointer) {
  if (!a.custom_location) return {"default_location", "quit", "exited", "user_quit", false};
  // The custom button is known only by its text: Custom with "Quit" against "Use Default Data
  // Directory" differs and quits.
  const bool use_default =
      a.answer == DialogAnswer::Ok || (a.answer == DialogAnswer::Custom && a.custom_label == a.use_default_label);
  if (!use_default) return {"custom_location", "quit", "exited", "user_quit", false};
  if (remove_pointer && remove_pointer())
    return {"custom_location", "use_default_directory", "restarted", "pointer_removed", true};
  return {"custom_location", "use_default_directory", "failed", "pointer_remove_failed", false};
}

core::Status remove_location_pointer(const std::filesystem::path& dir) {
  auto removed = workspace_location::clear_location_file(dir);  // a pointer already gone counts
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Leaves remove_pointer at its default, the real removal. The restart and exit lambdas hold app by
// reference, so it must outlive the returned effects.
RecoveryEffects shell_effects(app::App& app) {
  RecoveryEffects e;
  // A slot that was never started flushes nothing.
  e.sdk_flush = [](std::chrono::milliseconds bound) { (void)diagnostic_bridge::flush_application_sdk(bound); };
  e.journal_flush = [](std::chrono::milliseconds bound) { (void)runtime_journal::flush_within(bound); };
  e.restart = [&app] {
    // Set before quit, so the mark is in place by the time the loop ends.
    app.after_loop = app::AfterLoop::Restart;
    app.shell.quit(0);
  };
  e.exit = [&app](int status) { app.shell.quit(status); };
  return e;
}

RecoveryDecision on_database_recovery_answer(DatabaseRecoveryAnswer answer, const RecoveryEffects& effects) {
  const auto decision = decide(answer, [&] { return effects.remove_pointer && effects.remove_pointer(answer.pointer_dir).has_value(); });
  // The removal has already run inside decide, so the entry holds its real outcome; recording it
  // before the flushes lets them cover it.
  runtime_journal::record("workspace", "database_open_recovery",
                          core::json::Value{{"operation_id", answer.operation_id},
                                            {"stage", decision.stage},
                                            {"action", decision.action},
                                            {"outcome", decision.outcome},
                                            {"reason_code", decision.reason_code}});
  constexpr std::chrono::milliseconds kFlushBound{2000};
  if (effects.sdk_flush) effects.sdk_flush(kFlushBound);
  if (effects.journal_flush) effects.journal_flush(kFlushBound);
  answer.instance_lock.reset();  // a restarted instance can take it
  // A failed removal leaves restart false, so it ends with status 1 just as a quit does.
  if (decision.restart) {
    if (effects.restart) effects.restart();
  } else if (effects.exit) {
    effects.exit(1);
  }
  return decision;
}

}  // namespace database_recovery
