// Import admission over real files: what is refused with which journalled reason, what is admitted
// with or without a duration, and the duplicate-name test against every recording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/journal.h"
#include "media_core_binding/media_ops.h"
#include "media_import/media_import.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
namespace fs = std::filesystem;

class MediaAdmission : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = runtime_journal::set_sink(sink_); }
  void TearDown() override { runtime_journal::set_sink(previous_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path ffmpeg(const std::string& name, std::vector<std::string> args) {
    const auto path = dir_.path() / name;
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=1"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path.string());
    auto made = vtest::run("/usr/bin/ffmpeg", all);
    EXPECT_TRUE(made.has_value() && made->exit_code == 0) << name << (made ? made->err : "");
    return path;
  }
  // The reason of the one "rejected" record since the last call.
  std::string rejected_reason() {
    const auto records = sink_->events_named("rejected");
    sink_->clear();
    if (records.size() != 1) return "records: " + std::to_string(records.size());
    EXPECT_EQ(records[0].module, "import");
    EXPECT_EQ(records[0].fields["operation_id"], "op1");
    EXPECT_EQ(records[0].fields["outcome"], "rejected");
    return records[0].fields["reason_code"].get<std::string>();
  }

  vtest::TempDir dir_;
  std::shared_ptr<runtime_journal::MemorySink> sink_ = std::make_shared<runtime_journal::MemorySink>();
  std::shared_ptr<runtime_journal::Sink> previous_;
};

TEST_F(MediaAdmission, RefusalsCarryTheirReasonAndShowOneText) {
  fs::create_directories(dir_.path() / "folder");
  const std::string text = "1\n00:00:01,000 --> 00:00:02,000\n\tHello there, this is a subtitle line.\r\n";
  struct Case {
    const char* what;
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", write("empty.wav", ""), "media-too-short"},
      {"43 bytes", write("short.wav", std::string(43, 'R')), "media-too-short"},
      {"folder", dir_.path() / "folder", "media-too-short"},
      {"44 zero bytes reach the probe", write("zeros.wav", std::string(44, '\0')), "media-probe-failed"},
      {"LFS pointer",
       write("pointer.m4a",
             "version https://git-lfs.github.com/s" "pec/v1\noid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2"
             "ca24d17e2393\nsize 12345\n"),
       "media-lfs-pointer"},
      {"another version line is only text",
       write("other.m4a", "version https://git-lfs.github.com/pointer/v1\nsize 12345\n"), "media-plain-text"},
      {"plain text", write("notes.srt", text), "media-plain-text"},
      {"text with one form feed reaches the probe", write("paged.txt", text + "\f"), "media-probe-failed"},
      {"missing", dir_.path() / "missing.wav", "media-unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = media_import::admit_media_file(c.path, "op1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File is not valid audio");
    EXPECT_EQ(rejected_reason(), c.reason);
  }
}

// A PCM WAV whose header claims `channels` and `rate`, with `frames` frames of a quiet ramp.
std::string claimed_wav(uint32_t channels, uint32_t rate, uint32_t frames) {
  const auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const uint64_t data = static_cast<uint64_t>(frames) * channels * 2;
  std::string out = "RIFF";
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, channels, 2);
  le(out, rate, 4);
  le(out, static_cast<uint64_t>(rate) * channels * 2, 4);
  le(out, channels * 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data, 4);
  for (uint64_t i = 0; i < data / 2; ++i) le(out, (i * 37) % 2000, 2);
  return out;
}

// A file whose audio the program cannot decode at all (a header claiming more channels than any
// decoder takes) is refused at the import like one the probe refuses, with or without a copy to
// write; the same header with a plain channel count is admitted.
TEST_F(MediaAdmission, AudioNoDecoderTakesIsRefusedAtTheImport) {
  struct Case {
    const char* what;
    uint32_t channels, rate;
    const char* reason;  // null: admitted
  };
  const Case cases[] = {
      {"65535 channels", 65535, 16000, "media-probe-failed"},
      {"0 channels", 0, 16000, "media-probe-failed"},
      {"0 Hz", 1, 0, "media-probe-failed"},
      {"one channel", 1, 16000, nullptr},
      {"two channels", 2, 44100, nullptr},
  };
  for (const auto& c : cases)
    for (bool with_copy : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_copy ? " with a copy" : ""));
      const fs::path folder = dir_.path() / (std::to_string(c.channels) + "-" + std::to_string(c.rate) + (with_copy ? "-copy" : ""));
      fs::create_directories(folder);
      const fs::path path = folder / "claimed.wav";
      // A second of sound; a few frames only of the many channels (each frame is 128 KiB).
      std::ofstream(path, std::ios::binary) << claimed_wav(c.channels, c.rate, c.channels > 2 ? 8 : c.rate ? c.rate : 16000);
      auto r = media_import::admit_media_file(path, "op1", with_copy ? media_import::decoded_copy_path(path) : fs::path());
      if (c.reason) {
        ASSERT_FALSE(r.has_value()) << (r->seconds ? *r->seconds : -1.0);
        EXPECT_EQ(r.error().message, "File is not valid audio");
        EXPECT_EQ(rejected_reason(), c.reason);
        EXPECT_FALSE(fs::exists(media_import::decoded_copy_path(path)));
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_TRUE(r->seconds.has_value());
        EXPECT_NEAR(*r->seconds, 1.0, 0.05);
      }
      sink_->clear();
    }
}

TEST_F(MediaAdmission, AFileWithoutReadPermissionIsUnreadable) {
  if (vtest::overrides_file_modes()) {
    auto rerun = vtest::rerun_honouring_file_modes(std::chrono::seconds(60));
    ASSERT_TRUE(rerun.has_value()) << rerun.error().message;
    if (!rerun->ran) GTEST_SKIP() << rerun->result.err;
    EXPECT_EQ(rerun->result.exit_code, 0) << rerun->result.out << rerun->result.err;
    return;
  }
  const auto path = ffmpeg("locked.wav", {});
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto r = media_import::admit_media_file(path, "op1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rejected_reason(), "media-unreadable");
}

TEST_F(MediaAdmission, MediaIsAdmittedWithItsDuration) {
  for (const char* name : {"tone.wav", "tone.flac", "tone.mp3", "tone.m4a"}) {
    SCOPED_TRACE(name);
    auto r = media_import::admit_media_file(ffmpeg(name, {}), "op1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->seconds.has_value());
    EXPECT_NEAR(*r->seconds, 1.0, 0.1);
  }
  EXPECT_TRUE(sink_->entries().empty());
}

// The length a recording is listed with is that of the audio the program decodes, whatever the
// container says; audio too short to hold a word, or cut off before its declared end, is refused.
TEST_F(MediaAdmission, TheLengthIsThatOfTheDecodedAudio) {
  const auto cut = [this](const fs::path& whole, const std::string& name, double share) {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return write(name, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * share)));
  };
  const auto made = [this](const std::string& name, std::vector<std::string> inputs, std::vector<std::string> args) {
    const auto path = dir_.path() / name;
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), inputs.begin(), inputs.end());
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path.string());
    auto run = vtest::run("/usr/bin/ffmpeg", all);
    EXPECT_TRUE(run.has_value() && run->exit_code == 0) << name << (run ? run->err : "");
    return path;
  };
  const std::vector<std::string> six_seconds{"-f", "lavfi", "-i", "sine=frequency=440:duration=6"};
  // A constant-rate MP3 without a frame count: its container length is a guess from its size.
  const fs::path plain_mp3 = made("plain.mp3", six_seconds, {"-write_xing", "0", "-b:a", "64k"});
  const fs::path counted_mp3 = made("counted.mp3", six_seconds, {"-b:a", "64k"});
  // The picture runs longer than the sound: the recording is as long as its sound.
  const fs::path video = made("talk.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-f", "lavfi",
                                           "-i", "sine=frequency=440:duration=2.5"},
                              {"-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-fflags", "+shortest", "-max_interleave_delta", "0"});
  struct Case {
    const char* what;
    fs::path path;
    double seconds;      // the admitted length
    const char* reason;  // or the refusal's journalled reason
  } cases[] = {
      {"an MP3 cut to a third", cut(plain_mp3, "cut.mp3", 1.0 / 3.0), 2.0, nullptr},
      {"an MP3 whose frame count says more than it holds", cut(counted_mp3, "cut-counted.mp3", 1.0 / 3.0), 0,
       "media-truncated"},
      {"a WAV of 0.28 s", ffmpeg("blip.wav", {"-t", "0.28"}), 0.28, nullptr},
      {"a video with its sound", video, 2.5, nullptr},
      {"a whole MP3", plain_mp3, 6.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = media_import::admit_media_file(c.path, "op1");
    if (c.reason) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "File is not valid audio");
      EXPECT_EQ(rejected_reason(), c.reason);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->seconds.has_value());
    EXPECT_NEAR(*r->seconds, c.seconds, 0.15);
  }
}

TEST_F(MediaAdmission, MediaWithoutAKnownDurationIsAdmittedWithNone) {
  // Matroska written to a pipe carries no duration, and its bit rate gives none either. With one
  // sound the decoded audio gives its length; two sounds are not decoded here, so none is known.
  const auto piped = [](bool two_sounds) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=1"};
    if (two_sounds) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-map", "0", "-map", "1"});
    args.insert(args.end(), {"-f", "matroska", "pipe:1"});
    auto run = vtest::run("/usr/bin/ffmpeg", args);
    EXPECT_TRUE(run.has_value() && run->exit_code == 0);
    return run ? run->out : std::string();
  };
  auto one = media_import::admit_media_file(write("one.mkv", piped(false)), "op1");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_TRUE(one->seconds.has_value());
  EXPECT_NEAR(*one->seconds, 1.0, 0.1);
  EXPECT_TRUE(sink_->entries().empty());
  auto r = media_import::admit_media_file(write("streamed.mkv", piped(true)), "op1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->seconds.has_value());
  const auto records = sink_->entries();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "import");
  EXPECT_EQ(records[0].event, "duration_unknown");
  EXPECT_EQ(records[0].fields,
            (nlohmann::json{{"operation_id", "op1"}, {"reason_code", "import_duration_unknown"}, {"format", "matroska"},
                            {"duration_estimation_method", "bitrate"}, {"outcome", "unknown"}}));
}

TEST_F(MediaAdmission, JournalFormatNamesOnlyKnownContainers) {
  EXPECT_EQ(media_import::journal_format("wav"), "wav");
  EXPECT_EQ(media_import::journal_format("mp3"), "mp3");
  EXPECT_EQ(media_import::journal_format("mov,mp4,m4a"), "other");
  EXPECT_EQ(media_import::journal_format("WAV"), "other");
  EXPECT_EQ(media_import::journal_format(std::nullopt), "other");
}

TEST(ImportDuplicateName, AnyRecordingTrashIncludedMatchesExactly) {
  vtest::TempDir dir;
  auto ws = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto sink = std::make_shared<runtime_journal::MemorySink>();
  auto previous = runtime_journal::set_sink(sink);
  auto guard = workspace_database::lock_writer(ws->writer());
  auto& conn = guard.guard.connection();
  ASSERT_TRUE(workspace_database::save_record(
      conn, "memo",
      Value{{"id", "m1"}, {"title", "Interview"}, {"source_name", "interview.m4a"}, {"deleted_at", "2026-01-01T00:00:00Z"}}));
  auto dup = media_import::reject_duplicate_name(conn, "interview.m4a", "op1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "import_duplicate_name");
  const auto records = sink->events_named("rejected");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields["reason_code"], "duplicate_name");
  EXPECT_EQ(records[0].fields["operation_id"], "op1");
  for (const char* other : {"Interview.m4a", "interview.m4a ", " interview.m4a", "interview.M4A"})
    EXPECT_TRUE(media_import::reject_duplicate_name(conn, other, "op1").has_value()) << other;
  runtime_journal::set_sink(previous);
}

}  // namespace

// A 16 kHz PCM WAV: its header's block align and data size as given, then `held` bytes of samples.
std::string pcm_wav(uint32_t block_align, uint64_t stated, uint64_t held) {
  const auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  le(out, 36 + stated, 4);
  out += "WAVEfmt ";
  for (auto [v, n] : {std::pair{16ull, 4}, {1ull, 2}, {1ull, 2}, {16000ull, 4}, {32000ull, 4}, {block_align + 0ull, 2},
                      {16ull, 2}})
    le(out, v, n);
  out += "data";
  le(out, stated, 4);
  for (uint64_t i = 0; i < held; ++i) out.push_back(static_cast<char>((i * 37) % 200));
  return out;
}

// A WAV cut inside its last sample becomes a recording of its whole samples, which the processing
// step's extraction reads; one whose block align misstates its frames is refused at the import.
// Before, both were admitted and only failed in processing, naming the media library's step.
TEST_F(MediaAdmission, AWavCutInsideASampleIsItsWholeSamplesAndAFalseBlockAlignIsRefused) {
  const uint64_t cut = 16000 * 2 * 3 + 641;  // 3.02 s and half a sample
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;  // null: admitted
  } cases[] = {
      {"header states the cut length", pcm_wav(2, cut, cut), nullptr},
      {"header states four seconds", pcm_wav(2, 16000 * 2 * 4, cut), nullptr},
      {"block align 7 for 16-bit mono", pcm_wav(7, 96000, 96000), "media-wav-block-align"},
      {"block align 4 for 16-bit mono", pcm_wav(4, 96000, 96000), "media-wav-block-align"},
  };
  for (const auto& c : cases)
    for (bool with_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (with_copy ? " with a copy" : ""));
      const fs::path folder = dir_.path() / (std::string(c.what) + (with_copy ? " copy" : ""));
      fs::create_directories(folder);
      const fs::path path = folder / "audio.wav";
      std::ofstream(path, std::ios::binary) << c.bytes;
      auto r = media_import::admit_media_file(path, "op1", with_copy ? media_import::decoded_copy_path(path) : fs::path());
      if (c.reason || !with_copy) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, media_import::kNotValidAudio);
        EXPECT_EQ(rejected_reason(), c.reason ? c.reason : "media-truncated");
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_TRUE(r->seconds.has_value());
        EXPECT_NEAR(*r->seconds, 3.02, 0.01);
        EXPECT_EQ(r->decoded_copy, media_import::decoded_copy_path(path));
        // What processing does first with a recording's audio.
        auto extracted = media_core::extract_audio_wav(r->decoded_copy, folder / "extracted.wav", 16000, nullptr);
        ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
        EXPECT_TRUE(*extracted);
        fs::remove(folder / "extracted.wav");
        EXPECT_TRUE(sink_->entries().empty());
      }
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (c.reason || !with_copy ? std::vector<std::string>{"audio.wav"}
                                              : std::vector<std::string>{"audio.wav", "decoded.wav"}));
      sink_->clear();
    }
}
