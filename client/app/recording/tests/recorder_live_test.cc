// Live transcription in the recorder worker: the route chosen at start, the switch during a
// recording (its checks, its control and journal), the audio it is fed, and the hand-off at stop.
// The live transcription itself is a real session whose worker never runs its body, so its queue
// shows what the recorder fed it and nothing runs behind the test's back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "core/journal.h"
#include "live_transcription/transcript.h"
#include "native_texts/native_locale_catalog.h"
#include "recorder_fixture_support.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "recording_windows/tray.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
namespace rt = recording::transcription;
using core::json::Value;

// Holds both what the faked services answer and what the recorder asked of them. The callbacks
// read it at each call, so a test can change an answer in the middle of a recording.
struct LiveLog {
  std::vector<rt::LiveStartOptions> starts;
  std::vector<std::string> handed_off;
  // Through these a test plays the live worker: it changes the status, adds segments or marks the
  // thread as ended.
  std::vector<std::shared_ptr<rt::LiveShared>> sessions;  // what each start made
  std::optional<std::string> reason;  // what unavailable_reason answers
  std::optional<std::string> batch_model = "base.en";  // none: the batch model cannot be chosen
  bool cloud_connection = false;
  // Null means that no cloud authorisation applies, a value means the cloud is authorised, and an
  // error means that it was refused.
  core::Result<Value> cloud_authorisation = Value(nullptr);
  bool has_cloud_authoriser = true;  // false: a recorder built without the cloud speech service
};

recording::LiveServices live_services(const std::shared_ptr<LiveLog>& log) {
  recording::LiveServices live;
  // Each callback holds its own reference to the log, so giving the fixture a new log does not
  // disturb a rig built with the old one.
  live.batch_model = [log]() -> core::Result<std::string> {
    if (!log->batch_model) return core::fail("No transcription model is installed");
    return *log->batch_model;
  };
  live.unavailable_reason = [log](std::string_view) { return log->reason; };
  // A missing authoriser is a different case from one that answers null, so the callback is left
  // unset.
  if (log->has_cloud_authoriser) live.authorize_cloud = [log](const Value&) { return log->cloud_authorisation; };
  live.cloud_live_connection = [log](storage::Connection&) { return core::Result<bool>(log->cloud_connection); };
  live.current_locale = [] { return std::string("en-US"); };
  live.start = [log](rt::LiveStartOptions options) {
    // The options are copied into the log before they are moved into the session.
    log->starts.push_back(options);
    auto session = rectest::start_idle_live(std::move(options));
    log->sessions.push_back(session->shared());
    return session;
  };
  live.hand_off = [log](std::shared_ptr<rt::LiveTranscription>, const std::string& id) {
    // Only the id is noted; the session is released when the callback returns, so nothing
    // finalizes it.
    log->handed_off.push_back(id);
  };
  return live;
}

class RecorderLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake_));
    fake_.reset();
    // Failures recorded by the capture callbacks are not tied to a rig, so one left by an earlier
    // test would otherwise reach this one.
    recording::capture::reset_failures_for_tests();
    recording::SaveServices services;
    services.start_automatic_processing = [this] { ++passes_; };
    services.adopt_live_translation = [this](storage::Connection&, const Value&, const Value& live) -> core::Status {
      adopted_.push_back(live);
      return {};
    };
    recording::set_save_services(std::move(services));
  }
  void TearDown() override {
    // The rig goes first, because its worker uses the capture library and the save services that
    // the next lines take away.
    rig_.reset();
    fake_.reset();
    recording::set_save_services({});
    recording::set_capture_library(nullptr);
  }
  // Adds the two devices and builds the rig on the fixture's folder with the current log. A test
  // that calls it more than once must drop the rig and reset the library in between, or the
  // devices would be added again.
  rectest::Rig& make(bool live_on) {
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    recording::RecordingPreferences prefs;
    prefs.live_transcription = live_on;
    rig_ = std::make_unique<rectest::Rig>(dir_.path(), prefs, live_services(log_));
    // The rig has its own copy of the controls; without it, recording would advance the clock but
    // push no audio.
    rig_->fake = fake_;
    return *rig_;
  }
  // Waits for the device query, then asks for the session id in the reply. A failed start is
  // reported here and gives an empty id, which the callers check before going on.
  std::string start(rectest::Rig& rig, Value body = Value::object()) {
    EXPECT_TRUE(rig.settle_devices());
    body["return_session_id"] = true;
    auto started = rig.worker->handle_action("start", body);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started || !started->is_object()) return {};
    return (*started)["session_id"].get<std::string>();
  }
  core::Result<Value> flip(rectest::Rig& rig, const std::string& id, bool on, Value extra = Value::object()) {
    // The id and the switch are written last, so they win over the same keys in the extra fields.
    extra["session_id"] = id;
    extra["enabled"] = on;
    return rig.worker->handle_action("live-transcription", extra);
  }

  vtest::TempDir dir_;
  rectest::FakeCapture fake_{};
  std::unique_ptr<rectest::Rig> rig_;
  std::shared_ptr<LiveLog> log_ = std::make_shared<LiveLog>();
  std::vector<Value> adopted_;
  int passes_ = 0;  // automatic-processing passes started
};

// Each case blocks live transcription in another way. The recording must start all the same, with
// the control off and exactly one journal entry that names the cause.
TEST_F(RecorderLiveTest, TheStartJournalsTheRealReasonLiveTranscriptionCannotRun) {
  struct Case {
    const char* name;
    Value body;
    std::optional<std::string> reason;
    core::Result<Value> cloud;
    const char* expected;
  };
  const Value cloud_auth = {{"connection", "c1"}};
  const core::Result<Value> refused = core::fail("Confirm that live original audio will be sent to this service before starting");
  const std::vector<Case> cases = {
      {"route off", {{"live_transcription_route", "off"}}, std::nullopt, nullptr, "live_preview_unavailable"},
      {"no model", Value::object(), "live_model_unavailable", nullptr, "live_model_unavailable"},
      {"no runtime", Value::object(), "live_runtime_unavailable", nullptr, "live_runtime_unavailable"},
      {"cloud asked for local", {{"live_transcription_route", "local"}}, std::nullopt, cloud_auth, "live_cloud_unavailable"},
      {"cloud refused, local asked", {{"live_transcription_route", "local"}}, std::nullopt, refused, "live_cloud_unavailable"},
      {"cloud refused", Value::object(), std::nullopt, refused, "live_cloud_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The services are built from the log inside the next call to make, so the new log has to be
    // in place before it.
    log_ = std::make_shared<LiveLog>();
    log_->reason = c.reason;
    log_->cloud_authorisation = c.cloud;
    runtime_journal::ScopedCapture journal;
    auto& rig = make(true);
    const std::string id = start(rig, c.body);
    ASSERT_FALSE(id.empty());
    auto skipped = journal.sink().events_named("live_stopped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields["reason_code"], c.expected);
    // The model is named in each case, also when the model is not the cause.
    EXPECT_EQ(skipped[0].fields["model_id"], "base.en");
    EXPECT_TRUE(log_->starts.empty());
    ASSERT_TRUE(rig.worker->live_control());
    EXPECT_FALSE(rig.worker->live_control()->enabled);
    EXPECT_EQ(rig.worker->live_control()->state, "off");
    ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
    // The rig is dropped before the library is reset, so the next case starts with neither running
    // sources nor devices.
    rig_.reset();
    fake_.reset();
  }
}

// An absent cloud service must not count as a refusal. Both an explicit local route and no route
// at all lead to a local session.
TEST_F(RecorderLiveTest, WithoutTheCloudSpeechServiceTheLocalRouteStillStartsItsLiveSession) {
  for (const Value& body : {Value{{"live_transcription_route", "local"}}, Value::object()}) {
    SCOPED_TRACE(body.dump());
    log_ = std::make_shared<LiveLog>();
    log_->has_cloud_authoriser = false;
    runtime_journal::ScopedCapture journal;
    auto& rig = make(true);
    const std::string id = start(rig, body);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(journal.sink().events_named("live_stopped").empty());
    ASSERT_EQ(log_->starts.size(), 1u);
    EXPECT_EQ(log_->starts[0].session_id, id);
    EXPECT_FALSE(log_->starts[0].cloud_config) << "the local route carries no cloud authorisation";
    ASSERT_TRUE(rig.worker->live_control());
    EXPECT_TRUE(rig.worker->live_control()->enabled);
    EXPECT_EQ(rig.worker->live_control()->state, "starting");
    ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
    rig_.reset();
    fake_.reset();
  }
}

// Follows one live session through a whole recording: its start options, the audio fed to it, and
// what stopping passes on.
TEST_F(RecorderLiveTest, AStartWithLiveOnRunsItFromTheBeginningAndHandsItOnAtStop) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make(true);
  const std::string id = start(rig, Value{{"language", "de"}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(log_->starts.size(), 1u);
  const auto& o = log_->starts[0];
  EXPECT_EQ(o.session_id, id);
  EXPECT_EQ(o.model_id, "base.en");
  // Live transcription that starts with the recording has offset zero; one switched on later
  // starts from the position reached.
  EXPECT_EQ(o.start_offset, 0.0);
  EXPECT_EQ(o.language, "de");
  EXPECT_EQ(o.recording_path, recording::recording_audio_path(dir_.path(), id));
  EXPECT_FALSE(o.cloud_config);
  EXPECT_TRUE(journal.sink().events_named("live_stopped").empty());
  ASSERT_TRUE(rig.worker->live_control());
  EXPECT_TRUE(rig.worker->live_control()->enabled);
  EXPECT_EQ(rig.worker->live_control()->state, "starting");
  EXPECT_EQ(rig.worker->live_control()->started_at, 0.0);

  rig.record(1000, 0.4f, 0.2f);
  ASSERT_NE(rig.worker->live_transcription(), nullptr);
  // Both sources are mixed into one stream: 50 steps of 960 samples make 48000, not twice that.
  EXPECT_EQ(rig.worker->live_transcription()->accepted_samples(), 48000u);

  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  // The drained live transcript goes into the memo.
  ASSERT_TRUE(memo->is_object());
  // The save passes the final live state on once, inside the save services, before the session
  // itself is handed on.
  ASSERT_EQ(adopted_.size(), 1u);
  EXPECT_EQ(adopted_[0]["session_id"], id);
  EXPECT_EQ(log_->handed_off, std::vector<std::string>{id});
  EXPECT_EQ(journal.sink().events_named("finalizer_handoff").size(), 1u);
  EXPECT_EQ(rig.worker->live_transcription(), nullptr);
  // The control belongs to the recording, so it disappears with it instead of resting at "off".
  EXPECT_FALSE(rig.worker->live_control());
}

// The live worker's part, played by the test: a finished segment, and the end of the worker.
void add_live_segment(rt::LiveShared& shared, uint64_t id, double start, double end, const std::string& text) {
  std::lock_guard lock(*shared.state_mu);
  live_transcription::Segment segment;
  segment.id = id;
  segment.start = start;
  segment.end = end;
  segment.text = text;
  segment.finalized = true;
  shared.state->segments.push_back(segment);
  // The revision moves with the segments under the same lock, so a reader never sees one without
  // the other.
  ++shared.state->revision;
}
// The final status and translation are written before the flags and the completion are raised. A
// finalizer woken by the completion would otherwise read a state that is not final yet.
void end_live_worker(rt::LiveShared& shared, const Value& translation) {
  {
    std::lock_guard lock(*shared.state_mu);
    shared.state->status = "finished";
    shared.state->translation = translation;
  }
  shared.worker_complete.store(true);
  shared.thread_finished.store(true);
  shared.completion.send();
}

// A live translation whose state is being written elsewhere: its lock is taken, so a reader that
// does not wait finds it busy; `blocking_reads` counts the readers that would have waited.
class BusyTranslation final : public rt::LiveTranslationSession {
 public:
  // These do nothing, since the test is only about how the state is read.
  void push_audio(std::span<const float>) override {}
  void signal_worker() override {}
  void run_worker(const live_transcription::Segment&) override {}
  rt::Json current_state_value() const override {
    // The counter is mutable because reading the state is a const operation.
    ++blocking_reads;
    return state;
  }
  // Returns nothing while busy, which tells the caller to try again later.
  std::optional<rt::Json> try_current_state_value() const override {
    if (busy) return std::nullopt;
    return state;
  }
  mutable int blocking_reads = 0;
  bool busy = true;
  rt::Json state = rt::Json{{"enabled", true}, {"complete", false}};
};

// The worker's turn never waits for the live translation: while its state is busy the control
// waits a turn, and moves on once the state can be read.
TEST_F(RecorderLiveTest, TheLiveControlWaitsATurnWhileTheTranslationIsBusyInsteadOfBlocking) {
  auto& rig = make(true);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(log_->sessions.size(), 1u);
  auto translation = std::make_shared<BusyTranslation>();
  rt::LiveShared& shared = *log_->sessions[0];
  shared.translation = translation;
  {
    std::lock_guard lock(*shared.state_mu);
    // With no translation in the way, this status alone would turn the control active on the next
    // pass.
    shared.state->status = "listening";
  }
  // That is ten passes, and the control has to stay where it was through all of them.
  rig.record(200, 0.1f, 0.1f);
  ASSERT_TRUE(rig.worker->live_control());
  EXPECT_EQ(rig.worker->live_control()->state, "starting");
  EXPECT_EQ(translation->blocking_reads, 0);
  translation->busy = false;
  // A single pass after the state becomes readable is enough for the change.
  rig.record(20, 0.1f, 0.1f);
  EXPECT_EQ(rig.worker->live_control()->state, "active");
  EXPECT_EQ(translation->blocking_reads, 0);
  shared.translation.reset();
}

// After Stop the finalizer waits for the live worker's end: a segment finished after the 250 ms
// drain reaches the memo, also when the recording carries a live translation (adopted beside it).
TEST_F(RecorderLiveTest, ASegmentFinishedAfterTheStopDrainReachesTheMemo) {
  struct Case {
    const char* name;
    Value translation;
    size_t segments;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"transcript only", nullptr, 2, "ok"},
      {"with a live translation", Value{{"enabled", true}, {"segments", Value::array({Value{{"text", "Hallo"}}})}}, 2, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_journal::ScopedCapture journal;
    recording::LiveServices services = live_services(log_);
    services.hand_off = nullptr;  // the program's own finalizer
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    // Each case has a folder of its own, so it finds only its own memo in the database.
    vtest::TempDir dir;
    recording::RecordingPreferences prefs;
    prefs.live_transcription = true;
    rig_ = std::make_unique<rectest::Rig>(dir.path(), prefs, services);
    rig_->fake = fake_;
    auto& rig = *rig_;
    // The log is shared by the cases; without clearing it the count below would include the
    // previous session.
    log_->sessions.clear();
    const std::string id = start(rig);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(log_->sessions.size(), 1u);
    rig.record(2000, 0.4f, 0.2f);
    auto& shared = *log_->sessions[0];
    // This segment is finished before the stop, so the memo returned by the stop already holds it.
    add_live_segment(shared, 0, 0.1, 0.9, "Good morning.");

    auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
    ASSERT_TRUE(memo) << memo.error().message;
    // The stop does not wait for the live worker: it returns with the one segment known so far.
    ASSERT_EQ((*memo)["segments"].size(), 1u);
    // The worker finishes its last sentence only now, long after the drain.
    add_live_segment(shared, 1, 1.0, 1.8, "The order is late.");
    // Ending the worker is what lets the finalizer go on; until then it keeps waiting.
    end_live_worker(shared, c.translation);

    std::vector<runtime_journal::Entry> complete;
    // The finalizer finishes on its own time after the stop has returned, so its entry is polled
    // for, 1000 times 10 ms at most.
    for (int i = 0; i < 1000 && complete.empty(); ++i) {
      complete = journal.sink().events_named("finalizer_complete");
      if (complete.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].fields["outcome"], c.outcome);
    std::optional<Value> stored;
    {
      // The writer is held only for this block, and the record is moved out before it is given
      // back.
      auto writer = workspace_database::lock_writer_checked(rig.ws->writer());
      ASSERT_TRUE(writer);
      auto found = workspace_database::find_record(writer->connection(), "memo", id);
      // Two checks in one: the lookup itself succeeded, and it found a record.
      ASSERT_TRUE(found && *found);
      stored = std::move(*found);
    }
    const Value& segments = (*stored)["segments"];
    ASSERT_EQ(segments.size(), c.segments) << segments.dump();
    EXPECT_EQ(segments[0]["text"], "Good morning.");
    if (c.segments == 2) {
      EXPECT_EQ(segments[1]["text"], "The order is late.");
      EXPECT_EQ(segments[1]["timing"]["source"], "live-asr");
      // Each segment is as the live transcript makes it, speakerless ones included.
      EXPECT_EQ(segments[1]["speaker_attribution"],
                (Value{{"state", "unresolved"}, {"method", "incremental-eres2net"}, {"candidates", Value::array()}}));
      EXPECT_EQ(segments[0]["speaker_attribution"], segments[1]["speaker_attribution"]);
      // The rest of the memo stays as the save at Stop wrote it: draft flags, provenance, warning,
      // cursor and revision; only the final live state is kept beside the segments.
      Value rest = *stored;
      Value saved = *memo;
      EXPECT_EQ((*stored)["recording"]["live_bilingual_snapshot"]["segments"].size(), 2u);
      // The parts that the finalizer may change are removed from both memos, so the comparison
      // after the loop covers everything else at once.
      for (Value* m : {&rest, &saved}) {
        m->erase("segments");
        (*m)["recording"].erase("live_transcript");
        (*m)["recording"].erase("live_bilingual_snapshot");
      }
      EXPECT_EQ(rest, saved);
      EXPECT_EQ((*stored)["transcript_draft"], true);
      EXPECT_EQ((*stored)["provenance"]["asr"]["draft"], true);
      auto updated = std::count_if(rig.events.begin(), rig.events.end(),
                                   [](const auto& e) { return e.first == "recording-updated"; });
      // The finalizer announces the changed memo exactly once.
      EXPECT_EQ(updated, 1);
    }
    // The rig has to go before the folder, which is removed at the end of this iteration.
    rig_.reset();
  }
}

// Walks the control through a full round. The revision counts real changes: 1 after switching on,
// 2 after switching off and 3 once the control has come to rest. Repeated requests leave it alone.
TEST_F(RecorderLiveTest, SwitchingOnMidRecordingStartsFromThePositionAndOffStopsIt) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rig.worker->live_control()->state, "off");
  rig.record(3000, 0.4f, 0.2f);

  auto on = flip(rig, id, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["state"], "starting");
  EXPECT_EQ((*on)["started_at"], Value(3.0));
  EXPECT_EQ((*on)["revision"], 1);
  ASSERT_EQ(log_->starts.size(), 1u);
  // The 3000 ms recorded so far become an offset of 3.0 s, so the new session's times fit the
  // recording.
  EXPECT_EQ(log_->starts[0].start_offset, 3.0);
  auto resume = journal.sink().events_named("translation_resume_requested");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].fields["input_start_ms"], 3000);
  auto requested = journal.sink().events_named("control_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].fields["input_start_ms"], 3000);
  EXPECT_EQ(requested[0].fields["status"], "starting");

  // Asking for what is already so changes nothing.
  auto again = flip(rig, id, true);
  ASSERT_TRUE(again) << again.error().message;
  // Still 1: a repeated request is answered with the current control and starts no second session.
  EXPECT_EQ((*again)["revision"], 1);

  auto off = flip(rig, id, false);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)["enabled"], false);
  // The control is not "off" yet, because the live worker has still to end.
  EXPECT_EQ((*off)["state"], "stopping");
  EXPECT_TRUE((*off)["started_at"].is_null());
  EXPECT_EQ((*off)["revision"], 2);
  auto off_again = flip(rig, id, false);
  ASSERT_TRUE(off_again);
  EXPECT_EQ(*off_again, *off);
  // Audio after the switch-off no longer goes to the live transcription.
  const uint64_t fed = rig.worker->live_transcription()->accepted_samples();
  rig.record(200, 0.4f, 0.2f);
  // The recording goes on, but the count stands still from the switch-off.
  EXPECT_EQ(rig.worker->live_transcription()->accepted_samples(), fed);

  // While the old worker is ending, no new session may start beside it; the request is refused and
  // not queued.
  auto busy = flip(rig, id, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "live_transcription_busy");
  // The two are the first switch-on and the switch-off. Neither the repeated requests nor the
  // refused one are counted.
  EXPECT_EQ(journal.sink().events_named("control_requested").size(), 2u);

  // Once the live worker has ended the control comes to rest, keeps the transcript, and the switch
  // works again.
  log_->sessions[0]->thread_finished.store(true);
  // The worker's end is noticed in a recorder pass, so at least one has to run after the flag is
  // set.
  rig.record(40, 0.4f, 0.2f);
  EXPECT_EQ(rig.worker->live_control()->state, "off");
  EXPECT_EQ(rig.worker->live_control()->revision, 3u);
  EXPECT_EQ(rig.worker->live_transcription(), nullptr);
  auto rested = journal.sink().events_named("control_transition");
  ASSERT_EQ(rested.size(), 1u);
  EXPECT_EQ(rested[0].fields["status"], "off");
  auto on_again = flip(rig, id, true);
  ASSERT_TRUE(on_again) << on_again.error().message;
  EXPECT_EQ((*on_again)["state"], "starting");
  // Switching on again makes a new session; the ended one is not revived.
  EXPECT_EQ(log_->starts.size(), 2u);
  // The new worker leaves "loading": the control becomes active.
  {
    // The status is read by the recorder under the same mutex.
    std::lock_guard lock(*log_->sessions[1]->state_mu);
    log_->sessions[1]->state->status = "listening";
  }
  rig.record(40, 0.4f, 0.2f);
  EXPECT_EQ(rig.worker->live_control()->state, "active");
  EXPECT_TRUE(rig.worker->live_control()->enabled);
}

// Live transcription switched off and ended before the stop: nothing hands the recording on but
// the automatic-processing pass, which the stop starts.
TEST_F(RecorderLiveTest, ARecordingWhoseLiveTranscriptionEndedBeforeTheStopIsProcessedAutomatically) {
  auto& rig = make(true);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(1000, 0.4f, 0.2f);
  ASSERT_TRUE(flip(rig, id, false));
  log_->sessions[0]->thread_finished.store(true);
  // This pass lets the recorder drop the ended session, so the stop finds none to hand on.
  rig.record(40, 0.4f, 0.2f);
  ASSERT_EQ(rig.worker->live_transcription(), nullptr);
  ASSERT_EQ(rig.worker->live_control()->state, "off");
  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  // One pass exactly: neither skipped because live transcription had once run, nor started twice.
  EXPECT_EQ(passes_, 1);
  EXPECT_TRUE(log_->handed_off.empty());
}

TEST_F(RecorderLiveTest, SwitchingOnWhilePausedTakesThePausedPosition) {
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(1500, 0.4f, 0.2f);
  ASSERT_TRUE(rig.worker->handle_action("pause", Value::object()));
  // Audio pushed during the pause does not move the position: it stays at 1500 ms, which gives the
  // 1.5 s below.
  rig.record(500, 0.4f, 0.2f);
  auto on = flip(rig, id, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ((*on)["started_at"], Value(1.5));
  ASSERT_EQ(log_->starts.size(), 1u);
  EXPECT_EQ(log_->starts[0].start_offset, 1.5);
}

// While paused: a switch skipped for want of a model leaves the session's model as it was, and a
// source failure still pending fails the switch.
TEST_F(RecorderLiveTest, ASwitchWhilePausedThatCannotStartLeavesTheSessionAsItWas) {
  // Without a batch model at the start the session has no live model, so its name is empty.
  log_->batch_model.reset();
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(200, 0.4f, 0.2f);
  ASSERT_TRUE(rig.worker->handle_action("pause", Value::object()));
  // The model can be chosen now, but the live service still gives a reason against it. The switch
  // succeeds as a request and leaves the control off.
  log_->batch_model = "base.en";
  log_->reason = "live_model_unavailable";
  auto skipped = flip(rig, id, true);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ((*skipped)["enabled"], false);
  // Still empty: the model found during the skipped switch must not stick to the session.
  EXPECT_EQ(rig.worker->session()->live_model, "");
  log_->reason.reset();
  // No pass runs between the removal and the switch, so the switch itself is the first to meet the
  // failure.
  fake_.remove("mic");
  auto failed = flip(rig, id, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "live_transcription_failed");
  EXPECT_TRUE(log_->starts.empty());
}

// A refused switch leaves one journal entry and nothing else: no session starts and the revision
// stays at zero.
TEST_F(RecorderLiveTest, RefusalsAreJournaledAndChangeNothing) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(200, 0.4f, 0.2f);
  struct Case {
    const char* name;
    Value body;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no session id", {{"enabled", true}}, "live_transcription_stale"},
      {"earlier session", {{"session_id", "0d6f0a8e-1111-4a4a-9b9b-222222222222"}, {"enabled", true}},
       "live_transcription_stale"},
      {"enabled not boolean", {{"session_id", id}, {"enabled", "yes"}}, "live_transcription_failed"},
      {"cloud asked for", {{"session_id", id}, {"enabled", true}, {"cloud_audio_submission", {{"mode", "x"}}}},
       "live_transcription_cloud_mid_session_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rig.worker->handle_action("live-transcription", c.body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, c.reason);
  }
  // Here the request itself is plain, but a configured cloud connection makes the switch a cloud
  // one, which is refused during a recording.
  log_->cloud_connection = true;
  auto configured = flip(rig, id, true);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message, "live_transcription_cloud_mid_session_unsupported");
  log_->cloud_connection = false;

  // A long database write elsewhere: the switch does not wait for it.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    // The writer is held by another thread, as a long write elsewhere would hold it, until the
    // switch has been answered.
    std::thread holder([&] {
      auto guard = workspace_database::lock_writer(rig.ws->writer());
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock lock(mu);
      // Without this wait the switch could run before the writer is taken and would then succeed.
      cv.wait(lock, [&] { return held; });
    }
    auto busy = flip(rig, id, true);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // The thread is joined before the assertion: a failed assertion returns from the test, and
    // destroying a thread that can still be joined ends the process.
    holder.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "live_transcription_busy");
  }

  auto rejected = journal.sink().events_named("control_rejected");
  // The table's four cases, the configured connection and the held writer make six entries.
  ASSERT_EQ(rejected.size(), cases.size() + 2);
  // A request without a session id is journaled with an empty one, so the field is always there in
  // these entries.
  EXPECT_EQ(rejected[0].fields["session_id"], "");
  EXPECT_EQ(rejected[0].fields["outcome"], "failed");
  EXPECT_EQ(rejected[3].fields["reason_code"], "live_transcription_cloud_mid_session_unsupported");
  EXPECT_TRUE(log_->starts.empty());
  EXPECT_EQ(rig.worker->live_control()->revision, 0u);

  // Without a model the switch journals why and replies the control as it was.
  log_->reason = "live_model_unavailable";
  auto unchanged = flip(rig, id, true);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_EQ((*unchanged)["enabled"], false);
  // A switch skipped for want of a model is not a change, so the revision does not move.
  EXPECT_EQ((*unchanged)["revision"], 0);
  auto skipped = journal.sink().events_named("live_stopped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["reason_code"], "live_model_unavailable");

  ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
  // The id was valid a moment ago; once the recording has stopped it counts as stale.
  auto after_stop = flip(rig, id, true);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error().message, "live_transcription_stale");
}

}  // namespace

namespace {

TEST(StatusItem, ClockAndTextsFollowThePhase) {
  struct Clock {
    double seconds;
    const char* text;
  };
  // Fractions are cut off, so 307.9 s is 5 min 7 s. Hours appear only from 3600 s on: 3723 s is 1
  // h, 2 min and 3 s. Negative and undefined values show zero.
  for (const auto& c : std::vector<Clock>{{0, "00:00"}, {307.9, "05:07"}, {3599, "59:59"}, {3600, "1:00:00"},
                                          {3723, "1:02:03"}, {-4, "00:00"}, {std::nan(""), "00:00"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(recording::status_clock(c.seconds), c.text);
  }
  // The texts are looked up for a fixed language, so the test does not depend on the system's.
  auto english = [](std::string_view key) { return native_texts::lookup_native_text("en", key); };
  auto recording_text = recording::status_item_text("recording", 65, english);
  EXPECT_EQ(recording_text.tooltip, "Vesperlyn \u2014 Recording \u00b7 01:05");
  EXPECT_EQ(recording_text.label, "\u25CF 01:05");
  // The item's name leaves the clock to the label: it changes with the phase alone.
  EXPECT_EQ(recording_text.title, "Vesperlyn \u2014 Recording");
  // One second later the name is still the same, while the label would have changed.
  EXPECT_EQ(recording::status_item_text("recording", 66, english).title, recording_text.title);
  auto paused = recording::status_item_text("paused", 3723, english);
  EXPECT_EQ(paused.tooltip, "Vesperlyn \u2014 Recording paused \u00b7 1:02:03");
  EXPECT_EQ(paused.label, "\u2161 1:02:03");
  EXPECT_EQ(paused.title, "Vesperlyn \u2014 Recording paused");
  auto failed = recording::status_item_text("save_failed", 10, english);
  EXPECT_EQ(failed.tooltip, "Vesperlyn \u2014 Recording needs saving");
  // A recording that needs saving shows a mark instead of the clock, and the ten seconds passed in
  // appear nowhere.
  EXPECT_EQ(failed.label, "!");
  auto idle = recording::status_item_text("idle", 10, english);
  EXPECT_EQ(idle.tooltip, "Vesperlyn");
  EXPECT_EQ(idle.label, "");
}

// An update is posted only when none is waiting and the whole second or the phase has changed. The
// test alternates between leaving the posted task queued and running it to see each condition by
// itself.
TEST_F(RecorderLiveTest, StatusItemUpdatesCoalesceAndFollowWholeSecondsAndPhases) {
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  const int at_start = rig.status_posts;
  EXPECT_GE(at_start, 1);
  // While one update is queued no other is posted.
  rig.record(2000, 0.4f, 0.2f);
  rig.worker->publish_state();
  // Two seconds went by, yet the update posted at the start has not run, so no second one joins
  // it.
  EXPECT_EQ(rig.status_posts, at_start);
  // The main thread ran it: the next whole second posts again, a publication within it does not.
  rig.run_main_tasks();
  rig.record(1000, 0.4f, 0.2f);
  rig.worker->publish_state();
  // Fifty passes and an explicit publication add just one post, as it stays queued from then on.
  EXPECT_EQ(rig.status_posts, at_start + 1);
  rig.run_main_tasks();
  rig.worker->publish_state();
  // The queue is free again, but neither the second nor the phase has changed.
  EXPECT_EQ(rig.status_posts, at_start + 1);
  // Pausing changes the phase within the same second.
  ASSERT_TRUE(rig.worker->handle_action("pause", Value::object()));
  rig.worker->publish_state();
  // The phase alone is enough for a new post, though the clock shows the same second.
  EXPECT_EQ(rig.status_posts, at_start + 2);
}

}  // namespace

namespace {

TEST_F(RecorderLiveTest, AQuitStopWalksItsStagesToCommittedAndIsJournaledAsQuit) {
  runtime_journal::ScopedCapture journal;
  auto& rig = make(false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(500, 0.4f, 0.2f);
  auto quit = std::make_shared<recording::QuitStopState>(std::nullopt, 7, false);
  // The stop is called directly, without the front, so only the recorder's own part of the stages
  // is seen.
  auto memo = rig.worker->stop_recording(quit);
  ASSERT_TRUE(memo) << memo.error().message;
  // The value equals the bare stage: the recorder does not set the finished bit itself.
  EXPECT_EQ(quit->stage_bits(), uint8_t(recording::QuitStopStage::Committed));
  ASSERT_NE(quit->stopping_session(), nullptr);
  // The quit did not name a session, so the recorder fills in the one it is stopping.
  EXPECT_EQ(*quit->stopping_session(), id);
  auto requested = journal.sink().events_named("recording_stop_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].fields["reason"], "quit");
  EXPECT_EQ(requested[0].fields["quit_generation"], 7);

  // A stage already marked finished stays as it is.
  const std::string second = start(rig);
  ASSERT_FALSE(second.empty());
  auto done = std::make_shared<recording::QuitStopState>(std::nullopt, 8, false);
  done->mark_finished();
  // Taken after marking, so the comparison below covers the stage and the finished bit together.
  const uint8_t before = done->stage_bits();
  // The recording is still stopped normally; only the progress marks no longer move.
  ASSERT_TRUE(rig.worker->stop_recording(done));
  EXPECT_EQ(done->stage_bits(), before);
}

}  // namespace
