#pragma once
// The export-copy editor's two routes: opening a document's draft (created on first open, never
// changed by opening) and applying one change to it. A change is one database transaction guarded
// by optimistic checks (the draft's revision, the plan digest and the source digests the client
// last saw), so two windows, two documents of one memo and a changing source never overwrite each
// other; a refused or failed change leaves the draft, the plan and the archives as they were.
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr size_t kNewDraftMaxChars = 60'000;

// POST memos/{id}/redaction/editor: the editor state of the document's draft.
core::Result<core::json::Value> open_editor(storage::Connection& conn, const core::json::Value& memo,
                                            const core::json::Value& body);
// PUT memos/{id}/redaction/editor: the editor state after the change.
core::Result<core::json::Value> apply_editor_change(storage::Connection& conn, const core::json::Value& memo,
                                                    const core::json::Value& body);

}  // namespace redaction_editor
