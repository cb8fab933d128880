/*
 * Connects the transcript timing and cloud timing functions to the callback slots of the workspace
 * and its database. Control enters through install_workspace_hooks, which copies each registered
 * hook set, fills its own slots in the copy and registers the copy again. Later calls arrive
 * through lambdas without captures that convert workspace types to this module's types, call the
 * timing code and move the results back. The edited flags leave as a JSON array inside the
 * recognised basis and return as an argument of the restore hook.
 */
#include "transcript_timing/workspace_hooks.h"

#include "cloud_asr/cloud_timing.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/text_edits.h"
#include "transcript_timing/validation_view.h"
#include "transcript_timing/word_attribution.h"
#include "workspace/edits/edit_services.h"
#include "workspace_database/neighbour_hooks.h"

namespace transcript_timing {

namespace {

// Writes one JSON boolean per segment in list order. flags_of reads the same form back, so the
// list true, false survives the trip through the workspace unchanged.
Value flags_value(const std::vector<bool>& flags) {
  Value out = Value::array();
  for (bool f : flags) out.push_back(f);
  return out;
}

// Only a boolean true marks a segment edited.
std::vector<bool> flags_of(const Value& flags) {
  std::vector<bool> out;
  if (!flags.is_array()) return out;
  out.reserve(flags.size());
  // An element that is not a boolean still takes its place as false, so the later flags keep their
  // positions.
  for (const Value& f : flags) out.push_back(f.is_boolean() && f.get<bool>());
  return out;
}

// The edits' word groups as the attribution driver's per-segment validation: a group's words
// count as validated words, its first span's quality is the segment's status.
WordValidationOutcome outcome_of(const Value& timing, const std::vector<workspace::WordGroup>& groups) {
  WordValidationOutcome outcome;
  // A timing value that is not an object becomes an empty object, and below words that are not an
  // array become an empty array, so the attribution code gets the expected JSON kinds.
  outcome.provenance = timing.is_object() ? timing : Value::object();
  outcome.entries.reserve(groups.size());
  for (const auto& g : groups)
    outcome.entries.push_back({g.words.is_array() ? g.words : Value::array(), g.quality, g.reason});
  return outcome;
}

}  // namespace

void add_edit_hooks(workspace::EditServices& s) {
  s.append_timing_history = [](Value& memo, std::string_view reason) -> core::Status {
    append_timing_history(memo, reason);
    return {};
  };
  s.timing_provenance_status = [](const Value& memo) -> core::Result<workspace::TimingStatus> {
    return workspace::TimingStatus{timing_provenance_status(memo, /*strict=*/true)};
  };
  s.recognised_span_basis = [](const Value& memo) -> core::Result<std::optional<workspace::RecognisedBasis>> {
    auto basis = pre_edit_spans(memo);
    // Having no basis is reported as a successful empty result, not as an error.
    if (!basis) return std::optional<workspace::RecognisedBasis>();
    auto& [view, spans] = *basis;
    return std::optional<workspace::RecognisedBasis>(
        workspace::RecognisedBasis{std::move(view.memo), std::move(spans), flags_value(view.edited)});
  };
  s.attribute_words_to_speakers = [](const Value& memo, const Value& timing, const std::vector<workspace::WordGroup>& groups,
                                     const std::vector<workspace::SpeakerTurn>& turns,
                                     const Value& diarization) -> core::Result<workspace::AttributedTranscript> {
    std::vector<SpeakerTurn> list;
    list.reserve(turns.size());
    for (const auto& t : turns) list.push_back({t.start, t.end, t.speaker});
    AttributionResult r = attribute_words_to_speakers(memo, outcome_of(timing, groups), list, diarization);
    return workspace::AttributedTranscript{std::move(r.segments), std::move(r.spans), std::move(r.provenance)};
  };
  s.restore_segment_edits = [](const Value& memo, Value& attributed, const Value& edited_flags) -> core::Status {
    apply_segment_text_edits(memo, attributed, flags_of(edited_flags));
    return {};
  };
  s.validate_cloud_timing = [](const Value& memo) -> core::Result<bool> {
    // Only whether the validation succeeded is passed on; its value or error is dropped, so a
    // failed validation reaches the caller as false.
    return cloud_asr::validate_cloud_timing(memo).has_value();
  };
  s.segment_rows_sha256 = [](const Value& segments) -> core::Result<std::string> {
    return cloud_asr::segment_rows_sha256(segments);
  };
}

void install_workspace_hooks() {
  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.timing_validation_view = [](Value& memo) { timing_validation_view(memo); };
  hooks.project_memo_timing = [](const Value& memo) { return refreshed_timing_memo(memo); };
  hooks.projected_timing_current = [](const Value& memo) { return local_media_current(memo); };
  workspace_database::set_neighbour_hooks(std::move(hooks));

  workspace::EditServices edits = *workspace::edit_services();
  add_edit_hooks(edits);
  workspace::set_edit_services(std::move(edits));
}

}  // namespace transcript_timing
