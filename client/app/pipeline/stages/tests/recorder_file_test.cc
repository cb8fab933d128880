#include "pipeline/stages/recorder_file.h"

#include <gtest/gtest.h>

#include <functional>

namespace external_recorder::service {
namespace {

using core::json::Value;

class FakeOps final : public RecorderFileOps {
 public:
  core::Status flush_received_audio() override {
    calls.push_back("flush");
    return {};
  }
  std::filesystem::path received_audio_path() override { return "/tmp/job/received.part"; }
  std::filesystem::path recording_file_path() override { return file; }
  core::Result<ValidatedAudio> validate(const std::filesystem::path& input,
                                        const std::optional<std::filesystem::path>& output,
                                        const std::atomic<uint32_t>&) override {
    calls.push_back("validate " + input.string() + (output ? " -> " + output->string() : ""));
    if (during_validation) during_validation();
    if (validation_error) return core::fail(*validation_error);
    return output || input.filename() == "converted.wav" ? ValidatedAudio{"pcm_s16le", 3, 16000, 1} : audio;
  }
  core::Result<std::filesystem::path> converted_audio_path() override { return std::filesystem::path("/tmp/job/converted.wav"); }
  void append_event(std::string_view event, const Value& fields) override {
    events.emplace_back(event);
    last_fields = fields;
  }
  void record_validation_failure() override { calls.push_back("failure-scope file"); }
  std::optional<std::string> cancel_reason() override { return std::nullopt; }
  bool mark_job_saving() override { return !canceling; }
  core::Result<std::filesystem::path> publish_received_file(bool converted) override {
    calls.push_back(converted ? "publish converted" : "publish");
    return std::filesystem::path("/rec/" + file.filename().string());
  }
  void record_saved_copy(const SavedCopy& copy) override { saved = copy; }
  std::vector<std::string> close_receive_files() override {
    ++closes;
    return close_warnings;
  }
  void publish_processing_job_warning(std::string_view w) override { warnings.emplace_back(w); }

  std::filesystem::path file = "REC001.m4a";
  ValidatedAudio audio{"alac", 3, 48000, 2};
  std::optional<std::string> validation_error;
  std::function<void()> during_validation;
  bool canceling = false;
  std::vector<std::string> calls, events, warnings, close_warnings;
  Value last_fields;
  std::optional<SavedCopy> saved;
  int closes = 0;
};

class FinishFile : public ::testing::Test {
 protected:
  core::Status run() { return finish_downloaded_file({.ops = &ops, .job_id = "job-7", .cancel = cancel}); }
  FakeOps ops;
  std::shared_ptr<std::atomic<uint32_t>> cancel = std::make_shared<std::atomic<uint32_t>>(0);
};

TEST(WavConversion, ContainerAndCodecPairs) {
  struct Case {
    const char* file;
    const char* codec;
    bool convert;
  } cases[] = {{"a.mp3", "mp3", false},  {"a.m4a", "aac", false}, {"a.m4a", "alac", false}, {"a.M4A", "alac", false},
               {"a.m4a", "mp3", true},   {"a.aac", "aac", false}, {"a.WAV", "pcm_s24le", false},
               {"a.wav", "adpcm_ms", true}, {"a.ogg", "vorbis", true}, {"noext", "mp3", true},
               {"a.\xff\xfe", "mp3", true}};
  for (const auto& c : cases) EXPECT_EQ(needs_wav_conversion(c.file, c.codec), c.convert) << c.file << " " << c.codec;
}

TEST_F(FinishFile, MatchingAudioIsPublishedAsReceived) {
  ASSERT_TRUE(run());
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"flush", "validate /tmp/job/received.part", "publish"}));
  EXPECT_EQ(ops.events, std::vector<std::string>{"audio_validation_complete"});
  EXPECT_EQ(ops.last_fields, (Value{{"job_id", "job-7"}, {"ok", true}}));
  ASSERT_TRUE(ops.saved);
  EXPECT_EQ(ops.saved->path, "/rec/REC001.m4a");
  EXPECT_EQ(ops.saved->audio.codec, "alac");
  EXPECT_EQ(ops.closes, 0);
}

TEST_F(FinishFile, MismatchedAudioIsConvertedAndValidatedAgain) {
  ops.audio.codec = "mp3";
  ASSERT_TRUE(run());
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"flush", "validate /tmp/job/received.part",
                                                 "validate /tmp/job/received.part -> /tmp/job/converted.wav",
                                                 "validate /tmp/job/converted.wav", "publish converted"}));
  ASSERT_TRUE(ops.saved);
  EXPECT_EQ(ops.saved->audio.codec, "pcm_s16le");
  EXPECT_EQ(ops.saved->original_path, "REC001.m4a");
}

TEST_F(FinishFile, ValidationFailureIsRecordedAndTheFilesClosed) {
  ops.validation_error = "Recording audio validation failed (bad header)";
  ops.close_warnings = {"could not remove temporary file"};
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Recording audio validation failed (bad header)");
  EXPECT_EQ(ops.events, std::vector<std::string>{"audio_validation_failed"});
  EXPECT_EQ(ops.last_fields["error"], "Recording audio validation failed (bad header)");
  EXPECT_EQ(ops.calls.back(), "failure-scope file");
  EXPECT_EQ(ops.closes, 1);
  EXPECT_EQ(ops.warnings, ops.close_warnings);
  EXPECT_FALSE(ops.saved);
}

TEST_F(FinishFile, CancelsEndTheTaskWithoutPublishing) {
  // Before anything; during validation (the library gives up); a job already canceling.
  for (int i = 0; i < 3; ++i) {
    ops.calls.clear();
    ops.closes = 0;
    ops.canceling = i == 2;
    ops.validation_error.reset();
    ops.during_validation = nullptr;
    cancel->store(i == 0 ? 1 : 0);
    if (i == 1) {
      ops.validation_error = "cancelled";
      ops.during_validation = [this] { cancel->store(1); };
    }
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, kCanceled) << i;
    EXPECT_EQ(ops.closes, 1) << i;
    EXPECT_FALSE(ops.saved) << i;
    for (const auto& c : ops.calls) EXPECT_FALSE(c.starts_with("publish") || c.starts_with("failure-scope")) << c;
  }
}

}  // namespace
}  // namespace external_recorder::service
