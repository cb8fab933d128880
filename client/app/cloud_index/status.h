#pragma once
// The read side of a recording's index: the status the front end shows (and a build answers
// with), the run list, and the gate that keeps cloud AI from answering with default excerpts
// while advanced retrieval is switched on for the recording.
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_index {

inline constexpr std::string_view kRetrievalGate =
    "Advanced cloud retrieval is enabled for this recording. Review its current index and embedding destination, "
    "or explicitly disable it before using default excerpts.";

core::Result<core::json::Value> index_status(storage::Connection& conn, std::string_view memo_id);
// Run payloads, newest first.
core::Result<std::vector<core::json::Value>> list_runs(storage::Connection& conn, std::string_view memo_id);
core::Status check_retrieval_choice(storage::Connection& conn, std::string_view memo_id,
                                    const core::json::Value& submission);

}  // namespace cloud_index
