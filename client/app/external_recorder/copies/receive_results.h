#pragma once
// The results of receive jobs that published a file but whose copy the management document never
// recorded (the program stopped in between): written into `copies` and onto the batch items the
// job served, then acknowledged, so that a result is applied once and never lost.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/files/pending_results.h"

namespace external_recorder::copies {

// The receipts that could not be recovered come back, each with its reason; the others applied.
core::Result<std::vector<files::HeldReceipt>> apply_receive_job_results(batches::ManagementDocument& document,
                                                                        const std::filesystem::path& data_dir);

// The text the recorder view shows for a receipt kept for review.
std::string held_receipt_message(const files::HeldReceipt& held);

using RecoveryJournal = std::function<void(std::string_view event, core::json::Value fields)>;

// The heartbeat's first pass: the pending results, then the sweep of the cleanup storage. A
// failure sets the management error; the messages (joined by line breaks) become the live
// state's `error`. Receipts set aside are journalled one by one.
std::vector<std::string> recovery_pass(batches::ManagementDocument& document, const std::filesystem::path& data_dir,
                                       const RecoveryJournal& journal);

}  // namespace external_recorder::copies
