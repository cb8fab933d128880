// What a published merge stores, member by member, and that the claim, the recording and the
// sources' links are written together or not at all.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/time.h"
#include "merge_fixture.h"
#include "recording_merge/merge_checks.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;

// Looks at the stored records themselves, including the claim that ties a request key to its
// recording.
class MergeMembers : public merge_test::MergeFixture {
 protected:
  void TearDown() override { rm::set_merge_step_hook({}); }
  // The sources disagree on purpose: their languages are "auto", "de" and "fr", and only "a" has a
  // summary language and a template. The merged recording is expected to take "de", so "auto" does
  // not count as a choice.
  void three_sources() {
    Value a = source_memo("a", "Alpha", make_audio("a.flac", 1.0), 1.0);
    a["language"] = "auto";
    a["summary_language"] = "en";
    a["template"] = "standup";
    Value b = source_memo("b", "Beta", make_audio("b.mp3", 0.5, 48000, 2), 0.5);
    b["language"] = "de";
    Value c = source_memo("c", "Gamma", make_audio("c.wav", 0.75, 48000), 0.75);
    c["language"] = "fr";
    for (const Value& s : {a, b, c}) save(s);
  }
  int64_t claims() {
    auto guard = workspace_database::lock_writer(ws().writer());
    // Counts the rows directly, so a claim under an unexpected key is noticed too. A failed query
    // gives -1, which no expected count equals.
    auto n = guard.guard.connection().query_int64("SELECT COUNT(*) FROM records WHERE kind='merge_claim'");
    EXPECT_TRUE(n.has_value());
    return n ? *n : -1;
  }
};

TEST_F(MergeMembers, EveryMemberOfTheMergedRecording) {
  three_sources();
  // The expected times are formed from this same clock, which allows an exact comparison with the
  // stored ones.
  core::ManualClock clock;
  rm::MergeOptions options;
  options.clock = &clock;
  // The spaces around the title are trimmed before it is stored, both as the title and in the
  // request payload. With no request id given, the key gets the prefix "auto:".
  auto merged = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"title", "  Weekly sync "}}, options);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  const std::string id = (*merged)["id"].get<std::string>();
  const Value m = load(id);
  const std::string now = core::now_rfc3339(clock);
  // The stored path starts from the resolved workspace folder, which may differ from the path the
  // fixture holds.
  const auto audio = rm::canonical_workspace(dir()) / "uploads" / id / "audio.wav";
  const struct {
    const char* member;
    Value expected;
  } table[] = {
      {"id", id},
      {"title", "Weekly sync"},
      {"source_name", "combined.wav"},
      {"source_path", audio.string()},
      {"source_kind", "local"},
      {"folder_id", "f1"},
      {"status", "ready"},
      {"step", "Combined recording ready"},
      {"progress", 100},
      {"language", "de"},
      {"summary_language", "en"},
      {"template", "standup"},
      {"diarize", false},
      {"notes", ""},
      {"starred", false},
      {"deleted_at", nullptr},
      {"created_at", now},
      {"updated_at", now},
      {"revision", 1},
      {"translations", Value::object()},
      {"bookmarks", Value::array()},
      {"error", ""},
      {"warning", ""},
      {"asr_complete", true},
      {"merged", true},
      {"merge_request_payload", Value{{"source_memo_ids", {"a", "b", "c"}}, {"title", "Weekly sync"}}},
      {"merge_revision", 1},
      {"auto_processing", Value{{"summary", "off"}, {"transcription", "complete"}}},
  };
  // The recording is const, and indexing it with an absent member would be invalid. The
  // placeholder turns an absent member into an ordinary mismatch that names it.
  for (const auto& row : table) EXPECT_EQ(m.value(row.member, Value("<absent>")), row.expected) << row.member;
  EXPECT_EQ(m["merge_request_id"].get<std::string>().rfind("auto:", 0), 0u);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(m["id"].get<std::string>().size(), 36u);
  // The snapshot keeps what is needed to tell later edits of the merged recording from its
  // original state; the revisions stand one per source, in the order of the request.
  EXPECT_EQ(m["merge_snapshot"], (Value{{"segments_hash", rm::segments_hash(m)},
                                        {"speaker_names", m["speaker_names"]},
                                        {"source_revisions", {1, 1, 1}},
                                        {"created_at", now}}));
  // The sources are laid end to end, so the whole lasts until the third one stops playing.
  EXPECT_EQ(m["duration"], m["merge_sources"][2]["playback_end"]);
  for (const Value& e : m["merge_sources"]) {
    // The digest is computed again from the source's own file, so it must describe the original
    // bytes and not the decoded audio.
    EXPECT_EQ(e["audio_sha256"], rm::hash_audio_file(load(e["memo_id"].get<std::string>())["source_path"].get<std::string>(),
                                                     nullptr)
                                     ->sha256);
    EXPECT_EQ(e["availability"], "available");
  }
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(load(s)["merged_into"], Value::array({id})) << s;
  EXPECT_EQ(claims(), 1);
  // Locked only now, after the calls above that take the same lock for themselves.
  auto guard = workspace_database::lock_writer(ws().writer());
  auto claim = workspace_database::load_record(guard.guard.connection(), "merge_claim",
                                               rm::claim_record_id(m["merge_request_id"].get<std::string>()));
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_EQ((*claim)["memo_id"], id);
  EXPECT_EQ((*claim)["created_at"], now);
  EXPECT_EQ((*claim)["ids"], Value::array({"a", "b", "c"}));
}

TEST_F(MergeMembers, AFailureInsideThePublicationWritesNothingAtAll) {
  three_sources();
  // The claim is inserted before the sources are checked again: the change found then must take
  // the claim back with it.
  rm::set_merge_step_hook([&](std::string_view step) {
    // The change comes at the last step, when decoding is over, so only the check made during
    // publication can find it.
    if (step != "publication") return;
    Value c = load("c");
    c["segments"][0]["text"] = "changed";
    save(c);
  });
  auto r = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"request_id", "once"}});
  // The second attempt below must run without another save to "c" at its publication.
  rm::set_merge_step_hook({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, rm::kSourceChanged);
  EXPECT_EQ(claims(), 0);
  for (const char* s : {"a", "b", "c"}) EXPECT_FALSE(load(s).contains("merged_into")) << s;
  // Nothing of the first attempt stands in the way of the next one under the same request.
  auto again = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b", "c"}}, {"request_id", "once"}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(claims(), 1);
}

}  // namespace
