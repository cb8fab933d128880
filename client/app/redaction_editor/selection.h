#pragma once
// Hand selection in the export-copy editor: the user marks a phrase of the read-only source and
// gets its candidate record and every occurrence of the same phrase in the document. Positions are
// checked against the current source, so a stale view cannot name text that is no longer there.
// Nothing is written: the decision comes afterwards as a rules change.
#include <optional>
#include <span>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr size_t kSelectionMaxChars = 200;

// The candidate record of {surface, start, end, category} in `surfaces`, or nothing when the
// positions do not start and end an occurrence of the phrase there.
std::optional<core::json::Value> selection_candidate(std::span<const core::json::Value> surfaces,
                                                     const core::json::Value& selection);

// {selected, matches, count} for the request body (selectors, source_digest, selection), on the
// caller's held connection.
core::Result<core::json::Value> select_text(storage::Connection& conn, const core::json::Value& memo,
                                            const core::json::Value& body);

}  // namespace redaction_editor
