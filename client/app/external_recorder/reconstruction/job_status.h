#pragma once
// Small operations on reconstruction records: the status change of a reconstruction job, which
// stamps status, error and time together and hands the record to the job store, and the count of
// merged entries.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace external_recorder::reconstruction {

// The job store: saves the record under its run key and publishes; a stored cancellation wins and
// turns the job it is handed into "canceled".
using StoreJob = std::function<core::Status(const std::string& run_key, core::json::Value& job)>;

// Sets `status`, `error` (null when none) and `updated_at`, stores the job under its `run_key`
// (empty when missing or not text) and returns the job as built here, whatever the store made of
// its own copy (a stored cancellation stays cancelled); the store's error otherwise.
core::Result<core::json::Value> set_job_status(const StoreJob& store, core::json::Value job, std::string_view status,
                                               std::optional<std::string> error,
                                               const core::Clock& clock = core::real_clock());

// Elements whose `status` is exactly the text "merged".
size_t count_merged(const core::json::Value& entries);

}  // namespace external_recorder::reconstruction
