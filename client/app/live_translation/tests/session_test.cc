/*
 * Drives whole sessions from the outside: utterances or audio go in, and the tests look at the
 * document, the emitted events and the state file. Recorder supplies the ports and counts guards
 * and background turns. The intake tests hold the worker inside its first translation, so that
 * splitting and revisions are seen alone; the session tests let it run, with a fake model server
 * or a stub, and wait for `complete`. The last two tests call phrase_key and attribute_speakers
 * directly, without threads.
 */
#include "live_translation/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/unicode.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "testing/temp_dir.h"
#include "translation/language.h"

namespace live_translation::session_tests {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Shapes one scripted server answer: a chat completion with a single choice that stopped normally.
// The text reaches the engine as a model's raw content, so a test can also script an unusable
// answer.
Value completion(std::string_view content) {
  return Value{{"json", Value{{"choices", Value::array({Value{{"finish_reason", "stop"},
                                                             {"message", Value{{"content", std::string(content)}}}}})}}}};
}

// The fake language-model server as the engine's only server.
class LiveFakeServer final : public translation::ModelServer {
 public:
  explicit LiveFakeServer(std::string base) : base_(std::move(base)) {}
  core::Result<std::string> ensure_alive() override { return base_; }
  std::string access_key() const override { return "live-key"; }
  uint64_t context_tokens() const override { return 4096; }
  Value runtime_descriptor() const override { return Value{{"backend", "fake"}}; }

 private:
  std::string base_;
};

class LiveFakeRuntime final : public translation::ModelRuntime {
 public:
  explicit LiveFakeRuntime(const summary_test::FakeLlmServer& llm) : llm_(llm) {}
  core::Result<std::unique_ptr<translation::ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                                       bool) override {
    std::string base = llm_.base_url();
    // Cuts by length, not by content: base_url() has to end in exactly these three characters, or
    // the address is damaged.
    base.resize(base.size() - 3);  // without "/v1"
    return std::make_unique<LiveFakeServer>(base);
  }
  uint64_t live_session_count() override { return live.load(); }
  bool shutting_down() override { return false; }
  std::atomic<uint64_t> live{0};

 private:
  const summary_test::FakeLlmServer& llm_;
};

// Ports recording what the session does; translation through `translate` when it is set. What they
// record lives as long as the ports do: the session's detached threads let go of them (the live
// guard last) after the session has completed, when a test may be gone.
struct Recorder {
  struct Seen {
    std::mutex mu;
    std::vector<Value> events;
    std::atomic<int> guards_live{0};
    std::atomic<int> guards_taken{0};
    std::atomic<int> background_turns{0};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // References into `seen`, declared after it because members are initialised in this order. They
  // stay right only as long as `seen` keeps pointing to the same object.
  std::atomic<int>& guards_live = seen->guards_live;
  std::atomic<int>& background_turns = seen->background_turns;

  LivePorts ports() {
    LivePorts p;
    p.emit = [s = seen](std::string_view event, const Value& payload) {
      EXPECT_EQ(event, kRecordingTranslationEvent);
      std::lock_guard lock(s->mu);
      s->events.push_back(payload);
    };
    p.enter_live_session = [s = seen]() -> std::shared_ptr<void> {
      ++s->guards_live;
      ++s->guards_taken;
      // The pointer is null, yet the shared_ptr owns a deleter, which runs once when the last copy
      // goes. A held guard therefore compares equal to null; only guards_live tells whether it is
      // still held.
      return std::shared_ptr<void>(nullptr, [s](void*) { --s->guards_live; });
    };
    p.live_session_count = [s = seen] { return static_cast<uint64_t>(s->guards_live.load()); };
    // Counts the guards ever taken and never falls, whereas the session count above goes down
    // again when a guard is dropped.
    p.live_session_generation = [s = seen] { return static_cast<uint64_t>(s->guards_taken.load()); };
    p.wait_background_turn = [s = seen]() -> std::shared_ptr<void> {
      ++s->background_turns;
      // Must not be null, since a null turn means that the local runtimes are shutting down.
      return std::make_shared<int>(0);
    };
    p.preferred_model = [] { return std::string("qwen3.5-2b"); };
    return p;
  }
  // Copies under the lock, because the session's threads may add an event while a test reads.
  std::vector<Value> copy() {
    std::lock_guard lock(seen->mu);
    return seen->events;
  }
};

// Polls for about 10 s (2000 times 5 ms). On a timeout it records a failure but still returns the
// latest document, so the caller's own checks run on and show what state the session was stuck in.
Value wait_complete(LiveTranslationSession& session) {
  for (int i = 0; i < 2000; ++i) {
    Value doc = session.current_state_value();
    if (doc["complete"] == true) return doc;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the worker never completed: " << session.current_state_value().dump();
  return session.current_state_value();
}

// Leaves `words` empty, so no test utterance carries word times; the correction test depends on
// that.
AsrUtterance utterance(std::string text, uint64_t index, bool final, double start = 0, double end = 4) {
  AsrUtterance u;
  u.text = std::move(text);
  u.index = index;
  u.final = final;
  u.start = start;
  u.end = end;
  return u;
}

// A session whose worker never gets an answer: intake alone is under test.
struct IntakeFixture {
  // Declared first and so destroyed last: the session mirrors its document into this directory.
  vtest::TempDir dir;
  Recorder recorder;
  std::shared_ptr<LiveTranslationSession> session;
  std::promise<void> release;
  // A shared future can be waited on by any number of translate calls, and once released it lets
  // all later ones through at once.
  std::shared_future<void> released = release.get_future().share();

  IntakeFixture() {
    LivePorts ports = recorder.ports();
    ports.translate = [f = released](const translation::TranslationRequest&)
        -> core::Result<translation::TranslationOutput> {
      // Holds the worker in its first job until the fixture is torn down, so no translation result
      // can change the phrases while a test compares them.
      f.wait();
      return core::fail("stopped");
    };
    session = *LiveTranslationSession::start(std::move(ports), {"s1", "zh-en", dir.path() / "rec.wav", Value(), 0});
  }
  ~IntakeFixture() {
    // The release has to come first: a worker still waiting in translate could not drain its
    // queue, and wait_complete would run into its timeout. After it, the remaining jobs fail at
    // once with "stopped".
    release.set_value();
    session->signal_worker();
    wait_complete(*session);
  }
  Value phrases() { return session->current_state_value()["segments"]; }
};

TEST(LiveTranslationIntake, GrowingVersionsSplitAtSafeTerminatorsAndCommitOnlyFinalPhrases) {
  IntakeFixture f;
  // The stop in "3.5" is followed by a digit and does not split; the one after "percent" does.
  // That gives "0:0" and, for the open tail, "0:1". The following context is the raw rest of the
  // text, with its leading space.
  f.session->submit_utterance(utterance("We met at 3.5 percent. Then the", 0, false));
  Value phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(phrases[0]["id"], "0:0");
  EXPECT_EQ(phrases[0]["source_text"], "We met at 3.5 percent.") << "a decimal point is no phrase end";
  EXPECT_EQ(phrases[0]["finalized"], false);
  EXPECT_EQ(phrases[0]["start"], 0.0);
  EXPECT_EQ(phrases[0]["end"], 4.0);
  EXPECT_EQ(phrases[0]["following_context"], " Then the");
  EXPECT_EQ(phrases[1]["id"], "0:1");
  EXPECT_EQ(phrases[0]["target_language"], "zh");

  const size_t published = f.recorder.copy().size();
  f.session->submit_utterance(utterance("We met at 3.5 percent. Then the", 0, false));
  EXPECT_EQ(f.recorder.copy().size(), published) << "an unchanged version publishes nothing";

  // The first phrase keeps its words, but what follows it grows from " Then the" to " Then the
  // rest.", and that alone takes its revision from 1 to 2.
  f.session->submit_utterance(utterance("We met at 3.5 percent. Then the rest.", 0, false));
  phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(phrases[0]["source_text"], "We met at 3.5 percent.");
  EXPECT_EQ(phrases[0]["requested_revision"], 2) << "its following context changed: a new revision";
  EXPECT_EQ(phrases[1]["source_text"], "Then the rest.");

  f.session->submit_utterance(utterance("We met at 3.5 percent. Then the rest.", 0, true));
  // Not final and longer than the committed text: the two settled phrases stay at their revisions
  // and only "More" is new, numbered on as ordinal 2.
  f.session->submit_utterance(utterance("We met at 3.5 percent. Then the rest. More", 0, false));
  phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 3u) << "the final version committed both phrases; only the new tail is split";
  EXPECT_EQ(phrases[0]["requested_revision"], 2);
  EXPECT_EQ(phrases[2]["id"], "0:2");
  EXPECT_EQ(phrases[2]["source_text"], "More");

  const Value doc = f.session->current_state_value();
  EXPECT_EQ(doc["revision"], f.recorder.copy().back()["revision"]);
  std::ifstream file(f.dir.path() / kStateFileName);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Compares bytes, not parsed values: the file must hold the compact form of the payload that was
  // emitted last.
  EXPECT_EQ(bytes, core::json::write_compact(f.recorder.copy().back())) << "the file mirrors the last publication";
}

TEST(LiveTranslationIntake, PunctuationAddedToAFinalUtteranceReopensItsLastPhrase) {
  IntakeFixture f;
  f.session->submit_utterance(utterance("我们明天开会", 3, true));
  Value phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 1u);
  EXPECT_EQ(phrases[0]["source_revision"], 1);
  // The same utterance index with only a full stop added. It must replace phrase "3:0" as revision
  // 2 and not leave the stop behind as a phrase "3:1".
  f.session->submit_utterance(utterance("我们明天开会。", 3, true));
  phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 1u);
  EXPECT_EQ(phrases[0]["id"], "3:0");
  EXPECT_EQ(phrases[0]["source_text"], "我们明天开会。");
  EXPECT_EQ(phrases[0]["requested_revision"], 2);
  EXPECT_EQ(phrases[0]["source_language"], "zh");
  EXPECT_EQ(phrases[0]["target_language"], "en");
}

TEST(LiveTranslationIntake, ShortEnglishInAChineseUtteranceAndLongTailsWithoutTerminator) {
  IntakeFixture f;
  f.session->submit_utterance(utterance("我们讨论了今天的预算。OK then", 1, true));
  Value phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(phrases[1]["source_text"], "OK then");
  EXPECT_EQ(phrases[1]["source_language"], "zh") << "two English words inside a Chinese utterance";

  // 200 characters without any terminator become three phrases, five with the two above, and the
  // first of them holds 97 characters. Length alone can thus end a phrase, even in a version that
  // is not final.
  std::string long_tail;
  for (int i = 0; i < 200; ++i) long_tail += "会";
  f.session->submit_utterance(utterance(long_tail, 2, false));
  phrases = f.phrases();
  ASSERT_EQ(phrases.size(), 5u);
  EXPECT_EQ(core::unicode::scalar_count(phrases[2]["source_text"].get<std::string>()), 97u);
}

TEST(LiveTranslationIntake, ACorrectionOfSettledTextWithoutWordTimesOnlySetsTheError) {
  IntakeFixture f;
  f.session->submit_utterance(utterance("First part. Second part.", 0, true));
  const Value before = f.phrases();
  // Changes the first phrase after the final version has settled both. Without word times the new
  // text cannot be placed, so the segments have to stay exactly as they were and only the error
  // tells of the correction.
  f.session->submit_utterance(utterance("Fixed part. Second part.", 0, false));
  const Value doc = f.session->current_state_value();
  EXPECT_EQ(doc["error"], kCorrectionNeedsAlignment);
  EXPECT_EQ(doc["segments"], before);
}

TEST(LiveTranslationSession, TranslatesPhrasesThroughTheModelAndFinishes) {
  vtest::TempDir dir;
  // The answers are handed out in the order of the requests, so the first belongs to "See you
  // tomorrow." This relies on the worker translating one phrase at a time, in order.
  summary_test::FakeLlmServer llm(dir, Value::array({completion("我们明天见。"), completion("Thank you everyone.")}));
  LiveFakeRuntime runtime(llm);
  translation::TranslationEngine engine(runtime);
  Recorder recorder;
  LivePorts ports = recorder.ports();
  // The port refers to the engine on this stack, so the test has to wait until the worker has
  // drained its queue before it returns.
  ports.translate = [&engine](const translation::TranslationRequest& r) { return engine.translate(r); };
  auto session = *LiveTranslationSession::start(std::move(ports), {"s2", "zh-en", dir.path() / "rec.wav", Value(), 0});
  EXPECT_EQ(recorder.guards_live.load(), 1) << "live work is registered while the session has priority";
  session->submit_utterance(utterance("See you tomorrow.", 0, true, 0, 2));
  session->submit_utterance(utterance("谢谢大家。", 1, true, 2, 3));
  session->signal_worker();
  // The repeated signal must change nothing, as the hand-off timer starts once per session.
  session->signal_worker();
  const Value doc = wait_complete(*session);
  EXPECT_EQ(doc["status"], "finished");
  EXPECT_EQ(doc["error"], "");
  ASSERT_EQ(doc["segments"].size(), 2u);
  EXPECT_EQ(doc["segments"][0]["text"], "我们明天见。");
  EXPECT_EQ(doc["segments"][0]["status"], "ready");
  EXPECT_EQ(doc["segments"][0]["model"], "qwen3.5-2b");
  EXPECT_EQ(doc["segments"][1]["text"], "Thank you everyone.");
  // The document says "finished" a moment before the worker's thread lets its priority go.
  for (int i = 0; i < 12'000 && recorder.guards_live.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recorder.guards_live.load(), 0) << "the worker lets its live priority go when it ends";

  const Value received = llm.requests();
  ASSERT_EQ(received.size(), 2u);
  const Value second = *core::json::parse(received[1]["body"].get<std::string>());
  // The source of the first phrase goes along as context for the second, although they come from
  // different utterances and languages.
  EXPECT_NE(second["messages"][0]["content"].get<std::string>().find("Previous source: See you tomorrow."),
            std::string::npos);
  const auto events = recorder.copy();
  // Steps of exactly one show that no publication was lost, repeated or sent out of order.
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i]["revision"].get<uint64_t>(), events[i - 1]["revision"].get<uint64_t>() + 1);
}

TEST(LiveTranslationSession, AFailedPhraseLeavesTheDocumentInError) {
  vtest::TempDir dir;
  // An answer with nothing but a thinking block leaves no translation, so the phrase fails. The
  // document still becomes complete, which is why wait_complete returns here too.
  summary_test::FakeLlmServer llm(dir, Value::array({completion("<think>hmm</think>")}));
  LiveFakeRuntime runtime(llm);
  translation::TranslationEngine engine(runtime);
  Recorder recorder;
  LivePorts ports = recorder.ports();
  ports.translate = [&engine](const translation::TranslationRequest& r) { return engine.translate(r); };
  auto session = *LiveTranslationSession::start(std::move(ports), {"s3", "zh-en", dir.path() / "rec.wav", Value(), 0});
  session->submit_utterance(utterance("这是一个测试。", 0, true));
  session->signal_worker();
  const Value doc = wait_complete(*session);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["error"], translation::kIncompleteAnswer);
  EXPECT_EQ(doc["segments"][0]["status"], "failed");
}

TEST(LiveTranslationSession, AnEmptySessionFinishesAndARestoredDocumentContinues) {
  vtest::TempDir dir;
  Recorder recorder;
  const Value restored{{"session_id", "s4"}, {"revision", 6}, {"pair", "zh-en"}, {"context_tokens", 4096},
                       {"segments", Value::array({Value{{"id", "0:0"}, {"source_id", 0}, {"status", "ready"},
                                                        {"speaker", "A"}, {"text", "Hi"}}})}};
  // These ports have no translate function, and calling an empty one would throw. It works because
  // the restored phrase is already "ready" and no utterance is submitted, so there is nothing to
  // translate.
  auto session = *LiveTranslationSession::start(recorder.ports(), {"s4", "zh-en", dir.path() / "r.wav", restored, 0});
  Value doc = session->current_state_value();
  // One above the restored 6, so the numbering goes on instead of starting again.
  EXPECT_EQ(doc["revision"], 7);
  EXPECT_EQ(doc["status"], "loading");
  EXPECT_EQ(doc["segments"].size(), 1u);
  session->signal_worker();
  EXPECT_EQ(wait_complete(*session)["status"], "finished");

  // The same restored document under another session id: its phrases and revision are not taken
  // over, but its context_tokens value is.
  auto fresh = *LiveTranslationSession::start(recorder.ports(), {"other", "zh-en", dir.path() / "r.wav", restored, 0});
  doc = fresh->current_state_value();
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_EQ(doc["segments"], Value::array());
  EXPECT_EQ(doc["context_tokens"], 4096);
  fresh->signal_worker();
  wait_complete(*fresh);
}

TEST(LiveTranslationSession, TheHandOffLetsLivePriorityGoAndTheWorkerGoesOnInTheBackground) {
  vtest::TempDir dir;
  core::ManualClock clock;
  Recorder recorder;
  LivePorts ports = recorder.ports();
  ports.clock = &clock;
  // Only a background request gets a translation, so a phrase that ends up "ready" proves that the
  // job given up at the hand-off was queued again and not marked as failed.
  ports.translate = [](const translation::TranslationRequest& r) -> core::Result<translation::TranslationOutput> {
    if (r.live) {
      // Live work gives way at the hand-off; the job is tried again as background work.
      while (!r.cancel->cancelled()) std::this_thread::sleep_for(1ms);
      return core::fail(std::string(translation::kYieldedToLive));
    }
    return translation::TranslationOutput{"完成", "en", "zh", "qwen3.5-2b"};
  };
  auto session = *LiveTranslationSession::start(std::move(ports), {"s5", "zh-en", dir.path() / "r.wav", Value(), 0});
  session->submit_utterance(utterance("Done here.", 0, true));
  session->signal_worker();  // the manual clock lets the 8-s timer fire at once
  const Value doc = wait_complete(*session);
  // Needs no waiting loop, unlike the test that finishes with live priority: here the guard goes
  // at the hand-off, before the background work that completes the document.
  EXPECT_EQ(recorder.guards_live.load(), 0);
  EXPECT_EQ(doc["handoff"], "saved-background");
  EXPECT_EQ(doc["status"], "finished");
  EXPECT_EQ(doc["segments"][0]["text"], "完成");
  EXPECT_EQ(doc["segments"][0]["status"], "ready");
  EXPECT_GE(recorder.background_turns.load(), 1);
}

// Never labels a window.
class StuckLabeler final : public SpeakerLabeler {
 public:
  std::optional<std::string> label(std::span<const float>) override { return std::nullopt; }
};

TEST(LiveTranslationSession, PushedAudioIsAveragedToSixteenKilohertzAndNeverBlocks) {
  vtest::TempDir dir;
  Recorder recorder;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  LivePorts ports = recorder.ports();
  ports.open_speaker_labeler = [opened]() -> core::Result<std::unique_ptr<SpeakerLabeler>> {
    opened.wait();  // the speaker thread takes no chunk meanwhile
    return std::unique_ptr<SpeakerLabeler>(std::make_unique<StuckLabeler>());
  };
  auto session = *LiveTranslationSession::start(std::move(ports), {"s6", "zh-en", dir.path() / "r.wav", Value(), 1.0});
  std::vector<float> block(100, 0.5f);
  // Three input samples make one output sample, so a block of 100 gives 33 and its odd sample is
  // not carried into the next block. The counter starts at the offset, 1.0 s or 16000 samples, and
  // ends at 16000 + 3300 = 19300. It also advances for refused chunks, which keeps later audio at
  // its right time.
  for (int i = 0; i < 100; ++i) session->push_audio(block);
  EXPECT_EQ(session->shared()->sample_counter.load(), 16000u + 100u * 33u);
  // With the speaker thread held in opened.wait(), the queue takes 64 chunks and refuses the other
  // 36.
  EXPECT_EQ(session->dropped_audio_chunks(), 100u - kAudioQueueChunks);
  open.set_value();
  session->signal_worker();
  wait_complete(*session);
}

TEST(LiveTranslationOrder, APhraseIsKeyedBySourceAndTheNumberAfterItsLastColon) {
  // "live:7:15" gives 15, and an id without a colon is read whole, so "12" gives 12. A leading
  // plus is accepted. Text that is no number, a number too large for 64 bits and an id that is not
  // a string give 0, as does a negative source_id.
  struct Case {
    Value source_id;
    Value id;
    std::pair<uint64_t, uint64_t> key;
  } cases[] = {{2, "live:7:15", {2, 15}}, {2, "seg-a", {2, 0}},      {-1, "3:+4", {0, 4}},
               {1, "12", {1, 12}},        {1, "0:99999999999999999999", {1, 0}}, {1, 5, {1, 0}}};
  for (const auto& c : cases)
    EXPECT_EQ(phrase_key(Value{{"source_id", c.source_id}, {"id", c.id}}), c.key) << c.id.dump();
}

TEST(LiveTranslationSpeakers, TurnsOfOneLabelCoverAPhraseOnlyWithoutAGap) {
  // Built by hand with no thread running, so attribute_speakers can be called without taking the
  // lock.
  LiveShared s;
  s.document = Value{{"segments", Value::array({Value{{"id", "0:0"}, {"start", 10.0}, {"end", 12.0}}})}};
  struct Case {
    double hole;
    std::string_view status;
  } cases[] = {{0.1, "provisional"}, {0.2, "unknown"}};
  for (const auto& c : cases) {
    // The phrase runs from 10 to 12 s and the hole opens at 11 s, in its middle. A hole of 0.1 s
    // is bridged and both turns count as one speaker; at 0.2 s the cover is broken and the speaker
    // is unknown.
    s.turns = {{9.0, 11.0, "A"}, {11.0 + c.hole, 13.0, "A"}};
    s.speaker_window_end = 13.0;
    attribute_speakers(s);
    EXPECT_EQ(s.document["segments"][0]["speaker_status"], c.status) << c.hole;
  }
  // No hole this time, but A covers 10 to 11 s and B covers 11 to 12 s.
  s.turns = {{9.0, 11.0, "A"}, {11.0, 13.0, "B"}};
  attribute_speakers(s);
  EXPECT_FALSE(s.document["segments"][0].contains("speaker")) << "two labels give no provisional speaker";
  // The phrase ends at 12.0, exactly at the session start, so the boundary itself counts as
  // earlier material. The single turn of A from 9 to 13 s would otherwise cover it completely.
  s.session_start = 12.0;
  s.turns = {{9.0, 13.0, "A"}};
  EXPECT_FALSE(attribute_speakers(s)) << "a phrase ending at the session start is never relabelled";
}

}  // namespace
}  // namespace live_translation::session_tests
