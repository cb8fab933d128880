/*
 * Drives live sessions through their calls for start, push, pause, resume, finish and drop, and
 * checks what ends up in the shared queue, the shared state, the journal and the checkpoint file.
 * Tests of the capture side replace the worker with a thread that exits at once, so messages stay
 * in the queue to be counted and popped. The tests with a real worker wait for its end before they
 * read the final state, because the worker writes that same state. Where journal events are
 * checked, the capture is created before the session, so that events from the start itself are
 * recorded too.
 */
#include "recording/transcription/live_session.h"

#include <gtest/gtest.h>

#include "core/fs.h"

#include "core/journal.h"
#include "live_support.h"

namespace recording::transcription {
namespace {

using live_test::LiveRig;

// A session whose worker never reads its queue: what the capture side does, alone.
struct StalledSession {
  explicit StalledSession(std::string model = "large-v3-turbo-q5_0") {
    auto e = rig.env();
    // The replacement drops the worker function it is handed but still gives back a real thread,
    // so the start succeeds while nothing pops the queue.
    e.spawn_thread = [](std::function<void()>) { return std::thread([] {}); };
    LiveStartOptions o;
    o.session_id = "session-1";
    o.recording_path = rig.recording_path();
    o.model_id = std::move(model);
    session = start_live_transcription(std::move(e), std::move(o));
  }
  LiveAudioQueue& queue() { return *session->shared()->audio; }
  // Returns a copy made under the lock, so a test can keep it and compare it with the state after
  // a later push.
  LiveTranscriptState state() {
    std::lock_guard lock(*session->shared()->state_mu);
    return *session->shared()->state;
  }
  // Declared before the session, so it is destroyed after it: the recording path lies in the rig's
  // temporary folder and the environment came from the rig.
  LiveRig rig;
  std::unique_ptr<LiveTranscription> session;
};

TEST(LiveSession, PushCutsTheAudioInto100MsMessages) {
  StalledSession s;
  // One message is 4800 samples, 100 ms at 48 kHz. With 4799 nothing is queued yet; the single
  // sample pushed next completes the message.
  push_live_samples(*s.session, std::vector<float>(4799, 0.1f));
  EXPECT_EQ(s.queue().size(), 0u);
  push_live_samples(*s.session, std::vector<float>(1, 0.1f));
  EXPECT_EQ(s.queue().size(), 1u);
  // 10000 is 2 * 4800 + 400, so two more messages join the first and 400 samples wait as pending.
  // The accepted and submitted counts leave those 400 out until they are queued.
  push_live_samples(*s.session, std::vector<float>(10000, 0.1f));
  EXPECT_EQ(s.queue().size(), 3u);
  EXPECT_EQ(s.session->pending_samples(), 400u);
  EXPECT_EQ(s.session->accepted_samples(), 3u * 4800u);
  EXPECT_EQ(s.session->shared()->submitted_samples.load(), 3u * 4800u);
  // Empties the queue, so the pops below see just what pause and resume add.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.queue().try_pop()->samples.size(), 4800u);

  // Pause must first flush the 400 waiting samples as a short message and then queue its marker.
  // In the other order, audio from before the pause would reach the worker after it.
  pause_live_transcription(*s.session);
  auto rest = s.queue().try_pop();
  EXPECT_EQ(rest->kind, LiveAudioMessage::Kind::Samples);
  EXPECT_EQ(rest->samples.size(), 400u);
  EXPECT_EQ(s.queue().try_pop()->kind, LiveAudioMessage::Kind::Pause);
  resume_live_transcription(*s.session);
  EXPECT_EQ(s.queue().try_pop()->kind, LiveAudioMessage::Kind::Resume);
}

TEST(LiveSession, AFullQueueEndsLiveTranscriptionWithTheModelsMessage) {
  struct Case {
    std::string model;
    size_t capacity;
    std::string_view message;
  };
  // The model id decides both the capacity and the message, with no cloud configuration given. At
  // 100 ms a message, 512 entries hold 51.2 s of audio and 64 entries hold 6.4 s.
  for (const Case& c : {Case{"large-v3-turbo-q5_0", 512, kTranscribeSavedAudioAfterward},
                        Case{"some-cloud-model", 64, kCouldNotKeepUp}}) {
    // A new capture for each case starts the event counts at zero, so the first model's failure is
    // not counted again for the second.
    runtime_journal::ScopedCapture journal;
    StalledSession s(c.model);
    EXPECT_EQ(s.session->queue_capacity(), c.capacity);
    // Exactly one message long, so each push makes one queue entry and leaves nothing pending.
    const std::vector<float> block(4800, 0.1f);
    for (size_t i = 0; i < c.capacity; ++i) push_live_samples(*s.session, block);
    // A queue filled to exactly its capacity is not a failure yet. The status is still the one set
    // at the start, since no worker runs to change it.
    EXPECT_EQ(s.state().status, "loading");
    // Read just before the overflow, to show that the failure raises the revision by one in a
    // single update.
    const uint64_t revision = s.state().revision;
    push_live_samples(*s.session, block);  // one too many: dropped, never waited for
    const auto state = s.state();
    EXPECT_EQ(state.status, "error");
    EXPECT_EQ(state.error, c.message);
    EXPECT_EQ(state.revision, revision + 1);
    // The failure also closes the interval that was open, at the time processed so far, so no
    // interval is left without an end.
    EXPECT_EQ(state.live_intervals.back()["end"], state.processed_seconds);
    EXPECT_EQ(s.session->queue_failure(), "queue_full");
    const auto failures = journal.sink().events_named("queue_failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].fields["dropped_samples"], 4800);
    EXPECT_EQ(failures[0].fields["reason_code"], "queue_full");
    EXPECT_EQ(journal.sink().events_named("live_stopped").size(), c.capacity == 512 ? 1u : 0u);
    // Everything later is dropped without a second failure.
    for (int i = 0; i < 5; ++i) push_live_samples(*s.session, block);
    // A finish after the failure must not report it again. The accepted count stays at what was
    // queued, 512 * 4800 = 2457600 samples in the first case, without the dropped blocks.
    request_live_finish(*s.session);
    EXPECT_EQ(journal.sink().events_named("queue_failure").size(), 1u);
    EXPECT_EQ(s.session->accepted_samples(), c.capacity * 4800);
    // The first cancel request names the queue failure, so the overflow itself cancelled the
    // session, ahead of the finish request.
    EXPECT_EQ(journal.sink().events_named("cancel_requested")[0].fields["reason_code"], "queue_failure");
  }
}

TEST(LiveSession, OnlyTheFirstFinishActs) {
  runtime_journal::ScopedCapture journal;
  StalledSession s;
  // Less than one message, so these samples stay pending until the finish flushes them.
  push_live_samples(*s.session, std::vector<float>(100, 0.1f));
  request_live_finish(*s.session);
  // The second finish and the drain both meet a session that is already finishing. Another Finish
  // message or journal entry from either would break the counts below.
  request_live_finish(*s.session);
  (void)drain_live_transcription(*s.session);
  EXPECT_EQ(journal.sink().events_named("finish_requested").size(), 1u);
  EXPECT_EQ(s.queue().size(), 2u);  // the rest of the audio, then one Finish
  EXPECT_EQ(s.queue().try_pop()->samples.size(), 100u);
  EXPECT_EQ(s.queue().try_pop()->kind, LiveAudioMessage::Kind::Finish);
}

TEST(LiveSession, StartSettlesModelLanguageIntervalsAndCloud) {
  LiveRig rig;
  auto e = rig.env();
  // With an empty thread in place of the worker, the state stays as the start built it and can be
  // read below without the lock.
  e.spawn_thread = [](std::function<void()>) { return std::thread([] {}); };
  LiveTranscriptState previous;
  previous.language = "de";
  previous.status = "finished";
  previous.revision = 7;
  previous.segments.push_back({.id = 3, .start = 1, .end = 2, .text = "hallo", .finalized = true});
  // The earlier interval is closed at 4.0 and the resumed one starts at 4.5, so the gap between
  // them must survive as two separate intervals.
  previous.live_intervals.push_back(Json{{"start", 0.0}, {"end", 4.0}});
  LiveStartOptions o;
  o.session_id = "s";
  o.recording_path = rig.recording_path();
  o.previous_state = previous;
  o.start_offset = 4.5;
  // Differs from the earlier state's "de" on purpose: the check below shows that a resumed session
  // keeps the language it already had.
  o.language = "en";
  // An empty id makes the start fall back to its default model.
  o.model_id = "";
  auto resumed = start_live_transcription(e, o);
  {
    const auto& st = *resumed->shared()->state;
    EXPECT_EQ(st.model, "large-v3-turbo-q5_0");
    EXPECT_EQ(st.language, "de");
    EXPECT_EQ(st.status, "loading");
    // The revision goes on from the earlier 7 rather than starting again, so the resumed state
    // counts as newer than the one it came from.
    EXPECT_EQ(st.revision, 8u);
    EXPECT_EQ(st.segments.size(), 1u);
    EXPECT_EQ(st.processed_seconds, 4.5);
    ASSERT_EQ(st.live_intervals.size(), 2u);
    // A null end marks the interval that is still being recorded.
    EXPECT_EQ(st.live_intervals[1], (Json{{"start", 4.5}, {"end", nullptr}}));
  }

  // The model id is still empty, so this time the name has to come from the cloud configuration,
  // which also brings the smaller queue of 64.
  o.previous_state.reset();
  o.cloud_config = Json{{"model_id", "cloud-nova"}, {"provider", "x"}};
  auto cloud = start_live_transcription(e, o);
  const auto& st = *cloud->shared()->state;
  EXPECT_EQ(st.model, "cloud-nova");
  // The whole configuration is kept as the target, and coverage starts at zero because no audio
  // has been submitted.
  EXPECT_EQ(st.cloud, (Json{{"complete", false},
                            {"target", *o.cloud_config},
                            {"segments", Json::array()},
                            {"coverage", {{"submitted_seconds", 0}}}}));
  EXPECT_EQ(cloud->queue_capacity(), 64u);
  const Json value = live_metrics_json(st);
  EXPECT_TRUE(value.contains("cloud"));
  EXPECT_FALSE(value.contains("translation"));
}

TEST(LiveSession, AThreadThatCannotStartLeavesAFailedSessionAndACheckpoint) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  auto e = rig.env();
  // Throws the exception type that std::thread itself throws when the system cannot create a
  // thread. The start must catch it and still return a session that carries the error.
  e.spawn_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  LiveStartOptions o;
  o.session_id = "s";
  o.recording_path = rig.recording_path();
  auto session = start_live_transcription(e, o);
  EXPECT_FALSE(session->has_worker());
  const auto state = finish_live_transcription(*session);
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, "Could not start live transcription: " + core::os_error_text(EAGAIN));
  // A session without a thread counts as joined, so a loop that polls for the worker's end stops
  // at once.
  EXPECT_TRUE(join_live_worker(*session));
  EXPECT_EQ(journal.sink().events_named("worker_spawn_failed").size(), 1u);
  // There is no worker to write the checkpoint, so the failed start has to leave it behind itself.
  auto stored = live_transcription::read_live_transcript(rig.checkpoint());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "error");
  // The record's own text: a translation or cloud state that is null leaves no member.
  auto text = core::fs::read_file(rig.checkpoint());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"translation\""), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"cloud\""), std::string::npos) << *text;
  // A final checkpoint is journaled with what it holds.
  auto persisted = journal.sink().events_named("checkpoint_persisted");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].fields["session_id"], "s");
  EXPECT_EQ(persisted[0].fields["status"], "error");
  EXPECT_EQ(persisted[0].fields["checkpoint_persisted"], true);
  for (const char* field : {"model_id", "revision", "segment_count", "processed_samples"})
    EXPECT_TRUE(persisted[0].fields.contains(field)) << field;
}

// The checkpoint a finished session leaves is the record's text: members in the record's order,
// segment members in theirs, a token's text first, and the empty optional members left out.
TEST(LiveSession, TheFinishedCheckpointIsWrittenInTheRecordsOwnOrder) {
  LiveRig rig;
  auto e = rig.env();
  LiveTranscriptState previous;
  previous.session_id = "session-1";
  previous.language = "en";
  // One segment has tokens and the other has none, so the expected text covers both the written
  // member and the omitted one. A false "finalized" is still written out.
  previous.segments.push_back({.id = 0,
                               .start = 0.5,
                               .end = 1.25,
                               .text = "hi there",
                               .finalized = true,
                               .tokens = {{.text = "hi", .start = 0.5, .end = 0.75}}});
  previous.segments.push_back({.id = 1, .start = 1.5, .end = 2.0, .text = "again", .finalized = false});
  LiveStartOptions o;
  o.session_id = "session-1";
  o.recording_path = rig.recording_path();
  o.previous_state = previous;
  o.start_offset = 2.0;
  auto session = start_live_transcription(e, o);
  // No audio was pushed, so the worker has nothing to recognise and the two earlier segments reach
  // the file unchanged.
  request_live_finish(*session);
  const auto state = live_test::await_end(*session);
  ASSERT_EQ(state.status, "finished");
  auto text = core::fs::read_file(rig.checkpoint());
  ASSERT_TRUE(text);
  // The literal runs on to the opening of the next member, which also pins that nothing stands
  // between the segments and the intervals. Whole seconds keep their decimal, as in 2.0.
  const std::string segments = R"("segments": [
    {
      "id": 0,
      "start": 0.5,
      "end": 1.25,
      "text": "hi there",
      "finalized": true,
      "tokens": [
        {
          "text": "hi",
          "start": 0.5,
          "end": 0.75
        }
      ]
    },
    {
      "id": 1,
      "start": 1.5,
      "end": 2.0,
      "text": "again",
      "finalized": false
    }
  ],
  "live_intervals": [)";
  EXPECT_NE(text->find(segments), std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with("{\n  \"session_id\": \"session-1\",\n  \"model\": ")) << *text;
  size_t at = 0;
  for (const char* key : {"\"status\"", "\"error\"", "\"processed_seconds\"", "\"revision\"", "\"segments\"",
                          "\"live_intervals\"", "\"language\"", "\"live_metrics\""}) {
    // The newline and exactly two spaces match top-level members, so a key of the same name nested
    // deeper is not found. Each position must lie beyond the last one, which proves the order.
    const size_t next = text->find(std::string("\n  ") + key);
    ASSERT_NE(next, std::string::npos) << key << *text;
    EXPECT_GT(next, at) << key;
    at = next;
  }
  for (const char* absent : {"\"translation\"", "\"cloud\"", "\"paragraphs\""})
    EXPECT_EQ(text->find(absent), std::string::npos) << absent << *text;
}

TEST(LiveSession, DroppingAnUnfinishedSessionStopsTheWorker) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  auto session = rig.start();
  // Keeps the shared part alive after the session is gone, so the worker's end can still be
  // observed.
  auto shared = session->shared();
  // Nobody asked for a finish, so dropping the session has to cancel the worker. The loop below
  // polls for its end instead of assuming that the drop waited.
  session.reset();
  EXPECT_EQ(journal.sink().events_named("transcriber_dropped").size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!shared->thread_finished.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(shared->thread_finished.load());
  EXPECT_EQ(shared->state->status, "error");
  EXPECT_EQ(shared->state->error, "Live transcription cancelled");
}

TEST(LiveSession, AModelOfNoRuntimeEndsAtOnceWithACheckpoint) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  // The counter is shared by the whole process, so the test compares it with its value before the
  // start rather than with zero.
  const uint64_t sessions = inference_queue::LIVE_SESSIONS.load();
  auto session = rig.start("not-a-live-model");
  const auto state = live_test::await_end(*session);
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, "Choose a supported live transcription model");
  EXPECT_TRUE(live_transcription::read_live_transcript(rig.checkpoint()));
  EXPECT_EQ(inference_queue::LIVE_SESSIONS.load(), sessions);
  // Other events are skipped, so just the relative order of these four is pinned: the lease is
  // released after the decoder is gone and before the worker returns.
  std::vector<std::string> order;
  for (const auto& e : journal.sink().entries())
    if (e.event == "worker_started" || e.event == "run_returned_after_decoder_drop" ||
        e.event == "realtime_lease_released" || e.event == "worker_returning")
      order.push_back(e.event);
  EXPECT_EQ(order, (std::vector<std::string>{"worker_started", "run_returned_after_decoder_drop",
                                             "realtime_lease_released", "worker_returning"}));
}

}  // namespace
}  // namespace recording::transcription
