#pragma once
// The live job of one batch item's transfer, as the recorder view shows it while the bytes
// arrive: it carries the batch's id, so the page adds its received bytes to the batch's line.
// The transfer's own reports (the service's, see service::download_transfer_reports) fill in the
// counts meanwhile; these calls set what the batch run knows before and after.
#include <string_view>

#include "core/json.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::batches {

// Replaces the live job whole: the item's id, the batch, the session, the file, phase "preparing",
// no bytes yet and the file's size (null when the listing gave none).
void publish_item_job_preparing(RecorderService& service, std::string_view batch_id, std::string_view session_id,
                                std::string_view item_id, const transport::DeviceFile& file);
// The received copy {path, sha256, size_bytes, source_copy} was published: the job is saved with
// the original's final count; changes nothing when the live job is another one.
void publish_item_job_saved(RecorderService& service, std::string_view item_id, const core::json::Value& copy);
// A problem after the copy was saved that leaves the copy good (a receipt left behind); changes
// nothing when the live job is another one.
void publish_item_job_warning(RecorderService& service, std::string_view item_id, std::string_view warning);

}  // namespace external_recorder::batches
