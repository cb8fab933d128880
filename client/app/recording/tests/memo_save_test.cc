// Saving a stopped recording into its memo, on a real workspace folder: the idempotent second save,
// titles, highlights and the draft note, preferences, automatic-processing intents and the live
// transcript draft.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>

#include "core/journal.h"
#include "recording/integrity/integrity.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using recording::Session;

// Writes a 44-byte PCM header followed by silence. The length in seconds follows from the header:
// 96000 mono frames at a rate of 48000 make 192000 data bytes and 2.0 s. A rate of 0 gives a
// header from which no length can be computed.
void write_wav(const fs::path& path, uint32_t frames, uint16_t channels, uint32_t rate = 48000) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // Copies the number's bytes as they lie in memory. WAV is little-endian, so this needs a
  // little-endian host.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data = frames * channels * 2;
  out << "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 44 + data - 8 = 36 + data.
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(uint16_t(channels * 2));
  u16(16);
  out << "data";
  u32(data);
  std::string zeros(data, '\0');
  out.write(zeros.data(), std::streamsize(zeros.size()));
}

// Opens a real workspace and replaces services the save calls, so a test can count automatic
// passes and translation adoptions, and make adoption or the coverage check report a problem. The
// save helper passes on final_ and clock_, so tests steer it through these members.
class MemoSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    recording::SaveServices services;
    services.start_automatic_processing = [this] { ++passes_; };
    services.adopt_live_translation = [this](storage::Connection&, const Value&, const Value&) -> core::Status {
      // Counted before the failure, so a failed attempt counts too.
      ++adoptions_;
      if (fail_adoption_) return core::fail("adoption failed");
      return {};
    };
    services.cloud.verify_coverage = [this](const Value&, const Value&, std::string_view sha,
                                            double) -> core::Result<std::optional<std::string>> {
      // 64 is the length of a SHA-256 digest in hex.
      EXPECT_EQ(sha.size(), 64u);
      // Empty means no coverage problem; a text ends up as the memo's warning.
      return coverage_problem_;
    };
    recording::set_save_services(std::move(services));
  }
  // The installed services hold a pointer to this fixture, so they must be gone before it is
  // destroyed.
  void TearDown() override { recording::set_save_services({}); }

  // Also writes 2 s of mono audio and creates the session's folder, so a test that wants other
  // audio, or files beside it, must act after this call.
  Session session(std::string id = "11111111-1111-4111-8111-111111111111", std::string title = "Meeting") {
    Session s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.started_at = "2026-01-02T03:04:05+00:00";
    s.microphone = "default";
    s.system_audio = true;
    write_wav(audio(s.id), 96000, 1);
    return s;
  }
  fs::path audio(const std::string& id) { return recording::recording_audio_path(dir_.path(), id); }
  core::Result<Value> save(const Session& s, bool recovered = false, std::optional<double> known = std::nullopt) {
    // A final transcript here is that of a live transcription still running at the stop, whose
    // finalizer hands the recording on.
    return recording::save_recording_memo({*ws_, final_, clock_, final_.has_value()}, s, recovered, known);
  }
  // The writer lock is held until the return, so the caller can go straight on to save. Failures
  // use EXPECT because ASSERT needs a function that returns void.
  Value stored(const std::string& id) {
    auto w = workspace_database::lock_writer(ws_->writer());
    auto m = workspace_database::find_record(w.guard.connection(), "memo", id);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : Value();
  }
  void put(std::string_view kind, const Value& v) {
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), kind, v));
  }
  // Empty when the session has no record; a failed load also gives empty, but is reported as a
  // test failure.
  std::optional<recording::Receipt> integrity(const std::string& id) {
    auto w = workspace_database::lock_writer(ws_->writer());
    auto r = recording::integrity::load_integrity(w.guard.connection(), id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  int events(std::string_view event) {
    int n = 0;
    for (const auto& e : journal_.sink().entries()) n += e.event == event;
    return n;
  }
  // Does not create folders; session has made the one it is used with.
  void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Declared first so that it is destroyed last, after the workspace opened inside it.
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  // Stays set from one save to the next until a test resets it.
  std::optional<recording::LiveTranscriptCheckpoint> final_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture journal_;
  int passes_ = 0;
  int adoptions_ = 0;
  bool fail_adoption_ = false;
  std::optional<std::string> coverage_problem_;
};

TEST_F(MemoSaveTest, ANewMemoCarriesTheSessionAndStartsTheAutomaticPass) {
  Session s = session();
  s.microphone = "off";
  auto memo = save(s);
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ((*memo)["title"], "Meeting");
  EXPECT_EQ((*memo)["source_name"], "Meeting.wav");
  EXPECT_EQ((*memo)["source_path"], audio(s.id).string());
  EXPECT_EQ((*memo)["duration"], 2.0);
  EXPECT_EQ((*memo)["status"], "draft");
  EXPECT_EQ((*memo)["created_at"], s.started_at);
  EXPECT_EQ((*memo)["warning"], "");
  EXPECT_EQ((*memo)["recording"]["microphone"], "off");
  // The stored integrity controls are attached last, and they count an "off" microphone as muted.
  EXPECT_EQ((*memo)["recording"]["microphone_muted"], true);
  EXPECT_EQ(stored(s.id)["title"], "Meeting");
  EXPECT_EQ(passes_, 1);
  auto receipt = integrity(s.id);
  ASSERT_TRUE(receipt && receipt->controls);
  EXPECT_TRUE(receipt->controls->microphone_muted);
  EXPECT_EQ(events("capture_integrity"), 1);
  EXPECT_EQ(events("automatic_wait_requested"), 1);  // default preferences transcribe automatically
}

TEST_F(MemoSaveTest, ASecondSaveReturnsTheStoredMemoAndWritesOnlyTheIntegrityRecord) {
  Session s = session();
  auto first = save(s);
  ASSERT_TRUE(first);
  // Without the step in time an unchanged updated_at would prove nothing.
  clock_.advance(std::chrono::hours(1));
  s.title = "Renamed";
  auto second = save(s);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["title"], "Meeting");
  EXPECT_EQ((*second)["updated_at"], (*first)["updated_at"]);
  EXPECT_EQ(events("capture_integrity"), 2);
}

TEST_F(MemoSaveTest, AStoredMemoOfAnotherIdentityIsAConflictAndStaysUntouched) {
  Session s = session();
  ASSERT_TRUE(save(s));
  // The plus turns each lambda into a function pointer, which gives the list one element type.
  for (auto change : {+[](Value& m) { m["source_path"] = "/elsewhere/recording.wav"; },
                      +[](Value& m) { m["recording"] = "not an object"; }}) {
    Value m = stored(s.id);
    change(m);
    put("memo", m);
    auto again = save(s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, recording::kIdentityConflict);
    // The refused save must leave the altered memo exactly as it was put there.
    EXPECT_EQ(stored(s.id), m);
  }
}

TEST_F(MemoSaveTest, ARepairUpdatesOnlyADifferentDurationAndRefusesAPurgingMemo) {
  Session s = session();
  // The given duration is used instead of the 2.0 s in the header; otherwise the repair with 12.5
  // below would have to change the memo.
  ASSERT_TRUE(save(s, false, 12.5));
  Value before = stored(s.id);
  auto same = save(s, true, 12.5);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(stored(s.id), before);
  auto longer = save(s, true, 13.0);
  ASSERT_TRUE(longer);
  Value after = stored(s.id);
  EXPECT_EQ(after["duration"], 13.0);
  // With the old duration put back the two memos must match in full, so updated_at may not move
  // either.
  after["duration"] = before["duration"];
  EXPECT_EQ(after, before);
  {
    // The block releases the writer lock before the next save.
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(storage::mark_memo_purging(w.guard.connection(), s.id));
  }
  auto purging = save(s, true, 14.0);
  ASSERT_FALSE(purging);
  EXPECT_EQ(purging.error().message, recording::kIdentityConflict);
}

TEST_F(MemoSaveTest, ATakenTitleGetsTheNextFreeNumber) {
  // The three sessions share the title "Meeting" and differ in their ids; the file name in
  // source_name follows the numbered title.
  ASSERT_TRUE(save(session("a1111111-1111-4111-8111-111111111111")));
  ASSERT_TRUE(save(session("a2222222-2222-4222-8222-222222222222")));
  auto third = save(session("a3333333-3333-4333-8333-333333333333"));
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["title"], "Meeting (3)");
  EXPECT_EQ((*third)["source_name"], "Meeting (3).wav");
}

TEST_F(MemoSaveTest, TheDraftNoteBecomesAHighlightWhileThereIsRoom) {
  struct Case {
    size_t bookmarks;
    std::string note;
    size_t saved_bookmarks;
    std::string notes;
  };
  // With 125 bookmarks the note becomes the 126th and stays in notes too; with 126 no bookmark is
  // added and the note stays in notes alone, spaces included. A blank note goes to neither.
  const Case cases[] = {
      {10, "  remember this ", 11, ""},
      {125, "  remember this ", 126, "  remember this "},
      {126, "  remember this ", 126, "  remember this "},
      {3, "   ", 3, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Session s = session("b000000" + std::to_string(n++) + "-1111-4111-8111-111111111111");
    for (size_t i = 0; i < c.bookmarks; ++i) s.bookmarks.push_back({{"id", i}, {"kind", "flag"}});
    s.draft_note = c.note;
    s.draft_note_time = 4.5;
    auto memo = save(s);
    ASSERT_TRUE(memo) << memo.error().message;
    EXPECT_EQ((*memo)["bookmarks"].size(), c.saved_bookmarks) << c.bookmarks;
    EXPECT_EQ((*memo)["notes"], c.notes) << c.bookmarks;
    // The highlight comes last, has an id derived from the session and holds the trimmed text with
    // the note's own time.
    if (c.saved_bookmarks > c.bookmarks) {
      const Value& last = (*memo)["bookmarks"].back();
      EXPECT_EQ(last["id"], s.id + "-draft");
      EXPECT_EQ(last["text"], "remember this");
      EXPECT_EQ(last["time"], 4.5);
      EXPECT_EQ(last["kind"], "note");
    }
  }
}

TEST_F(MemoSaveTest, FolderAndLanguagesFallBackToSafeValues) {
  Session s = session();
  // No folder with this id is stored, so the memo lands in no folder instead of the save failing.
  s.folder_id = "deleted-folder";
  // Not accepted as a summary language, so follow-interface takes its place; the padded "  fr  "
  // below is trimmed and kept.
  s.summary_language_preference = "english";
  s.transcription_language_preference = "  fr  ";
  auto memo = save(s);
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)["folder_id"], "");
  EXPECT_EQ((*memo)["template"], "general-summary");
  EXPECT_EQ((*memo)["summary_language"], "follow-interface");
  EXPECT_EQ((*memo)["language"], "fr");
  EXPECT_EQ((*memo)["transcription_language_preference"], "fr");

  put("folder", {{"id", "f1"}, {"name", "Work"}});
  // Session t sets no languages of its own, so these stored ones apply, with " de " trimmed like
  // the session's value.
  put("preferences", {{"id", "preferences"}, {"default_summary_language", "日本語"}, {"transcription_language", " de "}});
  Session t = session("c1111111-1111-4111-8111-111111111111");
  t.folder_id = "f1";
  auto second = save(t);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["folder_id"], "f1");
  EXPECT_EQ((*second)["summary_language"], "日本語");
  EXPECT_EQ((*second)["language"], "de");

  // The default template counts when it is built in or one of the user's own.
  const struct {
    // A user's template counts when its entry is an object whose value equals the choice, so a
    // bare "retro" string does not match. Case matters for the built-in names: "meeting" is kept
    // and "Meeting" falls back.
    Value templates;
    const char* chosen;
    const char* kept;
  } templates[] = {
      {Value::array(), "meeting", "meeting"},
      {Value::array({{{"value", "retro"}}}), "retro", "retro"},
      {Value::array({"retro"}), "retro", "general-summary"},
      {Value::array(), "Meeting", "general-summary"},
  };
  int n = 0;
  for (const auto& c : templates) {
    // Same record id as before, so this replaces the preferences of the previous round.
    put("preferences", {{"id", "preferences"}, {"templates", c.templates}, {"default_summary_template", c.chosen}});
    auto saved = save(session("e000000" + std::to_string(n++) + "-1111-4111-8111-111111111111"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["template"], c.kept) << c.chosen;
  }
}

TEST_F(MemoSaveTest, AutomaticProcessingIntentsFollowTheChoiceAndThePreferences) {
  struct Case {
    Value automatic;  // null: absent
    Value auto_transcribe, auto_summarize;
    std::string transcription, summary;
    bool explicit_override;
  };
  // An explicit true turns transcription on whatever the preference says, but the summary still
  // follows auto_summarize. An explicit false turns both off and is not marked as an override.
  // With no choice, or a non-boolean such as "yes", the preferences decide. A summary may wait for
  // a transcript even when transcription is off, as in the fourth row.
  const Case cases[] = {
      {true, false, true, "waiting-model", "waiting-transcript", true},
      {true, false, false, "waiting-model", "off", true},
      {false, true, true, "off", "off", false},
      {nullptr, false, true, "off", "waiting-transcript", false},
      {nullptr, true, true, "waiting-model", "waiting-transcript", false},
      {nullptr, true, false, "waiting-model", "off", false},
      {"yes", true, false, "waiting-model", "off", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    put("preferences", {{"id", "preferences"}, {"auto_transcribe", c.auto_transcribe}, {"auto_summarize", c.auto_summarize}});
    Session s = session("d000000" + std::to_string(n++) + "-1111-4111-8111-111111111111");
    s.transcription_choice = Value::object();
    // Null stands for no member at all, which is a different input from a stored null.
    if (!c.automatic.is_null()) s.transcription_choice["automatic_processing"] = c.automatic;
    s.transcription_choice["model"] = "base";
    // A null operation id is left out of the intents, while the model is copied.
    s.transcription_choice["operation_id"] = nullptr;
    // The journal keeps the events of earlier rounds, so the difference counts this save's.
    const int waits = events("automatic_wait_requested");
    auto memo = save(s);
    ASSERT_TRUE(memo);
    const Value& intents = (*memo)["auto_processing"];
    // The counter was raised when the id was made, so the printed number counts cases from 1.
    EXPECT_EQ(intents["transcription"], c.transcription) << n;
    EXPECT_EQ(intents["summary"], c.summary) << n;
    EXPECT_EQ(intents["explicit_override"], c.explicit_override) << n;
    EXPECT_EQ(intents["model"], "base");
    EXPECT_FALSE(intents.contains("operation_id"));
    // A save that waits for both steps still asks once; one that waits for neither does not ask.
    const bool waiting = c.transcription == "waiting-model" || c.summary == "waiting-transcript";
    EXPECT_EQ(events("automatic_wait_requested") - waits, waiting ? 1 : 0) << n;
  }
}

TEST_F(MemoSaveTest, TheDurationComesFromTheHeaderAndADamagedHeaderFails) {
  Session s = session();
  // Replaces the audio that session wrote. The 192000 data bytes are the same as for 2 s of mono,
  // but two channels make 4 bytes a frame, so the length is 48000 / 48000 = 1.0 s.
  write_wav(audio(s.id), 48000, 2);
  auto stereo = save(s);
  ASSERT_TRUE(stereo);
  EXPECT_EQ((*stereo)["duration"], 1.0);

  for (uint32_t rate : {0u}) {
    Session t = session("e1111111-1111-4111-8111-111111111111");
    // With a rate of 0 no length can be worked out, so the save must fail rather than store one.
    write_wav(audio(t.id), 100, 1, rate);
    auto memo = save(t);
    ASSERT_FALSE(memo);
    EXPECT_TRUE(memo.error().message.starts_with("Cannot read captured audio: ")) << memo.error().message;
    EXPECT_TRUE(integrity(t.id));  // the integrity record stays written
  }
  Session u = session("e2222222-2222-4222-8222-222222222222");
  // A missing file gets the same error prefix as a damaged header.
  fs::remove(audio(u.id));
  auto missing = save(u);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read captured audio: "));
}

TEST_F(MemoSaveTest, APendingPlaybackChangeIsFlaggedUnconfirmed) {
  Session s = session();
  s.playback_change_pending = true;
  auto memo = save(s);
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)["recording"]["capture_integrity"], "playback_change_unconfirmed");
  // No record was stored before the save, so the record takes the reason.
  EXPECT_EQ(integrity(s.id)->reason, "playback_change_unconfirmed");

  Session t = session("f1111111-1111-4111-8111-111111111111");
  t.playback_change_pending = true;
  {
    auto w = workspace_database::lock_writer(ws_->writer());
    // An empty write still creates the record, and a record that already exists keeps its empty
    // reason when the pending change is saved.
    ASSERT_TRUE(recording::integrity::write_integrity(w.guard.connection(), t.id, {}));
  }
  ASSERT_TRUE(save(t));
  EXPECT_EQ(integrity(t.id)->reason, "");
}

// The segments have one oddity each: a start before 0, a text of spaces, and an end before its
// start.
recording::LiveTranscriptCheckpoint checkpoint(const std::string& id, const std::string& status,
                                               const std::string& model = "sherpa-zipformer") {
  recording::LiveTranscriptCheckpoint c;
  c.session_id = id;
  c.model = model;
  c.status = status;
  c.segments = {
      {.id = 0, .start = -0.5, .end = 2.0, .text = "hello", .finalized = true},
      {.id = 1, .start = 1.0, .end = 1.2, .text = "   ", .finalized = true},
      {.id = 2, .start = 1.8, .end = 1.0, .text = "there", .finalized = false},
  };
  return c;
}

TEST_F(MemoSaveTest, ACutOffCheckpointBecomesAnInterruptedDraft) {
  Session s = session();
  auto c = checkpoint(s.id, "running");
  c.translation = {{"session_id", s.id}, {"own", true}};
  write_file(audio(s.id).parent_path() / "live-transcript.json", c.to_pretty_json());
  // Names another session; the checkpoint's own translation is the one that must end up in the
  // memo.
  write_file(audio(s.id).parent_path() / "live-translation.json", R"({"session_id": "someone-else"})");
  auto memo = save(s);
  ASSERT_TRUE(memo) << memo.error().message;
  const Value& live = (*memo)["recording"]["live_transcript"];
  // A checkpoint still marked "running" was cut off before its end, so the draft is stored as an
  // error with the interrupted text.
  EXPECT_EQ(live["status"], "error");
  EXPECT_EQ(live["error"], recording::kInterruptedLiveText);
  EXPECT_EQ(live["translation"]["own"], true);
  EXPECT_EQ((*memo)["warning"], recording::kLiveDraftWarning);
  EXPECT_EQ((*memo)["transcript_draft"], true);
  EXPECT_EQ((*memo)["asr_complete"], false);
  EXPECT_EQ((*memo)["provenance"]["asr"]["runtime_version"], "1.13.7");
  const Value& segments = (*memo)["segments"];
  ASSERT_EQ(segments.size(), 2u);  // the blank one is dropped and uses up no index
  // The start of -0.5 is raised to 0.
  EXPECT_EQ(segments[0]["start"], 0.0);
  EXPECT_EQ(segments[0]["end"], 2.0);
  // The third input segment, renumbered from 2 to 1. Its end of 1.0 lies before its start, so it
  // is raised to 1.8 and the passage has length 0.
  EXPECT_EQ(segments[1]["id"], 1);
  EXPECT_EQ(segments[1]["start"], 1.8);
  EXPECT_EQ(segments[1]["end"], 1.8);
  EXPECT_EQ(segments[0]["timing"]["version"], "1.13.7");
  EXPECT_EQ(segments[0]["speaker_attribution"]["reason"], "draft-passage-timing");
  EXPECT_EQ(adoptions_, 1);
}

TEST_F(MemoSaveTest, TheFinalTranscriptWinsOverFilesAndForeignCheckpointsAreIgnored) {
  Session s = session();
  // The checkpoint carries the session id "other", so it is no draft for s and the pass starts as
  // for a plain recording.
  write_file(audio(s.id).parent_path() / "live-transcript.json", checkpoint("other", "finished").to_pretty_json());
  auto none = save(s);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)["recording"].contains("live_transcript"));
  EXPECT_EQ(passes_, 1);

  Session t = session("a9999999-1111-4111-8111-111111111111");
  write_file(audio(t.id).parent_path() / "live-transcript.json", "not json");
  // The unreadable file beside the audio does not matter once a final transcript is given.
  final_ = checkpoint(t.id, "finished");
  auto memo = save(t);
  ASSERT_TRUE(memo);
  EXPECT_EQ((*memo)["recording"]["live_transcript"]["status"], "finished");
  EXPECT_EQ((*memo)["segments"][0]["end"], 2.0);  // clamped to the 2 s recording
  EXPECT_EQ(passes_, 1);  // a plain stop with a final transcript leaves the pass to live processing
  // The checkpoint in final_ still belongs to t, so this session has no draft and shows the
  // recovery warning.
  auto recovered = save(session("a8888888-1111-4111-8111-111111111111"), true);
  ASSERT_TRUE(recovered);
  EXPECT_EQ((*recovered)["warning"], recording::kRecoveredWarning);
  EXPECT_EQ(passes_, 2);  // a recovery always starts it

  // A file whose segments do not read as live transcript segments is no draft either.
  final_.reset();
  int n = 0;
  // The value of finalized must be a boolean, not 1, and may not be absent; id must be an integer,
  // not 3.0. One such segment discards the whole draft, yet the save succeeds.
  for (const Value& bad : {Value{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "a"}, {"finalized", 1}},
                           Value{{"id", 3.0}, {"start", 0}, {"end", 1}, {"text", "a"}, {"finalized", true}},
                           Value{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "a"}}}) {
    Session u = session("a777777" + std::to_string(n++) + "-1111-4111-8111-111111111111");
    Value c = checkpoint(u.id, "running").to_value();
    c["segments"] = Value::array({bad});
    write_file(audio(u.id).parent_path() / "live-transcript.json", c.dump(2));
    auto skipped = save(u);
    ASSERT_TRUE(skipped) << bad.dump();
    EXPECT_FALSE((*skipped)["recording"].contains("live_transcript")) << bad.dump();
  }
}

TEST_F(MemoSaveTest, AFailedTranslationAdoptionStoresNoMemo) {
  Session s = session();
  final_ = checkpoint(s.id, "finished");
  fail_adoption_ = true;
  auto memo = save(s);
  ASSERT_FALSE(memo);
  EXPECT_EQ(memo.error().message, "adoption failed");
  auto w = workspace_database::lock_writer(ws_->writer());
  auto found = workspace_database::find_record(w.guard.connection(), "memo", s.id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // The failed save must have closed its transaction, or later work on this connection would run
  // inside it.
  EXPECT_FALSE(w.guard.connection().in_transaction());
}

// The program's own adoption: a draft translation that cannot be stored fails the save, so the memo
// and its translation record exist together or not at all (the stop keeps the audio for a retry).
TEST_F(MemoSaveTest, TheRealDraftAdoptionFailingStoresNoMemo) {
  // Copies the fixture's services and clears one, so the counted pass and the coverage stub stay
  // in place.
  recording::SaveServices services = *recording::save_services();
  services.adopt_live_translation = nullptr;
  recording::set_save_services(std::move(services));
  Session s = session();
  // The draft's record id already names a record of another kind, so saving the draft fails.
  const std::string taken = translation::translation_record_id(s.id, "auto");
  put("summary", Value{{"id", taken}, {"text", "not a translation"}});
  final_ = checkpoint(s.id, "finished");
  final_->translation = Value{{"enabled", true},
                              {"complete", true},
                              {"model", "qwen3.5-2b"},
                              {"segments", Value::array({Value{{"text", "Hallo"}, {"status", "ready"}}})}};
  auto memo = save(s);
  ASSERT_FALSE(memo);
  EXPECT_FALSE(memo.error().message.empty());
  // A save that stores no memo must not start the automatic pass.
  EXPECT_EQ(passes_, 0);
  EXPECT_EQ(events("translation_adoption_failed"), 0);
  {
    // The block releases the lock before the retry takes its turn.
    auto w = workspace_database::lock_writer(ws_->writer());
    storage::Connection& c = w.guard.connection();
    EXPECT_FALSE(c.in_transaction());
    auto found = workspace_database::find_record(c, "memo", s.id);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    auto other = workspace_database::load_record(c, "summary", taken);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ((*other)["text"], "not a translation");
    // The same session saves once the record is out of the way.
    auto st = c.prepare("DELETE FROM records WHERE id=?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, taken));
    ASSERT_TRUE(st->execute());
  }
  // The checkpoint in final_ is unchanged, so the same draft is adopted and stored this time.
  auto retried = save(s);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(stored(s.id)["recording"]["live_transcript"]["status"], "finished");
}

TEST_F(MemoSaveTest, AnInterruptedCloudSessionGetsTheSubstituteDraft) {
  Session s = session();
  // There is no checkpoint here, neither as a file nor in final_. The draft is made from this
  // intent, whose model_id becomes its model.
  s.cloud_audio_intent = {{"model_id", "nova"}, {"provider", "x"}};
  auto memo = save(s, true);
  ASSERT_TRUE(memo) << memo.error().message;
  const Value& live = (*memo)["recording"]["live_transcript"];
  EXPECT_EQ(live["model"], "nova");
  EXPECT_EQ(live["error"], recording::kInterruptedCloudText);
  EXPECT_EQ(live["cloud"]["coverage"]["interrupted"], true);
  // Transcription is off although the default preferences ask for it; the summary still waits for
  // a transcript.
  EXPECT_EQ((*memo)["auto_processing"]["transcription"], "off");
  EXPECT_EQ((*memo)["auto_processing"]["summary"], "waiting-transcript");
  EXPECT_EQ((*memo)["provenance"]["asr"]["profile"], "cloud");
  EXPECT_EQ((*memo)["warning"], recording::kCloudDraftWarning);  // replaces the recovery warning
}

// Whatever the draft came from, the memo keeps it in the live transcript's value form: a null
// translation or cloud state and an empty list of live intervals leave no member.
TEST_F(MemoSaveTest, TheStoredDraftLeavesOutItsEmptyOptionalMembers) {
  enum class From { Final, File, Substitute };
  int n = 0;
  for (From from : {From::Final, From::File, From::Substitute}) {
    Session s = session("d" + std::to_string(n++) + "999999-1111-4111-8111-111111111111");
    // Clears the checkpoint of the previous round, which would otherwise be passed on.
    final_.reset();
    if (from == From::Final) final_ = checkpoint(s.id, "finished");
    if (from == From::File)
      write_file(audio(s.id).parent_path() / "live-transcript.json", checkpoint(s.id, "finished").to_pretty_json());
    if (from == From::Substitute) s.cloud_audio_intent = {{"model_id", "nova"}};
    // The substitute draft is the one saved as a recovery, as in the interrupted cloud session
    // above.
    auto memo = save(s, from == From::Substitute);
    ASSERT_TRUE(memo) << memo.error().message;
    const Value& live = (*memo)["recording"]["live_transcript"];
    ASSERT_TRUE(live.is_object()) << int(from);
    EXPECT_FALSE(live.contains("translation")) << int(from) << live.dump();
    EXPECT_FALSE(live.contains("live_intervals")) << int(from) << live.dump();
    EXPECT_EQ(live.contains("cloud"), from == From::Substitute) << live.dump();
    // A null here keeps its member, unlike a null translation or cloud state.
    EXPECT_TRUE(live.contains("live_metrics")) << live.dump();
    EXPECT_TRUE(live["live_metrics"].is_null());
    EXPECT_EQ(live["language"], "");
    for (const Value& segment : live["segments"]) {
      EXPECT_FALSE(segment.contains("paragraphs")) << segment.dump();
      EXPECT_FALSE(segment.contains("tokens")) << segment.dump();
    }
  }
}

TEST_F(MemoSaveTest, ACompleteCloudDraftIsCheckedForCoverage) {
  for (bool problem : {false, true}) {
    Session s = session(problem ? "c7777777-1111-4111-8111-111111111111" : "c8888888-1111-4111-8111-111111111111");
    auto c = checkpoint(s.id, "finished");
    // The 7 is no object, and the save must cope with such an entry.
    c.cloud = {{"complete", true}, {"segments", Value::array({{{"text", "x"}}, 7})}, {"run_id", "r1"}};
    final_ = c;
    // Set anew in each round, since the service stub reads it at the time of the save.
    coverage_problem_ = problem ? std::optional<std::string>("Cloud transcript ends early.") : std::nullopt;
    auto memo = save(s);
    ASSERT_TRUE(memo) << memo.error().message;
    EXPECT_EQ((*memo)["provenance"]["asr"]["cloud_run_id"], "r1");
    EXPECT_EQ((*memo)["segments"].size(), 2u);
    // A coverage problem does not fail the save: its text becomes the warning, complete is turned
    // to false and cloud_live_complete is left out.
    if (problem) {
      EXPECT_EQ((*memo)["warning"], "Cloud transcript ends early.");
      EXPECT_EQ((*memo)["recording"]["live_transcript"]["cloud"]["complete"], false);
      EXPECT_FALSE((*memo)["recording"].contains("cloud_live_complete"));
    } else {
      EXPECT_EQ((*memo)["warning"], recording::kCloudDraftWarning);
      EXPECT_EQ((*memo)["recording"]["cloud_live_complete"], true);
    }
  }
}

}  // namespace
