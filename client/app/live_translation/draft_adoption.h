#pragma once
// When a recording with live translation stops, its live phrases become the recording's
// transcript translation record ("auto" target, origin "live-draft"), unless the user edited that
// record. Runs on the caller's connection, inside its commit transaction when it has one.
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace live_translation {

inline constexpr std::string_view kRecordingIdRequired = "Recording ID is required";

// `live_state`: the final live result, whose `translation` member is the live translation
// document. Success also when nothing was to be done.
core::Status adopt_live_draft(storage::Connection& conn, const core::json::Value& memo,
                              const core::json::Value& live_state);

}  // namespace live_translation
