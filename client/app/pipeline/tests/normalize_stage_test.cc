/*
 * Runs run_normalize_stage() against a real temporary directory and checks the files it leaves,
 * the digests it records, the journal events it emits and the exact error texts. The fixture is
 * both the test and the stage's host, so the stage calls back into it for the memo, the data root,
 * the waveform measurement and the media library. The memo is plain JSON held in memory: a run
 * only hands digests to the fixture, and a test must call accept_recorded() before the next run
 * can see them. ScriptedMedia passes work to the real library unless a test sets one of its hooks,
 * and counts extractions so that reuse can be told from a new run.
 */
#include "pipeline/normalize_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A lowercase, hyphenated UUID, the form the stage accepts. It also names the folder under
// uploads, so folder() depends on it.
constexpr const char* kMemoId = "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";

// Appends the low byte first, as WAV headers need whatever the machine's byte order: 44100 is
// 0xAC44 and becomes 44 AC 00 00.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Low byte first as well. Signed samples arrive cast to uint16_t, so -1 is 0xFFFF and is written
// as FF FF.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

// A PCM WAV header; `pcm` is appended as the data (the header may claim more).
std::string wav(uint32_t rate, uint16_t channels, uint32_t data_bytes, const std::string& pcm) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's header make 36, plus the samples.
  put32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, channels);
  put32(s, rate);
  // Bytes per second for 16-bit samples: 44100 * 2 channels * 2 bytes = 176400.
  put32(s, rate * channels * 2);
  put16(s, static_cast<uint16_t>(channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, data_bytes);
  return s + pcm;
}

// Builds a 16-bit stereo WAV with the same sample in both channels. tone(1.0, 440) has 44100
// frames, so 176400 data bytes after a 44-byte header. Changing only hz keeps the file size the
// same.
std::string tone(double seconds, double hz) {
  const uint32_t rate = 44100;
  std::string pcm;
  const auto n = static_cast<uint32_t>(seconds * rate);
  for (uint32_t i = 0; i < n; ++i) {
    // A peak of 8000 stays well inside the int16_t range, so the cast only drops the fraction.
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
    put16(pcm, static_cast<uint16_t>(v));
    put16(pcm, static_cast<uint16_t>(v));
  }
  return wav(rate, 2, static_cast<uint32_t>(pcm.size()), pcm);
}

// The real media library, with hooks around it.
struct ScriptedMedia final : NormalizeMedia {
  MaltorinMedia real;
  int extractions = 0;
  std::optional<core::Result<double>> validation;  // none: the real validation
  // Runs after the output has been written but before the stage gets the result, which lets a test
  // change the source or cancel while the stage is still waiting.
  std::function<void()> during_extract;
  // When set, extract_wav() returns this at once: nothing is written and during_extract does not
  // run.
  std::optional<Extraction> scripted;
  // Takes the place of the real extraction and receives the output path; the result is then Ok
  // whatever it writes.
  std::function<void(const fs::path&)> write_instead;
  core::Result<double> validate_source(const fs::path& s, const std::atomic<int32_t>& cancel) override {
    return validation ? *validation : real.validate_source(s, cancel);
  }
  Extraction extract_wav(const fs::path& s, const fs::path& out, const std::atomic<int32_t>& cancel) override {
    // Counted before the scripted return, so scripted failures count as extractions too.
    ++extractions;
    if (scripted) return *scripted;
    Extraction r{Extracted::Ok, {}};
    if (write_instead) write_instead(out);
    else r = real.extract_wav(s, out, cancel);
    if (during_extract) during_extract();
    return r;
  }
};

class NormalizeStageTest : public ::testing::Test, public NormalizeHost {
 protected:
  // The source must exist before memo_ names it. job_ keeps a pointer to cancel_, so a test that
  // sets cancel_ during a run is seen by the stage.
  void SetUp() override {
    source_ = dir_.file("meeting.wav");
    write_source(tone(1.0, 440));
    memo_ = {{"id", kMemoId}, {"source_path", source_.string()}};
    job_.memo_id = kMemoId;
    job_.request = json::object();
    job_.span_context = {{"memo_id", kMemoId}};
    job_.cancel = &cancel_;
  }
  void write_source(const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the time set below is
    // not overwritten by a late flush.
    std::ofstream(source_, std::ios::binary | std::ios::trunc) << bytes;
    // A distinct modification time, whatever the file system's granularity.
    fs::last_write_time(source_, fs::file_time_type::clock::now() + std::chrono::seconds(++touches_));
  }
  fs::path folder() const { return dir_.path() / "uploads" / kMemoId; }
  fs::path file(const char* name) const { return folder() / name; }
  // An unreadable file gives "<missing>" instead of an error, so a comparison with expected
  // content fails with a readable text.
  std::string read(const fs::path& p) const { return core::fs::read_file(p).value_or("<missing>"); }
  // Stores what the stage recorded, as the service would.
  void accept_recorded() {
    // at() throws if no run has recorded digests yet, so this may only follow a run that reached
    // record_audio_normalization().
    memo_["audio_normalization"] = {{"contract", "normalized-audio-v1"},
                                    {"source_media_sha256", recorded_.at(0)},
                                    {"normalized_sha256", recorded_.at(1)}};
    memo_["asr_complete"] = true;
    memo_["provenance"]["asr"] = {{"source_media_sha256", recorded_.at(0)}, {"normalized_sha256", recorded_.at(1)}};
  }
  core::Result<NormalizedAudio> run() { return run_normalize_stage("normalize", job_, *this); }
  // The capture gathers events from every run in the test, so the last one belongs to the latest
  // run. An empty string means that no source was bound.
  std::string bound_reason() const {
    auto e = capture_.sink().events_named("source_bound");
    return e.empty() ? "" : e.back().fields.value("reason_code", "");
  }

  // NormalizeHost
  core::Result<json> load_memo_for_processing(std::string_view id) override {
    // Also a guard for the invalid id test: a stage that loaded a memo under a refused id would
    // fail here.
    EXPECT_EQ(id, kMemoId);
    return memo_;
  }
  void report_progress(std::string_view, std::string_view phase) override { phases_.emplace_back(phase); }
  core::Status publish_checking(std::string_view step) override {
    steps_.emplace_back(step);
    return {};
  }
  core::Status record_audio_normalization(std::string_view s, std::string_view n) override {
    // Replaced rather than appended, so accept_recorded() takes the digests of the last recording
    // run, source first.
    recorded_ = {std::string(s), std::string(n)};
    return {};
  }
  core::Result<fs::path> data_root() override { return dir_.path(); }
  core::Result<json> measure_normalized_audio(const fs::path&) override {
    ++measures_;
    return json{{"peaks", json::array({0.5, 0.25})}};
  }
  NormalizeMedia& media() override { return media_; }

  vtest::TempDir dir_;
  fs::path source_;
  json memo_;
  NormalizeJob job_;
  std::atomic<int32_t> cancel_{0};
  ScriptedMedia media_;
  std::vector<std::string> phases_, steps_, recorded_;
  int measures_ = 0;
  int touches_ = 0;
  mutable runtime_journal::ScopedCapture capture_;
};

TEST_F(NormalizeStageTest, FirstRunMakesTheFileAndTheSecondReusesIt) {
  auto first = run();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->duration_seconds, 1.0);
  EXPECT_EQ(first->source_sha256, core::sha256_hex(read(source_)));
  EXPECT_EQ(first->normalized_sha256, core::sha256_hex(read(file("normalized.wav"))));
  EXPECT_EQ(recorded_, (std::vector<std::string>{first->source_sha256, first->normalized_sha256}));
  EXPECT_FALSE(fs::exists(file("normalized.partial.wav")));
  EXPECT_EQ(read(file("waveform.json")), R"({"peaks":[0.5,0.25]})");
  EXPECT_EQ(bound_reason(), "cache_miss");
  EXPECT_EQ(steps_, std::vector<std::string>{"Preparing audio"});
  EXPECT_EQ(phases_, std::vector<std::string>{"prepare"});

  // From here the memo carries the digests of the first run, which is what the second run can
  // compare with the files.
  accept_recorded();
  auto second = run();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(media_.extractions, 1);
  EXPECT_EQ(bound_reason(), "cache_hit");
  EXPECT_EQ(measures_, 1);  // an existing waveform file is not rewritten
  auto ends = capture_.sink().events_named("stage_end");
  // Both runs are in the same capture, so index 1 is the run that reused the file.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].fields["outcome"], "success");
}

TEST_F(NormalizeStageTest, ChangedSourceIsRefusedWithoutANewTranscription) {
  ASSERT_TRUE(run());
  accept_recorded();
  const std::string before = read(file("normalized.wav"));
  // Same length and size as before; only the samples and the modification time differ.
  write_source(tone(1.0, 880));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Recording media changed. Explicitly retranscribe to establish a new source; existing text was preserved.");
  EXPECT_EQ(read(file("normalized.wav")), before);
  EXPECT_FALSE(fs::exists(file("normalized.previous.wav")));
  // Still the count from the first run: the refusal comes before any extraction.
  EXPECT_EQ(media_.extractions, 1);
}

TEST_F(NormalizeStageTest, NewTranscriptionRebindsAndKeepsTheFirstPreviousCopy) {
  ASSERT_TRUE(run());
  const std::string first = read(file("normalized.wav"));
  accept_recorded();
  // This flag is what separates this test from the refusal above: with it the changed source is
  // accepted and bound anew.
  memo_["generation"] = {{"needs_asr", true}};
  // The 880 Hz run moves the 440 Hz audio to the previous copy. The 660 Hz run finds that copy and
  // must leave it, so the 880 Hz audio is not kept.
  for (double hz : {880.0, 660.0}) {
    write_source(tone(1.0, hz));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    accept_recorded();
    memo_["generation"] = {{"needs_asr", true}};
  }
  EXPECT_EQ(read(file("normalized.previous.wav")), first);
  EXPECT_NE(read(file("normalized.wav")), first);
}

TEST_F(NormalizeStageTest, FailuresAndCancelLeaveNoPartialAndTheEarlierAudio) {
  ASSERT_TRUE(run());
  const std::string before = read(file("normalized.wav"));
  memo_["generation"] = {{"needs_asr", true}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The first case leaves its 300 Hz source in place for the later ones, yet normalized.wav must
  // still hold the 440 Hz audio in all of them.
  const std::vector<Case> cases = {
      {"source changes during extraction",
       [&] { media_.during_extract = [&] { write_source(tone(1.0, 300)); }; },
       "Recording audio changed; existing text and speaker evidence were preserved. Explicitly retranscribe the "
       "changed recording."},
      {"cancelled during extraction", [&] { media_.during_extract = [&] { cancel_ = 1; }; }, "Processing cancelled"},
      {"no audio stream",
       [&] { media_.scripted = NormalizeMedia::Extraction{NormalizeMedia::Extracted::NoAudio, {}}; },
       "No audio stream was found in this file"},
      {"extraction error",
       [&] { media_.scripted = NormalizeMedia::Extraction{NormalizeMedia::Extracted::Failed, "decode: broken"}; },
       "decode: broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hooks and the cancel flag outlive a run, so each case starts by clearing what the one before
    // it set.
    media_.during_extract = nullptr;
    media_.scripted.reset();
    cancel_ = 0;
    // Something is in the partial file when the media library fails, as after a half-written run.
    if (!c.arrange) continue;
    c.arrange();
    // A scripted result writes nothing itself, so without this file the check for a removed
    // partial would have nothing to find.
    if (media_.scripted) std::ofstream(file("normalized.partial.wav")) << "half";
    // Drops the events of earlier runs, so the count below shows that this failed run closed its
    // stage exactly once.
    capture_.sink().clear();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(fs::exists(file("normalized.partial.wav")));
    EXPECT_EQ(read(file("normalized.wav")), before);
    EXPECT_EQ(capture_.sink().events_named("stage_end").size(), 1u);
  }
}

// The extracted file's header decides.
TEST_F(NormalizeStageTest, TwelveHourLimitIsCheckedOnTheExtractedFile) {
  struct Case {
    uint64_t samples;
    bool accepted;
  };
  // 43200 s at 16000 samples per second is exactly twelve hours and passes; 1600 more samples, a
  // tenth of a second, do not. The doubled byte count, 1,382,400,000, still fits the header's
  // 32-bit field.
  for (auto c : {Case{43200ull * 16000, true}, Case{43200ull * 16000 + 1600, false}}) {
    media_.write_instead = [&](const fs::path& out) {
      // Only the 44-byte header is written, claiming hours of samples. The source itself lasts one
      // second, so the limit cannot come from it.
      std::ofstream(out, std::ios::binary) << wav(16000, 1, static_cast<uint32_t>(c.samples * 2), "");
    };
    memo_["generation"] = {{"needs_asr", true}};
    auto r = run();
    EXPECT_EQ(r.has_value(), c.accepted) << c.samples;
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, "Choose a recording shorter than 12 hours");
    }
  }
}

TEST_F(NormalizeStageTest, MemoIdsOtherThanCanonicalUuidsNeverBecomePaths) {
  // Path steps, an empty id, upper case, braces, missing hyphens and a valid id with a suffix:
  // other spellings of the same UUID are refused, not normalized.
  for (const char* id : {"../../etc", "", "1F2E3D4C-5B6A-4978-8A7B-6C5D4E3F2A1B", "{1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b}",
                         "1f2e3d4c5b6a49788a7b6c5d4e3f2a1b", "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b/.."}) {
    job_.memo_id = id;
    auto r = run();
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "Recording id is not valid") << id;
  }
  // The refusal has to come before any folder is created.
  EXPECT_FALSE(fs::exists(dir_.path() / "uploads"));
  EXPECT_EQ(media_.extractions, 0);
}

TEST_F(NormalizeStageTest, RevisionGuardOfATranscribedMemo) {
  struct Case {
    json revision;
    json expected;
    bool passes;
  };
  // A null stands for an absent field. Both absent passes and equal numbers pass, but a revision
  // on one side only is refused, whichever side it is.
  const Case cases[] = {{json(), json(), true}, {3, 3, true}, {3, 4, false}, {3, json(), false}, {json(), "3", false}};
  for (const auto& c : cases) {
    // Rebuilt for each case, so no revision carries over from the one before.
    memo_ = {{"id", kMemoId}, {"source_path", source_.string()}, {"asr_complete", true}};
    job_.request = json::object();
    if (!c.revision.is_null()) memo_["revision"] = c.revision;
    if (!c.expected.is_null()) job_.request["expected_revision"] = c.expected;
    auto r = run();
    EXPECT_EQ(r.has_value(), c.passes) << c.revision << " / " << c.expected;
    if (!c.passes) {
      EXPECT_EQ(r.error().message,
                "The transcript changed during generation. Generate again using the current transcript; existing "
                "summaries were preserved.");
    }
  }
}

TEST_F(NormalizeStageTest, CloudTranscriptWithSpeakersNeedsItsOriginalSource) {
  // "00" is too short to be a SHA-256 in hex, so it cannot match the digest of any source.
  memo_["provenance"]["asr"] = {{"profile", "cloud"}, {"source_media_sha256", "00"}};
  job_.request["speaker_count"] = 2;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Recording media changed or its original identity is unavailable; existing text and speaker evidence "
            "were preserved.");
  // The provenance still does not match, but the missing path is reported first.
  memo_.erase("source_path");
  EXPECT_EQ(run().error().message, "Recording file is missing");
}

// The media core's own extraction decides: a file with a picture and no sound is the no-audio
// text, and one that is no media at all is the extraction's failure, with no partial file left.
TEST_F(NormalizeStageTest, WhatTheExtractionFindsDecidesTheText) {
  const fs::path video = dir_.file("silent-film.mp4");
  // Makes one second of generated picture with no audio input, so the file is valid media without
  // a sound stream.
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                             "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mpeg4",
                                             video.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message);
  memo_["source_path"] = video.string();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No audio stream was found in this file");
  // The film got past source validation; it was the extraction that found no audio.
  EXPECT_EQ(media_.extractions, 1);
  EXPECT_FALSE(fs::exists(file("normalized.partial.wav")));

  memo_["source_path"] = source_.string();
  write_source("this is not audio at all, just words in a file");
  r = run();
  ASSERT_FALSE(r);
  // Only the prefix is fixed here; the rest of the message may vary with the cause.
  EXPECT_TRUE(r.error().message.starts_with("audio extraction failed: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(file("normalized.wav")));
  EXPECT_FALSE(fs::exists(file("normalized.partial.wav")));
}

}  // namespace
}  // namespace pipeline
