#pragma once
// The conversation a question carries, cut to the question-and-answer pairs whose answers still
// rest on recordings and summaries that exist: a pair is (user, assistant) with a non-empty
// `sources` list; a malformed pair is dropped and only counted. One liveness query per candidate
// pair covers all its references and their merge lineage.
#include <cstddef>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace ask_ai {

inline constexpr size_t kMaxSummaryIdBytes = 200;

struct FilteredHistory {
  core::json::Value messages = core::json::Value::array();    // {role, content}, two per kept pair
  core::json::Value references = core::json::Value::array();  // {memo_id, summary_id} per kept pair
  size_t dropped_answers = 0;
};

core::Result<FilteredHistory> history_messages_from_row(storage::Connection& conn, const core::json::Value& items);

}  // namespace ask_ai
