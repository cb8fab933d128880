#pragma once
// Fences between a processing request and the memo it was made from, and the summary part of a
// request snapshot: the template a request that names none gets, the summary part an attempt that
// may summarise carries, and the placeholder of an attempt that only identifies speakers (or draws
// a mind map) and so has no summary to describe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace pipeline {

// SHA-256 (hex) of the compact array of [id, text, start, end] per segment, missing members null;
// a non-array counts as empty.
std::string segments_fingerprint(const nlohmann::json& segments);

// True when the memo has no request snapshot, else when its revision and segments still match it.
bool request_snapshot_matches(const nlohmann::json& memo);

// Whether a continuation may carry on with the memo's stored request: none when no snapshot is
// stored, else true exactly when the memo's revision and segments are the ones it was stored with.
std::optional<bool> stored_request_current(const nlohmann::json& memo);

// Whole milliseconds since the time stamp (0 for one in the future); none when it does not parse.
std::optional<uint64_t> millis_since_rfc3339(std::string_view text, const core::Clock& clock = core::real_clock());

// Whether the memo's speaker stage still has work or a failure to settle (never for cloud transcripts).
bool speaker_stage_unsettled(const nlohmann::json& memo);

inline constexpr std::string_view kDefaultSummaryTemplate = "general-summary";

// Whether the template catalogue knows a template id under the given preferences.
using TemplateAccepted = std::function<bool(std::string_view template_id)>;

// The template id for a request that names none: the preference "default_summary_template" when
// it is a text the catalogue accepts, else "general-summary".
std::string default_summary_template(const core::json::Value& preferences, const TemplateAccepted& accepted);

struct SummaryRequestShape {
  bool speaker_only = false;
  bool mind_map = false;
  std::string_view summary_language;
};

// The caller's request as an object (an empty one when it is not an object). Unless the attempt
// only identifies speakers or draws a mind map, an absent or null "template" becomes the default
// template; unless speaker-only, "summary_language" becomes the resolved summary language.
core::json::Value normalise_summary_request(const core::json::Value& request, const SummaryRequestShape& shape,
                                            const core::json::Value& preferences, const TemplateAccepted& accepted);

// The snapshot base of a speaker-only or mind-map attempt: no template to summarise with, no
// language, and a source that counts as complete at the memo's revision.
core::json::Value speaker_placeholder_snapshot(std::string_view task_id, std::string_view memo_id,
                                               const core::json::Value& memo_revision);

// The snapshot base of an attempt that may summarise: the resolved template, the summary
// language, the speaker label locale (the recording's language) and the transcript source it
// describes. An unknown template fails with its text.
core::Result<core::json::Value> build_request_snapshot(const core::json::Value& memo,
                                                       const core::json::Value& normalised_request,
                                                       std::string_view task_id, std::string_view interface_locale);

// The transcript a summary after the source stages describes: the memo's current revision,
// segments and speaker names, marked complete. A request without a speaker label locale takes
// "en".
void attach_transcript_source(core::json::Value& request, const core::json::Value& memo);

// The summary request with its template as an object, as the summary engine takes it. A request
// stored before attempts kept the resolved template names it by text, or not at all, and the
// placeholder of a speaker-only attempt holds no template to write with: these are resolved as
// admission resolves a new request, the memo's own template and custom prompt standing in for
// what the request lacks. An unknown name fails with its text.
core::Result<core::json::Value> with_template_object(core::json::Value request, const core::json::Value& memo);

}  // namespace pipeline
