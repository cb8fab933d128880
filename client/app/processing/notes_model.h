#pragma once
// The local notes of a mind-map job: one streamed chat completion that asks the local language
// model for a JSON notes object of a fixed shape (never retried here; the summary stage splits,
// combines and retries), and the check that rebuilds the model's answer as clean notes. Model
// output is untrusted: only known keys, bounded lists and citations of existing segments pass.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "workspace_database/writer.h"

namespace processing {

inline constexpr std::string_view kContextBudgetExceeded =
    "The local context budget was exceeded. Shorten the custom template or edited summary.";
inline constexpr std::string_view kOutputLimitReached = "The model reached its output limit. Try a more concise template.";
inline constexpr std::string_view kStoppedBeforeCompleting =
    "The local model stopped before completing its response. Resume processing to try again.";
inline constexpr std::string_view kNoJson = "The local model did not return JSON";
inline constexpr std::string_view kIncompleteJson = "The local model returned incomplete JSON";
inline constexpr std::string_view kInvalidNotesStructure = "The local model returned notes with an invalid structure";
inline constexpr std::string_view kLineTooLong =
    "Local model response interrupted: a stream line is longer than 16 MiB";
inline constexpr std::string_view kAnswerTooLong = "Local model response interrupted: the answer is longer than 16 MiB";
inline constexpr uint64_t kNotesContextBytes = 15872;

struct NotesCall {
  std::string base_url;  // requests go to base_url + "/chat/completions"
  core::json::Value options = core::json::Value::object();  // {"template", "custom_prompt"}
  std::string source;      // the user message
  std::string step_label;  // shown as "<label> · <n> characters" while the answer grows
  bool include_mind_map = false;
  std::chrono::milliseconds timeout{900'000};
};

// The system message: template, output language (the request's "language") and mind-map rule.
std::string notes_system_message(const core::json::Value& request, const core::json::Value& options,
                                 bool include_mind_map);
// The request body as sent, compact with its members in byte order.
std::string notes_request_body(const core::json::Value& request, const NotesCall& call);

// The parsed notes. The step text is written under task ownership at most once a second.
core::Result<core::json::Value> run_local_summary_model(workspace_database::WorkspaceWriter& writer,
                                                        pipeline::ProcessingJob& job, const NotesCall& call,
                                                        const core::Clock& clock = core::real_clock());

// The clean notes object, or kInvalidNotesStructure when "summary" is not a text or "mindmap" is
// not an object.
core::Result<core::json::Value> validate_notes_structure(const core::json::Value& notes,
                                                         const std::set<uint64_t>& segment_ids);

}  // namespace processing
