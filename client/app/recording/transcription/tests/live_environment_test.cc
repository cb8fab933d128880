// The live recogniser's speech runtime and reply rules as the program fills them in: the runtime
// adapter over a real speech runtime and the stand-in speech server started as a real child.
#include "recording/transcription/live_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdlib>
#include <vector>

#include "ask_ai_runtime/child_registry.h"
#include "core/journal.h"
#include "local_ai_runtime/speech_runtime.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "recording/whisper_live/live_request.h"
#include "testing/temp_dir.h"

namespace rt = recording::transcription;
using nlohmann::json;

namespace {

class LiveSpeechRuntimeAdapter : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  std::shared_ptr<rt::LiveSpeechRuntime> live = rt::live_speech_runtime(*runtime);
  std::atomic<bool> stop{false};
};

TEST_F(LiveSpeechRuntimeAdapter, StartsTheServerThatALiveWindowPostsTo) {
  model("base");
  auto endpoint = live->ensure_whisper_server("base", json{{"session_id", "s-1"}}, stop, true);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  EXPECT_TRUE(live->is_current_endpoint(*endpoint));
  auto parts = local_ai_runtime::split_endpoint(*endpoint);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->first.ends_with("/v1"));

  // The live client's request lands on the server's private path below the endpoint.
  auto client = recording::whisper_live::LiveWhisperClient::create(std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().message;
  const std::vector<float> samples(1600, 0.1f);
  const std::span<const float> piece(samples);
  auto wav = recording::whisper_live::encode_wav(std::span(&piece, 1));
  ASSERT_TRUE(wav);
  auto reply = client->transcribe(*endpoint, *wav, "en", "");
  ASSERT_TRUE(reply) << reply.error().message;
  const auto requests = this->requests("base");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/" + parts->second + "/audio/transcriptions");

  // Asked again, the running server is reused.
  auto again = live->ensure_whisper_server("base", json::object(), stop, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *endpoint);
  EXPECT_EQ(starts("base").size(), 1u);
}

TEST_F(LiveSpeechRuntimeAdapter, AStopFlagCancelsTheServerStart) {
  model("base");
  stop = true;
  auto endpoint = live->ensure_whisper_server("base", json::object(), stop, true);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message, rt::kLiveTranscriptionCancelled);
  EXPECT_TRUE(starts("base").empty());
  EXPECT_FALSE(runtime->child_pid());
}

TEST(DefaultLiveEnvironment, ForwardsToTheProgramRuntimeAndTheBatchReplyRules) {
  rt::LiveEnvironment env = rt::default_live_environment(inference_queue::InferenceQueue::create());
  std::atomic<bool> stop{false};
  // The program runtime asks the model store for the model file first: "base" is no catalogue id.
  auto endpoint = env.runtime->ensure_whisper_server("base", json::object(), stop, true);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message, "Unknown speech model");
  EXPECT_FALSE(env.runtime->is_current_endpoint("http://127.0.0.1:9/v1/token"));

  // The reply's times are placed through the window's speech ranges on the recording's time line.
  rt::LiveWindowRequest request;
  request.speech_ranges = {{16000, 32000}, {64000, 80000}};
  request.call_id = "call-1";
  request.input_start = 16000;
  request.input_end = 80000;
  request.window_index = 2;
  const json reply = {{"segments", json::array({json{{"start", 0.5}, {"end", 1.5}, {"text", " across the jump"}}})}};
  auto mapped = env.map_window_segments(reply, request);
  ASSERT_TRUE(mapped) << mapped.error().message;
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_EQ((*mapped)[0]["text"], "across the jump");
  EXPECT_EQ((*mapped)[0]["start"], 1.5);
  EXPECT_EQ((*mapped)[0]["end"], 4.5);
  EXPECT_EQ((*mapped)[0]["asr_source"]["role"], "live-sentence");
  EXPECT_EQ((*mapped)[0]["asr_source"]["call_id"], "call-1");
  EXPECT_EQ((*mapped)[0]["asr_source"]["window_index"], 2);
  auto broken = env.map_window_segments(json{{"segments", json::array({json{{"end", 1.0}, {"text", "x"}}})}}, request);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Whisper segment start is missing");

  // Two rows repeated six times are a loop; the same rows once are not.
  json rows = json::array();
  for (int i = 0; i < 6; ++i) {
    rows.push_back(json{{"start", 2 * i}, {"end", 2 * i + 1}, {"text", "we will be right back"}});
    rows.push_back(json{{"start", 2 * i + 1}, {"end", 2 * i + 2}, {"text", "stay tuned for more"}});
  }
  auto loop = env.detect_row_loop(json{{"segments", rows}});
  ASSERT_TRUE(loop);
  EXPECT_TRUE(*loop);
  rows.erase(rows.begin() + 2, rows.end());
  auto once = env.detect_row_loop(json{{"segments", rows}});
  ASSERT_TRUE(once);
  EXPECT_FALSE(*once);
}

// The live translation's speaker labels start as one timed journal stage: its end says why the
// labels are off (here no model store is set up, or its embedding model is not there).
TEST(DefaultLiveEnvironment, TheLiveSpeakerStartIsOneJournalStage) {
  auto sink = std::make_shared<runtime_journal::MemorySink>();
  auto previous = runtime_journal::set_sink(sink);
  vtest::TempDir dir;
  rt::LiveEnvironment env = rt::default_live_environment(inference_queue::InferenceQueue::create());
  rt::TranslationStart start;
  start.env = &env;
  start.session_id = "s-speakers";
  start.state_path = dir.path() / "r.wav";
  auto session = rt::start_live_translation(start);
  ASSERT_TRUE(session) << session.error().message;
  auto ended = [&] {
    for (const auto& e : sink->events_named("stage_end"))
      if (e.fields.value("stage", "") == "live_speaker_initialization") return std::optional(e.fields);
    return std::optional<json>();
  };
  for (int i = 0; i < 12'000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*session)->signal_worker();
  const auto end = ended();
  runtime_journal::set_sink(previous);
  ASSERT_TRUE(end);
  std::optional<json> begun;
  for (const auto& e : sink->events_named("stage_begin"))
    if (e.module == "chain" && e.fields.value("stage", "") == "live_speaker_initialization") begun = e.fields;
  ASSERT_TRUE(begun);
  EXPECT_EQ((*begun)["session_id"], "s-speakers");
  EXPECT_EQ((*end)["span_id"], (*begun)["span_id"]);
  const std::string outcome = end->value("outcome", "");
  EXPECT_EQ((*end)["reason_code"], outcome == "blocked" ? "speaker_embedding_unverified"
                                                        : "speaker_embedding_initialization_failed");
  EXPECT_TRUE(outcome == "blocked" || outcome == "failed") << outcome;
}

// The live recogniser sees the local runtimes' shut-down at exit, so a session waiting on its
// last window gives up instead of holding the quit. The flag is never cleared, so it is raised in
// a child process of its own.
TEST(DefaultLiveEnvironment, SeesTheLocalRuntimesShuttingDown) {
  rt::LiveEnvironment env = rt::default_live_environment(inference_queue::InferenceQueue::create());
  ASSERT_TRUE(env.is_shutting_down);
  EXPECT_FALSE(env.is_shutting_down());
  EXPECT_EXIT(
      {
        ask_ai_runtime::shutdown_all();
        std::_Exit(env.is_shutting_down() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
