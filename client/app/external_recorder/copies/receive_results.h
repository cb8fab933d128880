#pragma once
// The results of receive jobs that published a file but whose copy the management document never
// recorded (the program stopped in between): written into `copies` and onto the batch items the
// job served, then acknowledged, so that a result is applied once and never lost.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/files/pending_results.h"

namespace external_recorder::copies {

// The first error stops at the failing result; the results before it stay applied.
core::Status apply_receive_job_results(batches::ManagementDocument& document, const std::filesystem::path& data_dir);

// The heartbeat's first pass: the pending results, then the sweep of the cleanup storage. A
// failure sets the management error and is the only message, and the sweep does not run; the
// messages (joined by line breaks) become the live state's `error`.
std::vector<std::string> recovery_pass(batches::ManagementDocument& document, const std::filesystem::path& data_dir);

}  // namespace external_recorder::copies
