/*
 * Commits the result of a speaker analysis to its memo, provided the memo is still the one that
 * was analysed. speaker_commit_input turns the stage's JSON into a typed input.
 * commit_speaker_attribution then loads the memo under the writer lock, checks ownership and
 * compares it with the snapshot taken for the analysis. A match goes to accept, which archives old
 * labels, applies names, replaces segments and timing and raises the revision if something visible
 * changed; a mismatch leaves the transcript alone and records a failed speaker state. Both
 * outcomes are saved before the lock is released.
 */
#include "processing/speaker_commit.h"

#include <set>

#include "core/time.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/speaker_turns.h"
#include "pipeline/stages/speaker_names.h"
#include "processing/processing_service.h"
#include "processing/service_internal.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/validation_view.h"
#include "workspace_database/record_store.h"

namespace processing {

using core::json::Value;
using pipeline::json_lookup::at;

namespace {

// A missing key and a stored null give the same answer, so comparisons built on this do not treat
// them as a difference.
Value member_or_null(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Value() : *it;
}

// Keeps just the fields the analysis depends on. Speaker labels and other extras are left out, so
// a difference in those alone does not make the segments look edited.
Value reduced_segments(const Value& segments) {
  Value out = Value::array();
  if (!segments.is_array()) return out;
  for (const Value& s : segments)
    out.push_back(Value{{"id", member_or_null(s, "id")},
                        {"start", member_or_null(s, "start")},
                        {"end", member_or_null(s, "end")},
                        {"text", member_or_null(s, "text")}});
  return out;
}

// The comparison below passes the same audio hash for both memos, so a differing digest comes from
// the memos themselves.
std::string timing_identity(const Value& memo, std::string_view audio_sha256) {
  const Value& source = at(memo, "/audio_normalization/source_media_sha256");
  return transcript_timing::source_version_digest(memo, audio_sha256,
                                                  source.is_string() ? source.get_ref<const std::string&>() : "");
}

bool same_member(const Value& a, const Value& b, std::string_view key) {
  return member_or_null(a, key) == member_or_null(b, key);
}

// The first check that fails: the commit is refused.
bool snapshot_still_current(const Value& stored, const SpeakerCommitInput& in) {
  // Catches text or timing edited while the analysis ran; its new segments would otherwise
  // overwrite the edit.
  if (reduced_segments(member_or_null(stored, "segments")) != reduced_segments(member_or_null(in.snapshot, "segments")))
    return false;
  if (timing_identity(stored, in.expected_sha256) != timing_identity(in.snapshot, in.expected_sha256)) return false;
  // Catches renames and other commits in the meantime: a snapshot at revision 4 is refused once
  // the memo stands at 5.
  for (const char* key : {"revision", "speaker_names", "speaker_name_overrides", "speaker_identities"})
    if (!same_member(stored, in.snapshot, key)) return false;
  // A memo without a stored hash passes, as there is nothing to contradict. The waiver skips the
  // test altogether.
  if (!in.waive_sha256)
    if (const Value& hash = at(stored, "/provenance/asr/normalized_sha256"); hash.is_string() && hash != in.expected_sha256)
      return false;
  return true;
}

// Creates the member when it is missing and replaces a value of another type with an empty object,
// so callers can assign keys into the result directly.
Value& object_member(Value& v, const char* key) {
  Value& m = v[key];
  if (!m.is_object()) m = Value::object();
  return m;
}

// Saves the names, overrides and identities tied to old labels, because the same label may stand
// for another voice after a new analysis. It has to run before accept changes any of those maps.
void preserve_vanishing_labels(Value& memo, const pipeline::ProcessingJob& job, const SpeakerCommitInput& in,
                               const core::Clock& clock) {
  // Collects labels from the three maps; the set lists a label once even if it appears in all of
  // them.
  std::set<std::string> labels;
  for (const char* map : {"speaker_names", "speaker_name_overrides", "speaker_identities"})
    if (const Value& m = member_or_null(memo, map); m.is_object())
      for (const auto& [label, _] : m.items()) labels.insert(label);
  const bool fixed_count = !at(job.request, "/speaker_count").is_null();
  Value groups = Value::array();
  for (const std::string& label : labels) {
    // A label whose turns pass the comparison between old and new analysis needs no archive entry.
    // When the request fixes the number of speakers this exemption is off, and each stored label
    // is archived.
    if (!fixed_count && pipeline::compare_speaker_turns(in.previous_diarization, in.diarization, label)) continue;
    const Value turns = at(in.previous_diarization, "/turns");
    // The old turns of this label are kept as evidence of which voice the name belonged to; a
    // label without turns gets an empty list.
    Value acoustic = Value::array();
    if (turns.is_array())
      for (const Value& t : turns)
        if (at(t, "/speaker") == label) acoustic.push_back(t);
    groups.push_back(Value{{"local_speaker", label},
                           {"name", member_or_null(member_or_null(memo, "speaker_names"), label)},
                           {"override", member_or_null(member_or_null(memo, "speaker_name_overrides"), label)},
                           {"identity", member_or_null(member_or_null(memo, "speaker_identities"), label)},
                           {"acoustic_group", std::move(acoustic)}});
  }
  if (groups.empty()) return;
  Value& history = memo["speaker_attribution_history"];
  if (!history.is_array()) history = Value::array();
  // The revision noted here is the one before this commit, since accept raises it later.
  history.push_back(Value{{"source_revision", member_or_null(memo, "revision")},
                          {"groups", std::move(groups)},
                          {"preserved_at", core::now_rfc3339(clock)}});
}

void accept(Value& memo, const pipeline::ProcessingJob& job, const SpeakerCommitInput& in, const core::Clock& clock) {
  preserve_vanishing_labels(memo, job, in, clock);

  // Runs while the memo still has its old segments and names. The identities it returns take
  // precedence over the matches below.
  Value identities = pipeline::apply_speaker_names(memo, {job.request, in.previous_diarization, in.diarization});
  if (in.matches.is_array())
    for (const Value& match : in.matches) {
      const Value& label_value = at(match, "/localSpeaker");
      if (!label_value.is_string()) continue;
      const std::string label = label_value.get<std::string>();
      // A label that already has an identity is left alone. This also settles duplicates: if two
      // matches name the same label, the first one wins.
      if (identities.contains(label)) continue;
      // An override blocks the matched display name, but the identity is still recorded below.
      if (member_or_null(member_or_null(memo, "speaker_name_overrides"), label).is_null()) {
        const Value& display = at(match, "/displayName");
        object_member(memo, "speaker_names")[label] = display.is_string() ? display : at(match, "/label");
      }
      Value entry = match;
      entry["speaker_id"] = at(match, "/speakerId");
      identities[label] = std::move(entry);
    }

  // Has to be worked out before the segments and spans are replaced; afterwards the memo would be
  // compared with its own new content.
  const bool visible_change = member_or_null(memo, "speaker_names") != member_or_null(in.snapshot, "speaker_names") ||
                              member_or_null(memo, "transcript_spans") != in.transcript_spans ||
                              pipeline::segment_speakers_changed(member_or_null(memo, "segments"), in.segments);

  // The old timing goes into the history while it is still in the memo. An identical receipt adds
  // no entry, so repeating an analysis does not pile up copies.
  const Value& stored_timing = at(memo, "/provenance/transcript_timing");
  if (stored_timing.is_object() && stored_timing != in.transcript_timing)
    transcript_timing::append_timing_history(memo, "speaker-reanalysis");

  memo["segments"] = in.segments;
  memo["transcript_spans"] = in.transcript_spans;
  Value& provenance = object_member(memo, "provenance");
  provenance["transcript_timing"] = in.transcript_timing;
  // With the waiver the stored hash stays as it was, because it was not checked either.
  if (!in.waive_sha256) object_member(provenance, "asr")["normalized_sha256"] = in.expected_sha256;
  provenance["speaker_diarization"] = in.diarization;
  memo["speaker_identities"] = std::move(identities);

  // Copied before the state is replaced, for the warning test further down.
  const Value previous_error = at(memo, "/speaker_diarization/error");
  Value state = pipeline::speaker_diarization_with_state(memo, "complete", clock);
  if (in.extra.is_object())
    for (const auto& [key, value] : in.extra.items()) state[key] = value;
  // Set after the extra fields, so a counter with the same name cannot override these values.
  state["speaker_count"] = at(in.diarization, "/speaker_count");
  state["model"] = at(in.diarization, "/model");
  state["resume_when_ready"] = false;
  memo["speaker_diarization"] = std::move(state);
  // Clears the warning only if it repeats the speaker error now resolved; other warnings stay. The
  // null test matters because a missing warning equals a missing error, and an empty warning would
  // be added for no reason.
  if (member_or_null(memo, "warning") == previous_error && !previous_error.is_null()) memo["warning"] = "";

  if (visible_change) {
    const Value& revision = member_or_null(memo, "revision");
    // Revision 4 becomes 5; a missing, negative or non-integer revision starts at 1. If nothing
    // visible changed the number stays, so a repeated analysis does not look like an edit.
    const bool counted = revision.is_number_unsigned() || (revision.is_number_integer() && revision.get<int64_t>() >= 0);
    memo["revision"] = counted ? revision.get<uint64_t>() + 1 : uint64_t{1};
  }
  memo["diarization_revision"] = memo["revision"];
  // Built last, from the memo with its new segments, state and revision in place.
  memo["processing_request"] = resumable_request(memo, job.request, job.mode);
}

}  // namespace

// Fields of the wrong type are skipped and keep the input's defaults, so malformed stage output
// does not throw here. The waiver needs a literal true.
SpeakerCommitInput speaker_commit_input(const Value& stage) {
  SpeakerCommitInput in;
  in.snapshot = at(stage, "/memo");
  if (const Value& h = at(stage, "/audio_sha256"); h.is_string()) in.expected_sha256 = h.get<std::string>();
  in.waive_sha256 = at(stage, "/cloud_words") == true;
  in.previous_diarization = at(stage, "/previous_diarization");
  in.diarization = at(stage, "/diarization");
  if (const Value& m = at(stage, "/identity/matches"); m.is_array()) in.matches = m;
  if (const Value& s = at(stage, "/relabeled_segments"); s.is_array()) in.segments = s;
  if (const Value& s = at(stage, "/transcript_spans"); s.is_array()) in.transcript_spans = s;
  in.transcript_timing = at(stage, "/timing_receipt");
  // The attribution counters go into the completed speaker state.
  if (const Value& c = at(stage, "/attribution_counters"); c.is_object()) in.extra = c;
  return in;
}

core::Result<Value> commit_speaker_attribution(workspace_database::WorkspaceWriter& writer,
                                               const pipeline::ProcessingJob& job, const SpeakerCommitInput& in,
                                               const core::Clock& clock) {
  // One load and one save under the writer: edits through the workspace wait or are seen.
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", job.memo_id));
  // Ownership is checked before anything is changed; a job that has lost the memo leaves with an
  // error and saves nothing.
  TRY(check_owner(memo, job));
  if (snapshot_still_current(memo, in)) {
    accept(memo, job, in, clock);
  } else {
    // The analysis no longer fits the memo, so just the speaker state changes. The call still
    // succeeds, and the caller finds the refusal in the returned memo's error field. Clearing
    // resume_when_ready keeps the state from asking for an automatic resumption.
    Value state = pipeline::speaker_diarization_with_state(memo, "failed", clock);
    state["error"] = kSpeakerAssociationChanged;
    state["resume_when_ready"] = false;
    memo["speaker_diarization"] = std::move(state);
  }
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(guard.connection(), "memo", memo));
  // Released after the save and before journalling, so other writers do not wait for the journal.
  guard.release();
  pipeline::journal_processing(job.journal, memo);
  return memo;
}

}  // namespace processing
