#pragma once
// What the user sees of a memory, derived on every request: each source checked against its
// recording now, each fact given a state from its source's freshness and the review decisions,
// forgotten facts left out; the four review decisions on one fact; and the smaller view memory
// chat answers from. Nothing of a view is stored; the caller holds the workspace writer lock.
#include <functional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "memory/sources.h"
#include "storage/sqlite.h"

namespace memory {

inline constexpr std::string_view kMemoryGone = "Memory no longer exists";
inline constexpr std::string_view kExtractBeforeConfirm = "Extract the changed sources before confirming this memory";
inline constexpr std::string_view kOnlyCurrentReplaces = "Only a current memory can replace another fact";
inline constexpr std::string_view kReviewConflictFirst = "Review a suggested conflict before replacing a fact";
inline constexpr std::string_view kPreviousUnavailable = "Previous fact is unavailable";
inline constexpr std::string_view kPreviousNotCurrent = "Previous fact is no longer current";
inline constexpr std::string_view kUnknownAction = "Unknown memory action";

// {space, sources, facts, version, status, step, error, progress, updated_at}; never fails.
core::json::Value build_memory_view(storage::Connection& conn, const core::json::Value& document,
                                    const MergeEvidence& evidence);
// {version, facts}: the facts in state "extracted" or "confirmed".
core::Result<core::json::Value> chat_memory_view(storage::Connection& conn, std::string_view workspace_id,
                                                 const MergeEvidence& evidence);
// forget, review, confirm or replace one fact (body `id`, `action`, `old_id`); a decision while
// working cancels the job (`cancel_job`) and leaves the memory "cancelled". Saved with a new
// version; the reply is the new view.
core::Result<core::json::Value> apply_review_decision(storage::Connection& conn, core::json::Value document,
                                                      const core::json::Value& body, const MergeEvidence& evidence,
                                                      const std::function<void()>& cancel_job,
                                                      const core::Clock& clock = core::real_clock());

}  // namespace memory
