// Updating a merged recording from its sources: in place after a re-transcription, every refusal
// leaving the recording as it was, the user's speaker names kept, the copy mode and two updates
// racing.
#include <gtest/gtest.h>

#include <fstream>

#include "merge_fixture.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_status.h"
#include "recording_merge/merge_update.h"
#include "workspace_database/neighbour_hooks.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;

// Gives each test a merged recording of the sources a and b, with its id in id_. Tests change the
// stored records through save and then call update.
class MergeUpdate : public merge_test::MergeFixture {
 public:
  void SetUp() override {
    MergeFixture::SetUp();
    // The hooks are shared by the process, so they are kept before a test can replace them and put
    // back in TearDown.
    saved_hooks_ = *workspace_database::neighbour_hooks();
    make_merge();
  }
  // Fresh sources and a fresh merged recording of them.
  void make_merge() {
    save(source_memo("a", "Alpha", make_audio("a.flac", 1.0), 1.0));
    save(source_memo("b", "Beta", make_audio("b.wav", 0.5, 48000), 0.5));
    // Each merge gets a new request id, r1, r2 and so on. A repeated id would be treated as the
    // same request and could return the earlier recording.
    auto merged = rm::execute_merge(ws(), Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "r" + std::to_string(++merges_)},
                                                {"title", "Weekly sync"}});
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    id_ = (*merged)["id"].get<std::string>();
  }
  void TearDown() override {
    rm::set_merge_step_hook({});
    workspace_database::set_neighbour_hooks(saved_hooks_);
  }
  // Imitates a new transcription by replacing the first segment's text and raising the revision by
  // one, so a source at revision 1 moves to 2.
  void retranscribe(const std::string& id, const std::string& text) {
    Value s = load(id);
    s["segments"][0]["text"] = text;
    s["revision"] = s["revision"].get<uint64_t>() + 1;
    save(s);
  }
  core::Result<Value> update(const Value& body = Value::object()) { return rm::update_from_sources(ws(), id_, body); }

  std::string id_;
  int merges_ = 0;
  workspace_database::NeighbourHooks saved_hooks_;
};

TEST_F(MergeUpdate, InPlaceAfterARetranscriptionKeepsTheRecordingAndItsAudio) {
  const Value before = load(id_);
  retranscribe("b", "better words");
  auto updated = update();
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  const Value m = load(id_);
  EXPECT_EQ(m["id"], id_);
  EXPECT_EQ(m["source_path"], before["source_path"]);
  EXPECT_EQ(m["title"], "Weekly sync");
  // Each source has one segment, so index 1 belongs to b, which was changed, and index 0 to a,
  // which was not.
  EXPECT_EQ(m["segments"][1]["text"], "better words");
  EXPECT_EQ(m["segments"][0]["text"], "hello Alpha");
  EXPECT_EQ(m["revision"], 2);
  EXPECT_EQ(m["merge_revision"], 2);
  EXPECT_EQ(m["translations"], Value::object());
  EXPECT_EQ(m["merge_status"]["stale"], false);
  EXPECT_EQ(m["merge_snapshot"]["segments_hash"], rm::segments_hash(m));
  // Revisions are listed in source order: a is still at 1 and b was raised to 2.
  EXPECT_EQ(m["merge_snapshot"]["source_revisions"], Value::array({1, 2}));
  // The snapshot, the status check and the recording carry the same time, so one update stamps
  // them all alike.
  EXPECT_EQ(m["merge_snapshot"]["created_at"], m["updated_at"]);
  EXPECT_EQ(m["merge_status"]["checked_at"], m["updated_at"]);
  ASSERT_EQ(m["merge_sources"].size(), 2u);
  EXPECT_EQ(m["merge_sources"][1]["audio_sha256"], before["merge_sources"][1]["audio_sha256"]);
  EXPECT_NEAR(m["duration"].get<double>(), before["duration"].get<double>(), 1e-9);
  EXPECT_TRUE(rm::merged_copy_is_current(m));
  // Another update composes the same transcript again and still succeeds.
  ASSERT_TRUE(update().has_value());
  // An update that finds nothing new still counts as one, which takes the revision from 2 to 3.
  EXPECT_EQ(load(id_)["revision"], 3);
}

TEST_F(MergeUpdate, EveryRefusalLeavesTheRecordingAsItWas) {
  struct Case {
    const char* what;
    std::function<void(MergeUpdate&)> change;
    std::string text;
  };
  // Builds a change that sets one member of the merged recording. The key and value are captured
  // by copy because the returned function runs long after this call has ended.
  const auto set_member = [](const char* key, Value value) {
    return [key, value](MergeUpdate& f) {
      Value m = f.load(f.id_);
      m[key] = value;
      f.save(m);
    };
  };
  const Case cases[] = {
      {"transcript edited on the merged recording",
       [](MergeUpdate& f) {
         Value m = f.load(f.id_);
         m["segments"][0]["text"] = "my edit";
         m["segments"][0]["edited"] = true;
         f.save(m);
       },
       std::string(rm::kUpdateEdited)},
      {"saved summary",
       [](MergeUpdate& f) {
         // Starting from the saved hooks and replacing one of them keeps the others working. The
         // summary comes from the hook, not from the stored record.
         workspace_database::NeighbourHooks hooks = f.saved_hooks_;
         hooks.load_summary_state = [](storage::Connection&, Value& memo) -> core::Status {
           memo["summaries"] = Value::array({Value{{"id", "s1"}}});
           return {};
         };
         workspace_database::set_neighbour_hooks(std::move(hooks));
       },
       std::string(rm::kUpdateHasSummary)},
      {"source audio replaced",
       [](MergeUpdate& f) {
         // Overwrites the last two bytes in place. Opening for both reading and writing does not
         // truncate, so the file keeps its length and only its content differs.
         const auto path = f.load("a")["source_path"].get<std::string>();
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-2, std::ios::end);
         file.write("\x05\x06", 2);
       },
       std::string(rm::kUpdateAudioChanged)},
      {"in Trash", set_member("deleted_at", "2026-01-01T00:00:00Z"), std::string(rm::kUpdateInTrash)},
      {"busy", set_member("status", "transcribing"), std::string(rm::kUpdateBusy)},
      {"speakers pending",
       [](MergeUpdate& f) {
         Value m = f.load(f.id_);
         m["recorder_reconstruction_intent"] = Value{{"enabled", true}};
         m["speaker_diarization"] = Value{{"state", "pending"}};
         f.save(m);
       },
       std::string(rm::kUpdateWaitSpeakers)},
      {"not merged", set_member("merged", false), std::string(rm::kNotMerged)},
      {"no source ids", set_member("merge_sources", Value::array({Value{{"memo_id", 7}}})),
       std::string(rm::kUpdateOtherFolder)},
      {"merge_sources not a list", set_member("merge_sources", "a"), std::string(rm::kUpdateOtherFolder)},
      {"source in another folder",
       [](MergeUpdate& f) {
         // Only the merged recording moves to f9. The sources stay where they were and so no
         // longer share its folder.
         Value m = f.load(f.id_);
         m["folder_id"] = "f9";
         f.save(m);
       },
       std::string(rm::kUpdateOtherFolder)},
      {"source in Trash",
       [](MergeUpdate& f) {
         Value a = f.load("a");
         a["deleted_at"] = "2026-01-01T00:00:00Z";
         f.save(a);
       },
       "These recordings cannot be merged: \"Alpha\" is in Trash. Remove them or finish processing first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new merge, since the change made by the one before would otherwise
    // still be in the records.
    make_merge();
    c.change(*this);
    retranscribe("b", "newer words");
    // Taken after the case's own change, so the comparison below shows what the refused update did
    // and nothing else.
    const Value before = load(id_);
    auto r = update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(load(id_), before);
    // Undoes the summary hook, which would otherwise make the following cases fail with the
    // summary message.
    workspace_database::set_neighbour_hooks(saved_hooks_);
  }
  auto missing = rm::update_from_sources(ws(), "nope", Value::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Record not found");
}

// Speaker keys carry the position of their source: m0 is a and m1 is b. A name the user changed on
// the merged recording wins over the source's new name, while an unchanged one follows the source,
// so m1 becomes Bea.
TEST_F(MergeUpdate, ASpeakerTheUserRenamedKeepsTheName) {
  Value m = load(id_);
  m["speaker_names"]["m0:SPEAKER_00"] = "Chair";
  save(m);
  Value b = load("b");
  b["speaker_names"]["SPEAKER_00"] = "Bea";
  b["revision"] = 2;
  save(b);
  Value a = load("a");
  a["speaker_names"]["SPEAKER_00"] = "Ann Lee";
  a["revision"] = 2;
  save(a);
  ASSERT_TRUE(update().has_value());
  const Value after = load(id_);
  EXPECT_EQ(after["speaker_names"], (Value{{"m0:SPEAKER_00", "Chair"}, {"m1:SPEAKER_00", "Bea"}}));
  // The snapshot keeps the names the sources gave, here Ann Lee, not the user's Chair. This
  // difference is why the copy does not count as current below.
  EXPECT_EQ(after["merge_snapshot"]["speaker_names"], (Value{{"m0:SPEAKER_00", "Ann Lee"}, {"m1:SPEAKER_00", "Bea"}}));
  EXPECT_FALSE(rm::merged_copy_is_current(after));
}

TEST_F(MergeUpdate, CopyModeMakesANewMergedRecordingOnce) {
  retranscribe("a", "fresh");
  // A request id of only spaces counts as missing, and copy mode needs one to recognise a repeated
  // request.
  auto refused = update(Value{{"mode", "copy"}, {"request_id", "  "}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, rm::kUpdateCopyNeedsId);
  const Value before = load(id_);
  auto copy = update(Value{{"mode", "copy"}, {"request_id", " c1 "}});
  ASSERT_TRUE(copy.has_value()) << copy.error().message;
  EXPECT_NE((*copy)["id"], id_);
  EXPECT_EQ((*copy)["title"], "Weekly sync (updated copy)");
  EXPECT_EQ((*copy)["merge_request_id"], "manual:c1");
  EXPECT_EQ((*copy)["segments"][0]["text"], "fresh");
  EXPECT_EQ(load(id_), before);
  // " c1 " and "c1" are trimmed to the same key, so the second call returns the copy already made.
  auto again = update(Value{{"mode", "copy"}, {"request_id", "c1"}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)["id"], (*copy)["id"]);
}

// The race is staged on one thread: the step hook runs a whole second update inside the first,
// just as the first reaches its publication.
TEST_F(MergeUpdate, OfTwoConcurrentUpdatesOneFails) {
  retranscribe("b", "newer words");
  // Starts as a failure, so a hook that was never called shows up as "not run".
  core::Result<Value> second = core::fail("not run");
  rm::set_merge_step_hook([&](std::string_view step) {
    if (step != "update_publication") return;
    // The hook is cleared before the inner update, which reaches the same step and would otherwise
    // start yet another one without end.
    rm::set_merge_step_hook({});
    second = update();
  });
  auto first = update();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, rm::kUpdateRaced);
  // Revision 2 shows that one update was applied and that the loser wrote nothing over it.
  EXPECT_EQ(load(id_)["revision"], 2);
}

}  // namespace
