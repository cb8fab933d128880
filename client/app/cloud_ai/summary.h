#pragma once
// A recording's notes written by a cloud model: one cloud run for the whole summary, the
// transcript as one line per segment packed into parts of at most 24,000 characters, one request
// per part (every text through pre-send processing when redaction is on), then rounds that
// combine the partial notes (at most 8, stopping once a round no longer shrinks them), and the
// document with its quality issues and provenance. Notes already received are kept on the run
// (`partial_notes`) so a later failure loses nothing that was paid for.
//
// Blocking, on the processing worker; every request is sequential. The cancel flag is read before
// and after each request and before the document is assembled.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "cloud_ai/runs.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr size_t kSourcePartBudget = 24'000;
inline constexpr size_t kNotesPartBudget = 36'000;
inline constexpr size_t kMaxReductionRounds = 8;
inline constexpr std::string_view kNotesSeparator = "\n\n---\n\n";
inline constexpr std::string_view kAutomaticWithoutPermission =
    "Automatic cloud summaries require permission for this destination";
inline constexpr std::string_view kCombineInstructions =
    "Combine all supplied partial notes faithfully into one document, preserving later corrections and uncertainty. "
    "Do not invent facts or restore hidden identities. Return JSON string fields title and markdown.";

struct SourceItem {
  std::string key;
  std::string text;
};
using SourcePart = std::vector<SourceItem>;

// One "excerpt:<id>" item per segment of `source_segments`.
core::Result<std::vector<SourceItem>> build_source_items(const Value& request);
// Keeps item order; an item alone over the budget becomes pieces "<key>#<n>", one part each.
std::vector<SourcePart> pack_source_parts(const std::vector<SourceItem>& items, size_t budget);
// Cut after every n Unicode scalar values; an empty text gives nothing.
std::vector<std::string> split_by_chars(std::string_view text, size_t n);
std::string summary_instructions(const Value& request);
// Note k, piece j of at most 36,000 characters: the item "part:k:j".
std::vector<SourceItem> label_note_pieces(const std::vector<std::string>& notes);

struct ParsedSummary {
  std::string title;
  std::string markdown;
  bool structured = false;
};
core::Result<ParsedSummary> parse_summary_reply(std::string_view reply);
std::vector<std::string> collect_message_texts(const std::vector<Value>& fields);

// How the generation reports itself: the recording's "summarizing" status texts and the task's
// chain-log fields its spans start from.
struct SummaryProgress {
  std::function<core::Status(std::string_view text)> publish;
  Value span_context = Value::object();
};

// The per-request inputs shared by every call of one generation.
struct SummaryCall {
  const CloudApp* app = nullptr;
  const Value* scope = nullptr;     // {id, speaker_names, source_segments}
  const Value* settings = nullptr;  // the request's `cloud_summary`
  std::string key;                  // the connection's key
  CloudRun* run = nullptr;
  const std::atomic<int32_t>* cancel = nullptr;
};

// One request: pre-send processing, the send gate on the run, the send and the response count.
core::Result<std::string> call_summary_model(const SummaryCall& call, std::string_view instructions,
                                             const std::vector<Value>& fields);

// What the part calls of one generation collect.
struct SummaryNotes {
  std::string title;
  bool structured = true;
  std::vector<std::string> partial_notes;
};

struct SummaryPartInput {
  size_t index = 0;
  size_t count = 0;
  std::string title;                      // the recording's title
  const Value* request = nullptr;         // `language`, `template`
  const SourcePart* sources = nullptr;
  const std::set<std::string>* generated_keys = nullptr;
  std::string instructions;
};
core::Status write_cloud_summary_part(std::string_view stage, const Value& stage_fields, const SummaryCall& call,
                                      const SummaryPartInput& part, const SummaryProgress& progress, SummaryNotes& notes);

std::string new_document_id();

// The document, or the failing step's text; the run is "generated" only when a document is returned.
core::Result<Value> generate_cloud_summary(const CloudApp& app, const Value& request, const std::atomic<int32_t>& cancel,
                                           const SummaryProgress& progress);

}  // namespace cloud_ai
