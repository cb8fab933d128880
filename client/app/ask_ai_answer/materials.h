#pragma once
// The material of one turn: every recording in scope gives its transcript in passages of at most
// 900 characters and its saved summary in sections, each one item with a short id ("s1", "s2",
// …) — the only ids the answer model may cite. A summary hand-off also guards its pin here: the
// pinned summary must still exist, at the pinned revision, with its transcript.
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/read_snapshots.h"

namespace ask_ai {

inline constexpr size_t kMaxMaterialItems = 4096;
inline constexpr size_t kMaxMaterialTextBytes = 2'000'000;
inline constexpr size_t kPassageScalars = 900;

inline constexpr std::string_view kSummaryUnlinked =
    "This question is no longer linked to a saved summary. Reopen the summary and ask again.";
inline constexpr std::string_view kSummaryUnavailable =
    "This summary is no longer available. Reopen the saved document and try again.";
inline constexpr std::string_view kSummaryChanged =
    "This summary changed while your question was being prepared. Reopen the saved document and ask again.";
inline constexpr std::string_view kIndexingLimit =
    "This workspace exceeds the current local indexing limit. Use a smaller workspace.";

struct TurnMaterials {
  std::vector<core::json::Value> items;
  core::json::Value summary;  // {recordings, preparing, derived}
};

// The items of the listed recordings (in listing order); `focus` is null without a hand-off.
core::Result<TurnMaterials> build_turn_materials(const std::vector<core::json::Value>& memos,
                                                 const core::json::Value& focus);

// Lists the scope's recordings in one read transaction, then builds the items.
core::Result<TurnMaterials> gather_turn_materials(workspace_database::SnapshotTarget db, std::string_view space,
                                                  const core::json::Value& focus, std::string_view scope_kind,
                                                  bool starred, const core::Clock& clock = core::real_clock());

}  // namespace ask_ai
