/*
 * Takes a case through two halves that share the `attempt` record and the imported memo.
 * `import_case` checks the input file by its hash, uploads it, may plant an edited transcript, and
 * may move the stored source away, which it reports as a `PendingBackup`. `run_case` then submits
 * the work, polls the memo under short writer locks until no job is active, and either retries
 * once or judges the snapshot. Fields enter `attempt` as they become known, so an early error
 * return leaves what was learned so far.
 */
#include "evaluation_run/case_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "local_ai_models/file_hash.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using Seconds = std::chrono::duration<double>;

const Value& member(const Value& object, std::string_view name) { return core::json::member(object, name); }
// Only the JSON value true switches an option on; the text "true" does not.
bool is_true(const Value& object, std::string_view name) { return member(object, name) == Value(true); }
Value or_null(const Value& object, std::string_view name) { return member(object, name); }

// The model files' hash routine: its failure is the operating system's text alone.
core::Result<std::string> hash_file(const fs::path& path) {
  return local_ai_models::sha256_file(path, local_ai_models::never_stopped);
}

// The type test comes first, so a hash that is absent or not text counts as a mismatch instead of
// skipping the check.
bool same_text(const Value& v, const std::string& text) { return v.is_string() && v.get<std::string>() == text; }

// The guard holds the writer for as long as it lives, which is why the polling loop closes its
// scope before it sleeps.
core::Result<workspace_database::WriterGuard> lock(workspace::WorkspaceState& ws) {
  return workspace_database::lock_writer_checked(ws.writer());
}

// Exists only while the stored source sits under the `backup` name; `run_case` moves it back
// before the retry.
struct PendingBackup {
  fs::path source, backup;
};

// The first half: the fixture checked and imported, the scenario prepared.
core::Result<std::optional<PendingBackup>> import_case(const CaseServices& s, const Value& test_case, const Value& job,
                                                       Value& attempt) {
  const Value& input = member(test_case, "input_path");
  if (!input.is_string()) return core::fail("Missing input path");
  const fs::path path = input.get<std::string>();
  const std::string digest = TRY(hash_file(path));
  if (!same_text(member(test_case, "sha256"), digest)) return core::fail("Fixture hash changed before import");

  const auto import_start = s.clock->mono_now();
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  const std::string id = TRY(workspace::upload_begin(s.import, path.filename().string(), size));
  // Stored before any bytes are copied, so a failed upload still names its memo. `run_case` reads
  // the id back from here.
  attempt["memo_id"] = id;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  core::fs::UniqueFd file(fd);
  uint64_t offset = 0;
  for (;;) {
    std::vector<uint8_t> chunk(kImportChunkBytes);
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    // The offset grows by what was really read, so short reads leave no gap. A file of 2,500,000
    // bytes read in full chunks goes out at offsets 0, 1,048,576 and 2,097,152, the last chunk
    // with 402,848 bytes.
    TRY(workspace::upload_chunk(s.import, id, offset, std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n))));
    offset += static_cast<uint64_t>(n);
  }
  // Both processing switches are off because `run_case` submits the work itself, with the job's
  // settings and its own time measurement.
  TRY(workspace::upload_finish(s.import, id,
                               Value{{"process", false},
                                     {"automatic_processing", false},
                                     {"language", or_null(job, "language")},
                                     {"title", or_null(test_case, "id")}}));
  attempt["import_seconds"] = Seconds(s.clock->mono_now() - import_start).count();

  workspace::WorkspaceState& ws = s.import.ws;
  if (const Value& retained = member(test_case, "retained_transcript_path"); retained.is_string()) {
    if (core::json::member_text(job, "target") != "processing")
      return core::fail("Retained transcripts require processing evaluation");
    const fs::path retained_path = retained.get<std::string>();
    const uint64_t retained_size = fs::file_size(retained_path, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // Checked before hashing, so an oversized file costs no full read. The read below carries the
    // same limit for a file that grows in between; exactly 16,777,216 bytes still pass.
    if (retained_size > kRetainedTranscriptMaxBytes) return core::fail("Retained transcript identity changed");
    const std::string retained_digest = TRY(hash_file(retained_path));
    if (!same_text(member(test_case, "retained_transcript_sha256"), retained_digest))
      return core::fail("Retained transcript identity changed");
    const std::string text = TRY(core::fs::read_file(retained_path, kRetainedTranscriptMaxBytes));
    auto parsed = core::json::parse(text);
    if (!parsed) return core::fail(parsed.error().message);
    // The case's `sha256` is known by now to be the text that matched the input file, so a
    // transcript without `fixture_sha256` cannot pass as one absent value equal to another.
    const Value& fixture_sha = member(*parsed, "fixture_sha256");
    if (fixture_sha != member(test_case, "sha256") || !member(*parsed, "segments").is_array())
      return core::fail("Retained transcript does not match the fixture");
    {
      // Load, change and save happen under one guard, so no other holder of the writer can change
      // the memo in between.
      auto guard = TRY(lock(ws));
      Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", id));
      memo["segments"] = member(*parsed, "segments");
      memo["speaker_names"] = member(*parsed, "speaker_names");
      const Value& revision = member(memo, "revision");
      // Revision 4 becomes 5; an absent, negative or non-integer revision starts at 1.
      memo["revision"] = revision.is_number_integer() && revision.get<int64_t>() >= 0 ? Value(revision.get<int64_t>() + 1)
                                                                                      : Value(1);
      memo["asr_complete"] = true;
      memo["status"] = "ready";
      memo["speaker_diarization"] = Value{{"state", "complete"}, {"origin", "retained-edited-transcript"}};
      TRY(workspace_database::save_record(guard.connection(), "memo", memo));
    }
    attempt["retained_transcript_sha256"] = member(test_case, "retained_transcript_sha256");
    attempt["source_role"] = "retained-edited-transcript; ASR not executed in this attempt";
  }

  if (!is_true(job, "source_unavailable_once")) return std::optional<PendingBackup>();
  auto guard = TRY(lock(ws));
  const Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", id));
  const Value& source = member(memo, "source_path");
  if (!source.is_string()) return core::fail("Imported source is missing");
  // Links are resolved before the folder test, so a link inside the uploads folder that points
  // elsewhere is judged by its target.
  const fs::path canonical = fs::canonical(source.get<std::string>(), ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  const fs::path uploads = fs::weakly_canonical(ws.data_dir() / "uploads");
  // Compares whole path components: `/d/uploads-old/a.wav` shares the text `/d/uploads` but not
  // the component, so it is refused. The uploads folder itself is refused too.
  auto [end, _] = std::mismatch(uploads.begin(), uploads.end(), canonical.begin(), canonical.end());
  if (end != uploads.end() || canonical == uploads)
    return core::fail("Lifecycle scenario source escaped isolated imports");
  fs::path backup = canonical;
  // Turns `a.wav` into `a.evaluation-unavailable` in the same folder, so the rename stays within
  // one directory.
  backup.replace_extension("evaluation-unavailable");
  // The link itself is examined, not its target, so even a dangling link under the backup name
  // counts as taken.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found)
    return core::fail("Lifecycle scenario backup already exists");
  // No-replace: the check above and the rename are one step for a file that appears between them.
  TRY(core::fs::rename_noreplace(canonical, backup));
  attempt["source_unavailable_once"] = true;
  return std::optional<PendingBackup>(PendingBackup{canonical, backup});
}

// Gives none for anything that is not a number and for infinities and NaN; the sign is left to the
// caller.
std::optional<double> finite_number(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

core::Status run_case(const CaseServices& s, const fs::path& run_dir, const Value& test_case, const Value& job,
                      Value& attempt) {
  std::optional<PendingBackup> backup = TRY(import_case(s, test_case, job, attempt));
  const std::string memo_id = attempt["memo_id"].get<std::string>();
  workspace::WorkspaceState& ws = s.import.ws;
  const bool processing = core::json::member_text(job, "target") == "processing";
  const std::string label = test_case.is_object() && member(test_case, "id").is_string()
                                ? member(test_case, "id").get<std::string>()
                                : std::string("case");
  // Redaction stays on unless the job holds the boolean false; an absent value or the text "false"
  // keeps it on.
  const bool redact = member(job, "redact_personal").is_boolean() ? is_true(job, "redact_personal") : true;
  const bool recording_scope = is_true(job, "diagnostics_recording_scope");
  const Value& timeout_value = member(job, "timeout_seconds");
  // A non-negative integer is accepted whether the JSON value holds it as signed or unsigned.
  // Anything else, such as -1, 90.5 or a text, gives the default of 7200 seconds.
  const uint64_t timeout = timeout_value.is_number_unsigned() ? timeout_value.get<uint64_t>()
                           : timeout_value.is_number_integer() && timeout_value.get<int64_t>() >= 0
                               ? static_cast<uint64_t>(timeout_value.get<int64_t>())
                               : kDefaultCaseTimeoutSeconds;
  // Zero is a valid delay and cancels at the first look; a negative or unusable value means no
  // cancellation by time.
  const std::optional<double> cancel_after = [&]() -> std::optional<double> {
    auto d = finite_number(member(job, "cancel_after_seconds"));
    return d && *d >= 0 ? d : std::nullopt;
  }();

  const Value request{{"model", or_null(job, "model")},
                      {"language", or_null(job, "language")},
                      {"whisper_window_strategy", or_null(job, "whisper_window_strategy")},
                      {"summary_after_transcript", processing}};
  // A retry sends this same request again, so both passes run with equal settings.
  auto submit = [&]() -> core::Status {
    TRY(s.submit(memo_id, processing ? "generate" : "transcribe", request, processing));
    return {};
  };

  // Set once, before the first submission: the time limit, the stage times and
  // `processing_seconds` therefore span both passes and the work between them.
  const auto clock_start = s.clock->mono_now();
  auto elapsed = [&] { return s.clock->mono_now() - clock_start; };
  TRY(submit());
  // Kept across passes, so a stage is logged only when the status differs from the last one seen.
  // It starts empty, which makes the first look log an entry.
  std::optional<std::string> previous_status;
  bool retried = false;
  Value last_view = Value::object();

  // Runs at most twice, because `retried` lets the `continue` below happen only once.
  for (;;) {
    // One monitoring pass.
    bool cancel_requested = false;
    // These flags start afresh in the second pass, so a retried case is judged by its own result,
    // while `cancel_requested` in `attempt` stays true.
    std::optional<core::Clock::MonoTime> cancel_instant;
    bool timed_out = false;
    for (;;) {
      {
        auto guard = TRY(lock(ws));
        last_view = TRY(storage::load_memo_processing_view(guard.connection(), memo_id));
      }
      const Value& status_value = member(last_view, "status");
      const std::string status = status_value.is_string() ? status_value.get<std::string>() : "unknown";
      if (previous_status != status) {
        attempt["stages"].push_back(Value{{"stage", status}, {"at_seconds", Seconds(elapsed()).count()}});
        previous_status = status;
      }
      const Value& progress = member(last_view, "processing_progress");
      const Value& total = member(progress, "total");
      std::error_code ec;
      // Each trigger needs its own job option. The embeddings one waits for a running phase with
      // more than one item in total; the marker one looks for a file in the run folder, and a
      // failed lookup just counts as absent.
      const bool trigger =
          (cancel_after && *cancel_after <= Seconds(elapsed()).count()) ||
          (is_true(job, "cancel_during_speaker_embeddings") && core::json::member_text(progress, "phase") == "embeddings" &&
           core::json::member_text(progress, "state") == "running" && total.is_number() && total.get<double>() > 1) ||
          (is_true(job, "cancel_on_diarize_marker") && fs::is_regular_file(run_dir / "cancel-diarize", ec));
      // One stop per case: neither later polls nor the retry pass cancel again.
      if (trigger && !cancel_requested && !retried) {
        // Taken before the stop call, so `cancel_drain_ms` includes the time that call takes.
        cancel_instant = s.clock->mono_now();
        attempt["cancel_progress_phase"] = member(progress, "phase");
        TRY(s.stop_processing(memo_id));
        attempt["cancel_requested"] = true;
        cancel_requested = true;
      }
      // Asked before the time limit, so a case found idle counts as finished even when it is late.
      if (!s.has_active_job()) break;
      // Compares whole seconds: with a limit of 5, 5.9 seconds still pass and 6.0 time out.
      if (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count()) > timeout) {
        timed_out = true;
        break;
      }
      s.clock->sleep_for(kCasePoll);
    }

    if (timed_out) {
      (void)s.stop_processing(memo_id);
      // The drain has its own clock, since the case's limit is already used up.
      const auto drain_start = s.clock->mono_now();
      bool drained = true;
      while (s.has_active_job()) {
        if (s.clock->mono_now() - drain_start > kTimedOutDrainLimit) {
          drained = false;
          break;
        }
        s.clock->sleep_for(kCasePoll);
      }
      const auto elapsed_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->mono_now() - drain_start).count();
      const Value& generation = member(last_view, "generation");
      runtime_journal::record("evaluation", "stage_detail",
                            Value{{"task_id", member(generation, "id")},
                                  {"memo_id", memo_id},
                                  {"attempt_id", member(generation, "log_attempt_id")},
                                  {"stage", "worker"},
                                  {"outcome", "timed_out"},
                                  {"reason_code", "evaluation_timeout"},
                                  {"worker_complete", drained},
                                  {"elapsed_ms", elapsed_ms}});
      // A job that is still active would run into whatever follows, so this failure has its own
      // text, apart from the ordinary timeout below.
      if (!drained) return core::fail("Timed-out pipeline failed to drain; abort evaluation");
      attempt["processing_seconds"] = Seconds(elapsed()).count();
      // A failed snapshot is passed over here, so the timeout remains the reported error.
      if (auto snapshot = s.memo_snapshot(memo_id)) attempt["memo"] = *snapshot;
      return core::fail("Evaluation attempt timed out and was cancelled");
    }

    attempt["processing_seconds"] = Seconds(elapsed()).count();
    if (cancel_instant)
      attempt["cancel_drain_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->mono_now() - *cancel_instant).count();
    Value snapshot = TRY(s.memo_snapshot(memo_id));
    // Changes the snapshot in place, so the diagnostics, the enrollment and the stored memo all
    // see the adjusted form.
    s.timing_validation_view(snapshot);

    // A moved source leads to a retry whether or not the pass was cancelled; without one, the job
    // must ask for it and a cancellation must have happened.
    if (!retried && (backup || (cancel_requested && is_true(job, "retry_after_cancel")))) {
      // Keeps the first pass's result apart, because `memo` and `status` in `attempt` describe the
      // last pass.
      Value before{{"memo", snapshot},
                   {"processing_seconds", Seconds(elapsed()).count()},
                   {"status", cancel_requested ? "cancelled" : "failed"}};
      if (is_true(job, "export_diagnostics"))
        before["diagnostics"] = TRY(s.capture_diagnostics(label + "-before-retry", snapshot, redact, recording_scope));
      attempt["before_retry"] = std::move(before);
      if (backup) {
        // The source must be back before the second submission, or that pass would miss it as
        // well. The rename refuses to overwrite a file that has since appeared under the old name.
        TRY(core::fs::rename_noreplace(backup->backup, backup->source));
        backup.reset();
      }
      TRY(submit());
      attempt["retry_count"] = 1;
      retried = true;
      continue;
    }

    if (is_true(job, "evaluate_voiceprint_enrollment") && !cancel_requested)
      attempt["voiceprint_enrollment"] = TRY(s.voice_enrollment(memo_id, snapshot));
    const Value& summaries = member(snapshot, "summaries");
    const bool summary_saved = summaries.is_array() && !summaries.empty();
    attempt["memo"] = snapshot;
    attempt["summary_requested"] = processing;
    attempt["summary_saved"] = summary_saved;
    std::string status;
    // Cancellation outranks the memo's own state. Otherwise processing also needs a saved summary:
    // a planted transcript has already set `ready` and `asr_complete`, so those two alone would
    // not show that this run produced anything.
    if (cancel_requested) status = "cancelled";
    else if (core::json::member_text(snapshot, "status") == "ready" && is_true(snapshot, "asr_complete") &&
             (!processing || summary_saved))
      status = "completed";
    else status = "failed";
    attempt["status"] = status;
    // A failed case is a recorded outcome, not an error of this function, which still returns
    // success.
    if (status == "failed") attempt["error"] = member(snapshot, "error");
    attempt["persisted"] = true;
    // Hashed again after the run and only recorded here, so a reader can compare it with the
    // case's `sha256`. `import_case` has already ensured that `input_path` is a text.
    attempt["source_sha256_after"] = TRY(hash_file(member(test_case, "input_path").get<std::string>()));
    if (is_true(job, "export_diagnostics")) {
      attempt["diagnostic_sdk_flush"] = true;
      attempt["diagnostics"] = TRY(s.capture_diagnostics(label, snapshot, redact, recording_scope));
    }
    return {};
  }
}

}  // namespace evaluation
