/*
 * Rebuilds a merged recording in place from its sources' present transcripts, or in copy mode
 * sends the same source ids to execute_merge as a new request. The in-place path reads the merged
 * memo, checks that it may be replaced, then hashes the audio and composes the new transcript
 * before taking the writer lock for publication. Under that lock and inside a transaction it reads
 * the memo again and compares it and the sources with what the work was based on. A difference
 * abandons the update, so a change made meanwhile is not overwritten.
 */
#include "recording_merge/merge_update.h"

#include <fmt/format.h>

#include "core/time.h"
#include "core/unicode.h"
#include "processing_status/busy_status.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_compose.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_status.h"
#include "transcript_timing/validation_view.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording_merge {

namespace {

using core::json::member;
using core::json::strict_equal;

bool busy(const Value& memo) {
  const Value& status = member(memo, "status");
  return status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>());
}

bool in_trash(const Value& memo) { return !member(memo, "deleted_at").is_null(); }

// Adds one to a counter, so 4 becomes 5; a missing or unusable value counts as 1 and gives 2.
Value next_counter(const Value& v) {
  if (auto n = core::json::as_unsigned(v)) return *n + 1;
  return 2;
}

// The lock ends with this function, so the memo returned is a snapshot that others may change
// before publication.
core::Result<Value> load_merged(workspace::Workspace& ws, std::string_view memo_id) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  return workspace_database::load_record(guard.connection(), "memo", std::string(memo_id));
}

// The user's own speaker names survive: a current name differing from what the merge wrote wins.
Value lay_user_names(Value composed, const Value& current, const Value& snapshot) {
  // If the snapshot says "S1" was "Speaker 1" and the memo now says "Anna", "Anna" replaces the
  // composed name. A name equal to the snapshot's is skipped and takes whatever the new merge
  // composed.
  if (!current.is_object() || !snapshot.is_object()) return composed;
  for (const auto& [name, value] : current.items()) {
    auto it = snapshot.find(name);
    if (it != snapshot.end() && strict_equal(*it, value)) continue;
    composed[name] = value;
  }
  return composed;
}

// Compares the memo read at the start with the one read under the lock. It covers the fields the
// update replaces or relied on for its checks, and reports a memo that became busy or went to
// Trash with its own message.
std::optional<std::string_view> first_difference(const Value& before, const Value& after, const Value& revision) {
  if (!strict_equal(member(after, "revision"), revision) || !strict_equal(member(after, "folder_id"), member(before, "folder_id")) ||
      !strict_equal(member(after, "speaker_names"), member(before, "speaker_names")) ||
      segments_hash(after) != segments_hash(before) || !strict_equal(member(after, "title"), member(before, "title")) ||
      !strict_equal(member(after, "summaries"), member(before, "summaries")) ||
      !strict_equal(member(after, "selected_summary_id"), member(before, "selected_summary_id")) ||
      !strict_equal(member(after, "merge_snapshot"), member(before, "merge_snapshot")))
    return kUpdateRaced;
  if (busy(after) || in_trash(after)) return kUpdateStateRaced;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> collect_memo_refs(const Value& memo) {
  std::vector<std::string> ids;
  const Value& sources = member(memo, "merge_sources");
  if (!sources.is_array()) return ids;
  for (const Value& e : sources)
    if (const Value& id = member(e, "memo_id"); id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

core::Result<Value> update_from_sources(workspace::Workspace& ws, std::string_view memo_id, const Value& body,
                                        const core::Clock& clock) {
  const Value merged = TRY(load_merged(ws, memo_id));
  if (!core::json::is_true(member(merged, "merged"))) return core::fail(std::string(kNotMerged));
  // While reconstruction is enabled, the update waits until speaker diarization has reached
  // "complete".
  if (core::json::is_true(member(member(merged, "recorder_reconstruction_intent"), "enabled")) &&
      !core::json::text_is(member(member(merged, "speaker_diarization"), "state"), "complete"))
    return core::fail(std::string(kUpdateWaitSpeakers));
  const std::vector<std::string> ids = collect_memo_refs(merged);
  if (in_trash(merged)) return core::fail(std::string(kUpdateInTrash));
  if (busy(merged)) return core::fail(std::string(kUpdateBusy));

  // Copy mode branches off before the checks for edits and summaries, since it leaves this
  // recording as it is. An edited or summarised recording can therefore still get an updated copy,
  // but not one that is busy or in Trash.
  if (core::json::text_is(member(body, "mode"), "copy")) {
    const Value& rid = member(body, "request_id");
    if (!rid.is_string() || core::unicode::trim(rid.get_ref<const std::string&>()).empty())
      return core::fail(std::string(kUpdateCopyNeedsId));
    const Value& title = member(merged, "title");
    Value request = Value::object();
    request["source_memo_ids"] = Value(ids);
    // The trimmed id goes into the request, so the same id sent with extra spaces names the same
    // request.
    request["request_id"] = std::string(core::unicode::trim(rid.get_ref<const std::string&>()));
    // "Standup" becomes "Standup (updated copy)"; a title that is not text gives "Merged recording
    // (updated copy)".
    request["title"] = fmt::format("{} (updated copy)", title.is_string() ? title.get<std::string>() : "Merged recording");
    return execute_merge(ws, request, {.clock = &clock});
  }

  // A hash differing from the snapshot's means the segments were edited after the merge, and an
  // update would discard those edits. Without a recorded hash there is nothing to compare and the
  // check is skipped.
  if (const Value& hash = member(member(merged, "merge_snapshot"), "segments_hash");
      hash.is_string() && !hash.get_ref<const std::string&>().empty() &&
      hash.get_ref<const std::string&>() != segments_hash(merged))
    return core::fail(std::string(kUpdateEdited));
  if (const Value& summaries = member(merged, "summaries"); summaries.is_array() && !summaries.empty())
    return core::fail(std::string(kUpdateHasSummary));
  const Value revision = member(merged, "revision");
  const std::vector<Value> sources = TRY(load_merge_sources(ws, ids, false));
  // Without a first source there is no folder to match: an update would only empty the transcript.
  const std::string folder_id = core::json::member_text(merged, "folder_id");
  // The empty test must come first, because front() on an empty vector is undefined.
  if (sources.empty() || core::json::member_text(sources.front(), "folder_id") != folder_id)
    return core::fail(std::string(kUpdateOtherFolder));

  const Value& entries = member(merged, "merge_sources");
  std::vector<AudioIdentity> audio;
  std::vector<double> durations;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto identity = TRY(hash_audio_file(core::json::member_text(sources[i], "source_path"), nullptr));
    const Value& entry = i < entries.size() ? entries[i] : Value::object();
    // Only transcripts may have changed since the merge: audio whose hash or size differs from the
    // recorded one ends the update. An entry without these values fails too.
    if (!core::json::text_is(member(entry, "audio_sha256"), identity.sha256) ||
        core::json::as_unsigned(member(entry, "audio_size")) != identity.size)
      return core::fail(std::string(kUpdateAudioChanged));
    double seconds = 0;
    // Prefers the duration recorded at merge time, then the source memo's own, then 0.
    if (const Value& d = member(entry, "source_duration"); d.is_number())
      seconds = d.get<double>();
    else if (const Value& sd = member(sources[i], "duration"); sd.is_number())
      seconds = sd.get<double>();
    durations.push_back(seconds);
    audio.push_back(identity);
  }
  // Taken from the sources as composed, so verify_sources_unchanged can compare them with the
  // stored ones at publication.
  std::vector<std::string> content_hashes;
  for (const Value& s : sources) content_hashes.push_back(content_hash(s));
  MergedTranscript composed = compose_merged_transcript(sources, durations);
  const Value speaker_names = lay_user_names(composed.speaker_names, member(merged, "speaker_names"),
                                             member(member(merged, "merge_snapshot"), "speaker_names"));

  const std::string now = core::now_rfc3339(clock);
  for (Value& entry : composed.merge_sources) {
    if (!entry.is_object()) continue;
    // Matches by id rather than position, so the audio identity lands on the right entry whatever
    // order the composed list has.
    for (size_t i = 0; i < sources.size(); ++i)
      if (strict_equal(member(sources[i], "id"), member(entry, "memo_id"))) {
        entry["audio_sha256"] = audio[i].sha256;
        entry["audio_size"] = audio[i].size;
        break;
      }
  }
  Value revisions = Value::array();
  for (const Value& s : sources) revisions.push_back(member(s, "revision"));

  run_merge_step("update_publication");
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  storage::Connection& conn = guard.connection();
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return core::fail(database_error_text(begun.error()));
  // TRY and fail return from this lambda, not from the function, so every failure after BEGIN
  // reaches the ROLLBACK below.
  auto publish = [&]() -> core::Result<Value> {
    Value memo = TRY(workspace_database::load_record(conn, "memo", std::string(memo_id)));
    if (auto difference = first_difference(merged, memo, revision)) return core::fail(std::string(*difference));
    TRY(verify_sources_unchanged(conn, sources, folder_id, content_hashes, audio, false));
    memo["segments"] = composed.segments;
    memo["speaker_names"] = speaker_names;
    memo["duration"] = composed.duration_seconds;
    memo["merge_sources"] = composed.merge_sources;
    memo["merge_revision"] = next_counter(member(memo, "merge_revision"));
    // The snapshot stores the composed names, not those with the user's laid over them. Storing
    // the latter would make a user's name look like the merge's own, and the next update would
    // replace it.
    memo["merge_snapshot"] = Value{{"segments_hash", segments_hash(Value{{"segments", composed.segments}})},
                                   {"speaker_names", composed.speaker_names},
                                   {"source_revisions", revisions},
                                   {"created_at", now}};
    // The sources were verified in this same transaction, so the status starts with nothing stale
    // or missing.
    memo["merge_status"] = Value{{"stale", false}, {"stale_count", 0}, {"missing_count", 0},
                                 {"audio_missing_count", 0}, {"checked_at", now}};
    memo["revision"] = next_counter(member(memo, "revision"));
    // Existing translations belong to the replaced segments and are dropped with them.
    memo["translations"] = Value::object();
    transcript_timing::append_timing_history(memo, "merged-source-update");
    // Hashed again from the memo as it will be saved, after append_timing_history has had it to
    // modify. A hash that did not match the saved segments would make the next update refuse the
    // recording as edited.
    memo["merge_snapshot"]["segments_hash"] = segments_hash(memo);
    memo["updated_at"] = now;
    TRY(workspace_database::save_record(conn, "memo", memo));
    if (auto committed = conn.exec("COMMIT"); !committed) return core::fail(database_error_text(committed.error()));
    return memo;
  };
  auto published = publish();
  // Also runs after a failed COMMIT, so the connection is not handed back with the transaction
  // open; the first error is the one returned.
  if (!published) (void)conn.exec("ROLLBACK");
  return published;
}

}  // namespace recording_merge
