// The recording's state files: golden layouts, the synced atomic replace and its retry rules.
#include <gtest/gtest.h>

#include <cmath>

#include <thread>

#include "core/fault.h"
#include "core/fs.h"
#include "core/journal.h"
#include "recording/capture_ui_log.h"
#include "recording/recording_helpers.h"
#include "recording/state_documents.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

// These tests write real files in a temporary directory, with a manual clock in place of the real
// one, so retry delays can be measured without waiting for them. Failures come from named fault
// points inside the atomic replace.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override { recording::set_state_file_clock_for_tests(&clock_); }
  // Fault points and the clock pointer are shared beyond the fixture. A point left armed would
  // fail a later test, and the pointer must be cleared before clock_ is destroyed.
  void TearDown() override {
    core::fault::disarm_all();
    recording::set_state_file_clock_for_tests(nullptr);
  }
  // Counts everything in the directory, so a leftover temporary file shows up as a second entry.
  size_t files() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  core::ManualClock clock_;
  vtest::TempDir dir_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(StateFiles, PermissionDeniedIsRetriedTwiceAndAFullDiskAnswersAtOnce) {
  const auto target = dir_.file("preferences.json");
  ASSERT_TRUE(recording::write_recording_preferences(target, recording::RecordingPreferences{}));
  const std::string before = core::fs::read_file(target).value();
  recording::RecordingPreferences changed;
  changed.mode = "automatic";
  {
    // The rename fails twice and then succeeds, which gives the 3 hits checked below.
    core::fault::Scoped f("atomic_replace.rename", EACCES, 1, 2);
    const auto t0 = clock_.mono_now();
    ASSERT_TRUE(recording::write_recording_preferences(target, changed));
    EXPECT_EQ(core::fault::hits("atomic_replace.rename"), 3);
    EXPECT_EQ(clock_.mono_now() - t0, std::chrono::milliseconds(40));  // 10 ms, then 30 ms
    EXPECT_GE(core::fault::hits("atomic_replace.fsync"), 1) << "the new file reaches the disk before the rename";
  }
  EXPECT_NE(core::fs::read_file(target).value(), before);
  // A full disk is not worth a retry, so each point is hit once. Whichever step fails, the target
  // must still hold the "automatic" version written above, because it is only replaced by the
  // final rename.
  for (const char* point : {"atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped f(point, ENOSPC);
    auto st = recording::write_recording_preferences(target, recording::RecordingPreferences{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
    EXPECT_EQ(core::fault::hits(point), 1) << point;
    EXPECT_EQ(recording::RecordingPreferences::from_json(core::fs::read_file(target).value())->mode, "automatic");
    EXPECT_EQ(files(), 1u) << "no temporary file is left behind";
  }
}

TEST_F(StateFiles, SnapshotAndControlGoldenForms) {
  recording::RecordingSnapshot snap;
  // JSON has no NaN, so the first level must be written as null while its position in the list is
  // kept.
  snap.levels = {NAN, 0.5f};
  snap.live_transcription_control = recording::LiveTranscriptionControl{"s1", true, "running", std::nullopt, 3};
  const std::string text = snap.to_json();
  // The text is compared as a string because member order and number forms such as 0.0 are part of
  // the layout; a parsed comparison would miss a change in either.
  EXPECT_TRUE(text.starts_with(R"({"phase":"idle","session":null,"seconds":0.0,"levels":[null,0.5],"error":"","preferences":{"microphone":"default",)"))
      << text;
  // The closing brace in the pattern pins live_transcription_available as the last member.
  EXPECT_NE(text.find(R"("live_transcription_control":{"session_id":"s1","enabled":true,"state":"running","started_at":null,"revision":3},"live_transcription_available":false})"),
            std::string::npos)
      << text;
}

TEST_F(StateFiles, CheckpointJournalOnlyForFinalStatusesAndFailures) {
  const auto target = dir_.file("live-transcript.json");
  recording::LiveTranscriptCheckpoint cp{.session_id = "s1", .model = "base", .status = "running"};
  ASSERT_TRUE(recording::write_transcript_checkpoint(target, cp, {2, 96000}));
  // A running checkpoint that is written without trouble leaves no record, so regular saves do not
  // fill the journal.
  EXPECT_TRUE(journal_.sink().entries().empty());
  cp.status = "finished";
  ASSERT_TRUE(recording::write_transcript_checkpoint(target, cp, {2, 96000}));
  {
    core::fault::Scoped f("atomic_replace.open", EIO);
    cp.status = "running";
    EXPECT_FALSE(recording::write_transcript_checkpoint(target, cp, {2, 96000}));
  }
  auto entries = journal_.sink().entries();
  // One record for the finished checkpoint and one for the running one that failed: a failure is
  // journalled whatever the status.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fields["checkpoint_persisted"], true);
  EXPECT_EQ(entries[1].fields["checkpoint_persisted"], false);
  // The failed write stopped before the replace, so the earlier finished checkpoint is still on
  // disk.
  EXPECT_EQ(recording::LiveTranscriptCheckpoint::from_json(core::fs::read_file(target).value())->status, "finished");
}

TEST(CaptureUiLog, ChecksAndJournalFields) {
  runtime_journal::ScopedCapture journal;
  const std::string op = "0b6a7f6e-4f2a-4e8e-9a51-0c1d2e3f4a5b";
  using J = core::json::Value;
  struct Case {
    std::string event;
    std::optional<J> fields;
    std::string error;
  };
  // An empty error means the event is accepted. An unknown member such as x is no reason to
  // refuse, but an optional session_id must be valid once it is present, and the string "true"
  // does not pass for a boolean. Event names are case-sensitive, and completion_navigation needs
  // no fields at all.
  for (const auto& c : std::vector<Case>{
           {"meeting_notice_handoff", J{{"operation_id", op}, {"stage", "save"}, {"outcome", "deferred"}, {"x", 1}}, ""},
           {"meeting_notice_handoff", J{{"operation_id", op}, {"stage", "save"}, {"outcome", "deferred"}, {"session_id", "nope"}}, "Invalid session identity"},
           {"current_card_action", J{{"stage", "list_navigation"}, {"outcome", "cancelled"}}, "Invalid card outcome"},
           {"meeting_notice_visibility_changed", J{{"operation_id", op}, {"visible", "true"}}, "Invalid visibility"},
           {"entry_navigation", J{{"entry_source", "tray"}, {"session_active", true}, {"resulting_page", nullptr}}, "Invalid navigation metadata"},
           {"meeting_notice_dismissed", std::nullopt, "Missing notice metadata"},
           {"completion_navigation", std::nullopt, ""},
           {"Completion_navigation", std::nullopt, "Unsupported capture UI event"}}) {
    auto st = recording::log_capture_ui_event(c.event, c.fields);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.event;
  }
  auto entries = journal.sink().entries();
  // Eight events leave three records: the two accepted ones, then one rejection for the unknown
  // event name. The five refusals over bad or missing metadata are reported to the caller only.
  ASSERT_EQ(entries.size(), 3u);
  // The member x was dropped: only known fields reach the journal.
  EXPECT_EQ(entries[0].fields, (J{{"operation_id", op}, {"stage", "save"}, {"outcome", "deferred"}}));
  EXPECT_EQ(entries[1].fields, J::object());
  EXPECT_EQ(entries[2].event, "capture_ui_log_rejected");
}

TEST(RecordingHelpers, CaptureFailuresAndSourceKinds) {
  EXPECT_EQ(recording::classify_capture_failure(""), "capture_failed");
  EXPECT_EQ(recording::classify_capture_failure("Could not save audio: disk"), "write_failed");
  EXPECT_EQ(recording::classify_capture_failure("Audio capture fell behind. The recording was saved; start a new session."), "capture_backlog");
  // One added character is enough to lose the match, so the backlog message is compared as a
  // whole, whereas the save error above is recognised with any detail behind it.
  EXPECT_EQ(recording::classify_capture_failure("Audio capture fell behind. The recording was saved; start a new session.!"), "capture_failed");

  recording::Session s;
  s.microphone = "a";
  s.microphone_muted = true;
  s.system_audio = true;
  // A muted microphone does not count as a source, even though one is selected.
  EXPECT_EQ(recording::source_kind(s), "system");
}

}  // namespace

TEST(RunOnMainOnce, RacingCallersShareOneRunAndADroppedPostFreesTheFlag) {
  static std::atomic<bool> pending{false};
  auto shell = std::make_unique<shell::HeadlessShell>();
  const recording::PostMain post = [&](std::function<void()> task) { shell->post_main(std::move(task)); };
  int runs = 0;
  bool again = true;
  std::function<void()> callback = [&] {
    ++runs;
    // Asks for another run from inside the first. The flag must already be free at this point, or
    // the request would be taken for a duplicate and lost.
    if (std::exchange(again, false)) recording::run_on_main_once(post, pending, callback);  // during the run
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) callers.emplace_back([&] { recording::run_on_main_once(post, pending, callback); });
  // All callers finish before the loop runs, so the ten requests meet the same pending flag and
  // collapse into one task.
  for (auto& t : callers) t.join();
  shell->run_until_idle();
  // One run for the ten callers and one for the request made during it.
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(pending.load());

  recording::run_on_main_once(post, pending, callback);
  EXPECT_TRUE(pending.load());
  // Destroying the queued task has to release the flag as well; if it stayed set, no later request
  // could be posted.
  shell.reset();  // the loop is gone with its queued task
  EXPECT_FALSE(pending.load());
}
