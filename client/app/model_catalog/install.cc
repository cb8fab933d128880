/*
 * Installs one Ask AI or speech model and reports the course of it through install status,
 * progress events, log and download analytics. install_model claims the model with begin_install,
 * hands over to ask_ai_steps or speech_steps, and then runs one closing sequence for success and
 * failure alike. The long downloads go through run_install_blocking, which uses the ports' pool if
 * there is one. Ask AI installs are limited by two process-wide mutexes that are tried, not waited
 * for; speech installs do not take them and continue with a second stage for the speaker models.
 */
#include "model_catalog/install.h"

#include <chrono>
#include <mutex>

#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/install_files.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_models/models_state.h"
#include "asset_download/operation.h"
#include "asset_download/prepare/whisper_status.h"
#include "analytics_downloads/downloads.h"
#include "core/uuid.h"
#include "local_ai_models/download_status.h"
#include "local_ai_models/whisper_models.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/install_table.h"
#include "model_catalog/preferences.h"
#include "model_catalog/running_downloads.h"
#include "model_catalog/speech_models.h"
#include "processing_progress/error_class.h"
#include "processing_progress/log_event.h"
#include "workspace_database/writer.h"

namespace model_catalog {

using core::json::member;
using core::json::Value;

namespace {

// Taken without waiting; a holder gives it back when it goes.
class Permit {
 public:
  // Gives nothing when the mutex is held. A std::mutex must be unlocked by the thread that locked
  // it, so a permit has to stay on its thread; ask_ai_steps keeps its permits in its own frame
  // while the pool works.
  static std::optional<Permit> take(std::mutex& mu) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock) return std::nullopt;
    return Permit(std::move(lock));
  }

 private:
  explicit Permit(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

// For managed Gemma models and the experimental embedding model. It is tried before the Ask AI
// permit, so a clash within this group is reported as kGemmaBusy.
std::mutex g_gemma_permit;
// Needed by each Ask AI install, so only one of them downloads at a time.
std::mutex g_ask_ai_permit;

void log(std::string_view level, std::string_view event, Value fields) {
  processing_progress::emit_log_event(level, "local-ai", event, std::move(fields));
}

// Runs `work` (returning a core::Result) on the ports' blocking pool and waits for it; on the
// calling thread without one. The work's own result rides inside the task's, so a task that did
// not complete (it threw, or the pool dropped it) is told apart and given `failed_prefix`.
template <class F>
auto run_install_blocking(const InstallPorts& ports, std::string_view failed_prefix, F work)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // Without a pool the work's error comes back without the prefix, and an exception reaches the
  // caller.
  if (!ports.blocking) return work();
  struct Completed {
    R result;
  };
  // Waiting keeps the caller's frame in place while the task runs; the work passed in relies on
  // it, as it captures ports by reference.
  auto done = ports.blocking->submit([w = std::move(work)]() mutable { return Completed{w()}; }).wait();
  if (!done) return core::fail(std::string(failed_prefix) + done.error().message);
  return std::move(done->result);
}

core::Status ask_ai_steps(const InstallPorts& ports, const ask_ai_models::LocalModelEntry& entry) {
  // Refused before a permit is taken or a download record started, so a retired model leaves only
  // the log line.
  if (entry.id == "qwen3.5-9b" || entry.id == "qwen3-8b") {
    log("warn", "retired_model_install_rejected", Value{{"model", std::string(entry.id)}});
    return core::fail(std::string(kRetiredModel));
  }
  // Declared outside the condition, so that the permit is held until the function returns and not
  // just to the end of the if block.
  std::optional<Permit> gemma;
  if (entry.asset_source == ask_ai_models::AssetSource::ManagedGemma || entry.id == ask_ai_models::kExperimentalEmbeddingModel) {
    gemma = Permit::take(g_gemma_permit);
    if (!gemma) return core::fail(std::string(kGemmaBusy));
  }
  auto ask_ai = Permit::take(g_ask_ai_permit);
  if (!ask_ai) return core::fail(std::string(kAskAiBusy));
  const std::string id(entry.id);
  ask_ai_models::emit_download_progress(ports.emit, id, 0, entry.size_bytes, "Preparing local model runtime", true, std::nullopt);
  // The download analytics record of the model, current on the thread that downloads it; saved
  // bytes of the weights make it a resumed download.
  const std::string_view model_type = entry.role == ask_ai_models::ModelRole::Embedding ? "embedding"
                                      : entry.summary_supported                         ? "summary"
                                                                                        : "other";
  // The saved bytes are read before the install starts; afterwards they would no longer tell a
  // resumed download from a new one.
  auto download = analytics_downloads::start_download(id, model_type, entry.size_bytes,
                                                      ask_ai_models::partial_download_bytes(entry) > 0);
  auto done = run_install_blocking(ports, kInstallTaskFailed, [&ports, entry, download] {
    return analytics_downloads::run_with_download_context(
        download, [&] { return ask_ai_models::install_model_files(ports.emit, entry); });
  });
  core::Status result = done ? core::Status{}
                             : core::Status(std::unexpected(done.error()));
  // Closes the record on both outcomes, so it must come before the early return for a failure.
  analytics_downloads::finish_download(download, result ? std::nullopt : std::optional<std::string>(result.error().message));
  if (!result) {
    ask_ai_models::emit_download_progress(ports.emit, id, 0, entry.size_bytes, "Installation failed; retry to resume", false,
                                          result.error().message);
    return result;
  }
  ask_ai_models::emit_download_progress(ports.emit, id, entry.size_bytes, entry.size_bytes, "Local model ready", false,
                                        std::nullopt);
  // Only the error matters here: if the state cannot be produced, the install is reported as
  // failed although its files are in place.
  TRY(ask_ai_models::models_state_task(ports.workspace));
  return {};
}

// Declared ahead because speech_steps ends by calling it.
core::Status speaker_stage(const InstallPorts& ports, const std::string& id, uint64_t speech_total);

core::Status speech_steps(const InstallPorts& ports, std::string_view model_id) {
  const auto asset = TRY(asset_download::prepare::resolve_whisper_model_asset(model_id));
  const auto folder = TRY(asset_download::prepare::whisper_models_dir());
  const auto partial = local_ai_models::partial_download_path(folder, asset.file, asset.bytes);
  std::error_code ec;
  const auto partial_size = std::filesystem::file_size(partial, ec);
  // No readable partial counts as 0, and one larger than the asset is capped: 120 bytes on disk
  // for an asset of 100 count as 100.
  const uint64_t saved = ec ? 0 : std::min<uint64_t>(asset.bytes, partial_size);
  // Errors up to this line return with no download begun. Once it succeeds, the path must reach
  // finish_whisper_download, so the later steps collect their error in done instead of returning
  // at once.
  TRY(asset_download::prepare::begin_whisper_download(model_id, saved, asset.bytes));
  log("info", "whisper_download_requested",
      Value{{"model", std::string(model_id)}, {"proxy_mode", "system"}, {"phase", "download"}});
  const std::string id(model_id);
  // The runtime package and the model are one download record, current on the thread that
  // fetches both.
  auto download = analytics_downloads::start_download(id, "transcription", asset.bytes, saved > 0);
  auto done = run_install_blocking(ports, kWhisperTaskFailed, [&ports, id, download]() -> core::Result<local_ai_models::WhisperModelVerification> {
    return analytics_downloads::run_with_download_context(
        download, [&]() -> core::Result<local_ai_models::WhisperModelVerification> {
          // The runtime comes first, and its failure returns from the inner function before the
          // model is fetched.
          TRY(local_ai_runtime_packages::install_runtime_package(
              local_ai_runtime::RuntimeComponent::Asr, "system",
              asset_download::whisper_progress_sinks(ports.emit, asset_download::AssetKind::SpeechRuntime, id), id));
          return local_ai_models::ensure_whisper_model(ports.emit, id);
        });
  });
  // Must precede the speaker stage: speech_download_status shows the install's own status only
  // when the Whisper download of the same model is not running.
  local_ai_models::finish_whisper_download(done ? std::nullopt : std::optional<std::string>(done.error().message));
  analytics_downloads::finish_download(download, done ? std::nullopt : std::optional<std::string>(done.error().message));
  local_ai_models::log_whisper_download_outcome(id, "system", asset.bytes, done);
  if (!done) return std::unexpected(done.error());
  return speaker_stage(ports, id, asset.bytes);
}

// Stops at the maximum: the test asks whether b exceeds the room left above a, so the sum is
// formed only when it fits.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The speaker models are a second stage; a failure other than a cancellation leaves the speech
// model installed. While it downloads, the model's status counts the speech model's bytes and the
// bundle's together.
core::Status speaker_stage(const InstallPorts& ports, const std::string& id, uint64_t speech_total) {
  core::Result<Value> bundle = ports.speaker_backend ? ports.speaker_backend()
                                                     : core::Result<Value>(core::fail(std::string(kSpeakerModelsAbsent)));
  // Nothing is left to fetch. An error from the backend does not end the stage: the byte counts
  // are then taken as 0 and the models are still awaited.
  if (bundle && member(*bundle, "ready") == true) return {};
  const auto bytes_of = [&](const char* key) -> uint64_t {
    return bundle ? core::json::as_unsigned(member(*bundle, key)).value_or(0) : 0;
  };
  const uint64_t grand_total = saturating_sum(speech_total, bytes_of("total_bytes"));
  // Reports the bundle's bytes on top of the finished speech model: with 100 bytes of speech and a
  // bundle of 50, a call with 20 shows 120 of 150. The values it needs are captured by copy, so it
  // does not depend on this frame.
  const auto progress = [id, speech_total, grand_total](uint64_t bytes) {
    const auto operation = asset_download::snapshot_asset_operation();
    set_install_status(id, Value{{"running", true},
                                 {"phase", "Downloading speaker models"},
                                 {"source", operation ? Value(asset_download::download_attempt_json(*operation)) : Value()},
                                 {"received_bytes", saturating_sum(speech_total, bytes)},
                                 {"total_bytes", grand_total}});
  };
  const auto cancelled = [id] { return is_cancel_requested(id); };
  log("info", "speaker_bundle_requested", Value{{"model", id}});
  // Shows the bytes already present before the wait begins, so the count does not restart from the
  // speech model alone.
  progress(bytes_of("present_bytes"));
  auto speakers = ports.await_speaker_models ? ports.await_speaker_models(progress, cancelled)
                                             : core::Status(core::fail(std::string(kSpeakerModelsAbsent)));
  if (speakers) {
    log("info", "speaker_bundle_ready", Value{{"model", id}});
    return {};
  }
  // Cancellation is recognised by its message text, so the speaker backend must return exactly
  // this message. It is the only failure passed on; others are logged and the install counts as
  // successful.
  if (speakers.error().message == local_ai_runtime_packages::kInstallCancelled) return std::unexpected(speakers.error());
  log("warn", "speaker_bundle_failed", Value{{"model", id}, {"error_class", "install_failed"}});
  return {};
}

}  // namespace

core::Status install_model(const InstallPorts& ports, std::string_view model_id, bool follow_up) {
  // A refused claim returns here, before the status is touched. Once it is granted there must be
  // no early return before end_install, which is why errors are gathered in result.
  TRY(begin_install(model_id));
  set_install_status(model_id, Value{{"running", true}, {"phase", "Preparing"}, {"received_bytes", 0}});
  const std::string attempt = core::new_uuid_v4();
  // A steady clock, so a change of the system time does not distort the elapsed time.
  const auto started = std::chrono::steady_clock::now();

  core::Status result;
  // The Ask AI catalogue is asked first, so an id known to both sides would be installed as an Ask
  // AI model.
  if (auto entry = ask_ai_models::catalog_entry(model_id))
    result = ask_ai_steps(ports, *entry);
  else if (is_batch_model(model_id))
    result = speech_steps(ports, model_id);
  else
    result = core::fail("Unknown speech model");

  // Read before end_install closes the install. An install that succeeded counts as not cancelled,
  // even when a cancel was requested too late.
  const bool cancelled = !result && is_cancel_requested(model_id);
  Value fields{{"model_id", std::string(model_id)},
               {"outcome", result ? "success" : "failed"},
               {"cancelled", cancelled},
               {"attempt_id", attempt},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}};
  // A cancelled install is logged as failed but without an error class, which keeps it apart from
  // real failures.
  if (!result && !cancelled) {
    fields["reason_code"] = "install-failed";
    fields["error_class"] = processing_progress::classify_error(result.error().message);
  }
  log(result ? "info" : "warn", "install_terminal", std::move(fields));
  end_install(model_id);
  // Written after a failure as well, so that the status does not stay at running; a cancelled and
  // a failed install both show "Paused" with their message.
  merge_install_status(model_id, Value{{"running", false},
                                       {"phase", result ? "Ready" : "Paused"},
                                       {"error", result ? Value() : Value(result.error().message)}});
  if (follow_up) {
    if (result) {
      const std::string id(model_id);
      (void)run_install_blocking(ports, "", [&ports, id]() -> core::Status {
        if (!ports.workspace) return {};
        auto ws = ports.workspace();
        if (!ws) return {};
        auto guard = workspace_database::lock_writer_checked((*ws)->writer());
        if (!guard) return {};
        auto_select_installed_model(guard->connection(), id);
        return {};
      });
    }
    // Runs after a failed install too; only the selection above needs success.
    if (ports.begin_model_check) ports.begin_model_check();
    if (ports.spawn_detached) ports.spawn_detached();
  }
  return result;
}

// Returns the install's error if there is one; the fresh model state is produced only after
// success.
core::Result<Value> install_model_task(const InstallPorts& ports, std::string_view model_id) {
  TRY(install_model(ports, model_id, true));
  return ask_ai_models::models_state_task(ports.workspace);
}

}  // namespace model_catalog
