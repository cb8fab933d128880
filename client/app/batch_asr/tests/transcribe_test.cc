/*
 * Runs both window strategies against scripted detector and speech answers and checks the
 * segments, the passage records, the requests sent and the journal. A test scripts the doubles
 * first and then calls run, which writes the samples to the fixture's WAV file and starts the
 * transcription. Legacy tests fill detector.scans and context tests detector.ranges, because each
 * strategy asks the detector through a different method. A test that scripts the detector again
 * for another run sets its call counter back to 0, or the new entries would be looked up at the
 * wrong index.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "batch_asr/context_windows.h"
#include "batch_asr/transcribe.h"
#include "batch_fixture.h"
#include "core/journal.h"
#include "runtime_journal/field_rules.h"

namespace ba = batch_asr;
using namespace batch_fixture;

namespace {

constexpr uint64_t kRate = 16000;

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    input.audio = dir.file("normalized.wav");
    input.base_details = json{{"task_id", "t-1"}};
    input.duration_seconds = 0;
    input.request.speech = &speech;
    input.request.job = &job.hooks;
    input.request.model_id = "base";
    input.detector = &detector;
  }
  // Sets the strategy on both the input and its request, and derives the duration from the sample
  // count so that it agrees with the file: 160 * 16000 samples give 160.0 s. An unknown strategy
  // name is passed on unchecked, so tests can see how it is refused.
  core::Result<ba::BatchAsrResult> run(std::string strategy, const std::vector<int16_t>& samples) {
    write_wav(input.audio, samples);
    input.strategy = strategy;
    input.request.strategy = strategy;
    input.duration_seconds = static_cast<double>(samples.size()) / kRate;
    return ba::transcribe_recording(input);
  }
  // Returns copies, so the entries stay usable after the journal sink is cleared.
  std::vector<runtime_journal::Entry> details(std::string_view reason) {
    std::vector<runtime_journal::Entry> out;
    for (const auto& e : journal.sink().events_named("stage_detail"))
      if (e.fields.value("reason_code", "") == reason) out.push_back(e);
    return out;
  }
  // Fields not set here keep their defaults, so speech_samples and the longest confident run stay
  // 0 and quiet_gain_db stays absent. Tests steer the speech floor through the confident count and
  // the quiet flag.
  static ba::ClearSilenceScan scan(std::vector<ba::VadRange> ranges, uint64_t confident, bool quiet = false) {
    ba::ClearSilenceScan s;
    s.ranges = std::move(ranges);
    s.confident_speech_samples = confident;
    s.quiet_admitted = quiet;
    return s;
  }

  vtest::TempDir dir;
  FakeDetector detector;
  FakeSpeech speech;
  FakeJob job;
  ba::TranscribeInput input;
  runtime_journal::ScopedCapture journal;
};

// A WAV header of any format around `data_bytes` of zeros.
void write_raw_wav(const fs::path& p, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string b = "RIFF";
  // WAV numbers are little-endian, lowest byte first: 16000 is 0x3E80 and goes out as 80 3E 00 00.
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  auto put16 = [&](uint16_t v) { b.push_back(static_cast<char>(v & 0xff)); b.push_back(static_cast<char>(v >> 8)); };
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of
  // the data chunk's header and 64 of data.
  put32(36 + 64);
  b += "WAVEfmt ";
  put32(16);
  put16(tag);
  put16(channels);
  put32(rate);
  // Bytes a second, then bytes a frame: two channels of 16 bits at 16000 Hz give 64000 and 4.
  put32(rate * channels * bits / 8);
  put16(static_cast<uint16_t>(channels * bits / 8));
  put16(bits);
  b += "data";
  put32(64);
  b += std::string(64, '\0');
  std::ofstream(p, std::ios::binary) << b;
}

TEST_F(BatchTest, StrategiesAreNamedExactly) {
  // A missing name selects the legacy strategy, while an empty one is an error, so callers must
  // keep the two apart. Matching is case-sensitive.
  EXPECT_EQ(*ba::parse_window_strategy(std::nullopt), "legacy-vad-islands-v1");
  EXPECT_EQ(*ba::parse_window_strategy("context-v1"), "context-v1");
  EXPECT_EQ(ba::parse_window_strategy("Context-v1").error().message, "Unsupported Whisper window strategy");
  EXPECT_EQ(ba::parse_window_strategy("").error().message, "Unsupported Whisper window strategy");
  EXPECT_EQ(run("other", tone(10)).error().message, "Unsupported Whisper window strategy");
}

TEST_F(BatchTest, AnythingButMono16kHz16BitIntegerIsRefusedBeforeAnyWork) {
  struct Case {
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
  };
  // Three cases spoil a single property: channels, rate or bit width. The 32-bit case also changes
  // the tag to 3, which is IEEE float in WAV.
  for (const Case c : {Case{1, 2, 16000, 16}, Case{1, 1, 44100, 16}, Case{3, 1, 16000, 32}, Case{1, 1, 16000, 24}}) {
    write_raw_wav(input.audio, c.tag, c.channels, c.rate, c.bits);
    for (auto strategy : {"legacy-vad-islands-v1", "context-v1"}) {
      input.strategy = strategy;
      auto r = ba::transcribe_recording(input);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Unexpected normalized audio format");
    }
  }
  // No detector call in any of the eight runs shows that the format is checked before scanning
  // starts.
  EXPECT_EQ(detector.calls, 0);
  input.audio = dir.file("missing.wav");
  EXPECT_FALSE(ba::transcribe_recording(input));
}

TEST_F(BatchTest, AnEmptyRecordingSendsNothing) {
  for (auto strategy : {"legacy-vad-islands-v1", "context-v1"}) {
    auto r = run(strategy, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->segments.empty());
    EXPECT_TRUE(r->passages.empty());
    EXPECT_EQ(r->segmentation["strategy"], strategy);
  }
  EXPECT_TRUE(speech.requests.empty());
  EXPECT_EQ(ba::legacy_descriptor()["vad"], "silero-v6.2-onnx-clear-silence-recording-floor-256ms-quiet-run-1000ms-v1");
  EXPECT_EQ(ba::context_descriptor()["max_semantic_requests_per_window"], 3);
}

TEST_F(BatchTest, ALongIslandBecomesWindowsOfSixtySecondsAndTheRest) {
  // The island runs from 5 to 155 s and is cut at 65 and 125 s, giving windows of 60, 60 and 30 s,
  // or 960000, 960000 and 480000 samples.
  detector.scans = {scan({{5.0, 150.0}}, 100000)};
  auto r = run("legacy-vad-islands-v1", tone(160 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(speech.requests.size(), 3u);
  EXPECT_EQ(speech.requests[0].samples, 960000u);
  EXPECT_EQ(speech.requests[1].samples, 960000u);
  EXPECT_EQ(speech.requests[2].samples, 480000u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(speech.requests[i].details["window_index"], i);
  ASSERT_EQ(r->segments.size(), 3u);
  // The double's default reply covers 0 to 1 s of its request, so the second window's segment
  // starts at 65.0. The reply's leading space is trimmed.
  EXPECT_EQ(r->segments[1], json({{"id", 1}, {"start", 65.0}, {"end", 66.0}, {"text", "hello"}, {"speaker", ""}, {"edited", false}}));
  EXPECT_TRUE(r->passages.empty());
  // Each status gives the window's start, and the percentage is rounded down: 65 / 160 is 40.6 and
  // shows as 40.
  EXPECT_EQ(job.statuses, (std::vector<std::string>{"Transcribing 5 / 160 seconds 3", "Transcribing 65 / 160 seconds 40",
                                                     "Transcribing 125 / 160 seconds 78"}));
  EXPECT_FALSE(fs::exists(dir.file("asr-chunk.wav")));
}

TEST_F(BatchTest, ReplySegmentsAreTrimmedClampedAndChecked) {
  detector.scans = {scan({{1.0, 2.0}}, 100000)};
  // The window is 1 to 3 s. The blank row has no times at all and is still accepted, so blank text
  // is skipped before times are required. The start of -0.5 is raised to 0, giving 1.0. The row
  // from 1.5 to 1.0 ends before it starts, so its end is raised to its start, 2.5.
  speech.answers = {answer_of({json{{"text", "  "}}, segment(-0.5, 0.5, " a "), segment(1.5, 1.0, "b"),
                               segment(1.0, 9.0, "c")})};
  auto r = run("legacy-vad-islands-v1", tone(10 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[0]["start"], 1.0);
  EXPECT_EQ(r->segments[0]["end"], 1.5);
  EXPECT_EQ(r->segments[0]["text"], "a");
  EXPECT_EQ(r->segments[1]["start"], 2.5);
  EXPECT_EQ(r->segments[1]["end"], 2.5);
  EXPECT_EQ(r->segments[2]["end"], 3.0);  // clamped to the window's end

  detector.calls = 0;
  // The same missing start is an error once the row has text.
  speech.answers = {answer_of({json{{"text", "x"}, {"end", 1.0}}})};
  EXPECT_EQ(run("legacy-vad-islands-v1", tone(10 * kRate)).error().message, "Whisper segment start is missing");
  detector.calls = 0;
  speech.answers = {json{{"text", "no segments"}}};
  EXPECT_EQ(run("legacy-vad-islands-v1", tone(10 * kRate)).error().message, "Whisper returned no timestamped segments");
}

TEST_F(BatchTest, PunctuationEverywhereGivesAnEmptyTranscript) {
  detector.scans = {scan({{1.0, 2.0}}, 100000)};
  speech.answers = {answer_of({segment(0, 1, "..."), segment(1, 2, "?!")})};
  auto r = run("legacy-vad-islands-v1", tone(10 * kRate));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->segments.empty());
  ASSERT_EQ(details("no_lexical_output").size(), 1u);
  // The journal still counts the two punctuation rows, although the result holds no segment.
  EXPECT_EQ(details("no_lexical_output")[0].fields["segment_count"], 2);
}

// Two chunks: 600 s and 1 s.
TEST_F(BatchTest, TheConfidentSpeechFloorCoversTheWholeRecording) {
  const auto audio = tone(ba::kScanChunkSamples + kRate);
  struct Case {
    uint64_t second_confident;
    bool quiet;
    size_t segments;
    const char* reason;
  };
  // The floor is 4096 confident samples, 256 ms at 16 kHz, summed over both chunks: 2000 + 2095 =
  // 4095 falls short and 2000 + 2096 = 4096 passes. The last case has the short sum again but
  // passes on the quiet flag of a single chunk.
  for (const Case c : {Case{2095, false, 0, "below_confident_speech_floor"}, Case{2096, false, 2, nullptr},
                       Case{2095, true, 2, "quiet_sustained_speech"}}) {
    detector.calls = 0;
    detector.scans = {scan({{1.0, 1.0}}, 2000), scan({{0.1, 0.2}}, c.second_confident, c.quiet)};
    // Requests and journal entries pile up across cases, and the counts below are for one case
    // only.
    speech.requests.clear();
    journal.sink().clear();
    auto r = run("legacy-vad-islands-v1", audio);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->segments.size(), c.segments) << c.second_confident;
    if (c.reason) {
      const auto d = details(c.reason);
      ASSERT_EQ(d.size(), 1u) << c.reason;
      if (c.segments == 0) {
        EXPECT_EQ(d[0].fields["vad_floor_skipped_count"], 2);
        EXPECT_EQ(d[0].fields["segment_count"], 1);  // the first chunk's window was dropped
      }
    }
    // A recording below the floor still costs one request: the first chunk's window is sent, and
    // its answer is discarded once the whole recording has proved too short of confident speech.
    EXPECT_EQ(speech.requests.size(), c.segments == 0 ? 1u : 2u);
    // The second chunk was scanned on the prefetch thread.
    EXPECT_FALSE(journal.sink().events_named("stage_begin").empty());
  }
}

TEST_F(BatchTest, CancellingWhileThePrefetchScansEndsTheRunAtTheJoin) {
  // Disarmed so that this hook cannot report the cancel itself. The cancel must be noticed through
  // run_state or through pause_point, which still holds the check copied in FakeJob's constructor.
  job.hooks.check_point = []() -> core::Status { return {}; };
  // The first chunk has no speech, so nothing is due to be sent before the second scan. That scan
  // is call 1, the first one in which the prefetch callback runs.
  detector.scans = {scan({}, 0), scan({{0.1, 0.2}}, 5000)};
  detector.during_scan_in_prefetch = [this] { job.run_state = 1; };
  auto r = run("legacy-vad-islands-v1", tone(ba::kScanChunkSamples + kRate));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Processing cancelled; existing results were preserved");
  EXPECT_TRUE(speech.requests.empty());
}

TEST(ContextWindowLayout, Table) {
  struct Case {
    double seconds;
    std::vector<double> lengths;
  };
  // A remainder slightly over 60 s is halved instead of leaving a tiny last window: 61 gives 30.5
  // twice, and 125 takes one full window and halves the other 65. With 90 or 100 s the rest is
  // long enough to stand alone. An empty recording has no windows.
  const std::vector<Case> cases = {{59, {59}}, {60, {60}}, {61, {30.5, 30.5}}, {90, {60, 30}}, {100, {60, 40}},
                                   {125, {60, 32.5, 32.5}}, {0, {}}};
  for (const auto& c : cases) {
    const auto windows = ba::window_layout(static_cast<uint64_t>(c.seconds * kRate));
    std::vector<double> lengths;
    uint64_t expected_start = 0;
    for (auto [s, e] : windows) {
      // Windows must join without gap or overlap, each starting where the one before ended.
      EXPECT_EQ(s, expected_start);
      expected_start = e;
      lengths.push_back(static_cast<double>(e - s) / kRate);
    }
    EXPECT_EQ(lengths, c.lengths) << c.seconds;
  }
}

TEST_F(BatchTest, AWindowWithoutSpeechSendsNothing) {
  detector.ranges = {{{70.0, 5.0}}};  // only the second window of 61 s... of 100 s has speech
  auto r = run("context-v1", ramp(100 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->passages.size(), 2u);
  EXPECT_EQ(r->passages[0]["selection"], "no_vad_candidates");
  EXPECT_EQ(r->passages[0]["vad_selected_source_samples"], json::array());
  EXPECT_EQ(r->passages[1]["selection"], "primary");
  EXPECT_EQ(r->passages[1]["source_samples"], json({960000, 1600000}));
  // Positions count from the start of the recording: 70 s is sample 1120000 and 75 s is 1200000,
  // inside the second window of 60 to 100 s.
  EXPECT_EQ(r->passages[1]["vad_selected_source_samples"], json({{1120000, 1200000}}));
  ASSERT_EQ(speech.requests.size(), 1u);
  EXPECT_EQ(speech.requests[0].samples, 640000u);  // the whole window, not just its speech
  EXPECT_EQ(speech.requests[0].role, "primary");
  ASSERT_EQ(r->segments.size(), 1u);
  // The reply starts at 0.0 of a request that holds the whole window, so the offset is the
  // window's 60 s and not the speech's 70 s.
  EXPECT_EQ(r->segments[0]["start"], 60.0);
  // A window that sends nothing must still close its stage in the journal, with a reason and 0
  // submitted samples.
  bool skipped = false;
  for (const auto& e : journal.sink().events_named("stage_end"))
    if (e.fields["stage"] == "asr_window" && e.fields["outcome"] == "skipped") {
      skipped = true;
      EXPECT_EQ(e.fields["submitted_samples"], 0);
      EXPECT_EQ(e.fields["reason_code"], "no_vad_candidates");
    }
  EXPECT_TRUE(skipped);
}

// Twelve one-second rows that alternate between two texts, so the repeating unit is two rows; the
// recovery test expects exactly that as unit_rows.
json looping_answer() {
  std::vector<json> segs;
  for (int i = 0; i < 12; ++i) segs.push_back(segment(i, i + 1, i % 2 ? "again and again" : "thank you for watching"));
  return answer_of(segs);
}

TEST_F(BatchTest, ALoopingWindowIsAskedAgainInTwoHalves) {
  // At 50 s the recording is a single window. Its halves are 25 s each, or 400000 samples, cut at
  // the window's middle and not around the speech.
  detector.ranges = {{{1.0, 40.0}}};
  speech.answers = {looping_answer(), answer_of({segment(0.0, 2.0, "first half"), segment(3.0, 4.0, "more")}),
                    answer_of({segment(1.0, 2.0, "second half")})};
  auto r = run("context-v1", ramp(50 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(speech.requests.size(), 3u);
  EXPECT_EQ(speech.requests[1].role, "loop_recovery");
  EXPECT_EQ(speech.requests[1].parent, speech.requests[0].call_id);
  EXPECT_EQ(speech.requests[1].samples, 400000u);
  EXPECT_EQ(speech.requests[2].samples, 400000u);
  const json& rec = r->passages.at(0);
  EXPECT_EQ(rec["selection"], "loop_recovery");
  EXPECT_EQ(rec["trigger"], "local_row_loop");
  EXPECT_EQ(rec["anomaly"]["unit_rows"], 2);
  EXPECT_EQ(rec["combined_loop_detected"], false);
  EXPECT_EQ(rec["primary_output"]["truncated"], false);
  ASSERT_EQ(rec["loop_recovery_attempts"].size(), 2u);
  EXPECT_EQ(rec["loop_recovery_attempts"][1]["source_samples"], json({400000, 800000}));
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[2]["id"], 2);
  // The second half starts at 25 s and its row at 1.0 s within it. Ids run on across the halves,
  // so this third segment has id 2.
  EXPECT_EQ(r->segments[2]["start"], 26.0);
  EXPECT_EQ(r->segments[2]["asr_source"]["role"], "loop_recovery");
}

TEST_F(BatchTest, AFailedFirstHalfKeepsTheLoopingPrimary) {
  detector.ranges = {{{1.0, 40.0}}};
  speech.answers = {looping_answer(), core::fail("Whisper request failed: Timeout was reached")};
  auto r = run("context-v1", ramp(50 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  // Once the first half fails, the second is not asked for. The run still succeeds, and all twelve
  // rows of the primary answer are kept.
  EXPECT_EQ(speech.requests.size(), 2u);
  const json& rec = r->passages.at(0);
  EXPECT_EQ(rec["selection"], "primary_loop_unresolved");
  ASSERT_EQ(rec["loop_recovery_attempts"].size(), 1u);
  EXPECT_TRUE(rec["loop_recovery_attempts"][0].contains("failure"));
  EXPECT_EQ(r->segments.size(), 12u);
}

TEST_F(BatchTest, PunctuationOverAWindowFullOfSpeechIsKeptWithoutASecondRequest) {
  detector.ranges = {{{0.0, 50.0}}};
  speech.answers = {answer_of({segment(0, 1, "...")})};
  auto r = run("context-v1", ramp(50 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(speech.requests.size(), 1u);
  // Speech fills the window from 0 to 50 s, so a retry with only the speech would send the same
  // audio again. The punctuation answer is kept as it is.
  EXPECT_EQ(r->passages.at(0)["selection"], "primary_identical_recovery_input");
  EXPECT_EQ(r->segments.size(), 1u);
}

TEST_F(BatchTest, PunctuationIsAskedAgainWithOnlyTheWindowsSpeech) {
  detector.ranges = {{{20.0, 2.0}}};
  speech.answers = {answer_of({segment(0, 1, "...")}), answer_of({segment(0.5, 1.5, "found it")})};
  auto r = run("context-v1", ramp(50 * kRate));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(speech.requests.size(), 2u);
  EXPECT_EQ(speech.requests[1].role, "recovery");
  ASSERT_EQ(speech.requests[1].samples, 32000u);
  // The ramp shows where the audio was cut: sample 320000, at 20 s, holds 320000 mod 30000 =
  // 20000. The length of 32000 samples is the 2 s of speech alone.
  EXPECT_EQ(speech.requests[1].audio.front(), static_cast<int16_t>((20 * kRate) % 30000));
  const json& rec = r->passages.at(0);
  EXPECT_EQ(rec["selection"], "recovery");
  EXPECT_EQ(rec["trigger"], "empty_or_punctuation");
  EXPECT_EQ(rec["recovery_call_id"], speech.requests[1].call_id);
  ASSERT_EQ(r->segments.size(), 1u);
  // Times in the retry count from the start of the cut speech, so 0.5 becomes 20.5.
  EXPECT_EQ(r->segments[0]["start"], 20.5);
  EXPECT_EQ(r->segments[0]["end"], 21.5);
}

TEST_F(BatchTest, ARecordingThatChangesAfterTheScanFails) {
  detector.ranges = {{{1.0, 5.0}}};
  // Runs inside the scan, after the run has opened the 50 s recording. The replacement is a
  // well-formed 10 s file, so the run fails on the change itself and not on a broken header.
  detector.during_scan = [this] {
    std::filesystem::resize_file(input.audio, 44 + 2 * 10 * kRate);
    // The header still claims the old length; the rewrite makes it agree with the shorter data.
    write_wav(input.audio, tone(10 * kRate));
  };
  auto r = run("context-v1", ramp(50 * kRate));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Recording changed during transcription; existing results were preserved");
  EXPECT_TRUE(speech.requests.empty());
}

}  // namespace

namespace {

TEST_F(BatchTest, EveryJournalRecordOfBothStrategiesIsAdmitted) {
  const json task{{"task_id", "3f2b9c1e-8d4a-4b6f-9e21-5a7c0d3e8f14"}};
  input.base_details = task;
  // The id is replaced in both places, so records built from the input's details and from the
  // job's view carry the same task.
  job.hooks.task_view = task;
  detector.ranges = {{{1.0, 40.0}}};
  // A looping primary answer followed by two halves, the second of punctuation only, so the
  // recovery records are checked as well.
  speech.answers = {looping_answer(), answer_of({segment(0.0, 2.0, "first half")}), answer_of({segment(1.0, 2.0, "...")})};
  ASSERT_TRUE(run("context-v1", ramp(50 * kRate)));
  detector.calls = 0;
  // 100 confident samples are below the floor of 4096, which brings the floor's own records into
  // the journal.
  detector.scans = {scan({{1.0, 1.0}}, 100, false)};
  ASSERT_TRUE(run("legacy-vad-islands-v1", tone(10 * kRate)));
  // With one live request reported, even a run whose 10000 confident samples clear the floor must
  // fail, so the records of a failing run are covered too.
  speech.live = 1;
  detector.calls = 0;
  detector.scans = {scan({{1.0, 1.0}}, 10000, false)};
  ASSERT_FALSE(run("legacy-vad-islands-v1", tone(10 * kRate)));
  // The journal is not cleared between the runs, so this loop sees the entries of all three.
  for (const auto& e : journal.sink().entries()) {
    std::string dropped;
    // Collects the offending fields for the failure message only; the verdict comes from
    // record_admitted.
    for (const auto& [key, value] : e.fields.items())
      if (!runtime_journal::field_value_valid(key, value)) dropped += " " + key + "=" + value.dump();
    EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.module << " " << e.event << ":" << dropped;
  }
}

}  // namespace
