/*
 * Runs prepare_turn_media on a real workspace opened in a temporary folder. A test writes WAV
 * files, saves memos that point to them, may put attachments straight into the table, then calls
 * prepare and reads back the views, the omitted sources and the aliases. A recording's number
 * serves as its id, title and revision, while its place in the listing comes from the order of
 * saving: the one saved last is listed first. That order decides which recordings get into the
 * limited number of views.
 */
#include "ask_ai_media/turn_media.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace ask_ai_media {
namespace turn_media_test {

namespace fs = std::filesystem;
namespace json = core::json;
using json::Value;

// The salt shifts the start of the ramp, so files are identical when both length and salt agree.
// Zero seconds give a header without samples.
void write_wav(const fs::path& path, size_t seconds, int16_t salt) {
  std::vector<int16_t> s(seconds * 16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i + static_cast<size_t>(salt)) % 3000);
  std::ofstream(path, std::ios::binary) << core::pcm16_wav_bytes(16000, 1, s);
}

// Pads the number to the twelve digits of the last group, so the result has the form of a UUID: 2
// ends in 000000000002.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

class TurnMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
  }

  // A recording of `seconds` of audio; recordings with the same salt have identical files.
  void recording(int n, size_t seconds, int16_t salt, Value extra = Value::object()) {
    const fs::path audio = dir_.path() / fmt::format("rec{}.wav", n);
    write_wav(audio, seconds, salt);
    Value memo{{"id", uuid(n)}, {"title", fmt::format("Recording {}", n)}, {"revision", n}, {"status", "ready"},
               {"segments", Value::array()}, {"source_path", audio.string()}};
    // Comes last so that a test can replace any default, such as the status or the source path.
    memo.update(extra);
    // The guard holds the writer during the save and gives it up on return, before prepare hands
    // the same writer to the code under test.
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), memo));
  }

  // An attachment registered as the attach command leaves it.
  std::string attach(const fs::path& file, std::string space = "") {
    const std::string id = core::new_uuid_v4();
    // The entry points to the given file itself, not to a private copy, which lets an attachment
    // share the file of a recording.
    table_.entries[id] = std::make_shared<const MediaAttachment>(MediaAttachment{
        std::move(space), file.filename().string(), "audio", core::sha256_file_hex(file).value(), file, file.parent_path()});
    return id;
  }

  core::Result<MediaPreparation> prepare(Value extra = Value::object(), size_t materials = 0) {
    Value request{{"space", ""}, {"scope_kind", "global"}, {"attachments", Value::array()}};
    // Keys in `extra` replace the defaults, so a test names only what differs from a global
    // request without attachments.
    request.update(extra);
    TurnMediaSources sources{&state_->read_pool(), &state_->writer(), dir_.path(), &table_, nullptr};
    return prepare_turn_media(sources, request, materials, &stop_);
  }

  // In the order of the views, so the last element shows which source was placed last.
  std::vector<std::string> canonical_ids(const MediaPreparation& p) const {
    std::vector<std::string> out;
    for (const auto& v : p.views) out.push_back(json::member_text(v.receipt, "canonical_id"));
    return out;
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  AttachmentTable table_;
  std::atomic<bool> stop_{false};
};

TEST_F(TurnMedia, IdenticalRecordingsAreCutOnceAndViewsAreNumberedAfterTheMaterials) {
  // The newest recording is listed first.
  recording(2, 25, 1);
  recording(1, 25, 1);
  auto p = prepare(Value::object(), 12);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->views.size(), 3u);
  // Recording 1 was saved last and is listed first, so it is the one that is cut; the older
  // duplicate only maps to it.
  EXPECT_EQ(p->aliases, (std::map<std::string, std::string>{{uuid(2), uuid(1)}}));
  EXPECT_TRUE(p->omitted.empty());
  for (size_t i = 0; i < 3; ++i) {
    // Twelve materials hold s1 to s12, so the views start at s13.
    EXPECT_EQ(p->views[i].receipt["id"], "s" + std::to_string(13 + i));
    EXPECT_EQ(p->views[i].receipt["canonical_id"], uuid(1));
    EXPECT_EQ(p->views[i].receipt["merge_source_ids"], Value::array());
  }
}

TEST_F(TurnMedia, UnusableRecordingsAreOmittedWithTheirReason) {
  recording(1, 5, 1);
  recording(2, 0, 2);  // a header and no samples
  recording(3, 5, 3, Value{{"source_path", (dir_.path() / "missing.wav").string()}});
  // Neither a recording still being processed nor one without a source file is a candidate.
  recording(4, 5, 4, Value{{"status", "transcribing"}});
  recording(5, 5, 5, Value{{"source_path", nullptr}});
  auto p = prepare();
  // Sources that cannot be used do not fail the turn; they are reported beside the views of the
  // others.
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->views.size(), 1u);
  ASSERT_EQ(p->omitted.size(), 2u);
  // Keyed by id, so the test does not depend on the order of the omissions.
  std::map<std::string, std::string> reasons;
  for (const Value& o : p->omitted) {
    reasons[o["canonical_id"]] = o["reason"];
    EXPECT_EQ(o["coverage"], "not_indexed");
    EXPECT_EQ(o["kind"], "audio");
  }
  EXPECT_EQ(reasons[uuid(2)], kAudioEmpty);
  EXPECT_EQ(reasons[uuid(3)], kMediaUnavailable);
}

TEST_F(TurnMedia, TheWorkspaceBudgetSkipsALongRecordingButTakesAShorterOneAfter) {
  recording(5, 60, 5);
  recording(4, 120, 4);
  recording(3, 540, 3);
  recording(2, 600, 2);
  recording(1, 600, 1);
  auto p = prepare();
  ASSERT_TRUE(p) << p.error().message;
  // Taken from recording 1 on: 600 + 600 + 540 = 1740 seconds. Recording 4 would make 1860 and is
  // skipped, then the 60 seconds of recording 5 fill it to 1800, which is 180 views.
  EXPECT_EQ(p->views.size(), 180u);
  ASSERT_EQ(p->omitted.size(), 1u);
  EXPECT_EQ(p->omitted[0]["canonical_id"], uuid(4));
  EXPECT_EQ(p->omitted[0]["reason"], kCandidateLimit);
  EXPECT_EQ(canonical_ids(*p).back(), uuid(5));
}

TEST_F(TurnMedia, AnAttachmentOverTheTotalPushesOutTheLastRecording) {
  recording(3, 600, 3);
  recording(2, 600, 2);
  recording(1, 600, 1);
  const fs::path file = dir_.path() / "attached.wav";
  // A salt no recording here uses, so the attachment is not matched to one of them.
  write_wav(file, 600, 9);
  const std::string id = attach(file);
  auto p = prepare(Value{{"attachments", {id}}});
  ASSERT_TRUE(p) << p.error().message;
  // The recordings alone fill all 180 views. The attachment needs 60, so recording 3, the last in
  // the listing, gives way as a whole.
  EXPECT_EQ(p->views.size(), 180u);
  ASSERT_EQ(p->omitted.size(), 1u);
  EXPECT_EQ(p->omitted[0]["canonical_id"], uuid(3));
  EXPECT_EQ(canonical_ids(*p).back(), "attachment:" + id);
  EXPECT_EQ(p->views.back().receipt["attachment_ids"], Value::array({id}));
  // An attachment has no revision number, so the digest of its file takes that place.
  EXPECT_EQ(p->views.back().receipt["revision"], core::sha256_file_hex(file).value());
}

TEST_F(TurnMedia, AnAttachmentIdenticalToARecordingMarksItsViews) {
  recording(1, 15, 1);
  const std::string id = attach(dir_.path() / "rec1.wav");
  // The id is given twice but must appear once in the receipts.
  auto p = prepare(Value{{"attachments", {id, id}}});
  ASSERT_TRUE(p) << p.error().message;
  // The 15 seconds are cut once, into 10 and 5, under the recording's id; the attachment only
  // marks those views.
  ASSERT_EQ(p->views.size(), 2u);
  for (const auto& v : p->views) {
    EXPECT_EQ(v.receipt["explicit_attachment"], true);
    EXPECT_EQ(v.receipt["attachment_ids"], Value::array({id}));
    EXPECT_EQ(v.receipt["canonical_id"], uuid(1));
  }
}

TEST_F(TurnMedia, AttachmentRefusals) {
  recording(1, 2, 1);
  const fs::path file = dir_.path() / "a.wav";
  write_wav(file, 2, 7);
  const std::string mine = attach(file, "chat-1");
  Value nine = Value::array();
  // None of these nine ids is in the table, yet the answer is about their number, so the count is
  // checked before the lookup.
  for (int i = 0; i < 9; ++i) nine.push_back(uuid(100 + i));
  struct Case {
    Value extra;
    std::string_view message;
  };
  // The last two cases show that an attachment of one chat is refused both to another chat and to
  // a request that names no chat.
  const Case cases[] = {
      {Value{{"attachments", nine}}, kTooManyAttachments},
      {Value{{"attachments", {7}}}, kInvalidAttachmentIdentity},
      {Value{{"attachments", {uuid(999)}}}, kAttachmentExpired},
      {Value{{"attachments", {mine}}, {"attachment_scope", "chat-2"}}, kOtherChatSession},
      {Value{{"attachments", {mine}}}, kOtherChatSession},
  };
  for (const Case& c : cases) {
    auto p = prepare(c.extra);
    ASSERT_FALSE(p) << c.extra.dump();
    EXPECT_EQ(p.error().message, c.message) << c.extra.dump();
  }
  auto ok = prepare(Value{{"attachments", {mine}}, {"attachment_scope", "chat-1"}});
  ASSERT_TRUE(ok) << ok.error().message;
  // One view from the recording and one from the attachment, both shorter than ten seconds.
  EXPECT_EQ(ok->views.size(), 2u);
}

TEST_F(TurnMedia, AStopEndsThePreparation) {
  recording(1, 5, 1);
  stop_ = true;
  auto p = prepare();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, kStoppedByUser);

  // A pool that cannot open its database is waited for; the stop ends that wait.
  workspace_database::ReadPool unopenable((dir_.path() / "missing" / "workspace.db").string());
  TurnMediaSources sources{&unopenable, &state_->writer(), dir_.path(), &table_, nullptr};
  auto waited = prepare_turn_media(sources, Value{{"space", ""}, {"scope_kind", "global"}}, 0, &stop_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, kStoppedByUser);
}

}  // namespace turn_media_test
}  // namespace ask_ai_media
