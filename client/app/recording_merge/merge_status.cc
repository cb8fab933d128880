/*
 * Compares merged recordings with the memos they came from. map_merge_source_memos gives each
 * segment fingerprint one owning memo, and collect_merge_evidence uses that map folder by folder
 * to find memos whose whole transcript belongs to another. annotate_merge_sources works on a
 * single merged memo, writing each source's state and the totals into the JSON it was handed
 * without saving it. merged_copy_is_current feeds the ordering that decides ownership.
 */
#include "recording_merge/merge_status.h"

#include <algorithm>

#include "core/time.h"
#include "record_orderings/service_orderings.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_digests.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace recording_merge {

namespace {
using core::json::member;
}

// True only while both the segments and the speaker names equal the snapshot, so renaming one
// speaker is enough to make it false. A missing or non-string hash also gives false.
bool merged_copy_is_current(const Value& memo) {
  if (!core::json::is_true(member(memo, "merged"))) return false;
  const Value& snapshot = member(memo, "merge_snapshot");
  const Value& hash = member(snapshot, "segments_hash");
  if (!hash.is_string() || hash.get_ref<const std::string&>() != segments_hash(memo)) return false;
  return core::json::strict_equal(member(memo, "speaker_names"), member(snapshot, "speaker_names"));
}

std::map<std::string, std::string> map_merge_source_memos(const std::vector<Value>& memos) {
  std::map<std::string, std::string> owners;
  // The order decides ownership: try_emplace keeps the first memo to claim a fingerprint, so a
  // later memo with the same segment does not replace it.
  for (size_t i : record_orderings::merge_memo_order(memos, merged_copy_is_current)) {
    const Value& m = memos[i];
    const Value& segments = member(m, "segments");
    if (!segments.is_array()) continue;
    const std::string hash = content_hash(m);
    const std::string id = core::json::member_text(m, "id");
    for (const Value& s : segments) owners.try_emplace(merge_evidence_fingerprint(m, s, hash), id);
  }
  return owners;
}

// Maps a covered memo's id to its owner's id. Grouping by folder first means a memo is never
// covered by one in another folder.
std::map<std::string, std::string> collect_merge_evidence(const std::vector<Value>& memos) {
  std::map<std::string, std::vector<Value>> groups;
  for (const Value& m : memos) groups[core::json::member_text(m, "folder_id")].push_back(m);
  std::map<std::string, std::string> covered;
  for (const auto& [folder, group] : groups) {
    const auto owners = map_merge_source_memos(group);
    for (const Value& m : group) {
      const Value& segments = member(m, "segments");
      // An empty list must stop here: front() would be undefined, and all_of would be true for no
      // segments.
      if (!segments.is_array() || segments.empty()) continue;
      const std::string id = core::json::member_text(m, "id");
      const std::string hash = content_hash(m);
      auto first = owners.find(merge_evidence_fingerprint(m, segments.front(), hash));
      // The owner of the first segment is the only possible cover; a memo that owns its own first
      // segment is not covered.
      if (first == owners.end() || first->second == id) continue;
      const std::string owner = first->second;
      // One owner must hold every segment: owners X, X, X cover the memo, while X, X, Y do not.
      const bool all = std::all_of(segments.begin(), segments.end(), [&](const Value& s) {
        auto it = owners.find(merge_evidence_fingerprint(m, s, hash));
        return it != owners.end() && it->second == owner;
      });
      if (all) covered[id] = owner;
    }
  }
  return covered;
}

void annotate_merge_sources(storage::Connection& conn, Value& memo, const core::Clock& clock) {
  if (!core::json::is_true(member(memo, "merged"))) return;
  auto it = memo.find("merge_sources");
  if (it == memo.end() || !it->is_array()) return;
  // A source may raise several counts. With one fresh source, one in Trash and one edited source
  // without audio, stale is 2, missing 1 and audio_missing 1.
  uint64_t stale = 0, missing = 0, audio_missing = 0;
  for (Value& entry : *it) {
    // An entry that is no object names no source: it counts as a missing one, and holds no members.
    if (!entry.is_object()) {
      ++missing;
      ++stale;
      continue;
    }
    auto source = workspace_database::load_record(conn, "memo", core::json::member_text(entry, "memo_id"));
    // Any failed load is reported as a missing source, whatever the error was.
    if (!source) {
      entry["availability"] = "missing";
      entry["audio_available"] = false;
      entry["transcript_available"] = false;
      entry["stale"] = true;
      ++missing;
      ++stale;
      continue;
    }
    const bool audio = audio_file_present(member(*source, "source_path"));
    entry["audio_available"] = audio;
    entry["transcript_available"] = true;
    // A source in Trash counts as missing and stale but not in audio_missing, although
    // audio_available still tells whether its file exists.
    if (!member(*source, "deleted_at").is_null()) {
      entry["availability"] = "trashed";
      entry["transcript_available"] = false;
      entry["stale"] = true;
      ++missing;
      ++stale;
      continue;
    }
    entry["availability"] = audio ? "available" : "audio-missing";
    if (!audio) ++audio_missing;
    // Lost audio alone does not make a source stale. The content hash is computed only when the
    // revision matches, and both must match to be fresh.
    bool fresh = core::json::strict_equal(member(*source, "revision"), member(entry, "source_revision"));
    if (fresh) fresh = core::json::text_is(member(entry, "content_hash"), content_hash(*source));
    entry["stale"] = !fresh;
    if (!fresh) ++stale;
  }
  memo["merge_status"] = Value{{"stale", stale > 0},
                               {"stale_count", stale},
                               {"missing_count", missing},
                               {"audio_missing_count", audio_missing},
                               {"checked_at", core::now_rfc3339(clock)}};
}

core::Result<Value> merge_source_status(workspace::Workspace& ws, std::string_view memo_id) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
  Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
  if (!core::json::is_true(member(memo, "merged"))) return core::fail(std::string(kNotMerged));
  return memo;
}

}  // namespace recording_merge
