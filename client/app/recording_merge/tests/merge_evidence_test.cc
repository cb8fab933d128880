// Which recording owns each passage and which recording another one wholly covers, over sources
// and merged copies built the way a merge builds them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/time.h"
#include "merge_fixture.h"

#include "recording_merge/merge_compose.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;
namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// Builds a source whose segments are numbered from 0 and last one second each, so the text at
// index 1 runs from 1.0 to 2.0. The folder is a JSON value so that tests can pass null.
Value source(const std::string& id, const Value& folder, std::vector<std::string> texts) {
  Value segments = Value::array();
  for (size_t i = 0; i < texts.size(); ++i)
    segments.push_back(Value{{"id", i}, {"text", texts[i]}, {"start", 1.0 * i}, {"end", 1.0 * i + 1}});
  return Value{{"id", id}, {"folder_id", folder}, {"revision", 1}, {"segments", segments}};
}

// A merged copy as the merge publishes it: current until its transcript or names change.
Value merged_copy(const std::string& id, const Value& folder, const std::vector<Value>& sources) {
  // Every source counts as ten seconds whatever its segments say; these tests look at keys, not at
  // placement.
  const std::vector<double> durations(sources.size(), 10.0);
  const auto t = rm::compose_merged_transcript(sources, durations);
  Value m = Value{{"id", id}, {"merged", true}, {"folder_id", folder}, {"revision", 1},
                  {"segments", t.segments}, {"speaker_names", t.speaker_names}};
  // Taken last, because the hash is computed over the segments already stored in the copy.
  // Changing those segments later makes the two differ.
  m["merge_snapshot"] = Value{{"segments_hash", rm::segments_hash(m)}, {"speaker_names", t.speaker_names}};
  return m;
}

// Key of one segment as seen from the given memo. For an untouched segment of a merged copy this
// is the key carried from the source.
std::string key(const Value& memo, size_t segment) { return rm::merge_evidence_fingerprint(memo, memo["segments"][segment]); }

// The user edits the first segment of a merged copy: the other segments keep the keys they carried.
Value edited(Value copy) {
  // Both changes reach the first segment only. The snapshot stays as it was, so the whole copy
  // stops being current while its second segment still answers with the source's key.
  copy["segments"][0]["text"] = "corrected";
  copy["segments"][0]["edited"] = true;
  return copy;
}

TEST(MergeEvidence, CurrencyOfAMergedCopy) {
  const Value a = source("a", "f", {"one", "two"});
  const Value copy = merged_copy("m", "f", {a});
  // With the table gone from both the copy and its snapshot, the two still agree, so the copy
  // counts as current.
  Value unnamed = copy;
  unnamed.erase("speaker_names");
  unnamed["merge_snapshot"].erase("speaker_names");
  Value renamed = copy;
  // The segments are untouched here; the name table differing from the snapshot is enough.
  renamed["speaker_names"]["SPEAKER_00"] = "Ann";
  Value unmerged = copy;
  // The text "true" is not accepted in place of the boolean.
  unmerged["merged"] = "true";
  Value hash_not_text = copy;
  // A stored hash of the wrong type must count as a mismatch and not raise an error.
  hash_not_text["merge_snapshot"]["segments_hash"] = Value::array();
  const struct {
    const char* name;
    Value memo;
    bool current;
  } cases[] = {
      {"as published", copy, true},
      {"both speaker tables missing", unnamed, true},
      {"one segment edited", edited(copy), false},
      {"only an edited flag set", [&] { Value v = copy; v["segments"][1]["edited"] = true; return v; }(), false},
      {"a speaker renamed", renamed, false},
      {"merged is not the value true", unmerged, false},
      {"a snapshot hash that is not text", hash_not_text, false},
      {"a plain source", a, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rm::merged_copy_is_current(c.memo), c.current) << c.name;
}

TEST(MergeEvidence, KeyOwners) {
  const Value a = source("a", "f", {"one", "two"});
  const Value zz = source("zz", "f", {"one", "two"});
  const Value ab = source("ab", "f", {"one", "two"});
  const Value z = source("z", "f", {"one", "two"});
  // The numeric id below replaces the text one, to show how a recording without a usable id is
  // named as owner.
  Value no_id = source("", "f", {"four"});
  no_id["id"] = 5;
  // The current copy owns its passages whatever the ids; among the rest the smaller id does,
  // compared byte by byte (upper case before lower case, a prefix before its extensions, bytes
  // above 127 after ASCII).
  const Value late_copy = merged_copy("z", "f", {a});
  // For example, once copy z is edited, its second passage still carries the key of a. Both
  // recordings hold that key, neither is a current copy, and a wins as the smaller id.
  const struct {
    const char* name;
    std::vector<Value> memos;
    // Only the listed keys are checked; the map may hold more.
    std::vector<std::pair<std::string, std::string>> owners;  // key → owner
  } cases[] = {
      {"current copy with the larger id", {a, late_copy}, {{key(a, 0), "z"}, {key(a, 1), "z"}}},
      {"the same in the other order", {late_copy, a}, {{key(a, 0), "z"}, {key(a, 1), "z"}}},
      {"edited copy, source id smaller", {edited(late_copy), a}, {{key(a, 1), "a"}}},
      {"edited copy, copy id smaller", {zz, edited(merged_copy("m", "f", {zz}))}, {{key(zz, 1), "m"}}},
      {"a prefix first", {ab, edited(merged_copy("a", "f", {ab}))}, {{key(ab, 1), "a"}}},
      {"upper case first", {a, edited(merged_copy("B", "f", {a}))}, {{key(a, 1), "B"}}},
      {"bytes above 127 last", {edited(merged_copy("\xc3\xa9", "f", {z})), z}, {{key(z, 1), "z"}}},
      {"an edited passage is the copy's own", {edited(late_copy), a},
       {{key(edited(late_copy), 0), "z"}, {key(a, 0), "a"}}},
      {"a non-text id owns as the empty text", {no_id}, {{key(no_id, 0), ""}}},
  };
  for (const auto& c : cases) {
    // The whole list goes in at once, since ownership depends on which other recordings hold the
    // same key.
    const Map owners = rm::map_merge_source_memos(c.memos);
    for (const auto& [k, owner] : c.owners) {
      auto it = owners.find(k);
      // Stops the test before a missing key's iterator is dereferenced.
      ASSERT_NE(it, owners.end()) << c.name;
      EXPECT_EQ(it->second, owner) << c.name;
    }
  }
  // Ties in the sort keep the given order: the first of two recordings with one id wins.
  const Value twin = Value{{"id", "a"}, {"folder_id", "f"}, {"segments", Value::array({a["segments"][0]})}};
  const Map tie = rm::map_merge_source_memos({a, twin});
  EXPECT_EQ(tie.at(key(a, 0)), "a");
  // Segments that are not a list contribute no keys and cause no failure.
  EXPECT_TRUE(rm::map_merge_source_memos({Value{{"id", "x"}, {"segments", "not a list"}}}).empty());
}

TEST(MergeEvidence, CoveredRecordings) {
  // Two sources whose three passages all go into one copy in the same folder; this is the plain
  // case in which both are covered.
  const Value a = source("a", "f", {"one", "two"});
  const Value b = source("b", "f", {"three"});
  const Value copy = merged_copy("m", "f", {a, b});
  // The same source, copied into another folder under another id, is not inside the copy.
  const Value elsewhere = source("a2", "g", {"one", "two"});
  // Drops the second passage and then renews the snapshot hash, so the copy is still current. The
  // missing passage is then the only reason why a is not covered.
  Value partial = merged_copy("p", "f", {a});
  partial["segments"].erase(1);
  partial["merge_snapshot"]["segments_hash"] = rm::segments_hash(partial);
  ASSERT_TRUE(rm::merged_copy_is_current(partial));
  // Without segments there is nothing to carry over, and that must not be read as having
  // everything carried over.
  const Value empty = source("e", "f", {});
  // The source's folder is null and its copy's folder is the empty text; the two have to land in
  // one group for the copy to cover the source.
  const Value loose_folder = source("n", nullptr, {"five"});
  const Value loose_copy = merged_copy("nc", "", {loose_folder});
  const struct {
    const char* name;
    std::vector<Value> memos;
    // Covered recording to the one that covers it. The whole map is compared, so an extra entry
    // fails as well.
    Map covered;
  } cases[] = {
      {"every passage carried into a current copy", {a, b, copy}, {{"a", "m"}, {"b", "m"}}},
      {"the copy itself is not covered", {copy}, {}},
      {"a copy in another folder covers nothing", {elsewhere, merged_copy("m2", "f", {elsewhere})}, {}},
      {"only some passages carried", {a, partial}, {}},
      {"an edited passage uncovers its source", {a, edited(merged_copy("m4", "f", {a}))}, {}},
      {"no segments is never covered", {empty, copy}, {}},
      {"a folder that is not text groups with the empty one", {loose_folder, loose_copy}, {{"n", "nc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rm::collect_merge_evidence(c.memos), c.covered) << c.name;
}

// The state of each source as a load of the merged recording reports it, one source per row.
class MergeSourceAnnotation : public merge_test::MergeFixture {};

TEST_F(MergeSourceAnnotation, EachSourceStateAndTheCounts) {
  const fs::path audio = dir() / "media" / "s.wav";
  fs::create_directories(audio.parent_path());
  // Four bytes are enough, because the annotation is expected to look for a file at the path and
  // not to decode it.
  std::ofstream(audio, std::ios::binary) << "RIFF";
  const Value base = source_memo("s", "Source", audio, 1.0);
  // Returns a copy of the base source with one field replaced, so each row differs from the
  // unchanged source in a single way.
  auto with = [&](const char* key, Value v) {
    Value s = base;
    s[key] = std::move(v);
    return s;
  };
  // Keeps the revision, so only the content hash can reveal the change.
  Value renamed = base;
  renamed["speaker_names"]["SPEAKER_00"] = "Someone else";
  // One state of the source and what the annotation must say about it. The two counts cover this
  // source alone, without the second entry that every merged memo here carries.
  struct Row {
    const char* name;
    std::optional<Value> source;  // none: the entry names an id that does not exist
    const char* availability;
    bool audio, transcript, stale;
    int missing, audio_missing;
    // Lets a row put something other than a proper hash into the entry.
    Value stored_hash;  // null: the source's own hash as merged
  };
  // Lost audio and a stale transcript are separate matters: the audio-missing rows keep their
  // transcript and are not stale, while a source in Trash is stale although its audio is still
  // there.
  const Row rows[] = {
      {"unchanged", base, "available", true, true, false, 0, 0, nullptr},
      {"in Trash with its audio", with("deleted_at", "2026-01-01T00:00:00Z"), "trashed", true, false, true, 1, 0, nullptr},
      {"gone", std::nullopt, "missing", false, false, true, 1, 0, nullptr},
      {"relative audio path", with("source_path", "media/s.wav"), "audio-missing", false, true, false, 0, 1, nullptr},
      {"blank audio path", with("source_path", "  "), "audio-missing", false, true, false, 0, 1, nullptr},
      {"audio path names a folder", with("source_path", audio.parent_path().string()), "audio-missing", false, true,
       false, 0, 1, nullptr},
      {"audio path not text", with("source_path", 3), "audio-missing", false, true, false, 0, 1, nullptr},
      {"re-transcribed", with("revision", 2), "available", true, true, true, 0, 0, nullptr},
      {"a speaker renamed, same revision", renamed, "available", true, true, true, 0, 0, nullptr},
      {"a stored hash that is not text", base, "available", true, true, true, 0, 0, Value(7)},
  };
  // The clock moves only when told to, so checked_at can be compared exactly with a time computed
  // after the call.
  core::ManualClock clock;
  for (const auto& row : rows) {
    // Puts the unchanged source back, undoing whatever the previous row saved under the same id.
    save(base);
    // Read back after saving, so the entry records the revision and content as they are stored.
    // The row's change is saved only afterwards, as if it happened after the merge.
    const Value merged_from = load("s");
    if (row.source) save(*row.source);
    // The row without a source names an id that was never saved, because s itself still exists in
    // the workspace.
    const Value entry{{"memo_id", row.source ? "s" : "never-saved"},
                      {"source_revision", merged_from["revision"]},
                      {"content_hash", row.stored_hash.is_null() ? Value(rm::content_hash(merged_from)) : row.stored_hash}};
    Value m{{"id", "m"}, {"merged", true}, {"merge_sources", Value::array({entry, "not an entry"})}};
    {
      // The lock lives only inside this block, so the writer is free again before the next row
      // saves.
      auto guard = workspace_database::lock_writer(ws().writer());
      rm::annotate_merge_sources(guard.guard.connection(), m, clock);
    }
    const Value& e = m["merge_sources"][0];
    EXPECT_EQ(e["availability"], row.availability) << row.name;
    EXPECT_EQ(e["audio_available"], row.audio) << row.name;
    EXPECT_EQ(e["transcript_available"], row.transcript) << row.name;
    EXPECT_EQ(e["stale"], row.stale) << row.name;
    // The entry that is no object names no source: it counts as a missing one.
    EXPECT_EQ(m["merge_sources"][1], "not an entry") << row.name;
    // The entry that is not an object adds one stale and one missing source to every row. For the
    // row named gone this gives 1 + 1 = 2 for both counts and 0 for missing audio, and even the
    // unchanged row reports stale.
    EXPECT_EQ(m["merge_status"],
              (Value{{"stale", true}, {"stale_count", (row.stale ? 1 : 0) + 1}, {"missing_count", row.missing + 1},
                     {"audio_missing_count", row.audio_missing}, {"checked_at", core::now_rfc3339(clock)}}))
        << row.name;
  }
  // A merged recording with an empty source list still gets a status, with all counts zero and not
  // stale.
  Value empty{{"merged", true}, {"merge_sources", Value::array()}};
  // Has an entry naming a real source but no merged flag, so the annotation must leave it exactly
  // as it was.
  Value plain{{"id", "p"}, {"merge_sources", Value::array({Value{{"memo_id", "s"}}})}};
  const Value plain_before = plain;
  {
    auto guard = workspace_database::lock_writer(ws().writer());
    rm::annotate_merge_sources(guard.guard.connection(), empty, clock);
    rm::annotate_merge_sources(guard.guard.connection(), plain, clock);
  }
  EXPECT_EQ(empty["merge_status"], (Value{{"stale", false}, {"stale_count", 0}, {"missing_count", 0},
                                          {"audio_missing_count", 0}, {"checked_at", core::now_rfc3339(clock)}}));
  EXPECT_EQ(plain, plain_before);
}

}  // namespace
