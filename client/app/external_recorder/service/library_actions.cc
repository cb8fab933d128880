#include "external_recorder/service/library_actions.h"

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
  if (!chosen) return {};
  if (chosen->empty() || !chosen->is_absolute()) return core::fail(kChooseLocalFolderText);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(*chosen, ec);
  if (ec) return core::fail(ec.message());
  if (!std::filesystem::is_directory(resolved, ec) || ec) return core::fail(kChooseLocalFolderText);
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& preferences = d["preferences"];
    if (!preferences.is_object()) preferences = Value::object();
    preferences["destination"] = resolved.string();
    return Value(nullptr);
  }));
  // The document's update has published the state again.
  return {};
}

}  // namespace external_recorder::service
