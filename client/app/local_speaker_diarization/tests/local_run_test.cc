// The local diarisation run: its stages and details in order, its failures, the no-speech result,
// the progress throttle on an injected clock, and whole runs on spoken audio.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json.h"
#include "local_speaker_diarization/local_run.h"
#include "local_vad/local_vad.h"
#include "speaker_audio_support.h"

namespace {

namespace lsd = local_speaker_diarization;
using nlohmann::json;

// Keeps two lists in step: lines[k] names an event and fields[k] holds its JSON. A new kind of
// event must push to both, or detail() returns the fields of another event.
struct Recorded final : lsd::RunEvents {
  std::vector<std::string> lines;  // "Begin vad", "Progress 1/4", ...
  std::vector<json> fields;
  void stage(std::string_view phase, std::string_view name, json f) override {
    lines.push_back(std::string(phase) + " " + std::string(name));
    fields.push_back(std::move(f));
  }
  void progress(int32_t processed, int32_t total) override {
    lines.push_back("Progress " + std::to_string(processed) + "/" + std::to_string(total));
    // Progress has no fields, so a null value takes the slot and keeps the indexes aligned.
    fields.push_back(json());
  }
  // Searches from the newest event back, so a stage reported twice answers with its latest detail.
  // With no match it returns a shared null value, and looking up a key in that const null throws,
  // which fails the test.
  const json& detail(const std::string& stage) const {
    // The test comes before the decrement, so the unsigned index reaches 0 without wrapping and an
    // empty list ends the loop at once.
    for (size_t k = lines.size(); k-- > 0;) {
      if (lines[k] == "Detail " + stage) return fields[k];
    }
    static const json none;
    return none;
  }
  std::vector<std::string> without_progress() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      if (l.rfind("Progress", 0) != 0) out.push_back(l);
    }
    return out;
  }
};

// Each run() builds its ports from the members as they stand, so a test may change verify or
// request between runs. Events pile up in the one recorder until a test assigns a fresh one.
class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override { models = speaker_test::generated_models(5); }
  core::Result<lsd::LocalDiarization> run(const lsd::RunAudio& audio, lsd::SpeechDetector detector = {}) {
    lsd::RunPorts ports;
    ports.events = &events;
    ports.verify_models = verify;
    ports.detect_speech = std::move(detector);
    ports.clock = &clock;
    return lsd::run_local_diarization(models->files, audio, request, ports);
  }
  // Also owns the temporary folder that the model paths point into and where tests put their WAV
  // files, so it has to outlive every run.
  std::unique_ptr<speaker_test::GeneratedModels> models;
  Recorded events;
  core::ManualClock clock;
  lsd::LocalRunRequest request;
  std::function<core::Status()> verify = [] { return core::Status{}; };
};

TEST_F(LocalRun, NoSpeechEndsAfterTheVoiceActivityStageWithAnEmptyResult) {
  const std::vector<float> silence(16000 * 3, 0.0F);
  // With no WAV path the run works on the samples in memory; 3 s at 16 kHz gives the 48000 counted
  // below.
  auto r = run({std::nullopt, silence});
  ASSERT_TRUE(r) << r.error().message;
  // A stage that succeeds reports its Detail after its End. A failed one reports it before, as the
  // next test shows.
  EXPECT_EQ(events.lines, (std::vector<std::string>{"Begin model-validation", "End model-validation", "Detail model-validation",
                                                    "Begin audio-validation", "End audio-validation", "Detail audio-validation",
                                                    "Begin vad", "End vad", "Detail vad"}));
  EXPECT_EQ(events.detail("vad")["error_class"], "no-vad-speech");
  EXPECT_EQ(events.detail("audio-validation")["sample_count"], 48000);
  EXPECT_TRUE(r->turns.empty());
  EXPECT_TRUE(r->embeddings.empty());
  EXPECT_EQ(r->speaker_count, 0U);
  EXPECT_EQ(r->raw_speaker_count, 0);
  EXPECT_EQ(r->backend, "sherpa-onnx");
  // -1 is what the descriptor holds when no speaker count was requested.
  EXPECT_EQ(r->descriptor["num_clusters"], -1);
  // The threshold is 1.1 held as a float and widened to double, so the nearest float shows
  // through. Comparing with 1.1 would fail.
  EXPECT_EQ(r->descriptor["clustering_threshold"].get<double>(), 1.100000023841858);
  EXPECT_EQ(events.fields[1]["outcome"], "success");
  EXPECT_EQ(events.fields[1]["reason_code"], "complete");
  // Begin and End of a stage carry the same span id, which is how the two are paired. Its 36
  // characters are the length of a hyphenated UUID.
  EXPECT_EQ(events.fields[0]["span_id"], events.fields[1]["span_id"]);
  EXPECT_EQ(events.fields[0]["span_id"].get<std::string>().size(), 36U);
}

TEST_F(LocalRun, FailuresEndTheirStageWithTheirErrorClassAndText) {
  verify = [] { return core::Status(core::fail("Speaker diarization models are not installed or have an unexpected size; install them in Settings")); };
  // The empty audio is not reached, because model validation fails first and ends the run.
  auto r = run({std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Speaker diarization models are not installed or have an unexpected size; install them in Settings");
  EXPECT_EQ(events.lines, (std::vector<std::string>{"Begin model-validation", "Detail model-validation", "End model-validation"}));
  EXPECT_EQ(events.detail("model-validation")["error_class"], "model-validation-failed");
  EXPECT_EQ(events.detail("model-validation")["models_ready"], false);

  verify = [] { return core::Status{}; };
  // Without a fresh recorder, detail() could answer from the previous run for a stage that this
  // run did not reach.
  events = {};
  const auto stereo = models->dir.file("stereo.wav");
  // The rate and sample format are the accepted ones; the second channel alone makes this file
  // invalid.
  speaker_test::write_pcm16_wav(stereo, std::vector<float>(1600, 0.1F), 16000, 2);
  r = run({stereo, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Speaker diarization requires normalized 16 kHz mono PCM16 audio");
  EXPECT_EQ(events.detail("audio-validation")["error_class"], "audio-invalid");
  EXPECT_EQ(events.lines.back(), "End audio-validation");

  events = {};
  // The injected detector fails, so the samples only have to pass audio validation. The error
  // class is set by the stage, not taken from the detector.
  r = run({std::nullopt, std::vector<float>(16000, 0.1F)}, [](std::span<const float>) -> core::Result<std::vector<local_vad::SpeechRange>> {
    return core::fail("voice activity failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(events.detail("vad")["error_class"], "vad-inference-failed");

  // A model that passed verification but that the engine cannot load fails creating the diarizer.
  events = {};
  { std::ofstream(models->files.segmentation, std::ios::binary | std::ios::trunc) << "not a model"; }
  // The detector claims speech over the whole second of audio, which carries the run past voice
  // activity to the point where the broken model is loaded.
  r = run({std::nullopt, std::vector<float>(16000, 0.1F)}, [](std::span<const float>) -> core::Result<std::vector<local_vad::SpeechRange>> {
    return std::vector<local_vad::SpeechRange>{{0.0, 1.0}};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not initialize the local speaker diarization model");
  // The verify stub accepts the overwritten file, so the fault appears at the diarizer stage and
  // not at validation.
  EXPECT_EQ(events.detail("model-validation")["models_ready"], true);
  EXPECT_EQ(events.detail("diarizer-initialize")["error_class"], "diarizer-initialization-failed");
  EXPECT_EQ(events.lines.back(), "End diarizer-initialize");
  EXPECT_NE(events.fields.back()["outcome"], "success");
}

TEST_F(LocalRun, TheDescriptorCarriesTheRequestedCountAndThreads) {
  const auto d = lsd::diarization_descriptor(3, 4, "s", "e");
  EXPECT_EQ(d["num_clusters"], 3);
  EXPECT_EQ(d["num_threads"], 4);
  EXPECT_EQ(d["segmentation_sha256"], "s");
  EXPECT_EQ(d["window_shift_ratio"], 0.1);
  EXPECT_EQ(d["small_cluster_seconds"], 3.0);
  // The written text is checked too, since the shortest form that reads back to the same double is
  // what ends up in stored JSON.
  EXPECT_EQ(core::json::write_compact(d["clustering_threshold"]), "1.100000023841858");
  EXPECT_EQ(d["embedding_sha256"], "e");
  // The speaker prefilter is named by the voice-activity contract the run scans with.
  EXPECT_EQ(d["vad"], local_vad::benchmark_contract_descriptor());
  EXPECT_EQ(d["vad"]["contract"], "silero-v6.2-onnx-asrbenchmark-v2");
  EXPECT_EQ(lsd::diarization_descriptor(std::nullopt, 1, "s", "e")["num_clusters"], -1);
  // Members in byte order, as the program writes dynamic objects.
  std::vector<std::string> keys;
  // Keys are gathered in the object's own iteration order, so the check below sees the order in
  // which they would be written.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(LocalRun, AModelPathHoldingANulByteIsRefusedNotCutShort) {
  const auto& audio = speaker_test::two_voice_conversation();
  if (audio.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg could not make the audio";
  lsd::SpeakerModelFiles files = models->files;
  // Unlike in run(), verify_models and detect_speech stay empty here.
  lsd::RunPorts ports;
  ports.events = &events;
  ports.clock = &clock;
  std::string with_nul = files.segmentation.native();
  // The NUL is added as a one-character std::string because a plain literal would end at it. The
  // path then reads as the real file name, a NUL and "x", while its C string is just the real
  // name, a file that exists.
  files.segmentation = std::filesystem::path(with_nul + std::string(1, '\0') + "x");
  // Opened as a C string it would name the real file: refused instead.
  auto r = lsd::run_local_diarization(files, {std::nullopt, audio}, request, ports);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Speaker diarization model path is not valid");
  // Refused before the diarizer is created, with no stage open.
  EXPECT_EQ(events.detail("model-validation")["models_ready"], true);
  // The last event closes the voice activity stage and no diarizer stage has begun, so the refusal
  // leaves no Begin without its End.
  EXPECT_EQ(events.lines.back(), "Detail vad");
}

TEST_F(LocalRun, ProgressIsThrottledToOncePerSecondPlusTheLastAndTimesTheSegmentation) {
  Recorded ev;
  const auto start = clock.mono_now();
  clock.advance(std::chrono::milliseconds(700));
  lsd::DiarizerProgressReporter reporter(ev, clock, start, start);
  // Reports come at 700, 900, 1100 and 1300 ms. The first passes and also writes the segmentation
  // detail with the 700 ms since start. The second and third fall within a second of it and are
  // dropped. The fourth is just 600 ms after the first but passes because it is the last, 4 of 4.
  for (int32_t k = 1; k <= 4; ++k) {
    reporter.report(k, 4);
    clock.advance(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"Detail speaker-segmentation", "Progress 1/4", "Progress 4/4"}));
  EXPECT_EQ(ev.fields[0]["elapsed_ms"], 700);

  Recorded single;
  lsd::DiarizerProgressReporter one(single, clock, start, start);
  // With a total of 1 the first report is also the last. Progress is written but no segmentation
  // detail, and the reporter still counts its first report as done.
  one.report(1, 1);
  EXPECT_EQ(single.lines, (std::vector<std::string>{"Progress 1/1"}));
  EXPECT_FALSE(one.first);
}

TEST_F(LocalRun, SpokenAudioRunsEveryStageAndLabelsSpeakersFromZero) {
  const auto& audio = speaker_test::two_voice_conversation();
  if (audio.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg could not make the audio";
  const auto wav = models->dir.file("normalized.wav");
  speaker_test::write_pcm16_wav(wav, audio);
  request.speaker_count = 2;
  auto r = run({wav, {}});
  ASSERT_TRUE(r) << r.error().message;
  // Progress lines are filtered out, so this pins the order of stages and not how often the engine
  // reports. The segmentation, embedding and clustering details fall inside the inference stage,
  // between its Begin and End.
  EXPECT_EQ(events.without_progress(),
            (std::vector<std::string>{"Begin model-validation", "End model-validation", "Detail model-validation",
                                      "Begin audio-validation", "End audio-validation", "Detail audio-validation",
                                      "Begin vad", "End vad", "Detail vad", "Begin diarizer-initialize", "End diarizer-initialize",
                                      "Begin diarizer-inference", "Detail speaker-segmentation", "Detail speaker-embeddings",
                                      "Detail speaker-clustering", "End diarizer-inference", "Detail diarizer-inference",
                                      "Detail cluster-merge", "Begin embedding-inference", "End embedding-inference",
                                      "Detail embedding-inference", "Detail speakers"}));
  EXPECT_EQ(r->descriptor["num_clusters"], 2);
  EXPECT_EQ(events.detail("speakers")["speaker_count"], r->speaker_count);
  ASSERT_FALSE(r->turns.empty());
  const double duration = static_cast<double>(audio.size()) / 16000.0;
  std::vector<std::string> order;
  for (const auto& t : r->turns) {
    EXPECT_GE(t.start, 0.0);
    EXPECT_LT(t.start, t.end);
    EXPECT_LE(t.end, duration);
    EXPECT_EQ(t.speaker.rfind("SPEAKER_0", 0), 0U) << t.speaker;
    // Collects each label when it first appears in the turns, so order[0] is the speaker of the
    // first turn.
    if (std::find(order.begin(), order.end(), t.speaker) == order.end()) order.push_back(t.speaker);
  }
  EXPECT_EQ(order[0], "SPEAKER_00");  // the first voice heard
  // Checked in one direction: an embedding must belong to a speaker who has a turn, but a speaker
  // with too little usable audio may have turns and no embedding.
  for (const auto& e : r->embeddings) EXPECT_NE(std::find(order.begin(), order.end(), e.speaker), order.end());
  // The same run again gives the same bits.
  events = {};
  auto again = run({wav, {}});
  ASSERT_TRUE(again);
  // Turns and embedding values are compared exactly, without a tolerance, so any source of
  // variation between runs fails here.
  EXPECT_EQ(again->turns, r->turns);
  ASSERT_EQ(again->embeddings.size(), r->embeddings.size());
  for (size_t k = 0; k < r->embeddings.size(); ++k) EXPECT_EQ(again->embeddings[k].values, r->embeddings[k].values);
}

}  // namespace
