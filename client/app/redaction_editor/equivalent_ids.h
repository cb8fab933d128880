#pragma once
// Occurrence ids of a saved summary's two Markdown renderings (with and without sources) mapped onto
// each other, so decisions made on one keep applying to the other. Every other document has none.
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "redaction_editor/export_spans.h"
#include "storage/sqlite.h"

namespace redaction_editor {

// The alias map of the document named by `selectors` (normalised selectors).
core::Result<IdAliasMap> equivalent_candidate_ids(storage::Connection& conn, const core::json::Value& memo,
                                                  const core::json::Value& selectors,
                                                  std::span<const core::json::Value> surfaces,
                                                  std::span<const core::json::Value> decisions,
                                                  std::span<const core::json::Value> candidates);

// A transcript's choices made on its other rendering (plain text or subtitles) name occurrences of
// that rendering only: a choice there that protects a value names, here, every place the value
// stands. Keep choices are left as they are.
void follow_other_transcript_rendering(const core::json::Value& selectors,
                                       std::span<const core::json::Value> surfaces,
                                       std::vector<core::json::Value>& decisions);

// The decisions with occurrence ids of the other rendering replaced by the current ones, repeats
// removed, and missing id lists added as null.
core::Result<std::vector<core::json::Value>> translate_decisions(storage::Connection& conn, const core::json::Value& memo,
                                                                 const core::json::Value& selectors,
                                                                 std::span<const core::json::Value> surfaces,
                                                                 std::span<const core::json::Value> decisions);

}  // namespace redaction_editor
