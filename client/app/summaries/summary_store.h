#pragma once
// The stored notes of each recording: `summary_documents` (one payload per document) and
// `memo_summary_state` (the selected document of a memo). Every operation works on the connection
// its caller passes and opens no transaction; writers are called under the workspace writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace summaries {

using core::json::Value;

inline constexpr std::string_view kSummaryTablesSql =
    "CREATE TABLE IF NOT EXISTS summary_documents (\n        id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload "
    "TEXT NOT NULL);\n        CREATE INDEX IF NOT EXISTS summary_documents_memo ON summary_documents(memo_id);\n      "
    "  CREATE TABLE IF NOT EXISTS memo_summary_state (\n        memo_id TEXT PRIMARY KEY, selected_summary_id TEXT);";

inline constexpr std::string_view kRecordingIdRequired = "Recording ID is required";
inline constexpr std::string_view kSummaryIdRequired = "Summary ID is required";
inline constexpr std::string_view kEmptySummary = "The model returned an empty summary";
inline constexpr std::string_view kEmptyTitle = "The model returned an empty title";
inline constexpr std::string_view kOtherRecording = "Summary ID belongs to another recording";
inline constexpr std::string_view kSummaryNotFound = "Summary not found";

// The pieces of a load that other parts of the notes provide. An empty hook leaves the loaded
// document as stored in that respect: no reading view attached, the structure kept.
struct LoadHooks {
  // The document's reading view, attached as `reading_view`.
  std::function<Value(const Value& document)> build_reading_view;
  // The summary engine's test that the sections still agree with a code-built structure.
  std::function<bool(const Value& document_sections, const Value& structure)> structure_covers_sections;
};
void set_load_hooks(LoadHooks hooks);

core::Status ensure_summary_tables(storage::Connection& conn);
core::Result<Value> load_summary(storage::Connection& conn, std::string_view memo_id, std::string_view summary_id);
core::Result<std::optional<std::string>> read_selected_summary_id(storage::Connection& conn, std::string_view memo_id);
// Attaches `summaries` (storing order, with the derived members) and `selected_summary_id`. A
// stored row that cannot be read as a JSON object is left out and reported to the journal, so one
// damaged document does not hide the recording's others nor fail a whole memo list.
core::Status load_summary_state(storage::Connection& conn, Value& memo);
// Stores a newly generated document, selects it and reloads the memo's state. A document whose id
// is already stored for this memo with other contents is stored under a fresh id, so a regenerated
// document is never silently dropped.
core::Status store_generated_summary(storage::Connection& conn, Value& memo, Value document);
core::Status select_summary(storage::Connection& conn, Value& memo, std::string_view summary_id);
core::Status update_summary_payload(storage::Connection& conn, const Value& document);
core::Status save_mindmap_state(storage::Connection& conn, std::string_view memo_id, std::string_view summary_id,
                                std::string_view task_id, Value mindmap, uint64_t source_revision,
                                uint64_t summary_revision);
core::Status delete_summaries_for_memo(storage::Connection& conn, std::string_view memo_id);

// Derived pieces of a load, exposed for the edit and for tests.
bool code_structure_outdated(const Value& document);
bool is_valid_mindmap(const Value& node);
std::string markdown_digest(const Value& document);  // SHA-256 of `markdown` ("" when not a string)

}  // namespace summaries
