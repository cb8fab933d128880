#pragma once
// A stopped recording becomes its memo: the integrity record is written, the memo is built from the
// session, the audio header, the preferences and the live transcript draft, stored in one
// transaction, and the automatic-processing pass is started.
//
// Saving is idempotent: a memo with the session's id and the same audio path is returned as stored
// (a repair may update only its duration). Only the recorder worker thread saves. The workspace
// writer lock is held from the integrity write to the commit, so no other writer runs between the
// existence check, the title choice and the insert; the pass starts after the lock is released.
// The integrity record stays written when a later step fails; the memo and its live translation
// are stored together or not at all.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/live_draft.h"
#include "recording/session_record.h"
#include "recording/state_documents.h"
#include "storage/sqlite.h"

namespace workspace {
class Workspace;
}

namespace recording {

inline constexpr size_t kHighlightLimit = 126;
inline constexpr std::string_view kRecoveredWarning =
    "Recovered after recording was interrupted. Review the audio before processing.";
inline constexpr std::string_view kIdentityConflict = "Recording identity conflicts with an existing record.";
inline constexpr std::string_view kMemoMissing = "Recording memo is missing.";

// What a save asks of subsystems built elsewhere; registered by them at start-up. Empty services
// answer their pending errors (the automatic-processing pass is then only reported).
struct SaveServices {
  // pipeline::spawn_detached: the background pass that submits memos whose intents are due.
  std::function<void()> start_automatic_processing;
  // translation::adopt_live_translation, inside the save's transaction.
  std::function<core::Status(storage::Connection&, const Value& memo, const Value& live_transcript)>
      adopt_live_translation;
  CloudDraftChecks cloud;
  // Whether the local model runtimes are shutting down; unset, the process's runtime registry says.
  std::function<bool()> shutting_down;
};
void set_save_services(SaveServices services);
// Whether the local model runtimes are shutting down (the program is quitting): no pass is started then.
bool local_runtimes_shutting_down();
std::shared_ptr<const SaveServices> save_services();

struct SaveContext {
  workspace::Workspace& workspace;
  // The final live transcript the stop kept after draining live transcription.
  const std::optional<LiveTranscriptCheckpoint>& final_live_transcript;
  const core::Clock& clock = core::real_clock();
  // A live transcription still runs and its finalizer hands the recording on; otherwise the save
  // starts the automatic-processing pass.
  bool live_hands_on = false;
};

// The memo JSON (for an existing memo: as loaded) or the error text of the failed step.
core::Result<Value> save_recording_memo(const SaveContext& context, const Session& session, bool recovered,
                                        std::optional<double> known_duration);

std::string database_error_text(const core::Error& error);
core::Error captured_audio_error(const core::Error& reader_error);

}  // namespace recording
