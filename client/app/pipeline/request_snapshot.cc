/*
 * Ties a processing request to the memo content it was made from, and shapes the summary part of
 * that request. The tie is a revision plus a hash over the segments; the matching functions
 * recompute the hash from the memo and compare it with the stored one. A request is first
 * normalised, then built into a snapshot; the later helpers attach the transcript and make sure
 * the template is an object.
 */
#include "pipeline/request_snapshot.h"

#include <chrono>

#include "core/digest.h"
#include "core/json.h"
#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summary_generation/summary_templates.h"

namespace pipeline {
namespace {

using nlohmann::json;

// A missing key or a non-object gives a reference to one shared null, so calls can be nested
// without checks. Any other result points into `v` and is valid only as long as `v` is.
const json& member(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace

// One segment with id 1, text "hi", start 0 and end 2.5 hashes the text [[1,"hi",0,2.5]]; no
// segments hash []. Order and separators are part of the stored format: changing them makes stored
// fingerprints stop matching. Other members, such as the speaker, do not affect the hash.
std::string segments_fingerprint(const json& segments) {
  std::string text = "[";
  if (segments.is_array()) {
    bool first = true;
    for (const auto& s : segments) {
      if (!first) text += ',';
      first = false;
      text += '[';
      core::json::append_compact(text, member(s, "id"));
      text += ',';
      core::json::append_compact(text, member(s, "text"));
      text += ',';
      core::json::append_compact(text, member(s, "start"));
      text += ',';
      core::json::append_compact(text, member(s, "end"));
      text += ']';
    }
  }
  text += ']';
  return core::sha256_hex(text);
}

bool request_snapshot_matches(const json& memo) {
  const json& snapshot = member(member(memo, "processing_request"), "snapshot");
  if (!snapshot.is_object()) return true;
  // The cheap revision test comes first and spares the hashing. Two missing revisions are both
  // null and count as equal.
  if (member(memo, "revision") != member(snapshot, "source_revision")) return false;
  const json& stored = member(snapshot, "source_fingerprint");
  // A fingerprint that is not text becomes an empty string, which no hex digest equals, so the
  // result is false.
  const std::string expected = stored.is_string() ? stored.get<std::string>() : std::string();
  return expected == segments_fingerprint(member(memo, "segments"));
}

// Unlike request_snapshot_matches, this reads the revision and fingerprint from the request
// itself; the snapshot only has to be present as an object.
std::optional<bool> stored_request_current(const json& memo) {
  const json& stored = member(memo, "processing_request");
  if (!member(stored, "snapshot").is_object()) return std::nullopt;
  if (member(memo, "revision") != member(stored, "source_revision")) return false;
  const json& fingerprint = member(stored, "source_fingerprint");
  return fingerprint.is_string() && fingerprint.get<std::string>() == segments_fingerprint(member(memo, "segments"));
}

std::optional<uint64_t> millis_since_rfc3339(std::string_view text, const core::Clock& clock) {
  auto at = core::parse_rfc3339(text);
  if (!at) return std::nullopt;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
  // The clamp comes before the cast, since a negative count would wrap to a huge unsigned value. A
  // stamp 1500.9 ms old gives 1500, one 20 ms ahead gives 0.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The five states are the same as in view_speaker_stage_unsettled. A missing state is null, equals
// none of them, and counts as settled.
bool speaker_stage_unsettled(const json& memo) {
  if (member(member(member(memo, "provenance"), "asr"), "profile") == "cloud") return false;
  const json& state = member(member(memo, "speaker_diarization"), "state");
  for (const char* s : {"pending", "running", "failed", "cancelled", "waiting-model"})
    if (state == s) return true;
  return false;
}

using core::json::Value;

std::string default_summary_template(const Value& preferences, const TemplateAccepted& accepted) {
  const Value& chosen = json_lookup::at(preferences, "/default_summary_template");
  // `accepted` is tested before the call because calling an empty std::function throws; without a
  // catalogue check the built-in default is used.
  if (chosen.is_string() && accepted && accepted(chosen.get_ref<const std::string&>())) return chosen.get<std::string>();
  return std::string(kDefaultSummaryTemplate);
}

Value normalise_summary_request(const Value& request, const SummaryRequestShape& shape, const Value& preferences,
                                const TemplateAccepted& accepted) {
  Value out = request.is_object() ? request : Value::object();
  // Only a null or absent template is filled in; any other value is kept as given, whatever its
  // type.
  if (!shape.speaker_only && !shape.mind_map && json_lookup::at(out, "/template").is_null())
    out["template"] = default_summary_template(preferences, accepted);
  // This replaces a language the caller sent, for mind-map attempts too; a speaker-only request
  // keeps its own.
  if (!shape.speaker_only) out["summary_language"] = shape.summary_language;
  return out;
}

// The template here has an id and a name but no sections. with_template_object relies on that to
// tell it from a resolved template.
Value speaker_placeholder_snapshot(std::string_view task_id, std::string_view memo_id, const Value& memo_revision) {
  return Value{{"id", task_id},
               {"memo_id", memo_id},
               {"template", {{"id", "speaker-identification"}, {"name", "Speaker identification"}}},
               {"language", ""},
               {"source_revision", memo_revision},
               {"source_segments", Value::array()},
               {"speaker_names", Value::object()},
               {"source_complete", true}};
}

core::Result<Value> build_request_snapshot(const Value& memo, const Value& normalised_request, std::string_view task_id,
                                           std::string_view interface_locale) {
  return summary_generation::build_summary_request(memo, normalised_request, task_id, interface_locale);
}

// Overwrites source members the request already has. Segments that are not an array become an
// empty one, while the revision and speaker names are copied as they stand.
void attach_transcript_source(Value& request, const Value& memo) {
  const Value& segments = json_lookup::at(memo, "/segments");
  request["source_complete"] = true;
  request["source_revision"] = json_lookup::at(memo, "/revision");
  request["source_segments"] = segments.is_array() ? segments : Value::array();
  request["speaker_names"] = json_lookup::at(memo, "/speaker_names");
  // Default labels follow the language of the transcript the stages committed.
  request["speaker_label_locale"] = speaker_identity::recording_language(memo);
}

core::Result<Value> with_template_object(Value request, const Value& memo) {
  const Value& chosen = json_lookup::at(request, "/template");
  if (chosen.is_object() && json_lookup::at(chosen, "/sections").is_array()) return request;
  // The placeholder of an attempt that only identified speakers names no template to write with.
  if (!chosen.is_string() && request.is_object()) request.erase("template");
  // A template given as text is still in the request at this point, while an object without a
  // sections array has been erased. `chosen` refers into the request, so it must not be read after
  // that erase. On failure TRY returns the error before the template is assigned.
  Value resolved = TRY(summary_generation::resolve_template(request, memo));
  request["template"] = std::move(resolved);
  return request;
}

}  // namespace pipeline
