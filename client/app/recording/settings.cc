/*
 * Turns a settings command into a checked job on its own thread and carries its one result back to
 * the recorder worker. Checks and the merge of the change run on the caller, so a refused command
 * answers at once and starts no thread. The job gets copies of the platform and preferences,
 * reaches the UI thread through on_ui, and reports through a one-shot channel. A preferences
 * change is applied in the order shortcuts, login item, file, and a later failure undoes the
 * earlier steps. The received outcome then goes to install_preferences_result, the one place here
 * where the installed preferences change.
 */
#include "recording/settings.h"

#include <thread>

#include "core/detached.h"
#include "core/journal.h"
#include "core/thread_names.h"
#include "core/uuid.h"
#include "recording/device_query.h"
#include "recording/state_documents.h"

namespace recording {

namespace {

// Runs `task` on the UI thread and waits at most the platform's limit for its answer.
core::Status on_ui(const SettingsPlatform& platform, std::function<core::Status()> task) {
  if (!platform.post_ui) return core::fail("the window shell is not running");
  auto [tx, rx] = core::make_oneshot<std::monostate>();
  // std::function needs a copyable callable, so the sender is held through a shared_ptr. The
  // closure's share also keeps it alive when the task runs after the wait below has given up.
  auto sender = std::make_shared<core::OneShotSender<std::monostate>>(std::move(tx));
  const bool posted = platform.post_ui([task = std::move(task), sender] {
    auto done = task();
    sender->send(done ? core::Result<std::monostate>(std::monostate{}) : std::unexpected(done.error()));
  });
  if (!posted) return core::fail("the window shell is not running");
  // Blocks the calling thread for up to ui_wait, 1000 ms unless changed. A timeout does not cancel
  // the posted task, so whatever a task uses must be captured by value.
  auto answer = rx.wait(platform.ui_wait, *platform.clock);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

using Registrar = std::function<core::Status(const RecordingPreferences&)>;

core::Status register_shortcuts(const Registrar& registrar, const RecordingPreferences& preferences) {
  if (!registrar) return core::fail("Global shortcuts are unavailable");
  return registrar(preferences);
}

// Shortcuts of `next`, or those of `previous` again when they are refused. The task owns its
// registrar: it may run after the wait gave up and this thread has ended.
core::Status register_or_restore(const SettingsPlatform& platform, const RecordingPreferences& next,
                                 const RecordingPreferences& previous) {
  // Both attempts sit in one task: if `next` is refused, `previous` is registered before the task
  // ends, and the answer is still the refusal of `next`. An error from putting `previous` back is
  // dropped.
  return on_ui(platform, [registrar = platform.register_shortcuts, next, previous]() -> core::Status {
    auto done = register_shortcuts(registrar, next);
    if (!done) {
      (void)register_shortcuts(registrar, previous);
      return done;
    }
    return {};
  });
}

void restore_shortcuts(const SettingsPlatform& platform, const RecordingPreferences& previous) {
  (void)on_ui(platform, [registrar = platform.register_shortcuts, previous] {
    return register_shortcuts(registrar, previous);
  });
}

core::Status set_login_item(const SettingsPlatform& platform, bool enabled) {
  if (!platform.set_login_item) return core::fail("Launch at login is unavailable");
  return platform.set_login_item(enabled);
}

template <class Work>
core::Result<SettingsReceiver> spawn_settings_thread(Work work) {
  auto [tx, rx] = core::make_oneshot<SettingsOutcome>();
  // Counted while it runs, so the program's end does not free the platform it reaches under it.
  const core::Status started = core::start_detached("vesperlyn-recording-settings", [tx = std::move(tx), work = std::move(work)]() mutable {
    // A job that throws answers with its failure instead of ending the program.
    core::Result<SettingsOutcome> outcome = core::fail("The recording settings could not be changed");
    // `outcome` already holds a failure, so the empty catch-all still leaves a text to send.
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = core::fail(std::string("The recording settings could not be changed: ") + e.what());
    } catch (...) {
    }
    tx.send(std::move(outcome));
  });
  if (!started) return std::unexpected(started.error());
  // `rx` is a structured binding, which a return does not move implicitly.
  return std::move(rx);
}

core::Result<SettingsReceiver> permission_command(const SettingsContext& ctx, const Value& payload,
                                                  const SettingsPlatform& platform) {
  auto kind = core::json::as_string(core::json::member(payload, "kind"));
  if (!kind || (*kind != "microphone" && *kind != "system_audio")) return core::fail("Unsupported audio permission");
  if (ctx.session_running || ctx.phase != "idle")
    return core::fail("Finish the current recording before changing recording settings.");
  // Only the JSON value true opens the settings; a missing member or the text "true" counts as
  // false.
  const bool settings = core::json::member(payload, "settings") == Value(true);
  // The kind is copied into a string of its own because the thread can outlive `payload`.
  return spawn_settings_thread([kind = std::string(*kind), settings, platform]() -> core::Result<SettingsOutcome> {
    return SettingsOutcome(TRY(request_permission_logged(kind, settings, platform)));
  });
}

core::Result<SettingsReceiver> preferences_command(const SettingsContext& ctx, const Value& payload,
                                                   const SettingsPlatform& platform) {
  const RecordingPreferences& old = ctx.preferences;
  RecordingPreferences next = TRY(merge_preferences_change(
      old, payload, {.recording_active = ctx.session_running, .service_live_eligible = ctx.live_transcription_eligible}));
  // Starts before the change is applied, and also when live translation was on already.
  if (next.live_translation && platform.start_translation_warmup) platform.start_translation_warmup();
  const std::filesystem::path target = ctx.state_folder / kPreferencesFileName;
  // `old` is a reference, but capturing it by value copies the preferences, so the worker may
  // change its own while the thread runs.
  return spawn_settings_thread([platform, target, old, next]() -> core::Result<SettingsOutcome> {
    return SettingsOutcome(TRY(apply_preferences(platform, target, old, next)));
  });
}

}  // namespace

std::optional<std::string> preferences_update_required(uint32_t version) {
  if (version >= 3) return std::string(kUpdateRequired);
  return std::nullopt;
}

core::Result<SettingsReceiver> handle_settings_command(const SettingsContext& context, std::string_view name,
                                                       const Value& payload, const SettingsPlatform& platform) {
  if (name == "permission") return permission_command(context, payload, platform);
  return preferences_command(context, payload, platform);
}

core::Result<RecordingPreferences> apply_preferences(const SettingsPlatform& platform, const std::filesystem::path& target,
                                                     const RecordingPreferences& old_preferences,
                                                     const RecordingPreferences& new_preferences) {
  // Refused shortcuts end the change here, before the login item or the file is touched.
  TRY(register_or_restore(platform, new_preferences, old_preferences));
  const bool login_changed = new_preferences.launch_at_login != old_preferences.launch_at_login;
  // The platform is asked only about a real difference, so other changes work even where
  // set_login_item is absent.
  if (login_changed) {
    auto switched = set_login_item(platform, new_preferences.launch_at_login);
    if (!switched) {
      restore_shortcuts(platform, old_preferences);
      return std::unexpected(switched.error());
    }
  }
  // The file comes last, since the steps before it can be undone. If launch_at_login went from
  // false to true and the write fails, the old shortcuts are registered, set_login_item(false) is
  // called, and the write's error is returned; errors of the undoing are dropped.
  auto written = write_recording_preferences(target, new_preferences);
  if (!written) {
    restore_shortcuts(platform, old_preferences);
    if (login_changed) (void)set_login_item(platform, old_preferences.launch_at_login);
    return std::unexpected(written.error());
  }
  return new_preferences;
}

core::Result<Value> request_permission_logged(std::string_view kind, bool open_settings, const SettingsPlatform& platform) {
  const std::string operation_id = core::new_uuid_v4();
  // steady_clock keeps the elapsed time right when the system time is adjusted meanwhile.
  const auto started = std::chrono::steady_clock::now();
  runtime_journal::record("onboarding", "permission_started",
                          {{"operation_id", operation_id}, {"step", kind}, {"stage", open_settings ? "settings" : "request"}});
  core::Result<Value> answer = platform.request_permission
                                   ? platform.request_permission(kind, open_settings)
                                   : core::Result<Value>(core::fail("Audio permission requests are unavailable"));
  // A failed request or a member that is not text is journalled as null.
  auto text_or_null = [&](const char* key) -> Value {
    if (!answer) return nullptr;
    const Value& v = core::json::member(*answer, key);
    return v.is_string() ? v : Value();
  };
  // Without a text in permission_result, an answered request counts as "settings" when the
  // settings were asked for and "failed" otherwise; a request that returned an error is "failed"
  // in both cases.
  Value outcome = "failed";
  if (answer) {
    const Value& result = core::json::member(*answer, "permission_result");
    outcome = result.is_string() ? result : Value(open_settings ? "settings" : "failed");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  runtime_journal::record("onboarding", "permission_finished",
                          {{"operation_id", operation_id},
                           {"step", kind},
                           {"outcome", outcome},
                           {"status", text_or_null(kind == "system_audio" ? "system_audio_permission" : "microphone_permission")},
                           {"phase", text_or_null("permission_request_result")},
                           {"elapsed_ms", static_cast<uint64_t>(elapsed.count())}});
  return answer;
}

Value install_preferences_result(RecordingPreferences& installed, SettingsOutcome outcome) {
  if (auto* finished = std::get_if<Value>(&outcome)) return std::move(*finished);
  installed = std::get<RecordingPreferences>(std::move(outcome));
  return installed.to_value();
}

}  // namespace recording
