/*
 * Defines the JSON form of the recorder's published state and writes its state files through one
 * replace routine. The schema functions tie member names to fields for the JSON conversions. The
 * write functions turn a record into text first and then call replace_state_file, so a record that
 * fails its check never touches the file on disk. The writes share one clock pointer, which tests
 * can swap.
 */
#include "recording/state_documents.h"

#include <atomic>
#include <chrono>

#include "core/fs.h"
#include "core/journal.h"

namespace recording {

namespace cj = core::json;
using namespace std::chrono_literals;

namespace {

// Atomic so that it can be set while another thread writes a file; the release store pairs with
// the acquire load in replace_state_file. Null until set.
std::atomic<const core::Clock*> g_clock{nullptr};

// Options common to the state files: mode 0600 lets only the owner read and write them, and two
// retry waits mean at most three attempts, with 40 ms of waiting in all.
core::Status replace_state_file(const std::filesystem::path& path, const std::string& text) {
  return core::fs::atomic_replace(path, text,
                                  {.naming = core::fs::TempNaming::ExtensionUuidTmp,
                                   .mode = 0600,
                                   .fsync = true,
                                   .retry_waits = {10ms, 30ms},
                                   .clock = g_clock.load(std::memory_order_acquire)});
}

}  // namespace

const cj::Schema<LiveTranscriptionControl>& LiveTranscriptionControl::schema() {
  using L = LiveTranscriptionControl;
  // Built once, on the first call; the language makes that initialisation thread-safe, and later
  // calls return the same object.
  static const auto s = cj::Schema<L>("LiveTranscriptionControl")
                            .field(cj::required("session_id", &L::session_id))
                            .field(cj::required("enabled", &L::enabled))
                            .field(cj::required("state", &L::state))
                            .field(cj::required("started_at", &L::started_at))
                            .field(cj::required("revision", &L::revision));
  return s;
}
std::string LiveTranscriptionControl::to_json() const { return cj::to_text(*this); }
cj::Value LiveTranscriptionControl::to_value() const { return cj::to_value(*this); }

const cj::Schema<RecordingSnapshot>& RecordingSnapshot::schema() {
  using S = RecordingSnapshot;
  // The names given here are the ones in the JSON, so renaming a struct member leaves the document
  // alone, while changing a string changes it for its readers.
  static const auto s = cj::Schema<S>("RecordingSnapshot")
                            .field(cj::required("phase", &S::phase))
                            .field(cj::required("session", &S::session))
                            .field(cj::required("seconds", &S::seconds))
                            .field(cj::required("levels", &S::levels))
                            .field(cj::required("error", &S::error))
                            .field(cj::required("preferences", &S::preferences))
                            .field(cj::required("detected_meetings", &S::detected_meetings))
                            .field(cj::required("prompt", &S::prompt))
                            .field(cj::required("saved", &S::saved))
                            .field(cj::required("meeting_notice", &S::meeting_notice))
                            .field(cj::required("retry_meeting", &S::retry_meeting))
                            .field(cj::required("detection_error", &S::detection_error))
                            .field(cj::required("playback_output_status", &S::playback_output_status))
                            .field(cj::required("live_transcription_control", &S::live_transcription_control))
                            .field(cj::required("live_transcription_available", &S::live_transcription_available));
  return s;
}
std::string RecordingSnapshot::to_json() const { return cj::to_text(*this); }
cj::Value RecordingSnapshot::to_value() const { return cj::to_value(*this); }

core::Status write_session_file(const std::filesystem::path& path, const Session& session) {
  // A session the reader would refuse is not written: it would read back as nothing to recover.
  return replace_state_file(path, TRY(cj::to_checked_pretty_text(session)));
}

// Unlike the session and checkpoint writers, this one has no serialisation error to pass on: its
// errors come from the file step.
core::Status write_recording_preferences(const std::filesystem::path& path, const RecordingPreferences& preferences) {
  return replace_state_file(path, preferences.to_pretty_json());
}

// A checkpoint that fails the check returns before the replace, and the file from an earlier save
// stays.
core::Status write_live_checkpoint_file(const std::filesystem::path& path, const LiveTranscriptCheckpoint& checkpoint) {
  return replace_state_file(path, TRY(cj::to_checked_pretty_text(checkpoint)));
}

core::Status write_transcript_checkpoint(const std::filesystem::path& path, const LiveTranscriptCheckpoint& checkpoint,
                                         const CheckpointSummary& summary) {
  auto written = write_live_checkpoint_file(path, checkpoint);
  const bool final_status = checkpoint.status == "finished" || checkpoint.status == "error";
  // Keeps routine saves out of the journal: a successful write returns here unless the status is
  // "finished" or "error", while a failed one is recorded whatever its status.
  if (written && !final_status) return written;
  runtime_journal::record("recording.live", "checkpoint_persisted",
                          {{"session_id", checkpoint.session_id},
                           {"model_id", checkpoint.model},
                           {"status", checkpoint.status},
                           {"revision", checkpoint.revision},
                           {"segment_count", summary.segment_count},
                           {"processed_samples", summary.processed_samples},
                           {"checkpoint_persisted", written.has_value()}});
  return written;
}

void set_state_file_clock_for_tests(const core::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace recording
