#pragma once
// Receipts whose copy the recorder management document has not recorded yet: turned into pending
// results once the published files are proven to be the receipt's own, finishing a move whose
// outcome was not written down and a validated conversion that was not published. The
// acknowledgement ends a job's management once its copy is stored.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace external_recorder::files {

// The pending results, each {job_id, provenance, copy, source_copy}. The first receipt that cannot
// be read or recovered ends it with that error, and no result is answered.
core::Result<std::vector<core::json::Value>> recover_pending_results(const std::filesystem::path& data_dir);
core::Status acknowledge_job(const std::filesystem::path& data_dir, std::string_view job_id);
// A transfer's copy is recorded: acknowledge_job, then the clean-up of a receipt of the same job
// that an earlier process left unfinished (files::open_jobs_root).
core::Status acknowledge_transfer(const std::filesystem::path& data_dir, std::string_view job_id);

}  // namespace external_recorder::files
