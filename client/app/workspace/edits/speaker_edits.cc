/*
 * Renames and merges the speakers of one loaded recording, in memory. A batch is checked first:
 * revision, names, then merges. Merges take one of two paths: reattribution_strategy assigns the
 * words anew to the merged turns on a copy, while relabel_strategy swaps labels in place and
 * leaves the words where they are. Both add the earlier attribution to a history list and erase
 * the merged-away speakers from the naming tables. Names are applied after the merges and the
 * revision is dealt with last. Each edit uses one edit_services() snapshot throughout.
 */
#include "workspace/edits/speaker_edits.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/journal.h"
#include "core/time.h"
#include "core/unicode.h"
#include "speaker_identity/speaker_names.h"
#include "workspace/edits/edit_services.h"
#include "workspace/edits/transcript_edits.h"
#include "workspace/memo_rules.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;
using Merges = std::map<std::string, std::string>;

const Value kNull;

bool is_source(const Merges& merges, const Value& speaker) {
  return speaker.is_string() && merges.contains(speaker.get<std::string>());
}

// relabel_strategy builds its history entry before calling this, because the entry records the
// names erased here. A table that is not an object is skipped, and erasing a key that is absent
// does nothing.
void remove_sources(Value& memo, const Merges& merges) {
  for (const char* table : {"speaker_names", "speaker_name_overrides", "speaker_identities"}) {
    if (!member(memo, table).is_object()) continue;
    for (const auto& [source, _] : merges) memo[table].erase(source);
  }
}

// An object member of `parent`, created when missing or null; a value of another type refuses.
core::Result<Value*> object_member(Value& parent, const char* key) {
  Value& v = parent[key];
  if (v.is_null()) v = Value::object();
  if (!v.is_object()) return core::fail("Speaker timing is unavailable");
  return &v;
}

// Folds new merges into the map of earlier ones, so older entries follow a speaker that is merged
// again. With {A: B} stored and B now merged into C, the loop turns A's target into C and the last
// step adds B, giving {A: C, B: C}. A stored value that is not an object counts as an empty map.
Value merged_map(const Value& old_map, const Merges& merges) {
  Value map = old_map.is_object() ? old_map : Value::object();
  for (auto& [key, value] : map.items()) {
    if (is_source(merges, value)) value = merges.at(value.get<std::string>());
  }
  for (const auto& [source, target] : merges) map[source] = target;
  return map;
}

void relabel_turns(Value& turns, const Merges& merges) {
  if (!turns.is_array()) return;
  for (Value& turn : turns) {
    const Value& s = member(turn, "speaker");
    if (is_source(merges, s)) turn["speaker"] = merges.at(s.get<std::string>());
  }
}

// With `attribution` set, a segment's stored attribution is rewritten too, leaving the target as
// its one candidate. reattribution_strategy passes false, because the hook's result replaces its
// segments anyway.
void relabel_segments(Value& segments, const Merges& merges, bool attribution) {
  for (Value& segment : segments) {
    const Value& s = member(segment, "speaker");
    if (!is_source(merges, s)) continue;
    const std::string target = merges.at(s.get<std::string>());
    segment["speaker"] = target;
    if (attribution && member(segment, "speaker_attribution").is_object()) {
      Value& a = segment["speaker_attribution"];
      a["speaker"] = target;
      a["candidates"] = Value::array({target});
      a["reason"] = "recording-local-merge";
    }
  }
}

// Copies names, identities and revision from `memo` as they stand, so build the entry before any
// of them changes. With a null `timing` the entry has no timing member.
Value history_entry(const Value& memo, const Value& diarization, const Value* timing) {
  Value entry{{"source_revision", member(memo, "revision")},
              {"diarization", diarization},
              {"names", member(memo, "speaker_names")},
              {"identities", member(memo, "speaker_identities")},
              {"preserved_at", core::now_rfc3339()}};
  if (timing) entry["timing"] = *timing;
  return entry;
}

void append_history(Value& memo, Value entry) {
  if (!member(memo, "speaker_attribution_history").is_array())
    memo["speaker_attribution_history"] = Value::array();
  memo["speaker_attribution_history"].push_back(std::move(entry));
}

// Repeats the provenance count at the top level of the recording. A missing or null member becomes
// an object first; a member of another type is left alone.
void set_top_speaker_count(Value& memo, size_t count) {
  Value& sd = memo["speaker_diarization"];
  if (sd.is_null()) sd = Value::object();
  if (sd.is_object()) sd["speaker_count"] = count;
}

// Both diarisation and timing provenance must be objects (or absent) to take the merge's members.
core::Status check_provenance_shape(const Value& memo) {
  const Value& p = member(memo, "provenance");
  if (!p.is_null() && !p.is_object()) return core::fail("Speaker timing is unavailable");
  for (const char* key : {"speaker_diarization", "transcript_timing"}) {
    const Value& v = member(p, key);
    if (!v.is_null() && !v.is_object()) return core::fail("Speaker timing is unavailable");
  }
  return {};
}

// Edits `memo` in place, so a refusal part-way leaves some labels changed and others not; unlike
// reattribution_strategy, it relies on the caller to drop the object.
core::Status relabel_strategy(Value& memo, const Merges& merges, const EditServices& services) {
  const Value timing_before = member(member(memo, "provenance"), "transcript_timing");
  const Value diarization_before = member(member(memo, "provenance"), "speaker_diarization");
  bool cloud = false;
  // `cloud` is true only when the contract matches and the timing passes the check before any
  // label changes. Cloud timing that already fails takes the same branch as other contracts.
  if (member(timing_before, "contract") == "cloud-audio-v1") cloud = TRY(services.validate_cloud_timing(memo));
  append_history(memo, history_entry(memo, diarization_before, &timing_before));
  if (!member(memo, "segments").is_array()) return core::fail("Transcript unavailable");
  relabel_segments(memo["segments"], merges, true);

  Value* provenance = TRY(object_member(memo, "provenance"));
  if (cloud) {
    // The row hash is taken from the relabelled segments, so it has to follow relabel_segments.
    // The second check then tests the timing with the new hash in place, and a negative answer
    // refuses the merge.
    Value* timing = TRY(object_member(*provenance, "transcript_timing"));
    (*timing)["rows_sha256"] = TRY(services.segment_rows_sha256(memo["segments"]));
    (*timing)["recording_local_merge"] = true;
    if (!TRY(services.validate_cloud_timing(memo))) return core::fail(std::string(kTimingNotPreserved));
  } else {
    // This path does not rebuild the stored spans, so they are marked as not current.
    memo["transcript_spans_current"] = false;
  }

  Value* d = TRY(object_member(*provenance, "speaker_diarization"));
  // Saves the turns before they are relabelled. A later merge finds `raw_turns` present and leaves
  // it, so the labels saved first are not overwritten by merged ones.
  if (!member(*d, "raw_turns").is_array() && member(*d, "turns").is_array()) (*d)["raw_turns"] = (*d)["turns"];
  (*d)["recording_local_map"] = merged_map(member(*d, "recording_local_map"), merges);
  if (member(*d, "turns").is_array()) relabel_turns((*d)["turns"], merges);
  (*d)["recording_local_merge"] = true;
  size_t count = 0;
  // Turns decide the count when there are some: A, B and C with B merged into A give 2. With no
  // turns, the distinct segment labels are counted instead.
  if (member(*d, "turns").is_array() && !(*d)["turns"].empty()) {
    count = count_named_speakers((*d)["turns"]);
  } else {
    count = segment_speaker_labels(memo["segments"]).size();
  }
  (*d)["speaker_count"] = count;
  set_top_speaker_count(memo, count);
  remove_sources(memo, merges);
  return {};
}

// Works on copies and assigns `memo` only at the end, so a refusal leaves it as it was on entry.
// The turns are relabelled, each segment's words are gathered from its spans, the hook shares them
// out among the merged turns, and the user's text edits are put back.
core::Status reattribution_strategy(Value& memo, const Merges& merges, const Value& status_spans,
                                    const EditServices& services) {
  std::optional<RecognisedBasis> basis = TRY(services.recognised_span_basis(memo));
  // With a basis, segments and spans both come from the recognised text, so they belong together.
  // Without one, the recording itself is used with the spans the caller got from the timing
  // status.
  Value w = basis ? basis->recording : memo;
  const Value& spans = basis ? basis->spans : status_spans;

  const Value d0 = member(member(memo, "provenance"), "speaker_diarization");
  Value d = d0.is_object() ? d0 : Value::object();
  // Taken from the untouched `d0` before relabel_turns changes `d`.
  if (!member(d, "raw_turns").is_array()) d["raw_turns"] = member(d0, "turns");
  d["recording_local_map"] = merged_map(member(d0, "recording_local_map"), merges);
  if (!member(d, "turns").is_array()) return core::fail("Speaker timing is unavailable");
  relabel_turns(d["turns"], merges);

  std::vector<SpeakerTurn> turns;
  std::set<std::string> speakers;
  // The hook takes typed turns, so a single turn without numeric times or a text label refuses the
  // whole merge.
  for (const Value& t : d["turns"]) {
    const Value& start = member(t, "start");
    const Value& end = member(t, "end");
    const Value& speaker = member(t, "speaker");
    if (!start.is_number() || !end.is_number() || !speaker.is_string()) return core::fail("Invalid speaker timing");
    turns.push_back({speaker.get<std::string>(), start.get<double>(), end.get<double>()});
    speakers.insert(turns.back().speaker);
  }
  d["speaker_count"] = speakers.size();
  d["recording_local_merge"] = true;

  if (!member(w, "segments").is_array()) return core::fail("Transcript unavailable");
  std::vector<WordGroup> groups;
  for (const Value& segment : w["segments"]) {
    // Groups are built one per segment and in segment order, so groups[i] belongs to segments[i].
    // A segment without spans therefore refuses the merge; skipping it would shift the groups
    // after it.
    const Value own = spans_of_segment(spans, segment);
    if (own.empty()) return core::fail("Transcript timing is incomplete");
    WordGroup g;
    g.words = Value::array();
    for (const Value& s : own) {
      const Value& words = member(s, "alignment_words");
      if (words.is_array()) g.words.insert(g.words.end(), words.begin(), words.end());
    }
    // `own` is not empty here, so own[0] exists. Quality and reason come from the first span
    // alone, even when the words were joined from several.
    const Value& first = member(own[0], "timing");
    g.quality = std::string(core::json::as_string(member(first, "quality")).value_or("unknown"));
    g.reason = std::string(core::json::as_string(member(first, "reason")).value_or(""));
    groups.push_back(std::move(g));
  }

  Value w2 = w;
  relabel_segments(w2["segments"], merges, false);
  const Value timing = member(member(w2, "provenance"), "transcript_timing");
  AttributedTranscript result = TRY(services.attribute_words_to_speakers(w2, timing, groups, turns, d));
  Value* provenance = TRY(object_member(w2, "provenance"));
  w2["segments"] = std::move(result.segments);
  w2["transcript_spans"] = std::move(result.transcript_spans);
  (*provenance)["transcript_timing"] = std::move(result.transcript_timing);
  (*provenance)["speaker_diarization"] = d;
  // `memo` still holds the user's edited text at this point and is the source for putting it back,
  // so it must not be overwritten earlier.
  if (basis) TRY(services.restore_segment_edits(memo, w2, basis->edited_flags));
  const TimingStatus after = TRY(services.timing_provenance_status(w2));
  if (!after.spans) return core::fail(std::string(kTimingNotPreserved));

  // The entry is built from `memo`, which still has the old names, and appended to `w2`, which
  // becomes the recording.
  append_history(w2, history_entry(memo, d0, nullptr));
  remove_sources(w2, merges);
  set_top_speaker_count(w2, speakers.size());
  memo = std::move(w2);
  return {};
}

// Needs the naming members to be objects, so read_recording_speaker has to run first. A name with
// text is stored both as the override and as the shown name. A blank one removes the override, and
// the shown name falls back to the `displayName` of an enrolled identity, or else to the default
// label for the key.
void apply_name(Value& memo, const std::string& key, std::string_view sent) {
  const std::string name(core::unicode::trim(sent));
  if (!name.empty()) {
    memo["speaker_name_overrides"][key] = name;
    memo["speaker_names"][key] = name;
    return;
  }
  memo["speaker_name_overrides"].erase(key);
  const Value& identity = member(member(memo, "speaker_identities"), key);
  const Value& shown = member(identity, "displayName");
  if (member(identity, "status") == "enrolled" && shown.is_string())
    memo["speaker_names"][key] = shown;
  else
    memo["speaker_names"][key] = speaker_identity::default_speaker_label(key);
}

}  // namespace

nlohmann::json SpeakerOperation::fields(const Value& revision) const {
  return {{"kind", kind},           {"memo_id", memo_id}, {"operation_id", operation_id},
          {"speaker_operation", speaker_operation}, {"revision", revision}, {"count", count}};
}

void SpeakerOperation::journal(std::string_view event, const Value& revision, std::string_view reason) const {
  nlohmann::json f = fields(revision);
  if (!reason.empty()) f["reason_code"] = reason;
  runtime_journal::record("speaker-management", event, std::move(f));
}

// Counts distinct, non-empty text labels: A, A, B and an empty one give 2. Anything but an array
// gives 0.
size_t count_named_speakers(const Value& elements) {
  std::unordered_set<std::string> names;
  if (!elements.is_array()) return 0;
  for (const Value& e : elements)
    if (auto s = core::json::as_string(member(e, "speaker")); s && !s->empty()) names.emplace(*s);
  return names.size();
}

// Copies the matching spans in their stored order, which is the order in which
// reattribution_strategy joins their words.
Value spans_of_segment(const Value& spans, const Value& segment) {
  Value out = Value::array();
  if (!spans.is_array()) return out;
  const Value& id = member(segment, "id");
  for (const Value& s : spans)
    if (member(s, "source_segment_id") == id) out.push_back(s);
  return out;
}

core::Status apply_speaker_management(Value& memo, const Value& body) {
  const auto services = edit_services();
  const Value& sent_revision = member(body, "revision");
  const Value& revision = member(memo, "revision");
  // Either both revisions are non-negative integers and equal, or neither is one. Sent 7 against
  // stored 7 passes, 7 against 8 or against no revision is refused, and two absent revisions pass.
  const bool a = core::json::is_non_negative_integer(sent_revision);
  const bool b = core::json::is_non_negative_integer(revision);
  if (a != b || (a && *core::json::as_unsigned(sent_revision) != *core::json::as_unsigned(revision)))
    return core::fail(std::string(kSpeakerRecordingChanged));
  const Value& names = member(body, "names");
  if (!names.is_object()) return core::fail("Invalid speaker names");
  const Value& merge_body = member(body, "merges");
  if (!merge_body.is_object()) return core::fail("Invalid speaker merges");

  // Length is counted on the name as sent, before apply_name trims it.
  for (const auto& [key, value] : names.items()) {
    TRY(services->ensure_recording_manageable(memo, key));
    if (!value.is_string() || core::unicode::scalar_count(value.get_ref<const std::string&>()) > kMaxSpeakerNameCharacters)
      return core::fail(std::string(kNameTooLong));
  }
  Merges merges;
  for (const auto& [source, target] : merge_body.items()) {
    if (!target.is_string()) return core::fail(std::string(kInvalidSpeakerMerge));
    TRY(services->ensure_recording_manageable(memo, source));
    const std::string& t = target.get_ref<const std::string&>();
    TRY(services->ensure_recording_manageable(memo, t));
    // A target may not be its own source, nor a source elsewhere in the batch: {A: B, B: C} is
    // refused because B is also a key. With no chains or cycles, one lookup in `merges` gives the
    // final speaker.
    if (t == source || merge_body.contains(t)) return core::fail(std::string(kInvalidSpeakerMerge));
    merges.emplace(source, t);
  }

  // A copy taken before the hook runs, since the hook may change the naming members; the revision
  // step below compares against this state.
  const Value names_before = member(memo, "speaker_names");
  TRY(services->read_recording_speaker(memo));
  if (!merges.empty()) {
    TRY(check_provenance_shape(memo));
    const TimingStatus status = TRY(services->timing_provenance_status(memo));
    const bool v1 = member(member(member(memo, "provenance"), "transcript_timing"), "contract") == "transcript-timing-v1";
    if (v1 && status.spans)
      TRY(reattribution_strategy(memo, merges, *status.spans, *services));
    else
      TRY(relabel_strategy(memo, merges, *services));
  }
  for (const auto& [key, value] : names.items()) {
    // remove_sources has just erased this speaker, and applying a name would create its entry
    // again.
    if (merges.contains(key)) continue;
    apply_name(memo, key, value.get_ref<const std::string&>());
  }
  // A merge can leave `speaker_names` equal to the copy, for instance when the source had no entry
  // there. The transcript has still changed, so its revision is advanced directly.
  if (merges.empty() || member(memo, "speaker_names") != names_before)
    bump_revision_for_speaker_names(memo, names_before);
  else
    advance_transcript_revision(memo);
  return {};
}

core::Status rename_recording_speaker(Value& memo, std::string_view speaker_id, const Value& body,
                                      const SpeakerOperation& op) {
  auto reject = [&](std::string text) -> core::Status {
    op.journal("edit_rejected", member(memo, "revision"), "validation");
    return core::fail(std::move(text));
  };
  const Value& sent = member(body, "name");
  if (!sent.is_string()) return reject("Name must be text");
  const std::string name(core::unicode::trim(sent.get_ref<const std::string&>()));
  // Counted after trimming, so surrounding spaces do not use up the limit.
  if (core::unicode::scalar_count(name) > kMaxSpeakerNameCharacters) return reject(std::string(kNameTooLong));
  const auto services = edit_services();
  if (auto ok = services->ensure_recording_manageable(memo, speaker_id); !ok) return reject(ok.error().message);
  // Journaled before the edit, so the entry carries the revision the rename started from.
  op.journal("edit_prepared", member(memo, "revision"));

  const Value names_before = member(memo, "speaker_names");
  TRY(services->read_recording_speaker(memo));
  apply_name(memo, std::string(speaker_id), name);
  bump_revision_for_speaker_names(memo, names_before);
  return {};
}

core::Status apply_speaker_management_request(Value& memo, const Value& body, const SpeakerOperation& op) {
  if (auto ok = apply_speaker_management(memo, body); !ok) {
    op.journal("edit_rejected", member(memo, "revision"), "validation");
    return ok;
  }
  // Journaled after the edit, so the entry carries the revision that apply_speaker_management left
  // behind.
  op.journal("edit_prepared", member(memo, "revision"));
  return {};
}

// Unlike count_named_speakers, this keeps an empty text label as a label of its own.
std::set<std::string> segment_speaker_labels(const Value& segments) {
  std::set<std::string> out;
  if (!segments.is_array()) return out;
  for (const Value& s : segments)
    if (const Value& speaker = member(s, "speaker"); speaker.is_string()) out.insert(speaker.get<std::string>());
  return out;
}

}  // namespace workspace
