#pragma once
// The redacted export of an edited copy: the draft's blocks as the editor shows them, written only
// while the draft, the plan, the source, the text and the file name are those of the preview
// (bound by the token). Runs under the caller's writer hold and writes nothing.
#include "core/error.h"
#include "core/json.h"
#include "redaction_editor/copy_scan.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr size_t kEditedExportMaxChars = 120'000;

// `written`, when given, receives the draft's surfaces and the text written for each.
core::Result<core::json::Value> prepare_edited_export(storage::Connection& conn, const core::json::Value& memo,
                                                      const core::json::Value& request, WrittenCopy* written = nullptr);

}  // namespace redaction_editor
