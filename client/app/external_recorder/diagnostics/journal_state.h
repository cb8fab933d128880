#pragma once
// Journal lines that describe state rather than steps: the published recorder state, batches and
// their items, the processing of recorder recordings and the user's recorder actions. State is
// published often and mostly unchanged, so each key writes only when its allow-listed fields
// changed (progress at most every 5 s).
#include <string>
#include <string_view>

#include "core/json.h"
#include "external_recorder/diagnostics/journal.h"

namespace external_recorder::diagnostics {

void journal_throttled(RecorderJournal& journal, std::string_view event, const core::json::Value& fields);
void journal_state_snapshot(RecorderJournal& journal, const core::json::Value& state);
// An item's "item_stage" fields: its members without the byte counts, with item, batch and
// session ids and the first error text among its steps.
core::json::Value batch_item_fields(const std::string& batch_id, const core::json::Value& session,
                                    const core::json::Value& item);
void journal_batch_item(RecorderJournal& journal, const std::string& batch_id, const core::json::Value& session,
                        const core::json::Value& item);
void journal_recording_processing(RecorderJournal& journal, const core::json::Value& memo);
void journal_user_action(RecorderJournal& journal, std::string_view action, const core::json::Value& body);

// The same on the process's journal (nothing before it exists).
void journal_throttled(std::string_view event, const core::json::Value& fields);
void journal_state_snapshot(const core::json::Value& state);
void journal_batch_item(const std::string& batch_id, const core::json::Value& session, const core::json::Value& item);
void journal_recording_processing(const core::json::Value& memo);
void journal_user_action(std::string_view action, const core::json::Value& body);

}  // namespace external_recorder::diagnostics
