/*
 * Tests the planner directly on small turn lists, then whole requests against a real workspace in
 * a temporary directory. The fixture writes a 40 s source and normalised file, saves a memo
 * pointing at them and runs build_speaker_previews with the pipeline's normaliser over a fake
 * media core. Tests replace the fake's functions to make normalising fail or to change the memo
 * halfway. Journal entries, the extraction count and the files left in the folder show which path
 * a request took.
 */
#include "speaker_previews/speaker_previews.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/digest.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/wav_reader.h"
#include "pipeline/audio_measure.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_previews/listening_plan.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"
#include "workspace_database/record_store.h"

namespace speaker_previews {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Serves as both memo id and folder name; build_speaker_previews looks for the recording under
// uploads by this id.
constexpr const char* kListenMemo = "44444444-4444-4444-8444-444444444444";

Value t(double start, double end, const char* speaker) { return Value{{"start", start}, {"end", end}, {"speaker", speaker}}; }
// Assigned unless the test says otherwise, since span mode gives solo time to no other state.
Value span(double start, double end, const char* speaker, const char* state = "assigned") {
  Value s = t(start, end, speaker);
  s["speaker_attribution"] = {{"state", state}};
  return s;
}
// Counts the 1,600-sample gaps as cut_clip inserts them: 48,000 and 32,000 samples give 81,600 /
// 16,000 = 5.1 s. The empty case is separate because size() - 1 would wrap round.
double clip_seconds(const std::vector<Excerpt>& ranges) {
  double samples = 0;
  for (const auto& r : ranges) samples += r.end - r.start;
  return (samples + 1600.0 * (ranges.empty() ? 0 : ranges.size() - 1)) / 16000;
}

TEST(ListeningPlan, ClipsTakeTheLongestSoloStretchesUpToFiveSecondsOfSpeech) {
  // 120 s of audio, so the turn from 115 to 200 s below is cut to 5 s.
  constexpr uint64_t kN = 120 * 16000;
  struct Case {
    const char* name;
    Value turns;
    std::map<std::string, double> seconds;  // clip length per id
  };
  // In the third case 64,000 + 9,600 samples are still under 80,000, so the last 0.6 s joins as
  // well: 5.2 s of speech and two gaps make 5.4 s. In the overlap case 2-3 s is lost to both,
  // leaving A 0-2 and B 3-5.
  const Case cases[] = {
      {"30 s alone", Value::array({t(0, 30, "A")}), {{"A", 10.0}}},
      {"3, 2 and 1 s", Value::array({t(0, 3, "A"), t(3, 4, "B"), t(10, 12, "A"), t(20, 21, "A")}), {{"A", 5.1}, {"B", 1.0}}},
      {"4, 0.6 and 0.6 s", Value::array({t(0, 4, "A"), t(5, 5.6, "A"), t(7, 7.6, "A")}), {{"A", 5.4}}},
      {"0.4 s is too short", Value::array({t(2, 2.4, "A")}), {}},
      {"an overlap belongs to neither", Value::array({t(0, 3, "A"), t(2, 5, "B")}), {{"A", 2.0}, {"B", 2.0}}},
      {"own turns overlapping are still alone", Value::array({t(0, 3, "A"), t(2, 5, "A")}), {{"A", 5.0}}},
      {"past the end of the audio", Value::array({t(115, 200, "A")}), {{"A", 5.0}}},
      {"an empty or reversed turn is ignored", Value::array({t(3, 3, "A"), t(4, 2, "B"), t(0, 1, "C")}), {{"C", 1.0}}},
  };
  for (const Case& c : cases) {
    const Plan plan = plan_listening_clips(c.turns, kN, false, Value());
    // Comparing the sizes also catches a speaker that should have had no clip.
    ASSERT_EQ(plan.size(), c.seconds.size()) << c.name;
    for (const auto& [id, seconds] : c.seconds) {
      ASSERT_TRUE(plan.contains(id)) << c.name << " " << id;
      EXPECT_NEAR(clip_seconds(plan.at(id)), seconds, 1e-9) << c.name << " " << id;
    }
  }
  // The stretches of 3 and 2 s reach 80,000 samples together, so the one at 20 s is not taken.
  const Plan three = plan_listening_clips(Value::array({t(0, 3, "A"), t(10, 12, "A"), t(20, 21, "A")}), kN, false, Value());
  EXPECT_EQ(three.at("A"), (std::vector<Excerpt>{{0, 48000}, {160000, 192000}})) << "in time order";
}

// Both spans of A are active from 2 to 3 s, so that second is left out and two stretches remain,
// where turns would give one of 0-5 s. B is long enough but unassigned.
TEST(ListeningPlan, SpansCountOnlyWhenAssignedAndNeverOverlappingThemselves) {
  const Value spans = Value::array({span(0, 3, "A"), span(2, 5, "A"), span(10, 16, "B", "unassigned"), span(20, 26, "C")});
  const Plan plan = plan_listening_clips(spans, 60 * 16000, true, Value());
  EXPECT_EQ(plan.at("A"), (std::vector<Excerpt>{{0, 32000}, {48000, 80000}}));
  EXPECT_FALSE(plan.contains("B"));
  EXPECT_TRUE(plan.contains("C"));
}

// SPEAKER_03 is renamed by the map, while SPEAKER_00 has no entry and keeps its own label. Both
// stretches land under one id, and 5 s of speech takes them both.
TEST(ListeningPlan, LabelsTheLocalMapJoinsGiveOnePreview) {
  const Value turns = Value::array({t(0, 2, "SPEAKER_00"), t(5, 8, "SPEAKER_03")});
  const Plan plan = plan_listening_clips(turns, 60 * 16000, false, Value{{"SPEAKER_03", "SPEAKER_00"}});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.at("SPEAKER_00"), (std::vector<Excerpt>{{0, 32000}, {80000, 128000}}));
}

// The two loud samples sit at the ends: index 0 goes to bucket 0 and index 999 to bucket 55, where
// 16384 / 32768 is 0.5. The empty input checks that no division by zero happens.
TEST(ListeningPlan, PeaksHave56BucketsInZeroToOne) {
  std::vector<int16_t> samples(1000, 0);
  samples[0] = -32768;
  samples[999] = 16384;
  const auto peaks = clip_peaks(samples);
  ASSERT_EQ(peaks.size(), 56u);
  EXPECT_EQ(peaks.front(), 1.0);
  EXPECT_EQ(peaks.back(), 0.5);
  for (double p : peaks) EXPECT_TRUE(p >= 0 && p <= 1);
  EXPECT_EQ(clip_peaks({}).size(), 56u);
}

// The samples repeat a ramp from -15000 to 14700 every 100 samples, so files of equal length are
// identical byte for byte. The function returns void because ASSERT_NE needs that; a failure ends
// only this helper, not the calling test.
void write_wav(const fs::path& path, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 100) * 300 - 15000);
  const std::string bytes = wav_bytes(samples);
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The media core as the pipeline's normaliser sees it, played by the test.
struct PreviewMedia {
  // The duration of the source in seconds; the normaliser refuses one of more than 12 hours.
  std::function<core::Result<double>(const fs::path& source)> validate;
  // False means that the source has no audio stream; an error means that the extraction failed.
  std::function<core::Result<bool>(const fs::path& source, const fs::path& wav)> extract;
};

// Translates the two replaceable functions into the interface the pipeline's normaliser expects.
// It keeps only a reference, so the PreviewMedia must outlive it.
class FakeMedia final : public pipeline::NormalizeMedia {
 public:
  explicit FakeMedia(const PreviewMedia& m) : m_(m) {}
  core::Result<double> validate_source(const fs::path& source, const std::atomic<int32_t>&) override {
    return m_.validate(source);
  }
  Extraction extract_wav(const fs::path& source, const fs::path& out, const std::atomic<int32_t>&) override {
    auto done = m_.extract(source, out);
    if (!done) return {Extracted::Failed, done.error().message};
    return {*done ? Extracted::Ok : Extracted::NoAudio, {}};
  }

 private:
  const PreviewMedia& m_;
};

// Each test gets its own directory and workspace. The member order matters: state_ is declared
// after dir_ and so is destroyed first, before the directory goes.
class ListeningPreviews : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    ASSERT_TRUE(speaker_identity::ensure_speaker_schema(guard->connection()));
  }
  fs::path folder() const { return dir_.path() / "uploads" / kListenMemo; }
  // Takes the writer lock itself, so it must not be called with a guard still held. The memo is
  // returned for a test to edit and save again.
  Value save(Value memo) {
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    EXPECT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
    return memo;
  }
  // With matching_normalized false the memo records another hash, so normalized.wav exists but is
  // passed over and a temporary copy has to be made. Turns should end within the 40 s of audio.
  Value recording(const Value& turns, bool matching_normalized = true) {
    write_wav(folder() / "source.wav", 40);
    write_wav(folder() / "normalized.wav", 40);
    const std::string hash = core::sha256_file_hex(folder() / "normalized.wav").value();
    return save({{"id", kListenMemo},
                 {"title", "t"},
                 {"status", "ready"},
                 {"revision", 1},
                 {"created_at", "2026-01-01T00:00:00+00:00"},
                 {"updated_at", "2026-01-01T00:00:00+00:00"},
                 {"source_kind", "local"},
                 {"source_path", (folder() / "source.wav").string()},
                 {"audio_normalization", {{"normalized_sha256", matching_normalized ? hash : std::string(64, '0')}}},
                 {"provenance", {{"speaker_diarization", {{"turns", turns}}}}}});
  }
  // The fake is wrapped anew on each call, so a test can replace the functions of media_ between
  // runs. Going through normalize_audio_16k lets the tests see the pipeline's own messages.
  core::Result<Value> run() {
    PreviewWorkspace ws{state_->writer(), dir_.path() / "uploads",
                        [this](const fs::path& source, const fs::path& wav) -> core::Status {
                          FakeMedia media(media_);
                          TRY(pipeline::normalize_audio_16k(source, wav, media));
                          return {};
                        }};
    return build_speaker_previews(ws, kListenMemo, "op-1");
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with(".speaker-preview-")) out.push_back(e.path().filename());
    return out;
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  // Counts calls of the default extract function; zero proves that a request used normalized.wav.
  int extractions_ = 0;
  PreviewMedia media_{[](const fs::path&) -> core::Result<double> { return 40.0; },
                      [this](const fs::path&, const fs::path& wav) -> core::Result<bool> {
                        ++extractions_;
                        write_wav(wav, 40);
                        return true;
                      }};
};

TEST_F(ListeningPreviews, EachSpeakerGetsAClipAndARepeatReusesThePlan) {
  recording(Value::array({t(0, 30, "SPEAKER_00"), t(30, 33, "SPEAKER_01")}));
  runtime_journal::ScopedCapture journal;
  auto first = run();
  ASSERT_TRUE(first) << first.error().message;
  const Value& a = (*first)["speakers"]["SPEAKER_00"];
  EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 10.0);
  ASSERT_EQ(a["peaks"].size(), 56u);
  for (const Value& p : a["peaks"]) EXPECT_TRUE(p.get<double>() >= 0 && p.get<double>() <= 1);
  const auto bytes = core::decode_base64_strict(a["wav"].get<std::string>());
  ASSERT_TRUE(bytes);
  // The 30 s turn is cut to 160,000 samples of two bytes, after a 44-byte header.
  EXPECT_EQ(bytes->size(), 44u + 2 * 160000);
  EXPECT_EQ(extractions_, 0) << "the matching normalised audio is used";

  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  const auto events = journal.sink().events_named("sample_preview");
  // Two runs with two speakers each. Entries 0 and 1 belong to the run that planned, 2 and 3 to
  // the one that read the plan from the cache.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields["regenerated"], true);
  EXPECT_EQ(events[2].fields["regenerated"], false);
  EXPECT_EQ(events[0].fields["segment_count"], 1);
  EXPECT_EQ(events[0].fields["stage"], "read");
}

TEST_F(ListeningPreviews, AStaleNormalisedFileIsReplacedByATemporaryCopyThatGoes) {
  recording(Value::array({t(0, 6, "SPEAKER_00")}), false);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(extractions_, 1);
  EXPECT_TRUE(leftovers().empty());

  // Half a second over 12 hours (43,200 s), so the normaliser refuses the source.
  media_.validate = [](const fs::path&) -> core::Result<double> { return 43200.5; };
  EXPECT_EQ(run().error().message, "Choose a recording shorter than 12 hours");
  media_.validate = [](const fs::path&) -> core::Result<double> { return 40.0; };
  // Writes a file before reporting that there is no audio, so the check on leftovers below covers
  // a failed normalisation that did produce output.
  media_.extract = [](const fs::path&, const fs::path& wav) -> core::Result<bool> {
    write_wav(wav, 1);
    return false;
  };
  EXPECT_EQ(run().error().message, "No audio stream was found in this file");
  EXPECT_TRUE(leftovers().empty());
}

// The change happens inside the normaliser, between the first load and the final check. Only
// updated_at differs, which is enough for a refusal. The function takes the writer lock itself, so
// it depends on the request not holding it while normalising.
TEST_F(ListeningPreviews, ARecordingChangedMidRequestIsRefusedAndLeavesNothing) {
  recording(Value::array({t(0, 6, "SPEAKER_00")}), false);
  media_.extract = [this](const fs::path&, const fs::path& wav) -> core::Result<bool> {
    write_wav(wav, 40);
    // The inner function releases its guard on return, before save takes the lock again.
    Value memo = [&] {
      auto guard = workspace_database::lock_writer_checked(state_->writer());
      return workspace_database::load_record(guard->connection(), "memo", kListenMemo).value();
    }();
    memo["updated_at"] = core::now_rfc3339();
    save(memo);
    return true;
  };
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Recording changed while preparing its preview. Reopen it.");
  EXPECT_TRUE(leftovers().empty());
}

// The turns array is empty and the memo has no spans, so the request ends before planning; one
// entry with zeros is still journalled, and regenerated is false.
TEST_F(ListeningPreviews, WithoutTurnsOrCurrentSpansThereIsNothingToHear) {
  recording(Value::array());
  runtime_journal::ScopedCapture journal;
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Value{{"speakers", Value::object()}}));
  const auto events = journal.sink().events_named("sample_preview");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["segment_count"], 0);
  EXPECT_EQ(events[0].fields["regenerated"], false);
}

// The source_kind check comes before the one for source_path, so the memo is made local again to
// reach the second message.
TEST_F(ListeningPreviews, RecordingsThatAreNotLocalAreRefused) {
  Value memo = recording(Value::array({t(0, 6, "SPEAKER_00")}));
  memo["source_kind"] = "cloud";
  save(memo);
  EXPECT_EQ(run().error().message, "Recording is not available locally");
  memo["source_kind"] = "local";
  memo.erase("source_path");
  save(memo);
  EXPECT_EQ(run().error().message, "Recording source is missing");
}

// The file carries the prefix and ending of a request's own copies. The two recordings beside it
// end in .wav too, but lack the prefix and must stay.
TEST_F(ListeningPreviews, LeftoversOfKilledRequestsAreSweptWithoutTouchingOtherFiles) {
  recording(Value::array());
  write_wav(folder() / ".speaker-preview-1b4e28ba-2fa1-4d2b-883f-0016d3cca427.wav", 1);
  sweep_preview_leftovers(dir_.path() / "uploads");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::exists(folder() / "normalized.wav"));
  EXPECT_TRUE(fs::exists(folder() / "source.wav"));
}

}  // namespace
}  // namespace speaker_previews
