#pragma once
// The export-copy editor's view of one draft, rebuilt from scratch for every request: the blocks
// with their automatic and edited texts and output spans, the candidates, what blocks a preview,
// and the digests and revisions the client sends back with its next change. The copy is always
// built from the draft's own surfaces; the current ones only tell whether the draft is stale.
#include <span>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr std::string_view kBlockSourceUnavailable = "Block source is unavailable";
inline constexpr std::string_view kRedactionCrossesBlocks =
    "A redaction crosses document blocks. Select a phrase inside one block.";
inline constexpr std::string_view kEditHistoryMismatch = "Edit history does not match the export copy";
inline constexpr std::string_view kEditReintroduces =
    "A manual edit reintroduces a protected value ({}). Change the edit or explicitly keep that occurrence first.";

// Reads the plan, the cached scan and (for a summary) the saved summary; writes nothing. Fails only
// when the plan cannot be loaded or the summary's renderings cannot be aligned.
core::Result<core::json::Value> build_editor_state(storage::Connection& conn, const core::json::Value& memo,
                                                   const core::json::Value& draft,
                                                   std::span<const core::json::Value> current_surfaces);

}  // namespace redaction_editor
