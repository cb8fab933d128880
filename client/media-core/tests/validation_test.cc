// Recorder audio validation and the import probe, through the loaded library.
#include <gmock/gmock.h>
#include <unistd.h>

#include "media_fixture.h"

namespace {

using mtest::lib;
namespace fs = std::filesystem;

// Generates small media files, passes each to the loaded library and compares the returned code,
// the filled info record and the last-error text with fixed expectations. Refusals are negative
// codes and 0 is success. Calls made through `validate` write to one shared `info_`, so a test
// must check a message before its next call. The later tests use the same fixture for the import
// probe, which fills caller-owned buffers instead of a record.
class Validation : public ::testing::Test {
 protected:
  // A null `out` asks for validation without a WAV copy. The two nulls after it stand for the
  // cancel callback and its argument.
  int32_t validate(const std::string& in, const char* out = nullptr) {
    return lib().mt_validate_recorder_audio(in.c_str(), out, nullptr, nullptr, &info_);
  }
  // A 16 kHz mono AIFF whose header declares `declared` seconds but which holds about `held`
  // seconds, cut at a whole packet of the demuxer (1024 samples) so that no packet is short.
  std::string short_aiff(const std::string& name, double declared, double held) {
    std::string full = media_.tone(name + ".full.aiff", declared, 16000, 1, {"-c:a", "pcm_s16be"});
    std::string b = mtest::read_file(full);
    // The sample bytes start 16 past the chunk name: 4 for the name itself, then 4 each for size,
    // offset and block size.
    size_t data = b.find("SSND") + 16;
    // The cast drops the partial packet, and 1024 mono 16-bit samples take 2048 bytes. For 1.85 s:
    // 29600 / 1024 gives 28 packets, so 28672 samples or 1.792 s. The header is not rewritten, so
    // it still declares the full length.
    b.resize(data + static_cast<size_t>(held * 16000 / 1024) * 2048);
    media_.write(name, b);
    return media_.str(name);
  }

  mtest::MediaDir media_;
  // GoogleTest builds a new fixture object for each test, so no message carries over from another
  // test.
  RecorderAudioInfo info_{};
};

TEST_F(Validation, ACleanRecordingReportsItsDecodedShape) {
  std::string in = media_.tone("r.flac", 1.5, 48000, 2, {"-c:a", "flac"});
  ASSERT_EQ(validate(in), 0) << info_.message;
  // Exact comparison works because 1.5 s at 48 kHz is a whole 72000 samples and FLAC adds no
  // padding.
  EXPECT_DOUBLE_EQ(info_.duration_seconds, 1.5);
  EXPECT_EQ(info_.sample_rate, 48000);
  EXPECT_EQ(info_.channels, 2);
  EXPECT_STREQ(info_.codec, "flac");
  EXPECT_STREQ(info_.message, "");
}

TEST_F(Validation, RefusedInputsTable) {
  std::string good = media_.tone("good.wav", 0.5, 16000, 1, {"-c:a", "pcm_s16le"});
  // The link points at a valid recording, so only its being a link can cause the refusal.
  fs::create_symlink(good, media_.path("link.wav"));
  fs::create_directory(media_.path("folder"));
  // Two generated tones are each mapped into the output, giving one file with two audio streams.
  mtest::ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "sine=f=880:d=1", "-map", "0", "-map", "1",
                 "-c:a", "aac", media_.str("two.m4a")});
  std::string video_only = media_.video("v.mp4", 1, 160, 120, false);
  media_.write("text.wav", "this is not audio at all, just words in a file");
  struct Case {
    std::string input;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"", -1, "missing audio path"},
      {media_.str("link.wav"), -3, "input must be a readable regular local file"},
      {media_.str("folder"), -3, "input must be a readable regular local file"},
      {media_.str("absent.wav"), -3, "input must be a readable regular local file"},
      {media_.str("two.m4a"), -5, "recording contains multiple audio streams"},
      {video_only, -5, "recording has no audio stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(validate(c.input), c.code);
    EXPECT_STREQ(info_.message, c.message);
    EXPECT_EQ(lib().last_error(), std::string("validate_recorder_audio: ") + c.message);
  }
  // Kept out of the table because only the start of this message is fixed.
  EXPECT_EQ(validate(media_.str("text.wav")), -4);
  EXPECT_THAT(info_.message, ::testing::StartsWith("cannot open audio: "));
  // The info record is required: without it even a good recording gives -1.
  EXPECT_EQ(lib().mt_validate_recorder_audio(good.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
  // An empty output path is an error, unlike a null one, which means no copy is wanted.
  EXPECT_EQ(validate(good, ""), -1);
}

TEST_F(Validation, DeclaredLengthMustBeDecodedWithinTheTolerance) {
  // PCM has no frame size, so the tolerance is 0.1 s.
  EXPECT_EQ(validate(short_aiff("short.aiff", 2.0, 1.85)), -10);  // 1.792 s held
  EXPECT_STREQ(info_.message, "decoded audio is shorter than its declared stream duration");
  EXPECT_EQ(validate(short_aiff("close.aiff", 2.0, 1.95)), 0) << info_.message;  // 1.92 s held
  // The reported duration is what was decoded, not the 2.0 s declared; the missing 0.08 s is
  // within the tolerance.
  EXPECT_DOUBLE_EQ(info_.duration_seconds, 1.92);
}

// The formats people bring: each must pass the probe, the whole-file check and the extraction
// that normalisation runs. Lossy codecs declare their priming and padding in the stream length
// (an 8 kHz MP3 declares 0.168 s more than it decodes).
TEST_F(Validation, EveryCommonFormatPassesProbeValidationAndExtraction) {
  const std::string files[] = {
      media_.tone("a.flac", 3.0, 44100, 2, {"-c:a", "flac"}),
      media_.tone("a.m4a", 3.0, 44100, 2, {"-c:a", "aac"}),
      media_.tone("a8k.m4a", 3.0, 8000, 1, {"-c:a", "aac"}),
      media_.tone("a.opus", 3.0, 48000, 2, {"-c:a", "libopus"}),
      media_.tone("a6.wav", 3.0, 48000, 6, {"-c:a", "pcm_s16le"}),
      media_.video("v.mp4", 3, 160, 120, true),
      media_.tone("a8k.mp3", 3.0, 8000, 1, {"-c:a", "libmp3lame"}),
      media_.tone("a16k.mp3", 3.0, 16000, 1, {"-c:a", "libmp3lame"}),
      media_.tone("a44k.mp3", 3.0, 44100, 2, {"-c:a", "libmp3lame"}),
      media_.tone("a.ogg", 3.0, 44100, 2, {"-c:a", "libvorbis"}),
  };
  for (const std::string& in : files) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lib().mt_probe_import_audio(in.c_str()), 0);
    ASSERT_EQ(validate(in), 0) << info_.message;
    EXPECT_NEAR(info_.duration_seconds, 3.0, 0.1);
    const std::string out = in + ".16k.wav";
    ASSERT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), out.c_str(), 16000, nullptr, nullptr, 16000 * 60), 0)
        << lib().last_error();
    // 16000 samples of 2 bytes make 32000 bytes a second for one channel. The stereo and
    // six-channel inputs must therefore come out as mono: 3 s kept in stereo would read as 6.
    EXPECT_NEAR(mtest::read_wav(out).data_bytes / 32000.0, 3.0, 0.1);
  }
}

// A 44-byte PCM header with any rate, and a second of 16-bit mono samples.
std::string wav_with_rate(uint32_t rate) {
  // The four dots hold the place of the RIFF size, which is filled in once the total length is
  // known.
  std::string b = "RIFF....WAVEfmt ";
  auto put32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&b](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  // 16000 samples last one second at 16 kHz, but only about 21 ms at 768000 Hz.
  const uint32_t data = 32000;
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  // Bytes per second for 2-byte mono frames. The largest rate tested, 1140858688, doubles to
  // 2281717376, which still fits 32 bits.
  put32(rate * 2);
  put16(2);
  put16(16);
  b += "data";
  put32(data);
  b.append(data, '\x10');
  // The RIFF size leaves out its own 8-byte preamble: 32044 - 8 = 32036, stored lowest byte first
  // as 24 7D 00 00.
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return b;
}

TEST_F(Validation, ASampleRateBeyondRealAudioIsRefusedFromTheHeader) {
  struct Case {
    uint32_t rate;
    int code;
  };
  // 768000 is the last accepted rate and 768001 the first refused, and both entry points must
  // agree on it.
  for (const Case& c : {Case{1140858688u, -6}, Case{768001u, -6}, Case{768000u, 0}, Case{16000u, 0}}) {
    SCOPED_TRACE(c.rate);
    const std::string name = std::to_string(c.rate) + ".wav";
    media_.write(name, wav_with_rate(c.rate));
    EXPECT_EQ(validate(media_.str(name)), c.code) << info_.message;
    EXPECT_EQ(lib().mt_probe_import_audio(media_.str(name).c_str()), c.code);
    if (c.code != 0) {
      // The probe call in between is not given `info_`, so this is still the message from
      // validation.
      EXPECT_STREQ(info_.message, "recording sample rate is out of range");
    }
  }
}

TEST_F(Validation, TheWavCopyKeepsRateChannelsAndEverySample) {
  struct Case {
    int channels;
    size_t header;
    uint16_t format;
    uint32_t mask;
  };
  // Six channels need the extensible format: 12 bytes of RIFF header, 8 + 40 of format chunk and 8
  // of data header make 68. Mask 0x3F sets six speaker bits, one per channel.
  for (const Case& c : {Case{1, 44, 1, 0}, Case{2, 44, 1, 0}, Case{6, 68, 0xFFFE, 0x3F}}) {
    SCOPED_TRACE(c.channels);
    std::string name = std::to_string(c.channels);
    std::string in = media_.tone(name + ".flac", 1.0, 44100, c.channels, {"-c:a", "flac"});
    std::string out = media_.str(name + ".copy.wav");
    ASSERT_EQ(validate(in, out.c_str()), 0) << info_.message;
    mtest::WavInfo w = mtest::read_wav(out);
    EXPECT_EQ(w.header_size, c.header);
    EXPECT_EQ(w.format, c.format);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.byte_rate, 44100u * c.channels * 2);
    EXPECT_EQ(w.channel_mask, c.mask);
    // The tone lasts one second, so the data size equals the byte rate: 44100 * 6 * 2 = 529200 for
    // six channels.
    EXPECT_EQ(w.data_bytes, 44100u * c.channels * 2);
    EXPECT_EQ(w.riff_size, w.data_bytes + c.header - 8);
    EXPECT_EQ(w.file_size, w.header_size + w.data_bytes);
  }
  // Reads the copy left by the loop's last pass.
  std::string six = mtest::read_file(media_.path("6.copy.wav"));
  const unsigned char sub[16] = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  // The PCM subformat identifier starts at 44, after 12 + 8 bytes of headers and 24 bytes of
  // format fields. The explicit length of 16 is needed because the identifier contains zero bytes.
  EXPECT_EQ(six.substr(44, 16), std::string(reinterpret_cast<const char*>(sub), 16));
}

TEST_F(Validation, AnEmptyOutputIsReusedAndAFullOneIsLeftAlone) {
  std::string in = media_.tone("r.wav", 0.5, 16000, 1, {"-c:a", "pcm_s16le"});
  media_.write("empty.wav", "");
  EXPECT_EQ(validate(in, media_.str("empty.wav").c_str()), 0) << info_.message;
  // Half a second at 16 kHz is 8000 samples, or 16000 bytes.
  EXPECT_EQ(mtest::read_wav(media_.path("empty.wav")).data_bytes, 16000u);
  media_.write("taken.wav", "keep me");
  EXPECT_EQ(validate(in, media_.str("taken.wav").c_str()), -8);
  EXPECT_STREQ(info_.message, "WAV output must be an empty regular file");
  EXPECT_EQ(mtest::read_file(media_.path("taken.wav")), "keep me");
}

TEST_F(Validation, CancelReadsAsCancelledEvenOverAnotherFailure) {
  std::string in = media_.tone("r.flac", 1.0, 16000, 1, {"-c:a", "flac"});
  // A non-zero return asks for cancellation. The lambda captures nothing, so it converts to the
  // plain function pointer the library takes.
  auto yes = [](void*) -> int32_t { return 1; };
  EXPECT_EQ(lib().mt_validate_recorder_audio(in.c_str(), nullptr, yes, nullptr, &info_), -203);
  EXPECT_STREQ(info_.message, "cancelled");
  // A missing path would be -1; with cancellation asked it is reported as cancelled.
  EXPECT_EQ(lib().mt_validate_recorder_audio("", nullptr, yes, nullptr, &info_), -203);
  EXPECT_STREQ(info_.message, "cancelled");
  EXPECT_EQ(lib().last_error(), "validate_recorder_audio: cancelled");
}

// Deriving an empty class reuses the fixture while giving the probe tests a suite name of their
// own.
class Probe : public Validation {};

TEST_F(Probe, ReportsFormatDurationAndItsSource) {
  struct Case {
    std::string file;
    const char* format;
    double seconds;
  };
  // The expected name is the container's, not the codec's: AAC in .m4a gives "mov" and Opus in
  // .ogg gives "ogg".
  const Case cases[] = {
      {media_.tone("p.flac", 2.0, 44100, 2, {"-c:a", "flac"}), "flac", 2.0},
      {media_.tone("p.m4a", 2.0, 44100, 2, {"-c:a", "aac"}), "mov", 2.0},
      {media_.tone("p.mp3", 2.0, 44100, 2, {"-c:a", "libmp3lame"}), "mp3", 2.0},
      {media_.tone("p.ogg", 2.0, 48000, 2, {"-c:a", "libopus"}), "ogg", 2.0},
      {media_.video("p.mp4", 2, 160, 120, true), "mov", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    double seconds = 0;
    char name[32];
    // Starts outside 0 to 3, so the range check below fails if the probe never writes it.
    int32_t source = -1;
    ASSERT_EQ(lib().mt_probe_import_audio_with_details(c.file.c_str(), &seconds, name, sizeof name, &source), 0);
    EXPECT_STREQ(name, c.format);
    EXPECT_NEAR(seconds, c.seconds, 0.1);
    EXPECT_GE(source, 0);
    EXPECT_LE(source, 3);
    EXPECT_EQ(lib().mt_probe_import_audio(c.file.c_str()), 0);
  }
  // Room for two characters and the terminator: "mov" is cut to "mo" and the call still succeeds.
  // Null duration and source pointers are accepted too.
  char small[3];
  ASSERT_EQ(lib().mt_probe_import_audio_with_details(cases[4].file.c_str(), nullptr, small, sizeof small, nullptr), 0);
  EXPECT_STREQ(small, "mo");
}

TEST_F(Probe, RefusalsTable) {
  std::string video_only = media_.video("v.mp4", 1, 160, 120, false);
  media_.write("text.mp3", "plain words, no frames");
  fs::create_directory(media_.path("dir"));
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"", -1},
      {media_.str("absent.flac"), -3},
      {media_.str("dir"), -3},
      {video_only, -5},
      {media_.str("text.mp3"), -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The outputs start with values no refusal should leave, so a missing reset shows up.
    double seconds = 9;
    char name[16] = "x";
    int32_t source = 9;
    EXPECT_EQ(lib().mt_probe_import_audio_with_details(c.path.c_str(), &seconds, name, sizeof name, &source), c.code);
    EXPECT_EQ(seconds, 0);
    // Codes -4 and -5 are exempt from the name and source checks; the duration must be 0 for every
    // refusal.
    if (c.code != -4 && c.code != -5) {
      EXPECT_STREQ(name, "");
      EXPECT_EQ(source, 3);
    }
  }
  double d = 1;
  EXPECT_EQ(lib().mt_probe_import_audio_with_duration(nullptr, &d), -1);
  // The duration is cleared even when the path is null.
  EXPECT_EQ(d, 0);
}

}  // namespace
