/*
 * Holds the member-name tables for records read elsewhere, and the rules that check, order and
 * filter such JSON. A table's refuse_unknown flag decides whether check_members looks at an
 * object's names at all. filter_decisions leaves the judgement on each decision to two callbacks
 * and only combines their answers. The tables are constant once built, and nothing else is kept
 * between calls.
 */
#include "shared_rules/record_fields.h"

#include <cmath>
#include <compare>
#include <fmt/format.h>
#include <limits>

namespace shared_rules {

// Negative seconds pass through unchanged. A float such as 5.0 is not a JSON integer and gives 0.
int64_t capture_timing_secs(const Json& o) {
  const Json& v = core::json::member(core::json::member(o, "recorder_capture_timing"), "secs");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      // The range is tested while the value is still unsigned: 9223372036854775808 is one above
      // the int64_t maximum and gives 0, where a plain cast would turn it negative.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  return 0;
}

const RecordFieldSet& session_fields() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  // The names are string_views into literals; a name made at run time would dangle here.
  static const RecordFieldSet s{"Session",
                                {"id", "title", "folder_id", "started_at", "microphone", "system_audio",
                                 "microphone_muted", "output", "bookmarks", "samples", "meeting", "associated_apps",
                                 "draft_note", "draft_note_time", "cloud_audio_intent", "summary_language_preference",
                                 "transcription_language_preference", "transcription_choice", "live_model",
                                 "capture_integrity", "playback_change_pending"},
                                false};
  return s;
}

const RecordFieldSet& transcript_fields() {
  static const RecordFieldSet s{"Transcript",
                                {"session_id", "model", "status", "error", "processed_seconds", "revision",
                                 "segments", "translation", "cloud", "live_intervals", "language", "live_metrics"},
                                false};
  return s;
}

const RecordFieldSet& recording_preferences_fields() {
  static const RecordFieldSet s{
      "RecordingPreferences",
      {"microphone", "system_audio", "output", "mode", "meeting_apps", "added_meeting_apps",
       "meeting_app_selection_version", "global_shortcuts", "flag_shortcut", "screenshot_shortcut",
       "saved_notification", "ready_notification", "launch_at_login", "live_transcription", "live_translation",
       "translation_pair", "live_transcription_set", "live_transcription_defaulted", "live_transcription_eligible"},
      false};
  return s;
}

const RecordFieldSet& usb_verification_evidence_fields() {
  static const RecordFieldSet s{"UsbVerificationEvidence",
                                {"image_readback_verified", "protected_ranges_verified", "normal_return_verified",
                                 "verified_sectors", "array_mutation_started", "usb_no_array_write_verified",
                                 "extent_sha256", "protected_sha256"},
                                false};
  return s;
}

const RecordFieldSet& native_frame_fields() {
  // The final true makes check_members refuse a frame with any name outside this list, so a new
  // member has to be added here before records that carry it are accepted.
  static const RecordFieldSet s{"NativeFrame",
                                {"frame_index", "image_index", "module", "module_category", "image_uuid",
                                 "image_arch", "image_offset", "image_size"},
                                true};
  return s;
}

const RecordFieldSet& native_stack_fields() {
  static const RecordFieldSet s{
      "NativeStack",
      {"schema", "thread_index", "thread_selection", "source_thread_count", "threads_omitted_limit",
       "source_image_count", "images_omitted_limit", "source_frame_count", "frames_examined", "frames_invalid",
       "frames_omitted_limit", "non_metadata_fields_omitted", "module_names_omitted", "export_frames_invalid",
       "frame_limit", "thread_limit", "image_limit", "image_bytes_limit", "frames", "gap"},
      true};
  return s;
}

// A value that is not an object passes even for a refusing set, so the caller has to test the type
// separately. Missing members are not reported either.
core::Status check_members(const RecordFieldSet& set, const Json& object) {
  if (!set.refuse_unknown || !object.is_object()) return {};
  for (const auto& [name, _] : object.items()) {
    bool known = false;
    for (auto f : set.fields) known = known || f == name;
    if (known) continue;
    std::string expected;
    // Names are listed in declared order, so reordering a table changes the error text. Fields a
    // and b with an unknown x give "unknown field `x`, expected one of `a`, `b`".
    for (auto f : set.fields) expected += (expected.empty() ? "`" : ", `") + std::string(f) + "`";
    return core::fail(fmt::format("unknown field `{}`, expected one of {}", name, expected));
  }
  return {};
}

bool speaker_label_order(const SpeakerStart& x, const SpeakerStart& y) {
  // Plain < on doubles would make NaN equivalent to every number, which breaks the ordering a sort
  // relies on. strong_order gives NaN a fixed place and puts -0.0 before +0.0, so labels are
  // compared only when the starts are identical.
  if (auto c = std::strong_order(x.earliest_start, y.earliest_start); c != 0) return c < 0;
  return x.label < y.label;
}

// The two callbacks fail in opposite directions when empty: without `resolves` nothing is kept,
// and without `covers` nothing is dropped.
core::json::Ordered filter_decisions(const core::json::Ordered& decisions, const Json& entity_doc,
                                     const Json& candidate_doc, const PseudonymCheck& resolves,
                                     const CoverCheck& covers) {
  core::json::Ordered out = core::json::Ordered::object();
  const Json& entities = core::json::member(entity_doc, "entities");
  const Json& candidates = core::json::member(candidate_doc, "candidates");
  for (const auto& [key, decision_ordered] : decisions.items()) {
    const Json decision = core::json::to_sorted(decision_ordered);
    bool kept = false;
    // If several entities share the id, one that resolves is enough. When "entities" is not an
    // array, no decision survives.
    if (entities.is_array())
      for (const auto& entity : entities)
        if (core::json::as_string(core::json::member(entity, "id")) == key && resolves &&
            resolves(entity_doc, key, decision, entity)) {
          kept = true;
          break;
        }
    // Runs only for decisions that passed the entity test. One covered candidate drops the
    // decision; if "candidates" is not an array, the decision stays.
    if (kept && candidates.is_array())
      for (const auto& occurrence : candidates)
        if (covers && covers(decision, occurrence)) {
          kept = false;
          break;
        }
    // Stores the decision as it came in, not the sorted copy made for the callbacks, so its member
    // order is preserved.
    if (kept) out[key] = decision_ordered;
  }
  return out;
}

}  // namespace shared_rules
