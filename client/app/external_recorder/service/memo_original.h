#pragma once
// "memo-original/delete": the recorder original of one imported recording is deleted only when
// the local recording is the verified copy of exactly that original. The memo's history record must
// name the connected recorder and be out of the trash, the original must still be listed, the document's
// copy record must carry the memo's checksum, and the original read again over the link must
// equal the source copy its history record names; then the two deletion steps run for that one file.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/deletion/deletion_actions.h"
#include "external_recorder/files/recorder_history.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::service {

inline constexpr const char* kKeepWhileCapturingText =
    "Recorder original was kept. Connect its recorder and stop capture before deleting the original.";
inline constexpr const char* kOriginalRecorderText = "Connect this recording's original recorder before deleting its source";
inline constexpr const char* kOriginalAbsentText =
    "Original is absent from the current device list; its deletion cannot be confirmed";
inline constexpr const char* kSourceMetadataText = "Recorder source metadata is incomplete";
inline constexpr const char* kReceiptMismatchText =
    "Current recorder receipt does not match this local recording. Original was kept.";
inline constexpr const char* kWentOfflineText = "Recorder went offline; original was kept";
inline constexpr const char* kSourceChangedText = "The recorder source changed. Its original was kept.";

struct MemoOriginalPorts {
  RecorderService* service = nullptr;
  batches::ManagementDocument* document = nullptr;
  // The stored memo record (with `deleted_at` and `recorder_source_sha256`) and the history record
  // that proves its recorder source (`device_id`, `file`), or the error.
  std::function<core::Result<files::RecordingWithHistory>(std::string_view memo_id)> load_memo;
  // The link slot under the link gate.
  std::function<core::Status(const deletion::LinkWork& work)> with_link;
  // The original read again over the held link equals `source_copy` (`size_bytes`, `sha256`).
  std::function<core::Result<bool>(transport::RecorderLink& link, const transport::DeviceFile& file,
                                   const core::json::Value& source_copy, const std::atomic<uint32_t>& cancel)>
      check_source_integrity;
  // The two deletion steps: the plan's id, then the confirmation.
  std::function<core::Result<std::string>(const core::json::Value& body)> prepare_deletion;
  std::function<core::Status(const core::json::Value& body)> confirm_deletion;
};

core::Status delete_memo_original(const MemoOriginalPorts& ports, const core::json::Value& body);

}  // namespace external_recorder::service
