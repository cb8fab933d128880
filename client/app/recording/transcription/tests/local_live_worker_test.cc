/*
 * Runs the real local worker against a loopback server and follows audio from the pushed samples
 * through speech detection and the request to the published segments. A level of 0.5 counts as
 * speech and 0 as silence, so each test places its sentences by pushing blocks of chosen length.
 * The outcome is read from the final state, the event log, the journal and the checkpoint once the
 * worker has ended. Failure tests mostly skip the finish request, since the worker must end by
 * itself.
 */
#include <gtest/gtest.h>

#include "core/journal.h"
#include "recording/state_documents.h"
#include "live_support.h"

namespace recording::transcription {
namespace {

using live_test::LiveRig;

Json reply_of(Json segments, std::string language = "en") {
  return Json{{"segments", std::move(segments)}, {"language", std::move(language)}};
}

// Must run before audio is pushed, or the worker's request could arrive while no reply is set.
void answer(LiveRig& rig, const Json& reply) {
  rig.server.reply("POST", "/v1/audio/transcriptions", {.body = reply.dump(), .content_type = "application/json"});
}

// Merges repeats in a row, so listening, listening, finished becomes listening, finished. The
// tests then don't depend on how often a status is published.
std::vector<std::string> statuses(LiveRig& rig) {
  std::vector<std::string> out;
  for (const auto& p : rig.log->named("recording-transcript")) {
    const std::string s = p["status"];
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST(LocalLiveWorker, FinishRightAfterStartPublishesAndEndsWithoutARequest) {
  LiveRig rig;
  auto session = rig.start();
  request_live_finish(*session);
  const auto state = live_test::await_end(*session);
  EXPECT_EQ(state.status, "finished");
  EXPECT_EQ(statuses(rig), (std::vector<std::string>{"listening", "finished"}));
  EXPECT_TRUE(rig.server.requests().empty());
  auto stored = live_transcription::read_live_transcript(rig.checkpoint());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "finished");
  // No audio was processed, so the interval is closed where it began.
  EXPECT_EQ(stored->live_intervals.back()["end"], 0.0);
}

// The checkpoint written when a pause or a finish is published cannot be written (a folder
// stands where the file goes): the writer's message ends the worker.
TEST(LocalLiveWorker, ACheckpointOfAPauseOrFinishThatCannotBeWrittenEndsTheWorker) {
  for (bool pause : {true, false}) {
    LiveRig rig;
    // The child makes the folder non-empty, so it cannot simply be replaced by a file.
    std::filesystem::create_directories(rig.checkpoint() / "occupied");
    // Calling the writer directly proves that the write really fails here, and yields the exact
    // message the worker is expected to pass on.
    const auto refused = ::recording::write_live_checkpoint_file(rig.checkpoint(), ::recording::LiveTranscriptCheckpoint{});
    ASSERT_FALSE(refused);
    auto session = rig.start();
    if (pause)
      pause_live_transcription(*session);
    else
      request_live_finish(*session);
    const auto state = live_test::await_end(*session);
    EXPECT_EQ(state.status, "error") << pause;
    EXPECT_EQ(state.error, refused.error().message) << pause;
    EXPECT_TRUE(rig.server.requests().empty());
  }
}

TEST(LocalLiveWorker, ASentenceIsSentFilteredMappedAndPublished) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  // One segment for each outcome, on a window that starts at 0.7 s. The first is kept and trimmed,
  // and the second has a blacklisted text. "ghost" falls at 1.9 s, within the speech, so its
  // probabilities must discard it. "in the pad" falls at 2.2 s, after the speech ended at 2.0 s.
  answer(rig, reply_of(Json::array({
                  {{"start", 0.3}, {"end", 1.2}, {"text", "  Good morning  "}},
                  {{"start", 1.2}, {"end", 1.3}, {"text", "Thanks for watching!"}},
                  {{"start", 1.2}, {"end", 1.25}, {"text", "ghost"}, {"no_speech_prob", 0.9}, {"avg_logprob", -2}},
                  {{"start", 1.5}, {"end", 1.55}, {"text", "in the pad"}},
              })));
  auto session = rig.start();
  push_live_samples(*session, LiveRig::audio(1.0, 0.0f));
  push_live_samples(*session, LiveRig::audio(1.0, 0.5f));  // speech 1 s to 2 s
  push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
  const auto drained = drain_live_transcription(*session);
  (void)drained;
  const auto state = await_live_finalizer(*session);
  EXPECT_EQ(state.status, "finished");
  ASSERT_EQ(rig.server.requests().size(), 1u);
  ASSERT_EQ(state.segments.size(), 1u) << state.to_json();
  const auto& seg = state.segments[0];
  EXPECT_EQ(seg.id, 0u);
  EXPECT_EQ(seg.text, "Good morning");
  EXPECT_TRUE(seg.finalized);
  // The window starts 300 ms before the speech at 1 s.
  EXPECT_NEAR(seg.start, 0.7 + 0.3, 0.05);
  // The reply's times count from the start of the window, so 1.2 lands at 1.9 s of the recording.
  EXPECT_NEAR(seg.end, 0.7 + 1.2, 0.05);
  EXPECT_EQ(state.live_metrics["request_count"], 1);
  EXPECT_EQ(state.live_metrics["sentence_count"], 1);
  EXPECT_EQ(state.live_metrics["blacklist_hits"], 1);
  EXPECT_EQ(state.live_metrics["discarded_segments"], 3);  // blacklist, doubtful, silence
  EXPECT_EQ(state.live_metrics["silent_text_hits"], 1);
  // The reply did name a language, "en", but the state keeps the requested "auto" until enough
  // speech has been heard.
  EXPECT_EQ(state.language, "auto");  // 1 s of speech does not lock the language
  std::vector<std::string> reasons;
  for (const auto& e : journal.sink().events_named("segment_discarded")) reasons.push_back(e.fields["reason_code"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"blacklist", "no_speech_low_confidence", "vad_silence"}));
  const auto sentences = rig.log->named("recording-whisper-sentence");
  ASSERT_EQ(sentences.size(), 1u);
  // The announced end is that of the detected speech, 2.0 s, and not the 1.9 s at which the kept
  // text ends.
  EXPECT_NEAR(sentences[0]["sentence_end_seconds"].get<double>(), 2.0, 0.04);
  EXPECT_EQ(journal.sink().events_named("decoder_ready").size(), 1u);
  EXPECT_TRUE(rig.runtime->live_flag);
  // Both counters belong to the whole process, so a recogniser or session left registered here
  // would show up in later tests.
  EXPECT_EQ(inference_queue::LIVE_RECOGNISERS.load(), 0u);
  EXPECT_EQ(inference_queue::LIVE_SESSIONS.load(), 0u);
}

// The checkpoint written after a window cannot be written (a folder stands where the file goes):
// the writer's message ends the worker, the window's segment stays and no sentence is announced.
TEST(LocalLiveWorker, AWindowWhoseCheckpointCannotBeWrittenEndsTheWorkerWithTheWritersMessage) {
  LiveRig rig;
  answer(rig, reply_of(Json::array({{{"start", 0.3}, {"end", 1.2}, {"text", "Good morning"}}})));
  std::filesystem::create_directories(rig.checkpoint() / "occupied");
  const auto refused = ::recording::write_live_checkpoint_file(rig.checkpoint(), ::recording::LiveTranscriptCheckpoint{});
  ASSERT_FALSE(refused);
  auto session = rig.start();
  push_live_samples(*session, LiveRig::audio(1.0, 0.0f));
  push_live_samples(*session, LiveRig::audio(1.0, 0.5f));
  // No finish is requested: the silence after the speech is enough to end the sentence and send
  // its window.
  push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
  const auto state = live_test::await_end(*session);
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, refused.error().message);
  ASSERT_EQ(rig.server.requests().size(), 1u);
  // The segment enters the state before the checkpoint is written and the sentence is announced
  // after it. A failed write therefore leaves the segment in place and the announcement out.
  ASSERT_EQ(state.segments.size(), 1u) << state.to_json();
  EXPECT_EQ(state.segments[0].text, "Good morning");
  EXPECT_TRUE(rig.log->named("recording-whisper-sentence").empty());
}

TEST(LocalLiveWorker, ThreeSecondsOfSpeechLockTheLanguage) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  // The server answers with a language name, while the state must hold the code "en".
  answer(rig, reply_of(Json::array({{{"start", 0.5}, {"end", 3.0}, {"text", "hello there"}}}), "English"));
  auto session = rig.start();
  push_live_samples(*session, LiveRig::audio(0.5, 0.0f));
  // 3.2 s of speech passes the three seconds needed, where the single second in the sentence test
  // above does not.
  push_live_samples(*session, LiveRig::audio(3.2, 0.5f));
  push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
  request_live_finish(*session);
  const auto state = await_live_finalizer(*session);
  EXPECT_EQ(state.language, "en");
  EXPECT_EQ(journal.sink().events_named("language_locked").size(), 1u);
}

TEST(LocalLiveWorker, AReplacedServerGetsTheWindowOnceMore) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  vtest::LoopbackServer second;
  // The fake runtime hands out the first endpoint until replace() moves it on to this one.
  rig.runtime->endpoints.push_back(second.url("/v1"));
  // The handler takes its own shared pointer, so it does not need the rig to reach the runtime.
  auto runtime = rig.runtime;
  rig.server.handle("POST", "/v1/audio/transcriptions", [runtime](const httplib::Request&, httplib::Response& res) {
    // The switch has to come before the error reply. When the worker sees the 500 its endpoint is
    // then no longer current, which is what allows the second attempt.
    runtime->replace();  // the server went away while it answered
    res.status = 500;
  });
  second.reply("POST", "/v1/audio/transcriptions",
               {.body = reply_of(Json::array({{{"start", 0.3}, {"end", 1.0}, {"text", "again"}}})).dump(),
                .content_type = "application/json"});
  auto session = rig.start();
  push_live_samples(*session, LiveRig::audio(1.0, 0.5f));
  push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
  request_live_finish(*session);
  const auto state = await_live_finalizer(*session);
  EXPECT_EQ(state.status, "finished") << state.error;
  ASSERT_EQ(state.segments.size(), 1u);
  EXPECT_EQ(state.segments[0].text, "again");
  EXPECT_EQ(second.requests().size(), 1u);
  // One retry and one request to the second server show that the window was repeated once and not
  // more.
  EXPECT_EQ(journal.sink().events_named("stage_retry").size(), 1u);
}

TEST(LocalLiveWorker, FailuresWhileTheServerStaysCurrentEndTheWorker) {
  struct Case {
    vtest::Reply reply;
    std::string message;
  };
  // Each case fails one step later than the one before: the HTTP status, then parsing the body,
  // then the type of "segments", which is an object here instead of an array.
  const Case cases[] = {
      {{.status = 500, .body = "{}"}, "Local Whisper request failed"},
      {{.status = 200, .body = "not json"}, "Invalid local Whisper response"},
      {{.status = 200, .body = R"({"segments":{}})"}, "Whisper returned no timestamped segments"},
  };
  for (const auto& c : cases) {
    runtime_journal::ScopedCapture journal;
    LiveRig rig;
    rig.server.reply("POST", "/v1/audio/transcriptions", c.reply);
    auto session = rig.start();
    push_live_samples(*session, LiveRig::audio(1.0, 0.5f));
    push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
    const auto state = live_test::await_end(*session);
    EXPECT_EQ(state.status, "error");
    EXPECT_EQ(state.error, c.message);
    // The endpoint is still current after the failure, so the worker gives up after a single
    // request without a retry.
    EXPECT_EQ(rig.server.requests().size(), 1u);
    EXPECT_TRUE(journal.sink().events_named("stage_retry").empty());
    EXPECT_EQ(journal.sink().events_named("window_failed").size(), 1u);
    auto stored = live_transcription::read_live_transcript(rig.checkpoint());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->error, c.message);
    EXPECT_EQ(inference_queue::LIVE_RECOGNISERS.load(), 0u);
  }
}

TEST(LocalLiveWorker, AHeldQueueTimesOutOnceThenEndsTheWorker) {
  runtime_journal::ScopedCapture journal;
  LiveRig rig;
  // Keeps the inference queue occupied for the whole test, so the worker cannot get its turn.
  auto held = inference_queue::acquire(rig.queue);
  auto session = rig.start();
  push_live_samples(*session, LiveRig::audio(1.0, 0.5f));
  push_live_samples(*session, LiveRig::audio(2.0, 0.0f));
  const auto state = live_test::await_end(*session);
  EXPECT_EQ(state.error, kTranscribeSavedAudioAfterward);
  const auto timeouts = journal.sink().events_named("inference_lock_timeout");
  // The first timeout is counted and the worker tries again; the second ends it with the message
  // about the saved audio.
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0].fields["count"], 1);
  EXPECT_EQ(timeouts[1].fields["count"], 2);
  EXPECT_EQ(state.live_metrics["lock_timeouts"], 2);
  // The turn in the queue comes before the request, so nothing reaches the server.
  EXPECT_TRUE(rig.server.requests().empty());
}

}  // namespace
}  // namespace recording::transcription
