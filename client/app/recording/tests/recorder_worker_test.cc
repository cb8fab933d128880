// The recorder worker end to end on a real workspace folder, the deterministic capture library and
// a manual clock: start, capture steps, the WAV file, stop and the committed memo; the limits; the
// start's rollback; the repair and recovery of an interrupted recording; device queries; the
// reconnect schedule.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "recorder_fixture_support.h"
#include "recording/device_query.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "recording/session_record.h"
#include "recording/wav_writer.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "resource_health/resource_health.h"
#include "shell/headless/headless_shell.h"
#include "storage/sqlite.h"
#include "version_access/version_access.h"
#include "workspace/imports/import_sessions.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// Each test gets its own folder, capture fake and save services, and the rig is built only when
// the test asks for it. make() has to come before start(), because devices and rates are fixed
// there. The fake's binding and the save services are set through free functions rather than held
// by the worker, so TearDown has to put them back for the next test.
class RecorderWorkerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body but still run TearDown, which
  // is why TearDown copes with a rig_ that was never made.
  void SetUp() override {
    ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake_));
    fake_.reset();
    recording::capture::reset_failures_for_tests();
    recording::SaveServices services;
    // The callback writes to this fixture's counter through the captured pointer. It must
    // therefore be replaced before the fixture goes, which TearDown does by installing empty
    // services.
    services.start_automatic_processing = [this] { ++passes_; };
    recording::set_save_services(std::move(services));
  }
  // The rig goes first, while the capture library and the save services it may still call are in
  // place. Only then are the fake cleared, the services emptied and the library unbound. In the
  // other order a worker that ends during the reset could reach a service that is already gone.
  void TearDown() override {
    rig_.reset();
    fake_.reset();
    recording::set_save_services({});
    recording::set_capture_library(nullptr);
  }

  // Adds one mono default microphone and one mono default output, then builds the rig on the
  // fixture's folder. A test that needs other devices, or needs to alter the worker's
  // dependencies, builds its rig directly instead. The rates given here are handed on to the rig,
  // so that the audio it records fits the devices.
  rectest::Rig& make(recording::RecordingPreferences prefs = {}, double mic_rate = 48000, double system_rate = 48000,
                     recording::LiveServices live = {}) {
    fake_.add_input("mic", "Microphone", 1, mic_rate, true);
    fake_.add_output("speakers", "Speakers", 1, system_rate, true);
    // The new rig is built before the assignment destroys the old one. A test that calls make()
    // twice on the same folder therefore resets rig_ first, so that two rigs never share the
    // folder.
    rig_ = std::make_unique<rectest::Rig>(dir_.path(), std::move(prefs), std::move(live), shots_);
    rig_->fake = fake_;
    rig_->mic_rate = mic_rate;
    rig_->system_rate = system_rate;
    return *rig_;
  }
  // Returns the new session's id, or an empty string when the start failed. It uses EXPECT because
  // the fatal ASSERT forms only work in functions that return nothing, so callers that depend on
  // the id check it for emptiness themselves.
  std::string start(rectest::Rig& rig) {
    // The worker needs a device snapshot before it accepts a start. Without this step the start is
    // refused with "device_query_failed", as the refusal test below shows.
    EXPECT_TRUE(rig.settle_devices());
    // The answer carries "session_id" because the request asks for it with "return_session_id".
    auto started = rig.worker->handle_action("start", Value{{"title", "Standup"}, {"return_session_id", true}});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started || !started->is_object()) return {};
    return (*started)["session_id"].get<std::string>();
  }
  fs::path wav(const std::string& id) const { return recording::recording_audio_path(dir_.path(), id); }
  // The session file: present while a recording runs or waits to be saved, gone once its memo is
  // committed. Many tests read its presence as the sign of an unfinished recording.
  fs::path active() const { return dir_.path() / "recording" / "active.json"; }

  // Members are destroyed in reverse order, so the folder outlives rig_ and everything the worker
  // keeps open in it.
  vtest::TempDir dir_;
  rectest::FakeCapture fake_{};
  std::unique_ptr<rectest::Rig> rig_;
  // How often a committed memo asked for automatic processing: once for an ordinary stop, not at
  // all while the runtimes shut down.
  int passes_ = 0;
  recording::ScreenshotServices shots_;  // handed to the next make()
};

TEST_F(RecorderWorkerTest, ThreeSecondsOfTwoSourcesBecomeAMemoWithWallClockLength) {
  runtime_journal::ScopedCapture journal;
  // The system audio runs at 44.1 kHz while the file is written at 48 kHz, so this test takes the
  // resampling path as well as the mixing.
  auto& rig = make({}, 48000, 44100);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rig.worker->phase(), "recording");
  EXPECT_EQ(fake_.power_activities(), 1);
  // The session file is already complete at this point, with zero samples, so a kill right after
  // the start leaves something to recover.
  auto session = recording::Session::from_json(*core::fs::read_file(active()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, id);
  EXPECT_EQ(session->samples, 0u);

  rig.record(3000, 0.4f, 0.2f);
  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  ASSERT_TRUE(memo->is_object());
  EXPECT_EQ((*memo)["id"], Value(id));
  EXPECT_EQ((*memo)["title"], Value("Standup"));
  // The length follows from the samples written: 3000 ms at 48 kHz is 144000 samples, and 144000 /
  // 48000 is 3.0 seconds.
  EXPECT_EQ((*memo)["duration"], Value(3.0));
  EXPECT_EQ(rig.worker->phase(), "idle");
  EXPECT_FALSE(fs::exists(active()));
  // The power activity that keeps the machine awake during capture has to be released at the stop;
  // the count was 1 while recording.
  EXPECT_EQ(fake_.power_activities(), 0);
  EXPECT_EQ(passes_, 1);

  // The file is checked sample by sample. A resampler that lost or added frames would change the
  // count of 144000 or leave silence at the end.
  const auto samples = rectest::read_samples(wav(id));
  ASSERT_EQ(samples.size(), 3u * 48000u);
  // Both sources count: (0.4 + 0.2) x 0.5, once the resampled system audio has started.
  EXPECT_EQ(samples[48000], int16_t(0.3f * 32767.0f));
  // 0.3 x 32767 is 9830.1, which the conversion cuts to 9830. The last sample is checked too,
  // because a source running dry early would show up there as half the value or less.
  EXPECT_EQ(samples.back(), int16_t(0.3f * 32767.0f));
  ASSERT_EQ(journal.sink().events_named("recording_save_committed").size(), 1u);
  // The worker emits other events as well, so the list is searched for the saved event with this
  // id instead of being compared as a whole.
  bool saved_event = false;
  for (const auto& [name, payload] : rig.events) saved_event |= name == "recording-saved" && payload["id"] == Value(id);
  EXPECT_TRUE(saved_event);
}

// Exactly two events are expected for the whole run, so a pass of the loop or a checkpoint that
// reported to the bridge would fail the count.
TEST_F(RecorderWorkerTest, AStartAndAStopReachTheDiagnosticBridgeWithTheSessionAndItsMemo) {
  diagnostic_bridge::testing::BridgeCapture bridge;
  auto& rig = make({}, 48000, 48000);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(1000, 0.4f, 0.2f);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value{{"session_id", id}}));

  const auto events = bridge.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].input.module + "/" + events[0].input.event, "recording/started");
  EXPECT_EQ(events[0].input.correlation.operation_id, id);
  EXPECT_EQ(events[0].input.field_values, (Value{{"kind", "capture"}, {"sample_rate", 16000}}));
  EXPECT_EQ(events[1].input.module + "/" + events[1].input.event, "recording/stopped");
  EXPECT_EQ(events[1].input.correlation.operation_id, id);
  // The memo takes over the session's id, so both correlation fields of the stop hold the same
  // value.
  EXPECT_EQ(events[1].input.correlation.memo_id, id);
  // One second at 48 kHz gives 48000 samples.
  EXPECT_EQ(events[1].input.field_values, (Value{{"samples", 48000}}));
}

// With a single source the mix factor is 1 and not 0.5, so loud input can leave the range of -1 to
// 1. Each 100 ms block is 4800 samples, and the checks look 100 samples into a block to stay clear
// of its edges.
TEST_F(RecorderWorkerTest, OneSourceIsWrittenAtFullGainAndClamped) {
  recording::RecordingPreferences prefs;
  prefs.system_audio = false;
  auto& rig = make(prefs);
  const std::string id = start(rig);
  rig.record(100, 1.5f, 0.9f);   // the system audio does not count
  rig.record(100, -1.5f, 0.9f);
  rig.record(100, 0.25f, 0.9f);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
  const auto samples = rectest::read_samples(wav(id));
  ASSERT_EQ(samples.size(), 3u * 4800u);
  // 1.5 x 32767 would be 49150, which does not fit in 16 bits. The value is limited to 1 before it
  // is scaled, giving 32767.
  EXPECT_EQ(samples[100], 32767);
  // The limit is applied before scaling by 32767, so the lowest value written is -32767 and not
  // -32768.
  EXPECT_EQ(samples[4800 + 100], -32767);
  // 0.25 x 32767 is 8191.75, cut to 8191. With the gain used for two sources it would be 4095.
  EXPECT_EQ(samples[9600 + 100], int16_t(0.25f * 32767.0f));
}

// The limit falls inside a block of audio, not at its end: 40 ms is 1920 samples while only 1000
// are left. The worker has to cut the block, stop by itself and commit the memo without any stop
// action.
TEST_F(RecorderWorkerTest, TheTwelveHourLimitStopsAtExactlyTheLimit) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  const std::string id = start(rig);
  // Only the counter moves; the file stays as short as it is. That is why the journal reports the
  // full limit further down while the file holds 1000 samples.
  rig.worker->set_samples_written_for_tests(recording::kRecordingLimitSamples - 1000);
  rig.record(40, 0.1f, 0.1f);
  EXPECT_EQ(rig.worker->phase(), "idle");
  // The recording was saved, so the phase is idle, but the error text stays to tell the user why
  // it ended.
  EXPECT_EQ(rig.worker->error(), recording::kLimitReachedText);
  auto stops = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].fields["reason_code"], "limit_reached");
  auto committed = journal.sink().events_named("recording_save_committed");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].fields["processed_samples"], recording::kRecordingLimitSamples);
  EXPECT_EQ(rectest::read_samples(wav(id)).size(), 1000u);
}

TEST_F(RecorderWorkerTest, PausedAudioNeverReachesTheFile) {
  auto& rig = make();
  const std::string id = start(rig);
  rig.record(200, 0.5f, 0.5f);
  ASSERT_TRUE(rig.worker->handle_action("pause", Value::object()));
  // A second pause is an error, not a silent success.
  EXPECT_FALSE(rig.worker->handle_action("pause", Value::object()));
  // This audio is pushed while paused, at a level that occurs nowhere else in the test, so a
  // single leaked sample can be recognised below.
  rig.record(1000, 0.9f, 0.9f);
  ASSERT_TRUE(rig.worker->handle_action("resume", Value::object()));
  // Resuming has to start from an empty sink. Audio left from the pause would otherwise be written
  // ahead of the new audio and push it back in time.
  EXPECT_EQ(rig.worker->audio_sink()->size(), 0u);
  rig.record(200, 0.5f, 0.5f);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
  const auto samples = rectest::read_samples(wav(id));
  // Two blocks of 200 ms at 48 kHz are 2 x 9600 samples; the paused second in between adds no
  // length.
  EXPECT_EQ(samples.size(), 2u * 9600u);
  // Two sources at 0.9 mix to 0.9, which would be 29490 in the file, while the wanted 0.5 is
  // 16383. ASSERT ends the loop at the first hit instead of reporting thousands.
  for (int16_t s : samples) ASSERT_NE(s, int16_t(0.9f * 32767.0f));
}

TEST_F(RecorderWorkerTest, APauseOnAChangedDeviceReconnectsItAndPauses) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  const std::string id = start(rig);
  rig.record(200, 0.5f, 0.5f);
  // No pass of the worker runs between the removal and the pause, so it is the pause action itself
  // that meets the changed device. It must ask for the reconnect and still end in "paused", with
  // the same session and no error.
  fake_.remove("mic");
  auto paused = rig.worker->handle_action("pause", Value::object());
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(rig.worker->phase(), "paused");
  ASSERT_TRUE(rig.worker->session());
  EXPECT_EQ(rig.worker->session()->id, id);
  EXPECT_EQ(rig.worker->error(), "");
  EXPECT_EQ(journal.sink().events_named("capture_reconnect_requested").size(), 1u);
  EXPECT_TRUE(journal.sink().events_named("recording_stop_requested").empty());
}

// A device change is written to the session file before the worker goes on. When that write fails
// the recording cannot continue, but the audio captured so far is still committed as a memo.
TEST_F(RecorderWorkerTest, ADeviceChangeWhoseCheckpointFailsEndsTheRecordingAsARecoveryFailure) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  start(rig);
  rig.record(200, 0.5f, 0.5f);
  // A folder in the session file's place: the checkpoint of the change cannot be written.
  fs::remove(active());
  // The file had to be removed first, since a folder cannot be created where a file stands. The
  // inner folder keeps the obstacle from being empty, so a plain remove does not clear it either.
  fs::create_directories(active() / "blocker");
  fake_.remove("mic");
  rig.record(20, 0.0f, 0.5f);
  EXPECT_EQ(rig.worker->phase(), "idle");
  EXPECT_EQ(rig.worker->error(), "device_recovery_failed");
  auto stops = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  // The journal and the user see different words: the stop's reason is "capture_failed", while the
  // worker's error names the failed recovery.
  EXPECT_EQ(stops[0].fields["reason_code"], "capture_failed");
  EXPECT_EQ(journal.sink().events_named("recording_save_committed").size(), 1u);
}

// After a long gap between two passes the worker must not fill the missing time with silence. It
// writes what the buffers hold and carries on.
TEST_F(RecorderWorkerTest, AStallWritesOnlyWhatIsBufferedAndIsJournaledOnce) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  start(rig);
  rig.record(100, 0.1f, 0.1f);
  std::vector<float> block(4800, 0.1f);
  // Only the microphone gets new audio, 4800 samples of it, and this amount alone decides what the
  // next pass writes.
  fake_.push("mic", block.data(), 4800);
  rig.clock.advance(5s);
  rig.worker->run_once(0ns);
  // 4800 samples come from the recorded 100 ms and 4800 from the buffered block. Five seconds of
  // elapsed time would have been 240000.
  EXPECT_EQ(rig.worker->samples_written(), 4800u + 4800u);
  rig.clock.advance(10s);
  rig.worker->run_once(0ns);
  // The second gap finds nothing buffered. It raises the counter but adds no journal entry, so the
  // single entry keeps the first gap of 5000 ms.
  EXPECT_EQ(rig.worker->stall_count(), 2u);
  auto stalls = journal.sink().events_named("capture_tick_stalled");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].fields["gap_ms"], 5000u);
}

// The preferences leave no source at all, yet the first refusal is about the missing device
// snapshot: the worker checks that before it looks at the sources. Both refusals come before
// anything is created on disk.
TEST_F(RecorderWorkerTest, StartRefusalsLeaveNothingAndGiveTheVersionAccessBack) {
  recording::RecordingPreferences prefs;
  prefs.microphone = "off";
  prefs.system_audio = false;
  auto& rig = make(prefs);
  // No device snapshot yet.
  auto refused = rig.worker->handle_action("start", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "device_query_failed");
  ASSERT_TRUE(rig.settle_devices());
  refused = rig.worker->handle_action("start", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, recording::kNoSource);
  EXPECT_EQ(rig.worker->phase(), "idle");
  // Either state is fine here, no uploads folder or an empty one; what must not exist is a memo
  // folder.
  EXPECT_TRUE(!fs::exists(dir_.path() / "uploads") || fs::is_empty(dir_.path() / "uploads"));
  EXPECT_FALSE(fs::exists(active()));
  // A start takes a version access early on. Each way out has to give it back, or the count would
  // stay above zero with no recording running.
  EXPECT_EQ(version_access::gate().active_accesses(), 0u);
}

TEST_F(RecorderWorkerTest, ACaptureThatCannotStartRollsBackToTheMemoFolder) {
  runtime_journal::ScopedCapture journal;
  recording::RecordingPreferences prefs;
  // A device that is not in the list, with system audio off, leaves the capture nothing to open or
  // fall back on. This start fails later than the refusals above, after the memo folder and the
  // WAV file have been made.
  prefs.microphone = "missing-device";
  prefs.system_audio = false;
  auto& rig = make(prefs);
  ASSERT_TRUE(rig.settle_devices());
  auto refused = rig.worker->handle_action("start", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(rig.worker->phase(), "idle");
  // The refusal is both returned to the caller and kept as the worker's error, so the two texts
  // must agree.
  EXPECT_EQ(rig.worker->error(), refused.error().message);
  EXPECT_FALSE(fs::exists(active()));
  ASSERT_TRUE(fs::exists(dir_.path() / "uploads"));
  size_t folders = 0;
  // The rollback removes the WAV file but leaves its folder. The count after the loop matters:
  // without it, an empty uploads folder would pass the inner check without ever running it.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "uploads")) {
    ++folders;
    EXPECT_FALSE(fs::exists(entry.path() / "recording.wav"));
  }
  EXPECT_EQ(folders, 1u);
  auto cleanup = journal.sink().events_named("capture_integrity_cleanup");
  // The integrity record made for the session is cleared by the rollback and journaled once with
  // its outcome.
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].fields["outcome"], "ok");
  EXPECT_EQ(version_access::gate().active_accesses(), 0u);
  EXPECT_EQ(fake_.power_activities(), 0);
}

// Here the capture itself can start, and it is the session file that fails. The worker has to undo
// a capture that is already set up and not merely report the error.
TEST_F(RecorderWorkerTest, AnActiveFileThatCannotBeWrittenRollsBackTheCapture) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  ASSERT_TRUE(rig.settle_devices());
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(active() / "blocker");
  auto refused = rig.worker->handle_action("start", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(rig.worker->phase(), "idle");
  auto failed = journal.sink().events_named("session_checkpoint_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["checkpoint_persisted"], false);
  EXPECT_EQ(journal.sink().events_named("capture_integrity_cleanup").size(), 1u);
  // The version access is returned on this path too, although the failure comes after the capture
  // was set up.
  EXPECT_EQ(version_access::gate().active_accesses(), 0u);
}

TEST_F(RecorderWorkerTest, AnUntitledRecordingIsNamedInTheInterfaceLanguage) {
  // A title of white space only, whatever the white space, is no title.
  const struct {
    const char* locale;
    const char* word;
    // The second title is a no-break space and a tab, the third an ideographic space. Neither the
    // no-break nor the ideographic space is ASCII, so a trim that knows only ASCII blanks would
    // keep them as a title.
    const char* title;
  } rows[] = {{"en", "Recording ", "  "}, {"ru", "Запись ", "\u00a0\t"}, {"zh-CN", "录音 ", "\u3000"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.locale);
    // The old rig has to go before the fake is cleared and before make() builds a new rig on the
    // same folder.
    rig_.reset();
    fake_.reset();
    recording::LiveServices live;
    // The closure owns a copy of the locale text, because the worker keeps the function after this
    // statement ends.
    live.current_locale = [locale = std::string(row.locale)] { return locale; };
    auto& rig = make({}, 48000, 48000, std::move(live));
    ASSERT_TRUE(rig.settle_devices());
    ASSERT_TRUE(rig.worker->handle_action("start", Value{{"title", row.title}}));
    ASSERT_TRUE(rig.worker->session());
    // The length check that follows counts bytes, for the title as for the word, so it holds for
    // UTF-8 as well. "Запись " is 13 bytes, and a date such as "2026-01-02 03:04" adds 16.
    const std::string title = rig.worker->session()->title;
    EXPECT_TRUE(title.starts_with(row.word)) << title;
    // The word, then the local date and time as "%Y-%m-%d %H:%M".
    EXPECT_EQ(title.size() - std::string_view(row.word).size(), 16u) << title;
    ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
  }
}

// The new session's integrity record waits for the workspace's own writer, which may hold the
// database for a moment, instead of failing the start at once.
TEST_F(RecorderWorkerTest, AStartWaitsForAWorkspaceWriteInsteadOfFailingIt) {
  auto& rig = make();
  ASSERT_TRUE(rig.settle_devices());
  auto other = storage::Connection::open((dir_.path() / "voice.sqlite3").string());
  ASSERT_TRUE(other) << other.error().message;
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take it only with the first write,
  // and the start would then have nothing to wait for.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // The holder begins its one second only when this flag is set, just before the start. A slow
  // thread launch therefore cannot use up the time during which the lock has to be held.
  std::atomic<bool> starting{false};
  std::thread holder([&] {
    while (!starting.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);  // well past a short busy wait, well inside the start's
    (void)other->exec("COMMIT");
  });
  starting.store(true);
  auto started = rig.worker->handle_action("start", Value{{"title", "Busy"}});
  // The join comes before the first ASSERT that can leave the test. Destroying a thread that is
  // still joinable would end the whole process.
  holder.join();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(rig.worker->phase(), "recording");
  ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
}

// Neither refusal may disturb the running recording: a second start, or a stop that names another
// session. The second protects against a page with an outdated id stopping a recording it does not
// know about.
TEST_F(RecorderWorkerTest, ASecondStartIsRefusedAndTheRecordingRunsOn) {
  auto& rig = make();
  const std::string id = start(rig);
  auto again = rig.worker->handle_action("start", Value::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, recording::kAlreadyActive);
  EXPECT_EQ(rig.worker->phase(), "recording");
  auto other = rig.worker->handle_action("stop", Value{{"session_id", "another"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "recording_session_changed");
  ASSERT_TRUE(rig.worker->session());
  EXPECT_EQ(rig.worker->session()->id, id);
}

// ---- repair and recovery -----------------------------------------------------------------

void write_raw_wav(const fs::path& path, uint32_t declared_data, size_t actual_bytes, uint32_t rate = 48000,
                   bool second_fmt = false) {
  // Builds a mono 16-bit PCM file by hand: 12 bytes of RIFF header, 24 of "fmt " and 8 of "data",
  // 44 in all, then the audio bytes. The declared data size and the real one are separate
  // arguments, so a header that was never finished is declared 0 with audio behind it.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // Numbers go out in the machine's own byte order, which is the order WAV uses on little-endian
  // machines.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  auto fmt = [&] {
    out << "fmt ";
    // The 16 bytes that follow are format 1 (PCM), one channel, the sample rate, the bytes per
    // second, 2 bytes per frame and 16 bits per sample. At 48000 Hz the bytes per second are
    // 96000.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
  };
  out << "RIFF";
  // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, plus the audio.
  u32(36 + declared_data);
  out << "WAVE";
  fmt();
  if (second_fmt) fmt();
  out << "data";
  u32(declared_data);
  // Each sample reads as 0x0101, which is 257, so the content can be told from silence.
  std::string bytes(actual_bytes, '\x01');
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The repair takes the sample count from the bytes really present and writes it into the header.
// With 9601 bytes, 9601 / 2 gives 4800 whole samples and the odd byte is not counted. A file whose
// format the recorder does not write is refused instead of being mended by guesswork.
TEST(RecordingWavRepair, HeadersAreMendedOrRefused) {
  vtest::TempDir dir;
  struct Case {
    const char* name;
    uint32_t declared;
    size_t actual;
    uint32_t rate;
    bool second_fmt;
    std::optional<uint64_t> samples;
    const char* error;
  };
  const Case cases[] = {
      {"cut short", 0, 9600, 48000, false, 4800, nullptr},
      {"odd length", 0, 9601, 48000, false, 4800, nullptr},
      {"already right", 9600, 9600, 48000, false, 4800, nullptr},
      {"44.1 kHz", 0, 100, 44100, false, std::nullopt, "Ill-formed WAVE file: incompatible recording WAV format"},
      {"two fmt chunks", 0, 100, 48000, true, std::nullopt, "Ill-formed WAVE file: invalid fmt chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (std::string(c.name) + ".wav");
    write_raw_wav(path, c.declared, c.actual, c.rate, c.second_fmt);
    // The repair only changes header fields in place. It neither cuts the odd byte nor appends
    // one, and a refused file keeps its length as well.
    const auto size_before = fs::file_size(path);
    Value fields = Value::object();
    auto repaired = recording::repair_recording_wav(path, fields);
    EXPECT_EQ(fs::file_size(path), size_before);
    if (c.samples) {
      ASSERT_TRUE(repaired) << repaired.error().message;
      EXPECT_EQ(*repaired, *c.samples);
      // The header's old claim is reported beside the new one: 0 samples for the cut-off files,
      // and 9600 / 2 = 4800 for the one that was already right.
      EXPECT_EQ(fields["before_samples"], c.declared / 2);
      EXPECT_EQ(fields["after_samples"], *c.samples);
      EXPECT_EQ(rectest::read_samples(path).size(), *c.samples);
    } else {
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error().message, c.error);
    }
  }
}

// The recording runs in a child process that is killed, so no destructor gets to finish the file.
// 1040 ms is exactly four checkpoints of 260 ms, and 1040 x 48 gives the 49920 samples expected
// below.
TEST_F(RecorderWorkerTest, ARecordingKilledMidwayIsRepairedAndCommittedAtTheNextStart) {
  auto run = vtest::run(vtest::test_binary_path("recorder_probe"),
                        {dir_.path().string(), CAPTURE_FAKE_LIBRARY, "1040"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->exit_code.has_value()) << run->err;  // killed by SIGKILL
  // The session file left by the child tells the test which recording to look for, since the id
  // was chosen in the other process.
  auto session = recording::read_active_session(active());
  ASSERT_TRUE(session) << run->out << run->err;
  const fs::path audio = wav(session->id);
  ASSERT_TRUE(fs::exists(audio));

  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  rig.worker->recover_interrupted_recording();
  EXPECT_EQ(rig.worker->phase(), "idle") << rig.worker->error();
  EXPECT_FALSE(fs::exists(active()));
  auto repaired = journal.sink().events_named("audio_writer_repaired");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].fields["outcome"], "success");
  // The header still declared no samples when the process died; its size is filled in only by the
  // repair.
  EXPECT_EQ(repaired[0].fields["before_samples"], 0u);
  // The last checkpoint (every 260 ms of 20 ms passes) wrote everything out.
  EXPECT_EQ(repaired[0].fields["after_samples"], 49920u);
  // Nobody waits for an answer during a recovery, so the saved memo reaches the pages through the
  // shared snapshot.
  const Value saved = rig.front->snapshot.saved;
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["id"], session->id);
  // 49920 / 48000 is 1.04 seconds, the length of audio found in the file and not one taken from
  // the session file.
  EXPECT_EQ(saved["duration"], Value(1.04));
  EXPECT_EQ(rectest::read_samples(audio).size(), 49920u);
}

TEST_F(RecorderWorkerTest, ARecoveryWhoseAudioCannotBeRepairedWaitsInSaveFailed) {
  const std::string id = "3f2b8c1e-7d4a-4b9e-9c2f-1a2b3c4d5e70";
  // The rate of 44100 makes the repair refuse the file, as in the table above, and so the recovery
  // cannot finish.
  write_raw_wav(wav(id), 0, 100, 44100);
  recording::Session s;
  s.id = id;
  s.title = "Broken";
  s.started_at = "2026-01-02T03:04:05+00:00";
  s.microphone = "default";
  fs::create_directories(active().parent_path());
  ASSERT_TRUE(recording::write_active_session(active(), s));
  auto& rig = make();
  rig.worker->recover_interrupted_recording();
  // The session and its file are kept in this phase, because they are all that ties the audio on
  // disk to its title and start time. Removing them here would leave the audio without an owner.
  EXPECT_EQ(rig.worker->phase(), "save_failed");
  // Only the start of the text is fixed; the cause of the failed repair follows it.
  EXPECT_TRUE(rig.worker->error().starts_with(recording::kInterruptedOnDisk));
  EXPECT_TRUE(fs::exists(active()));
}

// ---- what an interrupted run leaves ---------------------------------------------------------

// Every memo of the workspace.
std::vector<Value> stored_memos(rectest::Rig& rig) {
  // The lock is held only while the list is read, since the worker uses the same writer. The
  // result is empty both when there is no memo and when the list cannot be read, so tests that
  // expect memos also check their number.
  auto writer = workspace_database::lock_writer_checked(rig.ws->writer());
  if (!writer) return {};
  return workspace_database::list_records(writer->connection(), "memo").value_or(std::vector<Value>{});
}

// The integrity records of the workspace; -1 when they cannot be counted.
int64_t integrity_rows(rectest::Rig& rig) {
  auto writer = workspace_database::lock_writer_checked(rig.ws->writer());
  if (!writer) return -1;
  return writer->connection().query_int64("SELECT count(*) FROM records WHERE kind = 'recording_integrity'").value_or(-1);
}

// An import of this run under way, begun and partly received through the workspace's own calls.
class LiveImport {
 public:
  // Opens the workspace a second time, independently of the rig, and announces twice as many bytes
  // as it sends. With 10 bytes received the import expects 20, so it stays unfinished for as long
  // as the object lives. An early return leaves state_ or id_ empty, and the destructor looks at
  // both.
  LiveImport(const fs::path& dir, size_t received) {
    auto opened = workspace::Workspace::open(dir);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    state_.emplace(std::move(*opened));
    auto id = workspace::upload_begin(ctx(), "live.flac", 2 * received);
    EXPECT_TRUE(id) << id.error().message;
    if (!id) return;
    id_ = *id;
    const std::vector<uint8_t> bytes(received, 0x22);
    EXPECT_TRUE(workspace::upload_chunk(ctx(), id_, 0, bytes));
  }
  // Cancelling ends the import, so that it does not stay registered as live for a later test in
  // the same process.
  ~LiveImport() {
    if (state_ && !id_.empty()) (void)workspace::upload_cancel(ctx(), id_);
  }
  // Valid only after the constructor has opened the workspace, because it reads state_ without a
  // check.
  fs::path folder() const { return state_->data_dir() / "uploads" / id_; }

 private:
  workspace::ImportContext ctx() { return {*state_, state_->import_sessions()}; }
  // Optional because the state can only be built once the workspace has been opened, which may
  // fail.
  std::optional<workspace::WorkspaceState> state_;
  std::string id_;
};

// An hour old, as an earlier run's files are.
void age(const fs::path& path) {
  // An hour is far enough back that freshness cannot be the reason for a file being kept, whatever
  // the resolution of file times.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  // A folder's content is aged as well as the folder itself, so neither looks recent. An entry
  // whose time cannot be set does not throw.
  if (fs::is_directory(path))
    for (const auto& e : fs::recursive_directory_iterator(path)) fs::last_write_time(e.path(), old, ec);
  fs::last_write_time(path, old, ec);
}

// A session file that does not read as a session is left exactly as it is, and so is the audio
// it may name: no memo, nothing journalled, and the next start finds the same.
TEST_F(RecorderWorkerTest, AnActiveFileThatDoesNotReadIsLeftUntouched) {
  const std::string id = "3f2b8c1e-7d4a-4b9e-9c2f-1a2b3c4d5e6f";
  // The first text is cut off after the id, so the audio could be found by searching for it, and
  // still nothing may be done with it. The others have no usable id, are no JSON at all, or are
  // valid JSON that lacks the rest of a session.
  const std::vector<std::string> texts = {"{\n  \"id\": \"" + id + "\",\n  \"title\": \"Half",  // cut off mid-write
                                          "", "{\n  \"ti", "{\n  \"title\": \"Standup\",\n  \"i", "not json",
                                          "{\"id\": \"" + id + "\"}"};  // JSON, but no session
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Each text gets a folder of its own, so that what one leaves behind cannot influence the
    // next.
    vtest::TempDir dir;
    const fs::path audio = recording::recording_audio_path(dir.path(), id);
    write_raw_wav(audio, 0, 4800 * 2);
    const fs::path file = dir.path() / "recording" / "active.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << texts[i];
    // The second round shows that the first changed nothing that would make the next start behave
    // differently.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      // A fresh journal per start, made before the rig, so that the check for no entries at all
      // also covers what the rig does while it is being set up.
      runtime_journal::ScopedCapture journal;
      fake_.reset();
      fake_.add_input("mic", "Microphone", 1, 48000, true);
      fake_.add_output("speakers", "Speakers", 1, 48000, true);
      rectest::Rig rig(dir.path());
      rig.fake = fake_;
      rig.worker->recover_interrupted_recording();
      EXPECT_EQ(rig.worker->phase(), "idle");
      EXPECT_EQ(rig.worker->error(), "");
      EXPECT_TRUE(rig.front->snapshot.saved.is_null());
      EXPECT_TRUE(stored_memos(rig).empty());
      auto kept = core::fs::read_file(file);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, texts[i]);
      // The length is still 44 header bytes plus the 9600 of audio.
      EXPECT_EQ(fs::file_size(audio), 44u + 4800 * 2);
      EXPECT_TRUE(journal.sink().entries().empty());
    }
  }
}

// A session file is enough for a memo, even with no audio: the recovery commits one with length
// 0.0 instead of dropping the recording. A folder that has only a WAV header and no session file
// gets no memo.
TEST_F(RecorderWorkerTest, AKillBeforeTheFirstSamplesIsRecoveredAsAnEmptyMemo) {
  // Killed at once: "active.json" and a WAV header with no samples; a cut-off session write too.
  auto run = vtest::run(vtest::test_binary_path("recorder_probe"), {dir_.path().string(), CAPTURE_FAKE_LIBRARY, "0"});
  ASSERT_TRUE(run) << run.error().message;
  auto session = recording::read_active_session(active());
  ASSERT_TRUE(session) << run->out << run->err;
  ASSERT_EQ(fs::file_size(wav(session->id)), 44u);
  // Temporary names are the target's stem, a UUID and ".tmp". A write that was cut off leaves such
  // a file, and the recovery clears those of the session file and of the preferences alike.
  const fs::path temp = active().parent_path() / "active.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  std::ofstream(temp) << "{\n  \"id\": ";
  const fs::path preferences_temp = active().parent_path() / "preferences.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  std::ofstream(preferences_temp) << "{\n  \"microphone\": ";
  // A kill before "active.json" was first written leaves only the header, which no start touches.
  const std::string early = "6f0c1a52-3d8e-4b7a-9e1f-2a3b4c5d6e7f";
  write_raw_wav(wav(early), 0, 0);
  // Aged so that the folder is not kept merely for being recent.
  age(wav(early).parent_path());

  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  rig.worker->recover_interrupted_recording();
  EXPECT_EQ(rig.worker->phase(), "idle") << rig.worker->error();
  const auto memos = stored_memos(rig);
  // One memo and not two: the folder of the earlier kill must not turn into a memo of its own.
  ASSERT_EQ(memos.size(), 1u);
  EXPECT_EQ(memos[0]["id"], session->id);
  EXPECT_EQ(memos[0]["duration"], Value(0.0));
  EXPECT_EQ(rig.front->snapshot.saved["id"], session->id);
  auto committed = journal.sink().events_named("recording_save_committed");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].fields["recovery_attempted"], true);
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(preferences_temp));
  EXPECT_TRUE(fs::exists(wav(session->id)));
  EXPECT_EQ(fs::file_size(wav(early)), 44u);
  // The temporary files are removed without a journal entry.
  EXPECT_TRUE(journal.sink().events_named("session_temp_removed").empty());
}

// Without a session file a start has nothing to recover: the folder the start had begun stays as
// it is, with its integrity record.
TEST_F(RecorderWorkerTest, AKillBeforeTheSessionFileLeavesItsFolderAsItIs) {
  // Killed inside the start, after the header and the integrity record, before "active.json".
  auto run = vtest::run(vtest::test_binary_path("recorder_probe"),
                        {dir_.path().string(), CAPTURE_FAKE_LIBRARY, "at:capture_start_requested"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->exit_code) << run->out << run->err;  // the kill ended it
  ASSERT_FALSE(fs::exists(active()));
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir_.path() / "uploads")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  // The folder carries the session's id as its name. With no session file this is the only place
  // the test can get it from.
  const std::string id = folders[0].filename().string();
  ASSERT_EQ(fs::file_size(wav(id)), 44u);

  // The folder has to survive more than one start, so the same checks run twice with a new rig
  // each time.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    rectest::Rig rig(dir_.path());
    rig.fake = fake_;
    rig.worker->recover_interrupted_recording();
    EXPECT_EQ(rig.worker->phase(), "idle") << rig.worker->error();
    EXPECT_EQ(fs::file_size(wav(id)), 44u);
    // Exactly one record: the recovery neither removes the one the killed start wrote nor adds
    // another.
    EXPECT_EQ(integrity_rows(rig), 1);
    EXPECT_TRUE(stored_memos(rig).empty());
  }
}

TEST_F(RecorderWorkerTest, AnEmptyRecordingOfAForgedSessionIdRemovesNothingOutsideUploads) {
  // "uploads/../escape/recording.wav": the session file's id is outside input.
  const fs::path outside = dir_.path() / "escape";
  write_raw_wav(outside / "recording.wav", 0, 0);
  // A bystander file: if the folder were deleted or cleaned as an empty recording, this would go
  // with it.
  std::ofstream(outside / "keep.txt") << "mine";
  recording::Session s;
  // The session file is written with this id without complaint, so the id has to be judged when it
  // is used.
  s.id = "../escape";
  s.title = "Forged";
  s.started_at = "2026-01-02T03:04:05+00:00";
  s.microphone = "default";
  fs::create_directories(active().parent_path());
  ASSERT_TRUE(recording::write_active_session(active(), s));
  auto& rig = make();
  rig.worker->recover_interrupted_recording();
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(stored_memos(rig).empty());
}

// A folder under uploads is removed only when several things hold together: its name is a UUID, it
// is a real folder and not a link, no memo has it as its own or keeps its audio there, and this
// run is not receiving an import into it. Each folder below breaks one of these rules, except the
// two partial ones.
TEST_F(RecorderWorkerTest, UploadsNoMemoOwnsAreSweptAtStartAndOwnedOnesStay) {
  auto& rig = make();
  const fs::path uploads = dir_.path() / "uploads";
  auto folder_with = [&](const std::string& id, const std::string& file, size_t bytes) {
    fs::create_directories(uploads / id);
    std::ofstream(uploads / id / file) << std::string(bytes, 'x');
    return uploads / id;
  };
  // Interrupted imports of an earlier run.
  const fs::path partial = folder_with("1b4e28ba-2fa1-41d2-883f-0016d3cca427", "audio.wav", 100'000);
  const fs::path partial_m4a = folder_with("2c5f39cb-30b2-42e3-994f-1127e4ddb538", "audio.m4a", 10);
  // A memo's own folder, a folder a memo's audio lives in, and a trashed memo's folder.
  const std::string memo_id = "3d6a4adc-41c3-43f4-a55a-2238f5eec649";
  const fs::path own = folder_with(memo_id, "normalized.wav", 10);
  const fs::path referenced = folder_with("4e7b5bed-52d4-44a5-b66b-3349a6ffd75a", "audio.wav", 10);
  const std::string trashed_id = "5f8c6cfe-63e5-45b6-877c-445ab7aae86b";
  const fs::path trashed = folder_with(trashed_id, "audio.mp3", 10);
  // Not ours to judge: a name that is no UUID, a link, and an import that this run is receiving.
  const fs::path other = folder_with("notes", "x.txt", 10);
  const fs::path link = uploads / "6a9d7d0f-74f6-46c7-988d-556bc8bbf97c";
  // The link is named like an upload and points at a folder that will be swept. It tests that the
  // sweep neither removes links nor treats them as folders.
  fs::create_directory_symlink(partial_m4a, link);
  {
    auto writer = workspace_database::lock_writer_checked(rig.ws->writer());
    ASSERT_TRUE(writer);
    // This one memo protects two folders: the one named after its id, and the one its
    // "source_path" points into.
    ASSERT_TRUE(workspace_database::save_record(writer->connection(), "memo",
                                                Value{{"id", memo_id}, {"title", "Own"}, {"source_path",
                                                 (referenced / "audio.wav").string()}}));
    // A memo in the trash can still be restored, so its folder counts as owned.
    ASSERT_TRUE(workspace_database::save_record(writer->connection(), "memo",
                                                Value{{"id", trashed_id}, {"title", "Trashed"},
                                                      {"deleted_at", "2026-01-01T00:00:00+00:00"}}));
  }
  // The old folders are made to look alike in age, so that ownership and name are all that
  // separates those removed from those kept. The live import starts only after this.
  for (const auto& p : {partial, partial_m4a, own, referenced, trashed, other}) age(p);
  LiveImport receiving(dir_.path(), 10);

  runtime_journal::ScopedCapture journal;
  rig.worker->recover_interrupted_recording();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial_m4a / "audio.m4a"));
  for (const auto& p : {own, referenced, trashed, other, receiving.folder()}) EXPECT_TRUE(fs::exists(p)) << p;
  // is_symlink looks at the link itself. exists() would follow it to a target whose content has
  // just been swept and could answer no although the link is still there.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(journal.sink().events_named("upload_leftover_removed").empty());
  EXPECT_EQ(stored_memos(rig).size(), 2u);
}

// What decides is which run an import belongs to, not how old its files are. The test turns the
// ages round: the dead import is brand new and the live one looks an hour old.
TEST_F(RecorderWorkerTest, AnImportKilledJustBeforeTheNextStartGoesAtThatStartWhileOneOfThisRunStays) {
  // The kill comes a moment before the start: the partial file is as fresh as files get.
  auto run = vtest::run(vtest::test_binary_path("recorder_probe"),
                        {dir_.path().string(), CAPTURE_FAKE_LIBRARY, "import:3145728"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->exit_code) << run->out << run->err;
  // The probe prints the id of its import as its first line of output.
  const std::string killed = run->out.substr(0, run->out.find('\n'));
  const fs::path killed_folder = dir_.path() / "uploads" / killed;
  ASSERT_EQ(fs::file_size(killed_folder / "audio.wav"), 3145728u);
  // An import this run began long ago and still receives.
  LiveImport live(dir_.path(), 1024);
  // Ageing a live import would expose a sweep that goes by file time, because it would delete this
  // one.
  age(live.folder());

  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  rig.worker->recover_interrupted_recording();
  EXPECT_FALSE(fs::exists(killed_folder));
  EXPECT_EQ(fs::file_size(live.folder() / "audio.flac"), 1024u);
  EXPECT_TRUE(journal.sink().events_named("upload_leftover_removed").empty());
}

// ---- devices and reconnection ------------------------------------------------------------

// A second devices request while the running query answers the first joins it: both get the one
// reading, and neither page is told the recorder stopped responding.
TEST_F(RecorderWorkerTest, ASecondDevicesRequestGetsTheRunningQuerysAnswer) {
  make();
  // Shared with the query threads, which may outlive this test's frame.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int queries = 0;
    // Lets the test wait at the end until the query function has really finished, so that the
    // count of queries is read after the fact.
    int returned = 0;
  };
  auto gate = std::make_shared<Gate>();
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  // Runs on the query thread and holds the answer back until the test lets it go. That makes it
  // certain that the second request arrives while the first query is still running.
  deps.query_devices = [gate](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    std::unique_lock lock(gate->mu);
    ++gate->queries;
    gate->cv.wait(lock, [&] { return gate->release; });
    ++gate->returned;
    gate->cv.notify_all();
    return rectest::device_snapshot();
  };
  recording::RecorderWorker worker(std::move(deps));
  auto [first, first_rx] = core::make_oneshot<Value>();
  auto [second, second_rx] = core::make_oneshot<Value>();
  worker.start_device_query(std::move(first));
  // No new query starts here; the reply is added to those waiting for the running one.
  worker.start_device_query(std::move(second));
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  // Real time, because the query runs on a real thread. The long limit only bounds a hang and
  // costs nothing when the test passes. The manual clock stands still, so the five-second limit
  // cannot strike here.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (worker.device_query_in_flight() && std::chrono::steady_clock::now() < deadline) {
    worker.poll_device_query();
    std::this_thread::sleep_for(1ms);
  }
  auto a = first_rx.wait(10s);
  auto b = second_rx.wait(10s);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, rectest::device_snapshot());
  EXPECT_EQ(*b, rectest::device_snapshot());
  std::unique_lock lock(gate->mu);
  EXPECT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->returned == 1; }));
  // Equal answers alone would not prove the joining, since two queries would return the same
  // snapshot. The count does.
  EXPECT_EQ(gate->queries, 1);
}

// The limit only ends the waiting of whoever asked. The thread cannot be stopped, so the query
// stays in flight and no second one can pile up behind it until the first has come back.
TEST_F(RecorderWorkerTest, AHungQueryAnswersTimeoutAtFiveSeconds) {
  make();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  deps.query_devices = [gate](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    while (!gate->load()) std::this_thread::sleep_for(1ms);
    return rectest::device_snapshot();
  };
  recording::RecorderWorker worker(std::move(deps));
  auto [reply, rx] = core::make_oneshot<Value>();
  worker.start_device_query(std::move(reply));
  // 4.9 seconds are still within the limit; another 100 ms reach exactly 5 seconds, which already
  // counts as too long.
  rig_->clock.advance(4900ms);
  worker.poll_device_query();
  EXPECT_FALSE(rx.ready());
  rig_->clock.advance(100ms);
  worker.poll_device_query();
  auto answer = rx.wait(1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "device_query_timeout");
  // The timeout was answered, but the query thread is still at work, and the worker has to keep
  // track of it.
  EXPECT_TRUE(worker.device_query_in_flight());
  gate->store(true);
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (worker.device_query_in_flight() && std::chrono::steady_clock::now() < deadline) {
    worker.poll_device_query();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(worker.device_snapshot());  // a late answer is not adopted
}

// The time limit is judged by when the query finished, not by when the worker came to collect it.
TEST_F(RecorderWorkerTest, AQueryFinishedInTimeButCollectedLateIsAdoptedWithItsDuration) {
  runtime_journal::ScopedCapture journal;
  make();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  // The closure shares `answered` by copy: one copy stays with the worker's function and one
  // travels with the query thread. With the test's own, a use count of 2 therefore means that the
  // thread has let go of its copy.
  deps.query_devices = [answered](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    answered->store(true);
    return rectest::device_snapshot();
  };
  recording::RecorderWorker worker(std::move(deps));
  auto [reply, rx] = core::make_oneshot<Value>();
  worker.start_device_query(std::move(reply));
  // The query thread holds the last other copy of `answered` until it has sent its message.
  while (!answered->load() || answered.use_count() > 2) std::this_thread::sleep_for(1ms);
  // One second past the limit. A worker that measured from the start to the moment of collection
  // would call this a timeout.
  rig_->clock.advance(6s);
  worker.poll_device_query();
  ASSERT_TRUE(rx.ready());
  auto answer = rx.wait(0s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(worker.device_snapshot());
  auto returned = journal.sink().events_named("device_query_returned");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].fields["outcome"], "ok");
  // The manual clock did not move while the query ran, so its own duration is 0. The 6000 ms in
  // "elapsed_ms" is the time until the worker collected the answer.
  EXPECT_EQ(returned[0].fields["duration_ms"], 0u);
  EXPECT_EQ(returned[0].fields["elapsed_ms"], 6000u);
}

// A query child that stalls past the limit, driven through the worker's loop: the waiting request
// hears "device_query_timeout" at the limit, the query stays in flight on every later turn while
// the child is still silent, and the child's late snapshot is collected and journaled "resolved",
// never adopted.
TEST_F(RecorderWorkerTest, AStalledQueryChildStaysInFlightUntilItsLateAnswerIsCollected) {
  runtime_journal::ScopedCapture journal;
  fake_.add_input("mic", "Microphone", 1, 48000, true);
  fake_.add_output("speakers", "Speakers", 1, 48000, true);
  // The child waits until this file exists and only then answers, so the test decides when the
  // silence ends.
  const fs::path gate = dir_.path() / "answer-now";
  ::setenv("DEVICE_QUERY_PROBE_MODE", ("wait:" + gate.string()).c_str(), 1);
  // Whatever happens below, the child answers and goes.
  struct Release {
    fs::path gate;
    ~Release() {
      std::ofstream(gate).put('\n');
      ::unsetenv("DEVICE_QUERY_PROBE_MODE");
    }
  } release{gate};
  // The child's own limit is not what this test is about: its clock stands still.
  struct StillClock final : core::Clock {
    WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
    MonoTime mono_now() const override { return MonoTime(std::chrono::seconds(1)); }
    bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag*) const override {
      std::this_thread::sleep_for(d);
      return true;
    }
  };
  auto still = std::make_shared<StillClock>();
  // Built directly and not through make(), because the query function has to be replaced before
  // the worker is created. The clock is captured as a shared pointer: the query thread uses the
  // raw pointer taken from it and may still do so after the test body has ended.
  rig_ = std::make_unique<rectest::Rig>(dir_.path(), recording::RecordingPreferences{}, recording::LiveServices{}, shots_,
                                        [still](recording::WorkerDeps& deps) {
    deps.query_devices = [still](const std::string& op, const std::optional<std::string>& sid, bool verbose) {
      return recording::query_devices_in_child(op, sid, verbose,
                                               {.program = DEVICE_QUERY_PROBE, .clock = still.get()});
    };
  });
  auto& rig = *rig_;
  auto [reply, rx] = core::make_oneshot<Value>();
  // The request goes through the command queue, as one from a page does, so that run_once takes
  // the same path as in use.
  ASSERT_TRUE(rig.front->commands.try_push(recording::RecorderCommand{"devices", Value::object(), std::move(reply), {}, {}}));
  rig.worker->run_once(0ns);
  ASSERT_TRUE(rig.worker->device_query_in_flight());
  rig.clock.advance(5s);
  rig.worker->run_once(0ns);
  auto answer = rx.wait(10s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "device_query_timeout");
  // Later turns with nothing received yet: the query waits for its answer.
  for (int turn = 0; turn < 5; ++turn) {
    rig.clock.advance(1s);
    rig.worker->run_once(0ns);
    ASSERT_TRUE(rig.worker->device_query_in_flight()) << "turn " << turn;
  }
  std::ofstream(gate).put('\n');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rig.worker->device_query_in_flight() && std::chrono::steady_clock::now() < deadline) {
    rig.worker->run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(rig.worker->device_query_in_flight());
  EXPECT_FALSE(rig.worker->device_snapshot());  // a late answer is not adopted
  std::vector<std::string> outcomes;
  for (const auto& e : journal.sink().events_named("device_query_returned")) outcomes.push_back(e.fields.at("outcome").get<std::string>());
  // Two entries for one query: the first when the limit passed, the second when the child finally
  // answered.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"timeout", "resolved"}));
}

// The attempts count from 1, and 0 is treated like the first. After the third retry nothing more
// is allowed, and a missing permission is not retried at all because waiting does not change it.
TEST(ReconnectSchedule, DelaysAndRetryRules) {
  EXPECT_EQ(recording::reconnect_delay(0), 300ms);
  EXPECT_EQ(recording::reconnect_delay(1), 300ms);
  EXPECT_EQ(recording::reconnect_delay(2), 1000ms);
  EXPECT_EQ(recording::reconnect_delay(3), 2500ms);
  EXPECT_TRUE(recording::reconnect_allowed("audio_control_unavailable", 3));
  EXPECT_FALSE(recording::reconnect_allowed("audio_control_unavailable", 4));
  EXPECT_FALSE(recording::reconnect_allowed("audio_control_permission", 0));
  EXPECT_FALSE(recording::reconnect_allowed("audio_control_recovery_failed", 1));
}

TEST_F(RecorderWorkerTest, FailedReconnectsAreScheduledThenGiveUp) {
  runtime_journal::ScopedCapture journal;
  recording::RecordingPreferences prefs;
  prefs.system_audio = false;  // no other source to go on with
  auto& rig = make(prefs);
  start(rig);
  // The clock is not moved in this test, so the difference between a retry's due time and this
  // moment is exactly the delay.
  const auto t0 = rig.clock.mono_now();
  const std::chrono::milliseconds expected[] = {300ms, 1000ms, 2500ms};
  for (uint8_t attempt = 1; attempt <= 3; ++attempt) {
    // An empty result means a retry has been scheduled. A value is the reason for which the source
    // is given up, and the caller has to act on it.
    EXPECT_FALSE(rig.worker->handle_reconnect_failure(0, "audio_control_unavailable", attempt, false));
    const auto& slot = rig.worker->slot(0);
    EXPECT_TRUE(slot.scheduled);
    ASSERT_TRUE(slot.due);
    EXPECT_EQ(*slot.due - t0, expected[attempt - 1]);
    EXPECT_EQ(slot.fallback, false);  // the chosen microphone is the default one
  }
  // The fourth failure is past the schedule. There is no system audio to carry on with, so the
  // worker gets a reason to end instead of a fallback.
  auto gave_up = rig.worker->handle_reconnect_failure(0, "audio_control_unavailable", 4, false);
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(rig.worker->slot(0).scheduled);
  // A missing permission gives up on the first attempt, with its own code passed through
  // unchanged.
  auto permission = rig.worker->handle_reconnect_failure(0, "audio_control_permission", 1, false);
  ASSERT_TRUE(permission);
  EXPECT_EQ(*permission, "audio_control_permission");
  EXPECT_FALSE(rig.worker->slot(0).scheduled);
  size_t retries = 0;
  for (const auto& e : journal.sink().events_named("capture_reconnect_returned"))
    retries += e.fields["outcome"] == "retry_scheduled";
  EXPECT_EQ(retries, 3u);
}

}  // namespace

namespace {

TEST_F(RecorderWorkerTest, AMicrophoneThatStaysGoneIsRetriedThenTheRecordingGoesOnWithSystemAudio) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  const std::string id = start(rig);
  rig.record(200, 0.2f, 0.2f);
  fake_.remove("mic");
  // The delays run on the manual clock, but each reconnect attempt is made on a real thread, so
  // the loop needs a limit in real time too.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && rig.worker->session() && !rig.worker->session()->microphone_muted) {
    // Each turn moves the manual clock by 20 ms. The three delays add up to 3800 ms, or 190 turns,
    // besides those spent waiting for attempts to return.
    rig.record(20, 0.0f, 0.2f);
    // Sleeps only while an attempt is running, to give its thread time without letting the manual
    // clock race ahead of it.
    if (rig.worker->reconnect_in_flight()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(rig.worker->session());
  EXPECT_TRUE(rig.worker->session()->microphone_muted);
  EXPECT_EQ(rig.worker->phase(), "recording");
  std::vector<std::string> outcomes;
  for (const auto& e : journal.sink().events_named("capture_reconnect_returned"))
    outcomes.push_back(e.fields["outcome"].get<std::string>());
  // Four attempts in all: the immediate one and the retries after 300, 1000 and 2500 ms. The first
  // three failures each schedule the next attempt, and the fourth switches to the system audio
  // alone.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"retry_scheduled", "retry_scheduled", "retry_scheduled", "fallback"}));
  EXPECT_EQ(journal.sink().events_named("capture_reconnect_requested").size(), 4u);
  // Only the system audio is written now, at full gain.
  const uint64_t before = rig.worker->samples_written();
  // The microphone's 0.9 has to be ignored now. 200 ms are 9600 samples, and their level shows
  // whether the mix factor went back to 1: 0.2 gives 6553, with the factor for two sources 3276.
  rig.record(200, 0.9f, 0.2f);
  EXPECT_EQ(rig.worker->samples_written(), before + 9600);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
  const auto samples = rectest::read_samples(wav(id));
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back(), int16_t(0.2f * 32767.0f));
}

}  // namespace

namespace {

// A checkpoint is due every 260 ms of recording, so the lengths recorded here set the number of
// failures exactly. Only failures in a row count: one success after nineteen starts the count
// again, or the second part would stop at once.
TEST_F(RecorderWorkerTest, CheckpointsThatFailNineteenTimesRecoverAndTheTwentiethStopsTheRecording) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  start(rig);
  // A folder in the file's place: every rename over it fails.
  fs::remove(active());
  fs::create_directories(active() / "blocker");
  rig.record(260 * 19, 0.1f, 0.1f);
  fs::remove_all(active());
  rig.record(260, 0.1f, 0.1f);
  EXPECT_EQ(rig.worker->phase(), "recording");
  auto failed = journal.sink().events_named("session_checkpoint_failed");
  // A series of failures is journaled once, at its beginning, and once more with the total when a
  // write succeeds.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["outcome"], "retrying");
  auto recovered = journal.sink().events_named("checkpoint_persisted");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].fields["count"], 19u);

  fs::remove(active());
  fs::create_directories(active() / "blocker");
  // Twenty checkpoints fail in a row, one more than the recorder tolerates. The recording ends,
  // but the audio itself was written without trouble, so the memo is still committed.
  rig.record(260 * 20, 0.1f, 0.1f);
  EXPECT_EQ(rig.worker->phase(), "idle");
  EXPECT_TRUE(rig.worker->error().starts_with("Could not save recording details: ")) << rig.worker->error();
  auto stops = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].fields["reason_code"], "write_failed");
  EXPECT_EQ(journal.sink().events_named("recording_save_committed").size(), 1u);
}

TEST_F(RecorderWorkerTest, AFailedSaveKeepsEverythingAndTheNextStopRepairsAndCommits) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  const std::string id = start(rig);
  rig.record(500, 0.1f, 0.1f);
  // The audio vanishes under the writer: the commit cannot read it.
  fs::remove(wav(id));
  auto failed = rig.worker->handle_action("stop", Value::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with(recording::kRetrySaving)) << failed.error().message;
  EXPECT_EQ(rig.worker->phase(), "save_failed");
  EXPECT_TRUE(fs::exists(active()));
  ASSERT_TRUE(rig.worker->session());
  // Capture is over even though the save is not, so the power activity must not stay held while
  // the user decides what to do.
  EXPECT_EQ(fake_.power_activities(), 0);

  // The audio is back, its header never finished: the retry repairs it before the commit.
  write_raw_wav(wav(id), 0, 48000 * 2);
  // In the "save_failed" phase a stop means trying the save again; there is no capture left to
  // end.
  auto memo = rig.worker->handle_action("stop", Value::object());
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ((*memo)["duration"], Value(1.0));
  EXPECT_EQ(rig.worker->phase(), "idle");
  EXPECT_FALSE(fs::exists(active()));
  auto repaired = journal.sink().events_named("audio_writer_repaired");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].fields["outcome"], "success");
}

}  // namespace

namespace {

TEST_F(RecorderWorkerTest, CommandsWaitInOrderWhileAPreferencesChangeRuns) {
  make();
  // Shared with the settings threads, which may outlive the test body.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  std::mutex& mu = gate->mu;
  std::condition_variable& cv = gate->cv;
  bool& release = gate->release;
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  // Stands in for a user interface thread that is slow to take the task. The settings thread
  // blocks here, so the preferences change stays unfinished for as long as the test likes.
  deps.settings.post_ui = [gate](std::function<void()> task) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->release; });
    task();
    return true;
  };
  deps.settings.register_shortcuts = [](const recording::RecordingPreferences&) -> core::Status { return {}; };
  deps.settings.ui_wait = 10s;
  recording::RecorderWorker worker(std::move(deps));
  // Sends a command as a page would and returns the receiving end of its answer. A false result of
  // dispatch_command means the command was accepted. The explicit move is needed because names
  // from a structured binding are not moved by a plain return.
  auto send = [&](std::string name, Value payload) {
    auto [tx, rx] = core::make_oneshot<Value>();
    EXPECT_FALSE(recording::dispatch_command(*rig_->front, name, std::move(payload), std::move(tx), nullptr));
    return std::move(rx);
  };
  auto prefs = send("preferences", Value{{"mode", "automatic"}, {"meeting_app_selection_version", 1}});
  auto pause = send("pause", Value::object());
  auto retry = send("retry-meeting", Value::object());
  // Several passes, so that a command that merely waited one turn would be noticed. None of the
  // three may be answered while the change is running.
  for (int i = 0; i < 3; ++i) worker.run_once(0ns);
  EXPECT_FALSE(prefs.ready());
  EXPECT_FALSE(pause.ready());
  EXPECT_FALSE(retry.ready());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Answered by a pass once the settings thread is done.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!prefs.ready() && std::chrono::steady_clock::now() < deadline) {
    worker.run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  auto answer = prefs.wait(1s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["mode"], "automatic");
  // The deferred commands follow in arrival order, one per pass, starting with the pass that
  // finished the change.
  EXPECT_TRUE(pause.ready());
  EXPECT_FALSE(retry.ready());
  worker.run_once(0ns);
  EXPECT_TRUE(retry.ready());
  auto p = pause.wait(1s);
  auto r = retry.wait(1s);
  ASSERT_FALSE(p);
  // Nothing is recording, so the two commands end in their ordinary errors. That is enough to tell
  // that they really ran, and in which order.
  EXPECT_EQ(p.error().message, "There is no active recording to pause.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No automatic start to retry.");

  // A shutdown during the next change ends the loop: the change and what waits behind it are
  // released at once, not when the recorder is destroyed.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  auto again = send("preferences", Value{{"mode", "manual"}, {"meeting_app_selection_version", 1}});
  auto held = send("pause", Value::object());
  auto shutdown = send("shutdown", Value::object());
  bool going = true;
  // The shutdown does not wait its turn behind the change: run_once has to return false within ten
  // passes while the settings thread is still blocked.
  for (int i = 0; i < 10 && going; ++i) going = worker.run_once(0ns);
  ASSERT_FALSE(going);
  worker.end_loop();
  EXPECT_TRUE(shutdown.ready());
  ASSERT_TRUE(again.ready());
  ASSERT_TRUE(held.ready());
  // Both are answered with an error and not left open, so no caller hangs on a recorder that has
  // ended.
  EXPECT_FALSE(again.wait(0s));
  EXPECT_FALSE(held.wait(0s));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released change still writes its file; the folder goes only after that.
  const auto written = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < written) {
    auto text = core::fs::read_file(dir_.path() / "recording" / "preferences.json");
    // The quoted word appears in the file only once the second change has been written; the first
    // one stored "automatic".
    if (text && text->find("\"manual\"") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

namespace {

// On a first run the recorder is eligible for live transcription before the live default has
// run: a preferences change made meanwhile stores that, so the default still applies after a
// restart, when the file is no longer missing.
TEST_F(RecorderWorkerTest, AFirstRunPreferencesChangeBeforeTheLiveDefaultKeepsTheRecorderEligible) {
  const fs::path file = dir_.path() / "recording" / "preferences.json";
  rig_ = std::make_unique<rectest::Rig>(dir_.path(), recording::RecordingPreferences{}, recording::LiveServices{},
                                        recording::ScreenshotServices{}, [](recording::WorkerDeps& deps) {
                                          // Tells the worker that it is a first run. This, and not
                                          // a stored value, is what makes it eligible at this
                                          // point.
                                          deps.preferences_file_missing = true;
                                          deps.settings.post_ui = [](std::function<void()> task) {
                                            task();
                                            return true;
                                          };
                                          deps.settings.register_shortcuts =
                                              [](const recording::RecordingPreferences&) -> core::Status { return {}; };
                                        });
  auto [tx, rx] = core::make_oneshot<Value>();
  // Only the mode is changed. The eligibility has to be added by the worker itself when it stores
  // the result.
  ASSERT_FALSE(recording::dispatch_command(*rig_->front, "preferences", Value{{"mode", "automatic"}}, std::move(tx),
                                           nullptr));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!rx.ready() && std::chrono::steady_clock::now() < deadline) {
    rig_->worker->run_once(0ns);
    std::this_thread::sleep_for(1ms);
  }
  auto answer = rx.wait(0s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["live_transcription_eligible"], Value(true));
  auto stored = recording::RecordingPreferences::from_json(core::fs::read_file(file).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->live_transcription_eligible);
  // Being eligible does not switch live transcription on; that is left to the action that applies
  // the default.
  EXPECT_FALSE(stored->live_transcription);

  // The next start finds the file; the live default switches live transcription on.
  rig_.reset();
  // The stored preferences are handed over as they would be read at a restart, and the
  // missing-file mark is no longer set. From here on the eligibility can come only from the file.
  rig_ = std::make_unique<rectest::Rig>(dir_.path(), *stored);
  ASSERT_TRUE(rig_->worker->handle_action("apply-live-default", Value::object()));
  auto defaulted = recording::RecordingPreferences::from_json(core::fs::read_file(file).value_or(""));
  ASSERT_TRUE(defaulted);
  EXPECT_TRUE(defaulted->live_transcription_defaulted);
  EXPECT_TRUE(defaulted->live_transcription);
  // Applying the default writes the whole file again, so the user's earlier choice has to come
  // through unharmed.
  EXPECT_EQ(defaulted->mode, "automatic");
}

// The default is marked as applied even when an explicit choice stops it from changing anything.
// The mark is what keeps a later start from trying again.
TEST_F(RecorderWorkerTest, TheLiveDefaultIsAppliedOnceAndRespectsAnExplicitChoice) {
  recording::RecordingPreferences prefs;
  prefs.live_transcription_eligible = true;
  prefs.live_transcription_set = true;  // the user turned it off explicitly
  auto& rig = make(prefs);
  ASSERT_TRUE(rig.worker->handle_action("apply-live-default", Value::object()));
  auto written = core::fs::read_file(dir_.path() / "recording" / "preferences.json");
  ASSERT_TRUE(written);
  auto stored = recording::RecordingPreferences::from_json(*written);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->live_transcription_defaulted);
  EXPECT_FALSE(stored->live_transcription);
  // With the file gone, a second application that wrote anything would have to create it again, so
  // its absence proves that nothing was written.
  fs::remove(dir_.path() / "recording" / "preferences.json");
  ASSERT_TRUE(rig.worker->handle_action("apply-live-default", Value::object()));
  EXPECT_FALSE(fs::exists(dir_.path() / "recording" / "preferences.json"));  // nothing changes twice
}

}  // namespace

namespace {

// An idle state the shell could not hand over is neither counted nor remembered: the same state
// published again is emitted, not suppressed.
TEST_F(RecorderWorkerTest, AFailedEmissionIsNotCountedAndTheSameIdleStateIsEmittedAgain) {
  make();
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return rectest::device_snapshot();
  };
  // Declared before the worker, which calls the lambda that refers to them, so they outlive it.
  bool refuse = true;
  int tried = 0;
  deps.emit = [&](std::string_view event, const Value&) -> core::Status {
    if (event != "recording-state") return {};
    ++tried;
    // A refused emission must leave the worker's memory of the last state alone. If it were
    // remembered, the next equal state would be suppressed and the pages would never hear of it.
    if (refuse) return core::fail("The window is gone");
    return {};
  };
  recording::RecorderWorker worker(std::move(deps));
  auto& counters = resource_health::activity();
  // The counters belong to the process, not to the worker, and may hold numbers from earlier
  // tests. Each exchange(0) further down reads the count and clears it for the next step.
  counters.recording_publishes_emitted.exchange(0);
  counters.recording_publishes_suppressed.exchange(0);
  worker.publish_state();
  EXPECT_EQ(tried, 1);
  EXPECT_EQ(counters.recording_publishes_emitted.exchange(0), 0u);
  refuse = false;
  worker.publish_state();
  EXPECT_EQ(tried, 2) << "the unchanged state is tried again";
  EXPECT_EQ(counters.recording_publishes_emitted.exchange(0), 1u);
  EXPECT_EQ(counters.recording_publishes_suppressed.exchange(0), 0u);
  // Only now, after a successful emission, does the same idle state count as already known.
  worker.publish_state();
  EXPECT_EQ(tried, 2);
  EXPECT_EQ(counters.recording_publishes_suppressed.exchange(0), 1u);
}

// Equal states are suppressed only while idle. With a session each publication goes out, even if
// nothing seems to have changed.
TEST_F(RecorderWorkerTest, PublicationsAreCountedAndMeetingDetectionLearnsWhenARecordingIsBusy) {
  make();
  std::vector<bool> busy;
  recording::WorkerDeps deps;
  deps.workspace = &*rig_->ws;
  deps.workspace_dir = dir_.path();
  deps.recording_dir = dir_.path() / "recording";
  deps.clock = &rig_->clock;
  deps.front = rig_->front;
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return rectest::device_snapshot();
  };
  deps.meeting_context = [&](const std::string& mode, const std::vector<std::string>& apps, bool b) {
    EXPECT_EQ(mode, "manual");
    EXPECT_EQ(apps, (std::vector<std::string>{"zoom"}));
    // Records each call and not just the last value, so that a repeated call with the same answer
    // would lengthen the list and fail the comparison at the end.
    busy.push_back(b);
  };
  int emitted = 0;
  deps.emit = [&](std::string_view event, const Value&) -> core::Status {
    emitted += event == "recording-state";
    return {};
  };
  recording::RecorderWorker worker(std::move(deps));
  auto& counters = resource_health::activity();
  counters.recording_publishes_emitted.exchange(0);
  counters.recording_publishes_suppressed.exchange(0);
  // Idle: the same state is emitted once.
  worker.publish_state();
  worker.publish_state();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(counters.recording_publishes_emitted.exchange(0), 1u);
  EXPECT_EQ(counters.recording_publishes_suppressed.exchange(0), 1u);
  // No request waits for this query; the snapshot is needed only because the start depends on one.
  worker.start_device_query(std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!worker.device_snapshot() && std::chrono::steady_clock::now() < deadline) {
    worker.poll_device_query();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(worker.handle_action("start", Value::object()));
  // With a session every publication is emitted.
  worker.publish_state();
  worker.publish_state();
  EXPECT_EQ(counters.recording_publishes_emitted.exchange(0), 3u);  // "starting" and the two
  EXPECT_EQ(counters.recording_publishes_suppressed.exchange(0), 0u);
  ASSERT_TRUE(worker.handle_action("stop", Value::object()));
  worker.publish_state();
  // Told only when it changes.
  EXPECT_EQ(busy, (std::vector<bool>{false, true, false}));
}

}  // namespace

namespace {

TEST_F(RecorderWorkerTest, AQuitStopWalksTheWorkerThroughItsStagesAndSavesTheRecording) {
  auto& rig = make();
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(500, 0.2f, 0.2f);
  recording::Recorder recorder(rig.front);
  std::shared_ptr<const recording::QuitStopState> progress;
  recording::QuitStopHooks hooks;
  hooks.clock = &rig.clock;
  // Keeps the shared progress state, so that it can be examined after the quit has finished.
  // Returning false tells the caller that no watcher was started.
  hooks.start_watcher = [&](recording::QuitStopWatch w) {
    progress = w.state;
    return false;
  };
  // stop_for_quit blocks until the worker has answered, and in this test the worker is driven by
  // the loop below. It has to wait on another thread, or the two would wait for each other for
  // ever.
  auto stopping = std::async(std::launch::async, [&] { return recorder.stop_for_quit(3, id, hooks); });
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (stopping.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    rig.worker->run_once(1ms);
  }
  ASSERT_EQ(stopping.wait_for(0ms), std::future_status::ready);
  auto memo = stopping.get();
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ((*memo)["id"], Value(id));
  ASSERT_TRUE(progress);
  // The stage is kept with a separate bit for being finished, so the expected value is the last
  // stage, committed, combined with that bit.
  EXPECT_EQ(progress->stage_bits(), recording::kQuitStopFinishedBit | uint8_t(recording::QuitStopStage::Committed));
  ASSERT_NE(progress->stopping_session(), nullptr);
  EXPECT_EQ(*progress->stopping_session(), id);
  EXPECT_EQ(rig.worker->phase(), "idle");
}

TEST_F(RecorderWorkerTest, ARecordingSavedWhileTheLocalRuntimesShutDownStartsNoAutomaticPass) {
  auto& rig = make();
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(500, 0.2f, 0.2f);
  // Starts from a copy of the installed services, so that the counter of passes stays connected.
  // With empty services the count would be zero whatever the worker did.
  recording::SaveServices services = *recording::save_services();
  services.shutting_down = [] { return true; };
  recording::set_save_services(std::move(services));
  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  EXPECT_EQ(rig.worker->phase(), "idle");
  // The memo is committed in full; only the processing that would need the runtimes is left out.
  EXPECT_EQ(passes_, 0);
}

TEST_F(RecorderWorkerTest, TheLiveModelActionAnswersTheBatchTranscriptionReadiness) {
  const Value readiness = {{"model", "base-q8_0"}, {"ready", false}, {"asr_installed", true}, {"downloading", true}};
  // A local rig without devices is enough, since this action neither records nor asks for them.
  // The answer has to be passed on unchanged, member for member.
  rectest::Rig rig(dir_.path(), {}, {}, {}, [&](recording::WorkerDeps& deps) {
    deps.batch_asr_readiness = [&] { return readiness; };
  });
  auto answer = rig.worker->handle_action("live-model", Value::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, readiness);
}

// A meeting recording belongs to the enabled meeting applications in use; its stop hands them to
// meeting detection, which then offers no new recording of them.
TEST_F(RecorderWorkerTest, AMeetingRecordingIsAssociatedWithTheEnabledAppsInUseAndItsStopHandsThemOn) {
  fake_.add_input("mic", "Microphone", 1, 48000, true);
  fake_.add_output("speakers", "Speakers", 1, 48000, true);
  recording::RecordingPreferences prefs;
  prefs.meeting_apps = {"zoom", "discord", "browser"};
  // Declared before the rig, whose worker writes to it through a reference.
  std::vector<recording::Association> handled;
  rectest::Rig rig(dir_.path(), prefs, {}, {}, [&](recording::WorkerDeps& deps) {
    deps.observed_meeting_apps = [] {
      return std::vector<recording::Association>{{"zoom", "41"}, {"teams", "42"}, {"browser", "43"}, {"discord", "44"}};
    };
    deps.remember_meeting_instances = [&](const std::vector<recording::Association>& apps) { handled = apps; };
  });
  rig.fake = fake_;
  ASSERT_TRUE(rig.settle_devices());
  // The request names "teams", which is in use but not enabled, and this must not add it to the
  // session.
  auto started = rig.worker->handle_action("start", Value{{"meeting", "teams"}, {"return_session_id", true}});
  ASSERT_TRUE(started) << started.error().message;
  // Enabled are zoom, discord and browser; in use are zoom, teams, browser and discord. Teams
  // drops out because it is not enabled, and the browser is left out although it is both. The
  // order is that of the applications in use.
  const std::vector<recording::Association> expected{{"zoom", "41"}, {"discord", "44"}};
  auto session = recording::Session::from_json(*core::fs::read_file(active()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->associated_apps, expected);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value{{"session_id", (*started)["session_id"]}}));
  // The stop hands on exactly the list stored in the session, instances included.
  EXPECT_EQ(handled, expected);
}

// Each of the two languages is looked up on its own: first the request, then the workspace record,
// then "follow-interface". A blank text or a value that is not text counts as absent and passes
// the question on, so one language may come from the record while the other falls back.
TEST_F(RecorderWorkerTest, TheStartTakesTheRequestsLanguagesThenTheWorkspaceDefaults) {
  struct Case {
    const char* name;
    Value stored;  // members of the workspace preferences record
    Value request;
    std::string summary;
    std::string transcription;
  };
  const Case cases[] = {
      {"nothing chosen", Value::object(), Value::object(), "follow-interface", "follow-interface"},
      {"workspace defaults",
       {{"default_summary_language", "de"}, {"transcription_language", "fr"}},
       Value::object(),
       "de",
       "fr"},
      {"the request wins",
       {{"default_summary_language", "de"}, {"transcription_language", "fr"}},
       {{"summary_language", "ja"}, {"language", "es"}},
       "ja",
       "es"},
      {"empty texts pass on",
       {{"default_summary_language", ""}, {"transcription_language", "it"}},
       {{"summary_language", ""}, {"language", ""}},
       "follow-interface",
       "it"},
      {"blank texts pass on, a chosen one is trimmed",
       {{"default_summary_language", "  de "}, {"transcription_language", "it"}},
       {{"summary_language", "  "}, {"language", " \t"}},
       "de",
       "it"},
      {"a stored non-text counts as none",
       {{"default_summary_language", 7}, {"transcription_language", nullptr}},
       {{"summary_language", 3}},
       "follow-interface",
       "follow-interface"},
  };
  auto& rig = make();
  ASSERT_TRUE(rig.settle_devices());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value record = c.stored;
    // The workspace keeps its preferences in a single record with this fixed id, so the cases all
    // write to the same one.
    record["id"] = "preferences";
    {
      // The lock ends with the block. The start that follows needs the writer itself to read the
      // record.
      auto w = workspace_database::lock_writer(rig.ws->writer());
      ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), "preferences", record));
    }
    auto started = rig.worker->handle_action("start", c.request);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(rig.worker->session());
    EXPECT_EQ(rig.worker->session()->summary_language_preference, c.summary);
    EXPECT_EQ(rig.worker->session()->transcription_language_preference, c.transcription);
    rig.record(100, 0.1f, 0.1f);
    // A stop without a session id ends whatever is recording, so the next case can start afresh.
    auto stopped = rig.worker->handle_action("stop", Value(nullptr));
    ASSERT_TRUE(stopped) << stopped.error().message;
  }
}

// Screenshots on the headless window shell; the capture writes a PNG file once the gate opens.
class RecorderScreenshotTest : public RecorderWorkerTest {
 protected:
  void SetUp() override {
    // The base goes first, so the capture fake and the save services are in place before anything
    // is added to them.
    RecorderWorkerTest::SetUp();
    shell::WindowConfig config;
    config.label = "recorder";
    config.url = "app://localhost/index.html";
    ASSERT_TRUE(shell_.create_window(config));
    // in_use is captured only to be held: its reference count tells TearDown how many copies of
    // the service are still alive. The capturing closure below does the same.
    shots_.prepare_screen = [this, in_use = in_use_](std::shared_ptr<std::atomic<bool>> cancel) {
      const recording::CaptureWindows windows{
          .post_main = [this](std::function<void()> task) { shell_.post_main(std::move(task)); },
          .hide_recorder = [this]() -> core::Status {
            if (auto window = shell_.window("recorder")) return window->hide();
            return {};
          }};
      return recording::prepare_screen_for_capture(windows, std::move(cancel));
    };
    shots_.capture = [gate = gate_, in_use = in_use_](const fs::path& target) -> core::Status {
      // Holds the shot back until the test opens the gate, which gives it time to look at the
      // pending state. After ten seconds it fails rather than block its thread for good.
      if (gate.wait_for(10s) != std::future_status::ready) return core::fail("gate never opened");
      // Only the eight bytes of the PNG signature are written, with no picture behind them.
      std::ofstream(target, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      return {};
    };
  }
  // The worker's screenshot threads run on after it, with their own copies of the services, which
  // reach this fixture's shell: every copy is gone (each thread has ended) before the fixture goes.
  void TearDown() override {
    // First the worker's copies of the services go, then the fixture's own. The gate is opened
    // next, because a test that failed early may have left a thread waiting at it.
    rig_.reset();
    shots_ = {};
    // A promise can be fulfilled only once, and a second attempt throws. The exception is expected
    // here whenever the test opened the gate itself.
    try {
      open_.set_value();
    } catch (const std::future_error&) {
      // opened by the test
    }
    // The weak pointer does not keep the counter alive. After the fixture drops its own reference
    // it expires exactly when the last thread has released its copy.
    const std::weak_ptr<int> copies = in_use_;
    in_use_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!copies.expired() && std::chrono::steady_clock::now() < deadline) {
      shell_.run_until_idle();  // a thread may wait for the recorder window to hide
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(copies.expired()) << "a screenshot thread is still running";
    // Last, because it finishes taking down the services that a late thread might still have used.
    RecorderWorkerTest::TearDown();
  }
  // Passes of the worker and the main thread until `done` holds (at most 10 s).
  bool drive(rectest::Rig& rig, const std::function<bool()>& done) {
    // The deadline is in real time, since the screenshot threads are real. A false return means it
    // passed before the condition held, so callers have to check the result.
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      rig.worker->run_once(1ms);
      shell_.run_until_idle();
    }
    return true;
  }
  // The operation id of the screenshot a quit would have to wait for, or nothing. It is read under
  // the lock that the quit takes too. The same id later becomes the highlight's id and the name of
  // its image file.
  std::optional<std::string> waiting_shot(rectest::Rig& rig) {
    std::lock_guard lock(rig.front->quit.mu);
    if (!rig.front->quit.screenshot) return std::nullopt;
    return rig.front->quit.screenshot->operation_id;
  }
  fs::path image(const std::string& memo, const std::string& shot) const {
    return dir_.path() / "uploads" / memo / "highlights" / (shot + ".png");
  }

  shell::HeadlessShell shell_;
  // Declared before gate_, which is made from it; members are initialised in this order.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  // Held by every copy of the screenshot services.
  std::shared_ptr<int> in_use_ = std::make_shared<int>(0);
};

TEST_F(RecorderScreenshotTest, AScreenshotBecomesAHighlightPngOfTheRunningRecording) {
  auto& rig = make();
  EXPECT_FALSE(rig.worker->handle_action("screenshot", Value(nullptr)));  // nothing is recording
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  // One second of audio, so the highlight's time below has a known value other than zero.
  rig.record(1000, 0.1f, 0.1f);
  auto taken = rig.worker->handle_action("screenshot", Value(nullptr));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, Value(true));
  const auto shot = waiting_shot(rig);
  ASSERT_TRUE(shot);  // a quit now would wait for it
  // Only one screenshot at a time: the first is still held at the gate.
  auto again = rig.worker->handle_action("screenshot", Value(nullptr));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Finish or cancel the current screenshot first.");

  open_.set_value();
  ASSERT_TRUE(drive(rig, [&] { return !rig.worker->screenshot_pending(); }));
  ASSERT_TRUE(rig.worker->session());
  // The highlight is added by the worker on a later pass and not by the screenshot thread, which
  // is why the session can be read here without a lock.
  const auto& marks = rig.worker->session()->bookmarks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["id"], Value(*shot));
  EXPECT_EQ(marks[0]["kind"], Value("screenshot"));
  EXPECT_EQ(marks[0]["text"], Value("Screenshot"));
  // The time is the position in the recording: 48000 samples at 48 kHz are 1.0 second.
  EXPECT_EQ(marks[0]["time"], Value(1.0));
  EXPECT_EQ(marks[0]["image_path"], Value(image(id, *shot).string()));
  EXPECT_TRUE(fs::is_regular_file(image(id, *shot)));
  // The recorder window was hidden so that it does not appear in the picture. An unreadable
  // visibility counts as visible and fails the check.
  EXPECT_FALSE(shell_.window("recorder")->is_visible().value_or(true));
  EXPECT_FALSE(waiting_shot(rig));
  auto stored = core::fs::read_file(active(), 1 << 20);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(*shot), std::string::npos);  // written into active.json

  auto paused = rig.worker->handle_action("pause", Value(nullptr));
  ASSERT_TRUE(paused);
  auto refused = rig.worker->handle_action("screenshot", Value(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Resume recording to capture a screenshot.");
}

TEST_F(RecorderScreenshotTest, ACancelledScreenshotIsDroppedAndAnotherMayStart) {
  auto& rig = make();
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig.worker->handle_action("screenshot", Value(nullptr)));
  const auto first = waiting_shot(rig);
  ASSERT_TRUE(first);
  {
    // What a quit does when the screenshot takes too long.
    std::lock_guard lock(rig.front->quit.mu);
    // The flag tells the running thread that its picture is no longer wanted; the reset frees the
    // place for another. The worker has to notice from the shared state that its first screenshot
    // is over.
    rig.front->quit.screenshot->cancel->store(true);
    rig.front->quit.screenshot.reset();
  }
  auto second = rig.worker->handle_action("screenshot", Value(nullptr));
  ASSERT_TRUE(second) << second.error().message;
  const auto shot = waiting_shot(rig);
  ASSERT_TRUE(shot);
  EXPECT_NE(*shot, *first);

  open_.set_value();
  ASSERT_TRUE(drive(rig, [&] { return !rig.worker->screenshot_pending(); }));
  // Both threads finish once the gate opens, but only the second may leave a highlight.
  const auto& marks = rig.worker->session()->bookmarks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["id"], Value(*shot));
  // The cancelled shot's image is removed once its thread sees nobody wants it.
  EXPECT_TRUE(drive(rig, [&] { return !fs::exists(image(id, *first)); }));
}

// The place for the highlight is taken when the screenshot is asked for, not when it is finished.
// With 125 marks and one picture under way the limit of 126 is reached, so a further mark is
// refused although the list still holds 125. Otherwise the finished picture would find no room.
TEST_F(RecorderScreenshotTest, AScreenshotInProgressCountsTowardsTheHighlightLimit) {
  auto& rig = make();
  ASSERT_FALSE(start(rig).empty());
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(rig.worker->handle_action("mark", Value::object()));
  ASSERT_TRUE(rig.worker->handle_action("screenshot", Value(nullptr)));
  auto full = rig.worker->handle_action("mark", Value::object());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "This recording has reached the 126-highlight limit.");
  open_.set_value();
  ASSERT_TRUE(drive(rig, [&] { return !rig.worker->screenshot_pending(); }));
  EXPECT_EQ(rig.worker->session()->bookmarks.size(), 126u);
  auto over = rig.worker->handle_action("screenshot", Value(nullptr));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "This recording has reached the 126-highlight limit.");
}

TEST_F(RecorderScreenshotTest, AQuitWaitsForThePendingScreenshotAndSavesItWithTheMemo) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make();
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(500, 0.2f, 0.2f);
  ASSERT_TRUE(rig.worker->handle_action("screenshot", Value(nullptr)));
  const auto shot = waiting_shot(rig);
  ASSERT_TRUE(shot);

  recording::Recorder recorder(rig.front);
  recording::QuitStopHooks hooks;  // the screenshot wait is real: a manual clock would end it at once
  hooks.start_watcher = [](recording::QuitStopWatch) { return false; };
  // The quit blocks until the recording is saved, so it runs on its own thread while this one
  // keeps driving the worker and the main thread.
  auto stopping = std::async(std::launch::async, [&] { return recorder.stop_for_quit(4, id, hooks); });
  // The quit has taken the screenshot before it is allowed to finish.
  ASSERT_TRUE(drive(rig, [&] {
    std::lock_guard lock(rig.front->quit.mu);
    // An empty place here means that the quit has taken the pending screenshot over and now waits
    // for it. Opening the gate earlier could let the picture finish before the quit began, and the
    // wait would go untested.
    return rig.front->quit.quitting && !rig.front->quit.screenshot;
  }));
  EXPECT_FALSE(rig.worker->handle_action("screenshot", Value(nullptr)));  // refused while quitting
  open_.set_value();
  ASSERT_TRUE(drive(rig, [&] { return stopping.wait_for(0ms) == std::future_status::ready; }));
  auto memo = stopping.get();
  ASSERT_TRUE(memo) << memo.error().message;
  ASSERT_TRUE((*memo)["bookmarks"].is_array());
  ASSERT_EQ((*memo)["bookmarks"].size(), 1u);
  // The highlight was added before the commit, so the saved memo contains it and not just the
  // session file.
  EXPECT_EQ((*memo)["bookmarks"][0]["id"], Value(*shot));
  EXPECT_TRUE(fs::is_regular_file(image(id, *shot)));
  EXPECT_TRUE(journal.sink().events_named("screenshot_dropped_on_quit").empty());
}

}  // namespace
