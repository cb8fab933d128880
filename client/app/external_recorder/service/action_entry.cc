#include "external_recorder/service/action_entry.h"

#include <unordered_set>

#include "core/time.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::service {

using core::json::Value;

const std::vector<RecorderActionWord>& recorder_action_words() {
  using H = RecorderHandler;
  static const std::vector<RecorderActionWord> words = {
      {"scan/start", H::ScanStart},
      {"scan/stop", H::ScanStop},
      {"connect", H::Connect},
      {"connect/trusted", H::Connect},
      {"authenticate", H::Connect},
      {"files/refresh", H::Connect},
      {"disconnect", H::Disconnect},
      {"forget", H::Disconnect},
      {"device_info/refresh", H::DeviceInfoRefresh},
      {"batch/start", H::BatchStart},
      {"batch/retry", H::BatchContinue},
      {"batch/resume", H::BatchContinue},
      {"batch/cancel", H::BatchCancel},
      {"queue/cleanup", H::QueueCleanup},
      {"sync/exclude", H::SyncExclude},
      {"sync/allow", H::SyncAllow},
      {"deletion/prepare", H::DeletionPrepare},
      {"deletion/confirm", H::DeletionConfirm},
      {"deletion/close", H::DeletionClose},
      {"memo-original/delete", H::MemoOriginalDelete},
      {"download/start", H::DownloadStart},
      {"download/cancel", H::DownloadCancel},
      {"destination/select", H::DestinationSelect},
      {"destination/reveal", H::DestinationReveal},
      {"result/open", H::ResultOpen},
      {"result/reveal", H::ResultOpen},
      {"preferences/set", H::PreferencesSet},
      {"diagnostics/show", H::DiagnosticsShow},
      {"reconstruction/run", H::ReconstructionRun},
      {"reconstruction/retry", H::ReconstructionRun},
      {"reconstruction/manual", H::ReconstructionManual},
      {"reconstruction/cancel", H::ReconstructionCancel},
      {"reconstruction/undo", H::ReconstructionUndo},
      {"reconstruction/restore-filtered", H::ReconstructionRestoreFiltered},
  };
  return words;
}

std::optional<RecorderActionWord> find_recorder_action(std::string_view word) {
  for (const RecorderActionWord& entry : recorder_action_words())
    if (entry.word == word) return entry;
  return std::nullopt;
}

core::Result<Value> dispatch_recorder_action(RecorderService& service, std::string_view word, const Value& body,
                                             const RecorderHandlerRunner& run) {
  // While an upgrade holds the recorder only the diagnostics folder may be shown.
  if (service.firmware_fence_raised() && word != "diagnostics/show") return core::fail(kFenceRefusalText);
  const std::optional<RecorderActionWord> action = find_recorder_action(word);
  if (!action) return core::fail(kUnknownRecorderActionText);
  TRY(run(*action, body));
  return service.state_snapshot();
}

core::Result<std::string> required_json_str(const Value& body, std::string_view member) {
  const auto text = core::json::as_string(core::json::member(body, member));
  if (!text || text->empty()) return core::fail("Missing " + std::string(member));
  return std::string(*text);
}

core::Result<std::vector<std::string>> parse_selected_file_ids(const Value& body) {
  const Value& ids = core::json::member(body, "file_ids");
  if (!ids.is_array()) return core::fail(kSelectFirstText);
  if (ids.empty() || ids.size() > kMaxSelectedFiles) return core::fail(kSelectionCountText);
  std::vector<std::string> out;
  out.reserve(ids.size());
  std::unordered_set<std::string_view> seen;
  for (const Value& id : ids) {
    const auto text = core::json::as_string(id);
    if (!text || text->empty()) return core::fail(kInvalidSelectionText);
    if (!seen.insert(*text).second) return core::fail(kDuplicateSelectionText);
    out.emplace_back(*text);
  }
  return out;
}

int64_t now_millis(const core::Clock& clock) { return core::unix_millis(clock); }

}  // namespace external_recorder::service
