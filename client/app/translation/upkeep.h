#pragma once
// Translation records follow their recording: into the Trash their unfinished translations stop
// (and remember to resume), out of it they resume, and a changed transcript marks every record
// made from the old one stale and queues it again. Runs inside the memo save, on its connection.
#include <functional>
#include <vector>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace translation {

inline constexpr std::string_view kTrashedTranslation = "Recording is in Trash. Restore it to continue translation.";

// Queues the job of (memo id, record id); the caller decides when (the queue drops duplicates).
using ResumeJob = std::function<void(std::string_view memo_id, std::string_view record_id)>;

// The memo writer's hook, after the memo body is stored. A save error stops it and is returned.
core::Status sync_memo_translations(storage::Connection& conn, const core::json::Value& memo, const ResumeJob& resume);

// Adopts the records bilingual refinement produced for the committed transcript; stops at the
// first record someone changed meanwhile (its `job_token` moved on).
core::Status adopt_refined_translations(storage::Connection& conn, const core::json::Value& memo,
                                        const std::vector<core::json::Value>& refined);

inline constexpr std::string_view kEditedDuringRefinement = "Translation was edited during refinement; live draft retained";

}  // namespace translation
