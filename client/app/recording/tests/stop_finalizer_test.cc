// The stop finalizer's cloud commit on a real workspace, and its journal sequence.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/journal.h"
#include "recording/stop_finalizer.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace stop_finalizer_test {

namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Writes silent 16-bit mono PCM at 48000 frames a second. A frame takes 2 bytes, so the three
// seconds used here are 144000 frames: 288000 data bytes and a RIFF size of 288036, which leaves
// out the first 8 bytes of the file.
void write_wav(const fs::path& path, uint32_t frames) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + frames * 2);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out << "data";
  u32(frames * 2);
  std::string zeros(frames * 2, '\0');
  out.write(zeros.data(), std::streamsize(zeros.size()));
}

// The finalizer runs against a real workspace, while its other services are callbacks steered by
// the fields below. The members are public because some tests pass lambdas that take a
// StopFinalizer&; a test class derived from the fixture could not reach protected members through
// such a reference.
class StopFinalizer : public ::testing::Test {
 public:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    write_wav(audio_, 48000 * 3);
    services_.memo_lifecycle_generation = [](const std::string&) -> core::Result<uint64_t> { return 1; };
    services_.memo_translation_source = [this](const Value&) -> core::Result<std::string> { return source_hash_; };
    // Keeps the duration it was asked about and answers with problem_, where an empty optional
    // means that the draft covers the audio.
    services_.cloud.verify_coverage = [this](const Value&, const Value&, std::string_view,
                                             double seconds) -> core::Result<std::optional<std::string>> {
      checked_seconds_ = seconds;
      return problem_;
    };
    services_.resume_automatic_processing = [this] { ++resumes_; };
    services_.is_shutting_down = [this] { return shutting_down_; };
  }
  void store(Value memo) {
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), "memo", memo));
  }
  // A failed lookup and a missing record both come back as a null value, so a comparison with the
  // expected memo fails instead of crashing.
  Value memo() {
    auto w = workspace_database::lock_writer(ws_->writer());
    auto m = workspace_database::find_record(w.guard.connection(), "memo", "s1");
    return m && *m ? **m : Value();
  }
  // The memo as Stop leaves it: revision 4, one segment and transcription still waiting. Tests
  // change single members of it, and the assertions on "kept", 4 and 5 refer to these values.
  Value base_memo() {
    return {{"id", "s1"}, {"source_path", audio_.string()}, {"revision", 4}, {"segments", Value::array({{{"text", "kept"}}})},
            {"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}}}, {"recording", Value::object()}};
  }
  // Runs the finalizer to its end on the calling thread, with a live result that is ready at once.
  // The hash matches the default of source_hash_, so the recording counts as unchanged unless a
  // test alters one of them.
  void finalize(Value document) {
    recording::StopFinalizerInput input;
    input.await_live_result = [document] { return document; };
    input.workspace = &*ws_;
    input.session_id = "s1";
    input.stop_source_hash = "hash-at-stop";
    recording::run_stop_finalizer(std::move(input), services_, clock_);
  }
  // Turns each record into "event:outcome". A record without an outcome ends in a bare colon, as
  // in "finalizer_started:".
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const auto& e : journal_.sink().entries())
      if (e.module == "recording.stop") out.push_back(e.event + ":" + e.fields.value("outcome", ""));
    return out;
  }

  vtest::TempDir dir_;
  fs::path audio_ = dir_.path() / "recording.wav";
  std::optional<workspace::Workspace> ws_;
  recording::FinalizerServices services_;
  std::string source_hash_ = "hash-at-stop";
  std::optional<std::string> problem_;
  // -1 cannot be a real duration, so it shows that the coverage check was not called.
  double checked_seconds_ = -1;
  int resumes_ = 0;
  bool shutting_down_ = false;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(StopFinalizer, ACompleteCloudDraftThatCoversTheAudioIsMarkedComplete) {
  store(base_memo());
  finalize({{"cloud", {{"complete", true}, {"segments", Value::array()}}}, {"model", "nova"}});
  Value m = memo();
  EXPECT_EQ(m["recording"]["cloud_live_complete"], true);
  EXPECT_EQ(m["recording"]["live_transcript"]["model"], "nova");
  // Measured from the audio file: 144000 frames at 48000 a second are 3.0 seconds, the same figure
  // the coverage check received.
  EXPECT_EQ(m["recording"]["live_transcript"]["cloud"]["coverage"]["captured_seconds"], 3.0);
  EXPECT_EQ(checked_seconds_, 3.0);
  // The commit raises the revision by one, from 4 to 5.
  EXPECT_EQ(m["revision"], 5);
  EXPECT_EQ(m["auto_processing"]["transcription"], "waiting-model");  // untouched
  EXPECT_EQ(journal(), (std::vector<std::string>{"finalizer_started:", "finalizer_result_returned:ok",
                                                 "automatic_resume_requested:", "finalizer_complete:ok"}));
  EXPECT_EQ(resumes_, 1);
}

TEST_F(StopFinalizer, AnIncompleteCloudDraftSwitchesTranscriptionOffAndKeepsTheSegments) {
  // A missing, negative, fractional or textual revision counts as 0, so each of these memos ends
  // at revision 1.
  for (Value revision : {Value(), Value(-2), Value(2.5), Value("3")}) {
    Value m0 = base_memo();
    if (revision.is_null()) m0.erase("revision");
    else m0["revision"] = revision;
    store(m0);
    finalize({{"cloud", {{"complete", false}, {"pending", true}}}});
    Value m = memo();
    // An incomplete cloud draft must not cost the user the text already saved; it is only flagged
    // as a draft with a warning.
    EXPECT_EQ(m["segments"], m0["segments"]);
    EXPECT_EQ(m["transcript_draft"], true);
    EXPECT_EQ(m["asr_complete"], false);
    EXPECT_EQ(m["warning"], recording::kCloudIncompleteWarning);
    EXPECT_EQ(m["auto_processing"]["transcription"], "off");
    // Was "off" in the stored memo: the summary now waits for a transcript, while automatic
    // transcription is stopped.
    EXPECT_EQ(m["auto_processing"]["summary"], "waiting-transcript");
    // Nothing will complete the draft after the finalizer, so the kept copy must not claim to be
    // pending.
    EXPECT_EQ(m["recording"]["live_transcript"]["cloud"]["pending"], false);
    EXPECT_FALSE(m["recording"].contains("cloud_live_complete"));
    EXPECT_EQ(m["revision"], 1) << revision;
  }
}

TEST_F(StopFinalizer, AChangedRecordingOrUnreadableAudioKeepsTheMemo) {
  struct Case {
    std::function<void(Value&, StopFinalizer&)> change;
  };
  const Case cases[] = {
      {[](Value& m, StopFinalizer&) { m["deleted_at"] = "2026-01-01T00:00:00+00:00"; }},
      {[](Value& m, StopFinalizer&) { m["processing_stopped"] = true; }},
      {[](Value&, StopFinalizer& t) { t.source_hash_ = "edited"; }},
      {[](Value&, StopFinalizer& t) {
         t.services_.memo_lifecycle_generation = [](const std::string&) -> core::Result<uint64_t> { return 2; };
       }},
      {[](Value& m, StopFinalizer&) { m.erase("source_path"); }},
      {[](Value&, StopFinalizer& t) { std::ofstream(t.audio_) << "not a wav file"; }},
  };
  for (const auto& c : cases) {
    SetUp();
    Value m0 = base_memo();
    c.change(m0, *this);
    store(m0);
    // The capture collects records across the whole loop, and the checks below read fixed
    // positions in it.
    journal_.sink().clear();
    finalize({{"cloud", {{"complete", true}}}});
    // Compares the entire memo, so even a raised revision would count as a change.
    EXPECT_EQ(memo(), m0);
    // Position 0 is finalizer_started; the error is recorded both for the result and for the end
    // of the run.
    EXPECT_EQ(journal()[1], "finalizer_result_returned:error");
    EXPECT_EQ(journal().back(), "finalizer_complete:error");
  }
}

TEST_F(StopFinalizer, ALocalDraftGoesToTheTranslationSubsystemAndShutdownSkipsTheResume) {
  store(base_memo());
  std::string committed;
  services_.commit_live_draft = [&](const std::string& id, const std::string& hash, const Value&) -> core::Status {
    committed = id + "/" + hash;
    return {};
  };
  shutting_down_ = true;
  // A null document has no cloud part, so the local commit callback is used in place of the cloud
  // commit.
  finalize(nullptr);
  EXPECT_EQ(committed, "s1/hash-at-stop");
  // The run still completes normally at shutdown; only the request to resume automatic processing
  // is missing.
  EXPECT_EQ(journal(), (std::vector<std::string>{"finalizer_started:", "finalizer_result_returned:ok",
                                                 "finalizer_complete:ok"}));
  EXPECT_EQ(resumes_, 0);
  // The callback above writes nothing, so an unchanged memo shows that the finalizer leaves local
  // drafts entirely to it.
  EXPECT_EQ(memo(), base_memo());
}

// The local commit writes the final live transcript only over the memo as Stop left it.
TEST_F(StopFinalizer, TheFinalLiveTranscriptReplacesOnlyTheDraftThatStopLeft) {
  // Two of the three segments should survive. The second ends at 9.0, well past the memo's
  // duration of 3.0, and must not be cut; the third holds only spaces and must be dropped.
  const Value document = {{"model", "base.en"},
                          {"segments", Value::array({{{"id", 0}, {"start", 0.5}, {"end", 1.5}, {"text", "Good morning."}},
                                                     {{"id", 1}, {"start", 2.0}, {"end", 9.0}, {"text", "Late words."}},
                                                     {{"id", 2}, {"start", 2.5}, {"end", 2.6}, {"text", "  "}}})}};
  struct Case {
    const char* name;
    std::function<void(Value&)> after_stop;  // what happened to the memo between Stop and now
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Value&) {}, true},
      {"edited since", [](Value& m) { m["segments"][0]["text"] = "edited"; }, false},
      {"renamed speakers", [](Value& m) { m["speaker_names"] = {{"A", "Alice"}}; }, false},
      {"in the Trash", [](Value& m) { m["deleted_at"] = "2026-01-01T00:00:00+00:00"; }, false},
      {"no longer a draft", [](Value& m) { m["transcript_draft"] = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value at_stop = base_memo();
    at_stop["transcript_draft"] = true;
    at_stop["duration"] = 3.0;
    // The draft the save at Stop kept stays beside the snapshot.
    at_stop["recording"]["live_transcript"] = {{"model", "base.en"}, {"status", "finished"}};
    // Taken before after_stop changes the memo, just as the finalizer holds the hash from the
    // moment of Stop.
    const std::string hash = recording::memo_translation_source(at_stop);
    Value now = at_stop;
    c.after_stop(now);
    store(now);
    std::vector<std::string> events;
    auto emit = [&](std::string_view event, const Value&) { events.emplace_back(event); };
    // Succeeds in every case: a memo that has changed since Stop is left alone without an error,
    // and only the missing event and the unchanged record show it.
    ASSERT_TRUE(recording::commit_local_live_draft(*ws_, "s1", hash, document, emit));
    const Value stored = memo();
    if (c.replaced) {
      ASSERT_EQ(stored["segments"].size(), 2u) << stored["segments"].dump();
      EXPECT_EQ(stored["segments"][1]["text"], "Late words.");
      EXPECT_EQ(stored["segments"][1]["end"], 9.0);  // as the live transcript timed it
      // The snapshot is the whole document, including the blank segment that was left out of the
      // memo's own list.
      EXPECT_EQ(stored["recording"]["live_bilingual_snapshot"], document);
      // Nothing but the segments and the kept live state changes, the revision included.
      Value rest = stored;
      Value before = now;
      // Takes out of both copies what the commit may change, so that the comparison catches a
      // change to any other member, the kept live_transcript included.
      rest.erase("segments");
      before.erase("segments");
      rest["recording"].erase("live_bilingual_snapshot");
      EXPECT_EQ(rest, before);
      EXPECT_EQ(events, std::vector<std::string>{"recording-updated"});
    } else {
      EXPECT_EQ(stored, now);
      EXPECT_TRUE(events.empty());
    }
  }
  // A final transcript without any words is still committed and announced.
  Value at_stop = base_memo();
  at_stop["transcript_draft"] = true;
  store(at_stop);
  std::vector<std::string> events;
  const Value silent = {{"model", "base.en"},
                        {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", " "}}})}};
  ASSERT_TRUE(recording::commit_local_live_draft(
      *ws_, "s1", recording::memo_translation_source(at_stop), silent,
      [&](std::string_view event, const Value&) { events.emplace_back(event); }));
  // The "kept" segment is gone: an empty final transcript replaces the draft too.
  EXPECT_EQ(memo()["segments"], Value::array());
  EXPECT_EQ(memo()["recording"]["live_bilingual_snapshot"], silent);
  // The memo had no live_transcript at Stop, and the commit must not add one.
  EXPECT_FALSE(memo()["recording"].contains("live_transcript"));
  EXPECT_EQ(events, std::vector<std::string>{"recording-updated"});

  // The fingerprint is the transcript state: the revision counts, other members do not.
  Value a = base_memo();
  Value b = a;
  b["title"] = "Renamed";
  EXPECT_EQ(recording::memo_translation_source(a), recording::memo_translation_source(b));
  b["revision"] = 5;
  EXPECT_NE(recording::memo_translation_source(a), recording::memo_translation_source(b));
}

TEST_F(StopFinalizer, ALiveTranslationIsAdoptedAndTheLiveTranscriptStillCommitted) {
  Value at_stop = base_memo();
  at_stop["transcript_draft"] = true;
  at_stop["duration"] = 3.0;
  store(at_stop);
  // The translated segment points to transcript segment 0 through source_id and repeats its text
  // and times.
  const Value document = {
      {"model", "base.en"},
      {"segments", Value::array({{{"id", 0}, {"start", 0.5}, {"end", 1.5}, {"text", "Good morning."}}})},
      {"translation",
       {{"enabled", true},
        {"complete", true},
        {"model", "qwen3.5-2b"},
        {"segments", Value::array({{{"id", "p0"}, {"source_id", 0}, {"source_text", "Good morning."},
                                    {"text", "早上好。"}, {"status", "ready"}, {"start", 0.5}, {"end", 1.5}}})}}}};
  std::vector<std::string> events;
  auto emit = [&](std::string_view event, const Value&) { events.emplace_back(event); };
  ASSERT_TRUE(recording::commit_local_live_draft(*ws_, "s1", recording::memo_translation_source(at_stop), document,
                                                 emit));
  EXPECT_EQ(memo()["segments"].size(), 1u);
  EXPECT_EQ(memo()["revision"], 4);
  // Transcript and translation are announced together by a single event.
  EXPECT_EQ(events, std::vector<std::string>{"recording-updated"});
  const std::string record_id = translation::translation_record_id("s1", "auto");
  {
    // The lock is held only inside this block; the next store and commit need the writer again.
    auto w = workspace_database::lock_writer(ws_->writer());
    auto record = workspace_database::load_record(w.guard.connection(), "translation", record_id);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ((*record)["origin"], "live-draft");
    EXPECT_EQ((*record)["text"], "早上好。");
    // The record from the first commit has to go, so that the second commit inserts a new one and
    // fires the trigger below, which aborts translation inserts only and lets memo writes through.
    ASSERT_TRUE(w.guard.connection().exec("DELETE FROM records WHERE kind='translation'"));
    ASSERT_TRUE(w.guard.connection().exec(
        "CREATE TRIGGER no_translations BEFORE INSERT ON records WHEN NEW.kind='translation' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }
  // A translation that cannot be stored fails the commit, unannounced, with the transcript saved.
  store(at_stop);
  events.clear();
  auto failed = recording::commit_local_live_draft(*ws_, "s1", recording::memo_translation_source(at_stop), document,
                                                   emit);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("disk is full"), std::string::npos) << failed.error().message;
  EXPECT_EQ(memo()["revision"], 4);
  // The transcript is kept although the call as a whole failed, so the two are not undone
  // together.
  EXPECT_EQ(memo()["recording"]["live_bilingual_snapshot"], document);
  EXPECT_TRUE(events.empty());
  // Loading a record that does not exist fails, which shows that no part of the translation was
  // stored.
  auto w = workspace_database::lock_writer(ws_->writer());
  EXPECT_FALSE(workspace_database::load_record(w.guard.connection(), "translation", record_id));
}

}  // namespace

}  // namespace stop_finalizer_test
