/*
 * Checks a desktop request against state the caller passes in, then hands it to the file opener
 * or, for a new destination, to the preferences. The two open actions work from JSON values and
 * touch no service state. Choosing a destination claims the service's operation slot first and
 * writes to the management document last, so an early return leaves the stored folder as it was.
 */
#include "external_recorder/service/library_actions.h"

#include "external_recorder/preferences/library_folder.h"
#include "external_recorder/service/action_entry.h"

namespace external_recorder::service {

using core::json::Value;
namespace json = core::json;

core::Status show_diagnostics_folder(const Value& journal_status, const pinned::DesktopOpener& opener) {
  const auto directory = json::as_string(json::member(journal_status, "directory"));
  if (!directory || directory->empty()) return core::fail(kDiagnosticsLocationText);
  return pinned::open_recorder_library(std::filesystem::path(std::string(*directory)), opener);
}

core::Status open_saved_result(const Value& snapshot, const Value& body, bool reveal,
                               const pinned::DesktopOpener& opener) {
  const Value& job = json::member(snapshot, "job");
  const std::string wanted = TRY(required_json_str(body, "job_id"));
  const std::string current = TRY(required_json_str(job, "id"));
  // Only the job in the snapshot can be opened: a request for an older id, or for the current job
  // in a phase other than "saved", gets the same refusal.
  if (wanted != current || !json::text_is(json::member(job, "phase"), "saved"))
    return core::fail(kCurrentSavedRecordingText);
  const std::string path = TRY(required_json_str(job, "path"));
  return pinned::reveal_saved_file(path, reveal, opener);
}

core::Status select_destination(RecorderService& service, batches::ManagementDocument& document,
                                const FolderPicker& pick) {
  if (!pick) return core::fail(kFolderPickerUnavailableText);
  const ClaimedOperation claimed = TRY(service.begin_unowned_operation());
  const std::optional<std::filesystem::path> chosen = TRY(pick(kDestinationPickerTitle));
  // A closed chooser counts as success, so the caller sees no error.
  if (!chosen) return {};
  if (chosen->empty() || !chosen->is_absolute()) return core::fail(kChooseLocalFolderText);
  TRY(preferences::choose_recorder_library_folder(document, *chosen));
  // The document's update has published the state again.
  return {};
}

}  // namespace external_recorder::service
