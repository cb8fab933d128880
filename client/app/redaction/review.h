#pragma once
// The export review: the exact document an export would write is built, every surface searched
// (format rules, speaker names, custom terms and plan values, the optional privacy model), the
// result stored as the document's scan and answered with the candidates, the plan and the category
// table. The writer is held while the inputs are read and again while the document is rebuilt and
// the scan stored; detection runs between the two without it, and a source that changed meanwhile
// ends the review instead of storing a scan of stale text.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction/privacy_model.h"
#include "workspace_database/writer.h"

namespace redaction {

inline constexpr size_t kReviewMaxChars = 60'000;

std::vector<std::string> coverage_notes(const core::json::Value& model, bool undetermined_language,
                                        const std::vector<std::string>& languages);

// `read_preferences`: the preferences document on the held connection.
core::Result<core::json::Value> review_export(const PrivacyModelHost* host, workspace_database::WorkspaceWriter& writer,
                                              std::string_view memo_id, const core::json::Value& body,
                                              const std::function<core::json::Value(storage::Connection&)>& read_preferences);

}  // namespace redaction
