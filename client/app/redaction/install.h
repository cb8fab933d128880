#pragma once
// Plugs redaction into the workspace: the plan table at every open, the plan removed with a memo's
// permanent deletion, and the plan and privacy-model routes of voice_api (the router holds the
// writer connection for them), the export-copy editor's routes and the redacted export.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace redaction {

void install_services();
// The export review behind POST memos/{id}/redaction/scan (the router runs it as a blocking task),
// with the workspace's preferences and the program's privacy-model host (set_privacy_model_host);
// without one a selected model reports "failed" and the coverage is partial.
core::Result<core::json::Value> review_memo_export(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                                   const core::json::Value& body);

}  // namespace redaction
