#pragma once
// The export-copy editor's rows in the workspace database: drafts, their archives and the cache of
// the last redaction scan of each document, all keyed by memo and document key. The operations
// take no lock; callers hold the workspace writer (the review) or run in one transaction (the
// editor's change request).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

core::Status create_editor_tables(storage::Connection& conn);
// {kind, format, include_sources, summary_id, locale} of a request body, with their defaults.
core::json::Value normalize_selectors(const core::json::Value& body);
std::string document_key(const core::json::Value& body);
std::string source_digest(std::span<const core::json::Value> surfaces);

core::Status save_scan(storage::Connection& conn, std::string_view memo_id, const core::json::Value& selectors,
                       std::span<const core::json::Value> surfaces, const core::json::Value& candidates,
                       const core::json::Value& coverage);
// The scan made on exactly these surfaces, or null (none, other surfaces, unreadable).
core::json::Value load_scan(storage::Connection& conn, std::string_view memo_id, const core::json::Value& selectors,
                            std::span<const core::json::Value> surfaces);
inline constexpr size_t kDraftMaxBytes = 16'000'000;

// The draft of (memo, document key): nothing without a row, else the payload as parsed.
core::Result<std::optional<core::json::Value>> load_draft(storage::Connection& conn, std::string_view memo_id,
                                                          std::string_view document_key);
// Every draft of the memo, parsed; a payload that does not parse fails.
core::Result<std::vector<core::json::Value>> load_memo_drafts(storage::Connection& conn, std::string_view memo_id);
// Stores the draft under its own `memo_id` and `key`, whole.
core::Status save_draft(storage::Connection& conn, const core::json::Value& draft);
// A copy of the draft as it was, kept for recovery outside the editor under a new id.
core::Status archive_draft(storage::Connection& conn, std::string_view memo_id, const core::json::Value& draft);

// The document's surfaces as they are now.
core::Result<std::vector<core::json::Value>> load_source_surfaces(storage::Connection& conn, const core::json::Value& memo,
                                                                  const core::json::Value& selectors);

// Drafts, archives and scans of the memo, inside the caller's transaction.
core::Status delete_memo_documents(storage::Connection& conn, std::string_view memo_id);

}  // namespace redaction_editor
