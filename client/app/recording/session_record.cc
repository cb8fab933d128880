/*
 * Converts a Session to and from JSON and keeps the crash-recovery record on disk. Reading and
 * writing share the table in Session::schema(), so a member left out there is neither saved nor
 * restored. The two file functions must also agree on the temporary-file naming, because the
 * reader's sweep looks for what an interrupted write left behind.
 */
#include "recording/session_record.h"

#include <chrono>

#include "core/fs.h"
#include "core/owned_file.h"

namespace recording {

namespace cj = core::json;
using namespace std::chrono_literals;

// Built once on first use, which the language makes safe across threads, and shared by reference
// afterwards. A text lacking a required member is not accepted as a Session, while a defaulted one
// is filled in: without "output" it reads as "default". A new member should therefore be
// defaulted, or records already on disk stop being recoverable.
const cj::Schema<Session>& Session::schema() {
  static const auto s =
      cj::Schema<Session>("Session")
          .field(cj::required("id", &Session::id))
          .field(cj::required("title", &Session::title))
          .field(cj::required("folder_id", &Session::folder_id))
          .field(cj::required("started_at", &Session::started_at))
          .field(cj::required("microphone", &Session::microphone))
          .field(cj::required("system_audio", &Session::system_audio))
          .field(cj::defaulted("microphone_muted", &Session::microphone_muted))
          .field(cj::defaulted("output", &Session::output, std::string("default")))
          .field(cj::required("bookmarks", &Session::bookmarks))
          .field(cj::required("samples", &Session::samples))
          .field(cj::defaulted("meeting", &Session::meeting))
          .field(cj::defaulted("associated_apps", &Session::associated_apps))
          .field(cj::defaulted("draft_note", &Session::draft_note))
          .field(cj::defaulted("draft_note_time", &Session::draft_note_time))
          .field(cj::defaulted("cloud_audio_intent", &Session::cloud_audio_intent))
          .field(cj::defaulted("summary_language_preference", &Session::summary_language_preference))
          .field(cj::defaulted("transcription_language_preference", &Session::transcription_language_preference))
          .field(cj::defaulted("transcription_choice", &Session::transcription_choice))
          .field(cj::defaulted("live_model", &Session::live_model))
          .field(cj::defaulted("capture_integrity", &Session::capture_integrity))
          .field(cj::defaulted("playback_change_pending", &Session::playback_change_pending));
  return s;
}

core::Result<Session> Session::from_json(std::string_view text) { return cj::from_text<Session>(text); }

std::string Session::to_json() const { return cj::to_text(*this); }

std::string Session::to_pretty_json() const { return cj::to_pretty_text(*this); }

cj::Value Session::to_value() const { return cj::to_value(*this); }

core::Status write_active_session(const std::filesystem::path& path, const Session& session) {
  // A record the reader would refuse is not written: it would read back as nothing to recover.
  const std::string text = TRY(cj::to_checked_pretty_text(session));
  // The naming must stay the same as in read_active_session, or leftovers of killed writes would
  // no longer be swept.
  return core::fs::atomic_replace(path, text,
                                  {.naming = core::fs::TempNaming::ExtensionUuidTmp, .retry_waits = {10ms, 30ms}});
}

// Failures collapse into nullopt, so a caller cannot tell a missing record from a damaged one.
std::optional<Session> read_active_session(const std::filesystem::path& path, const core::Clock& clock) {
  (void)core::fs::sweep_stale_temps(path.parent_path(), core::fs::TempNaming::ExtensionUuidTmp,
                                    path.filename().string(), {.clock = &clock});
  // A file that is not the recorder's own (a link, a FIFO, a second name) is set aside unread.
  auto text = core::fs::read_owned_file_or_set_aside(path, "active-session", std::nullopt,
                                                     core::fs::kOwnedReadableByOthers);
  if (!text) return std::nullopt;
  auto session = Session::from_json(*text);
  // A text that does not parse is left on disk as it is; nothing here removes or rewrites it.
  if (!session) return std::nullopt;
  // Moves the session out of the result, which spares copying its highlights and strings.
  return std::move(*session);
}

}  // namespace recording
