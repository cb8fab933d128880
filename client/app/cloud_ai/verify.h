#pragma once
// Verification of a cloud model: one small live probe per declared capability against its
// connection, the outcomes stored in the model's `verified` member. The writer is held only to
// read the configuration and the key, and to store the outcome; never during the probes. A
// configuration saved by anyone meanwhile refuses the run, so an edit is never overwritten.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_ai {

inline constexpr std::string_view kConfigChangedDuringVerification =
    "The cloud configuration changed during verification. Run it again.";

// The model entry with its connection's name, or an error text.
core::Result<core::json::Value> verify_model(workspace_database::WorkspaceWriter& writer, std::string_view model_id);

// The reply without its Markdown code fence markers: leading ```json and ```, trailing ```.
std::string_view strip_code_fence(std::string_view reply);

}  // namespace cloud_ai
