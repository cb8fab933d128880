#pragma once
// The stop finalizer: after Stop hands over a recording whose live transcription is still
// draining, this detached thread waits for the live session's end, writes its result into the
// memo and asks the processing service to resume automatic work. Its outcome is seen only in the
// journal (module "recording.stop") and the memo.
//
// A cloud session's draft is committed here, in one transaction under the workspace writer lock,
// after proving the recording unchanged since Stop (not deleted, not stopped for processing, no
// newer cloud lifecycle, the same translation source) and checking the cloud's coverage of the
// captured audio. Any other draft is committed by the translation subsystem.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/live_draft.h"

namespace workspace {
class Workspace;
}

namespace recording {

using core::json::Value;

inline constexpr const char* kChangedAfterStop = "The recording changed after Stop; its cloud draft was preserved";
inline constexpr const char* kCloudIncompleteWarning =
    "Cloud transcription is incomplete. Local audio was saved; choose an audio upload explicitly to retry.";

// The fingerprint of a memo's transcript state: the lower-case SHA-256 of the compact JSON of its
// `segments`, `speaker_names` and `revision`. Taken at Stop, it proves later that nobody has
// touched the transcript since.
std::string memo_translation_source(const Value& memo);

// Sends a front-end event ("recording-updated").
using FinalizerEmit = std::function<void(std::string_view event, const Value& payload)>;

// What the finalizer asks of subsystems built elsewhere. Empty members answer their pending errors
// (the commit then fails with the outcome "error"); an empty shutdown probe means "not shutting down".
struct FinalizerServices {
  // translation::commit_live_draft (session id, stop source hash, live result document).
  std::function<core::Status(const std::string&, const std::string&, const Value&)> commit_live_draft;
  // translation::memo_translation_source: the memo's translation source hash.
  std::function<core::Result<std::string>(const Value& memo)> memo_translation_source;
  // cloud_ai::memo_lifecycle_generation; unset: read on the asking commit's writer connection.
  std::function<core::Result<uint64_t>(const std::string& memo_id)> memo_lifecycle_generation;
  CloudDraftChecks cloud;  // an empty hash uses transcript_timing::cached_file_sha256
  // ask_ai_runtime::is_shutting_down.
  std::function<bool()> is_shutting_down;
  // pipeline::spawn_detached with pipeline::resume_automatic_processing.
  std::function<void()> resume_automatic_processing;
};

struct StopFinalizerInput {
  // Waits for the live session's end and gives its result document (null when it cannot be built).
  std::function<Value()> await_live_result;
  workspace::Workspace* workspace = nullptr;
  std::string session_id;
  std::string stop_source_hash;
};

// The thread body; ends after its last journal entry.
void run_stop_finalizer(StopFinalizerInput input, const FinalizerServices& services,
                        const core::Clock& clock = core::real_clock());

// The local commit: the final live state is kept under "recording"."live_bilingual_snapshot" and its
// segments replace the memo's (when it has any), in one transaction under the workspace writer
// lock; nothing else of the memo changes. Nothing is written (success) when the memo left the state
// of Stop (another fingerprint), is no longer a transcript draft or is in the Trash. A final state
// carrying a live translation is then adopted by translation; when that fails the memo stays
// saved, nothing of the translation is, and the adoption's error is returned unannounced.
core::Status commit_local_live_draft(workspace::Workspace& ws, const std::string& session_id,
                                     const std::string& stop_source_hash, const Value& document,
                                     const FinalizerEmit& emit);

// The cloud commit alone (the memo unchanged on every failure).
core::Status commit_cloud_draft(workspace::Workspace& ws, const std::string& session_id,
                                const std::string& stop_source_hash, const Value& document,
                                const FinalizerServices& services, const core::Clock& clock);

}  // namespace recording
