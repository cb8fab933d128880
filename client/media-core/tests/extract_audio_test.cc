// Audio extraction to mono 16-bit WAV, through the loaded library.
#include <gmock/gmock.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "media_fixture.h"

namespace {

using mtest::lib;

// One input to generate: `codec` holds the ffmpeg arguments for its encoder, and the extension of
// `name` goes with them.
struct Source {
  const char* name;
  int rate;
  int channels;
  std::vector<std::string> codec;
};

// Every container and codec the program meets, two seconds each.
const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"stereo.flac", 44100, 2, {"-c:a", "flac"}},
      {"stereo.m4a", 44100, 2, {"-c:a", "aac"}},
      {"mono.mp3", 22050, 1, {"-c:a", "libmp3lame"}},
      {"stereo.opus", 48000, 2, {"-c:a", "libopus"}},
      {"six.wav", 48000, 6, {"-c:a", "pcm_s16le"}},
  };
  return all;
}

class Extraction : public ::testing::Test {
 protected:
  mtest::MediaDir media_;
};

TEST_F(Extraction, EverySourceAndRateGivesAMonoFileWithMatchingHeader) {
  for (const auto& src : sources()) {
    std::string in = media_.tone(src.name, 2.0, src.rate, src.channels, src.codec);
    // 8000 and 48000 are the two ends of the accepted range; the argument table below refuses 7999
    // and 48001.
    for (int rate : {8000, 16000, 48000}) {
      SCOPED_TRACE(std::string(src.name) + " at " + std::to_string(rate));
      std::string out = media_.str(std::string(src.name) + "." + std::to_string(rate) + ".wav");
      ASSERT_EQ(lib().mt_extract_audio_wav(in.c_str(), out.c_str(), rate, nullptr), 0) << lib().last_error();
      mtest::WavInfo w = mtest::read_wav(out);
      EXPECT_EQ(w.header_size, 44u);
      EXPECT_EQ(w.format, 1);
      EXPECT_EQ(w.channels, 1);
      EXPECT_EQ(w.rate, static_cast<uint32_t>(rate));
      EXPECT_EQ(w.byte_rate, static_cast<uint32_t>(rate * 2));
      EXPECT_EQ(w.block_align, 2);
      EXPECT_EQ(w.bits, 16);
      // Ties the header to the real file: the size it states must have been filled in after the
      // last sample was written.
      EXPECT_EQ(w.data_bytes + 44, w.file_size);
      // The RIFF size covers the 44-byte header without its first 8 bytes, hence 36 more than the
      // data.
      EXPECT_EQ(w.riff_size, w.data_bytes + 36);
      // Two seconds, give or take the codecs' priming and padding.
      double seconds = w.data_bytes / 2.0 / rate;
      EXPECT_NEAR(seconds, 2.0, 0.1);
    }
  }
}

TEST_F(Extraction, AVideoGivesItsAudioAndAVideoWithoutAudioFails) {
  std::string with = media_.video("with.mp4", 2, 160, 120, true);
  std::string without = media_.video("without.mp4", 2, 160, 120, false);
  ASSERT_EQ(lib().mt_extract_audio_wav(with.c_str(), media_.str("a.wav").c_str(), 16000, nullptr), 0);
  // 16000 samples of 2 bytes make 32000 bytes a second, the divisor used for durations in the
  // tests below as well.
  EXPECT_NEAR(mtest::read_wav(media_.path("a.wav")).data_bytes / 32000.0, 2.0, 0.1);
  EXPECT_EQ(lib().mt_extract_audio_wav(without.c_str(), media_.str("b.wav").c_str(), 16000, nullptr), -5);
  EXPECT_EQ(lib().last_error(), "extract_audio_wav: input has no audio stream");
}

TEST_F(Extraction, ArgumentChecksComeBeforeTheInputIsTouched) {
  struct Case {
    const char* input;
    const char* output;
    int rate;
    int code;
    const char* text;
  };
  // The rows with bad arguments name this missing file too. Were the input looked at first, they
  // would answer -3 instead of -1 or -2.
  std::string missing = media_.str("missing.flac");
  std::string out = media_.str("sub/dir/out.wav");
  const Case cases[] = {
      {nullptr, out.c_str(), 16000, -1, "extract_audio_wav: missing paths"},
      {missing.c_str(), nullptr, 16000, -1, "extract_audio_wav: missing paths"},
      {missing.c_str(), out.c_str(), 7999, -2, "extract_audio_wav: invalid sample rate"},
      {missing.c_str(), out.c_str(), 48001, -2, "extract_audio_wav: invalid sample rate"},
      {missing.c_str(), out.c_str(), 16000, -3, "extract_audio_wav: input not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib().mt_extract_audio_wav(c.input, c.output, c.rate, nullptr), c.code);
    EXPECT_EQ(lib().last_error(), c.text);
  }
  // No refusal may leave the output's folders behind, so they can be created only after all these
  // checks.
  EXPECT_FALSE(std::filesystem::exists(media_.path("sub")));
}

TEST_F(Extraction, ANotMediaFileCannotBeOpened) {
  media_.write("notes.txt", std::string(4096, 'z'));
  EXPECT_EQ(lib().mt_extract_audio_wav(media_.str("notes.txt").c_str(), media_.str("o.wav").c_str(), 16000, nullptr),
            -4);
  EXPECT_THAT(lib().last_error(), ::testing::StartsWith("extract_audio_wav: cannot open input: "));
}

TEST_F(Extraction, EmptyAudioFailsWithMinus10AndLeavesTheBareHeader) {
  // A length of 0 gives a proper WAV with an audio stream and no samples. It opens normally, and
  // the lack of audio shows only at the end of decoding.
  mtest::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", "-c:a", "pcm_s16le",
                 media_.str("empty.wav")});
  std::string out = media_.str("o.wav");
  EXPECT_EQ(lib().mt_extract_audio_wav(media_.str("empty.wav").c_str(), out.c_str(), 16000, nullptr), -10);
  EXPECT_EQ(lib().last_error(), "extract_audio_wav: no audio samples decoded");
  // The header goes out before the first sample, so these 44 bytes stay behind after the failure.
  EXPECT_EQ(std::filesystem::file_size(out), 44u);
}

// A full disk cuts the conversion off with the system's reason, for a long input and a short one.
TEST_F(Extraction, AFullDiskFailsTheConversionWithTheSystemsReason) {
  // This Linux device can be opened like a file but answers writes with ENOSPC, which gives a full
  // disk without filling one.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string long_in = media_.tone("long.flac", 6.0, 44100, 2, {"-c:a", "flac"});
  // 0.05 seconds make about 1600 bytes of output, against about 192000 for the long input. So
  // little may sit in a buffer until the file is finished, where the error has to be noticed too.
  const std::string short_in = media_.tone("short.wav", 0.05, 16000, 1, {"-c:a", "pcm_s16le"});
  const std::string full = "/dev/full";
  // The expected reason comes from strerror, so it matches the wording of the system the test runs
  // on.
  const std::string cut_off = "extract_audio_wav: audio conversion failed: " + std::string(std::strerror(ENOSPC));
  for (const std::string& in : {long_in, short_in}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lib().mt_extract_audio_wav(in.c_str(), full.c_str(), 16000, nullptr), -9);
    EXPECT_EQ(lib().last_error(), cut_off);
    // The bounded call reports its conversion errors under the plain function's name, so one
    // expected text serves both.
    EXPECT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), full.c_str(), 16000, nullptr, nullptr, 1u << 30), -9);
    EXPECT_EQ(lib().last_error(), cut_off);
  }
}

TEST_F(Extraction, TheBudgetAdmitsExactlyItsSamples) {
  std::string in = media_.tone("t.flac", 1.0, 44100, 2, {"-c:a", "flac"});
  std::string full = media_.str("full.wav");
  ASSERT_EQ(lib().mt_extract_audio_wav(in.c_str(), full.c_str(), 16000, nullptr), 0);
  // The budget counts samples of the output and not of the source: this second of audio gives
  // about 16000, not 44100.
  uint64_t samples = mtest::read_wav(full).data_bytes / 2;

  EXPECT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), media_.str("exact.wav").c_str(), 16000, nullptr, nullptr,
                                               samples),
            0);
  EXPECT_EQ(mtest::read_file(media_.path("exact.wav")), mtest::read_file(full));

  std::string over = media_.str("over.wav");
  // One sample less must fail the call. Cutting the audio short and reporting success would hide
  // the loss from the caller.
  EXPECT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), over.c_str(), 16000, nullptr, nullptr, samples - 1), -9);
  EXPECT_THAT(lib().last_error(), ::testing::StartsWith("extract_audio_wav: "));
  // The partial file keeps its provisional header.
  EXPECT_EQ(mtest::read_wav(over).data_bytes, 0u);

  // A budget of 0 is refused before the output is created, and under the bounded function's own
  // name.
  EXPECT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), media_.str("none.wav").c_str(), 16000, nullptr, nullptr, 0),
            -2);
  EXPECT_EQ(lib().last_error(), "extract_audio_wav_bounded: no remaining sample budget");
  EXPECT_FALSE(std::filesystem::exists(media_.path("none.wav")));
}

// A cancel callback that says no a fixed number of times and yes from then on, counting how often
// it is still asked. The object goes in as `user` and must outlive the call.
struct CancelAfter {
  int answer_after;  // calls answered 0 before the first 1
  int calls = 0;
  int calls_after_cancel = 0;
  static int32_t probe(void* user) {
    auto* self = static_cast<CancelAfter*>(user);
    // Compares before `calls` is raised, so the first yes is counted too. With answer_after 1, the
    // first call gives 0 and counts nothing; the second gives 1 and sets this to 1.
    if (self->calls >= self->answer_after) ++self->calls_after_cancel;
    return ++self->calls > self->answer_after ? 1 : 0;
  }
};

TEST_F(Extraction, CancellationEndsTheCallAtTheFirstYes) {
  std::string in = media_.tone("t.flac", 3.0, 44100, 2, {"-c:a", "flac"});
  // 0 cancels at the first question, 40 well into the work. The input must be long enough for 41
  // questions, or the call would end in success.
  for (int after : {0, 1, 5, 40}) {
    SCOPED_TRACE(after);
    CancelAfter cancel{after};
    // The budget of 1 << 30 samples is far beyond 3 seconds of audio, so cancellation is what ends
    // the call.
    EXPECT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), media_.str("c.wav").c_str(), 16000, CancelAfter::probe,
                                                 &cancel, 1u << 30),
              -203);
    EXPECT_EQ(lib().last_error(), "extract_audio_wav: cancelled");
    // The demuxer's interrupt check may see the yes first; the read loop's own check then ends the call.
    EXPECT_LE(cancel.calls_after_cancel, 2) << "went on after it said yes";
  }
  // The unbounded function takes a pointer to a flag where the bounded one takes a callback; both
  // end with the same code.
  const int32_t flag = 1;
  EXPECT_EQ(lib().mt_extract_audio_wav(in.c_str(), media_.str("f.wav").c_str(), 16000, &flag), -203);
}

// Overwrites `n` bytes at the middle of a file with a pattern no decoder accepts.
void damage_middle(const std::filesystem::path& p, size_t n) {
  std::string b = mtest::read_file(p);
  // The file must have at least `n` bytes after its middle, or the index runs past the string:
  // 3000 needs a file of about 6000 bytes.
  for (size_t i = 0; i < n; ++i) b[b.size() / 2 + i] = static_cast<char>(0x5a ^ (i * 31));
  // The length stays the same, so what lies after the damage keeps its position in the file.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

TEST_F(Extraction, DamagedInputIsSkippedUnboundedAndRefusedBounded) {
  std::string in = media_.tone("d.mp3", 3.0, 44100, 1, {"-c:a", "libmp3lame"});
  damage_middle(in, 3000);
  EXPECT_EQ(lib().mt_extract_audio_wav(in.c_str(), media_.str("u.wav").c_str(), 16000, nullptr), 0)
      << lib().last_error();
  // 16000 bytes are half a second of sound, a low bar for 3 seconds of input: the test asks that
  // decoding goes on, not how much is lost.
  EXPECT_GT(mtest::read_wav(media_.path("u.wav")).data_bytes, 16000u);

  std::string flac = media_.tone("d.flac", 3.0, 44100, 1, {"-c:a", "flac"});
  damage_middle(flac, 3000);
  // The FLAC decoder refuses the damage when its frame is asked for, not when the packet is sent:
  // that fails the unbounded mode too.
  EXPECT_EQ(lib().mt_extract_audio_wav(flac.c_str(), media_.str("u2.wav").c_str(), 16000, nullptr), -9);
  EXPECT_THAT(lib().last_error(), ::testing::StartsWith("extract_audio_wav: audio conversion failed: "));
  EXPECT_EQ(lib().mt_extract_audio_wav_bounded(flac.c_str(), media_.str("b.wav").c_str(), 16000, nullptr, nullptr,
                                               1u << 30),
            -9);
  // Looser than the check above: the bounded mode may name another step as the one that failed.
  EXPECT_THAT(lib().last_error(), ::testing::HasSubstr("failed: "));
}

// ADTS streams joined end to end: stereo, then mono at another rate, then stereo again. The decoder
// reports each part's layout and rate on its frames (a resampler kept for stereo reads a second
// plane that a mono frame does not have).
TEST_F(Extraction, AChannelLayoutChangingMidStreamIsFollowed) {
  std::string joined;
  double seconds = 0;
  for (auto [rate, channels, length] : {std::tuple{44100, 2, 1.0}, std::tuple{16000, 1, 1.5}, std::tuple{22050, 2, 0.5}}) {
    const std::string part = "p" + std::to_string(channels) + "_" + std::to_string(rate) + ".aac";
    // ADTS frames carry their own headers, so the parts can be joined byte for byte without a
    // container to describe the changes.
    joined += mtest::read_file(media_.tone(part, length, rate, channels, {"-c:a", "aac", "-f", "adts"}));
    seconds += length;
  }
  media_.write("joined.aac", joined);
  const std::string in = media_.str("joined.aac");
  ASSERT_EQ(lib().mt_extract_audio_wav(in.c_str(), media_.str("u.wav").c_str(), 16000, nullptr), 0)
      << lib().last_error();
  // The tolerance is wider than the 0.1 used for single files, because each of the three parts
  // brings its own encoder priming and padding.
  EXPECT_NEAR(mtest::read_wav(media_.path("u.wav")).data_bytes / 32000.0, seconds, 0.25);
  // The budget is ten seconds of output for an input of three, so it plays no part here.
  ASSERT_EQ(lib().mt_extract_audio_wav_bounded(in.c_str(), media_.str("b.wav").c_str(), 16000, nullptr, nullptr,
                                               16000 * 10),
            0)
      << lib().last_error();
  // On input that decodes cleanly the two modes must agree to the byte.
  EXPECT_EQ(mtest::read_file(media_.path("b.wav")), mtest::read_file(media_.path("u.wav")));
}

TEST_F(Extraction, ATruncatedFileGivesWhatDecodes) {
  // faststart puts the index at the front of the file. Written at the end, as is usual, it would
  // be lost with the cut and the input could not be opened.
  std::string in = media_.tone("t.m4a", 3.0, 44100, 2, {"-c:a", "aac", "-movflags", "+faststart"});
  std::string b = mtest::read_file(in);
  // Two thirds of 3 seconds leave about 2, inside the limits of 1.0 and 2.9 checked below. The
  // content is already in `b` when opening the stream empties the file.
  std::ofstream(in, std::ios::binary | std::ios::trunc) << b.substr(0, b.size() * 2 / 3);
  ASSERT_EQ(lib().mt_extract_audio_wav(in.c_str(), media_.str("o.wav").c_str(), 16000, nullptr), 0)
      << lib().last_error();
  double seconds = mtest::read_wav(media_.path("o.wav")).data_bytes / 32000.0;
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 2.9);
}

TEST_F(Extraction, SpeechKeepsItsLength) {
  std::string in = media_.speech("s.wav", "the quarterly numbers are in");
  ASSERT_EQ(lib().mt_extract_audio_wav(in.c_str(), media_.str("o.wav").c_str(), 16000, nullptr), 0);
  mtest::WavInfo src = mtest::read_wav(in);
  // Bytes divided by the block size give frames, and frames divided by the rate give seconds. The
  // cast keeps the first division from dropping its fraction.
  double src_seconds = src.data_bytes / static_cast<double>(src.block_align) / src.rate;
  // 0.01 seconds are 160 samples. The source is a WAV without the padding of a lossy codec, so the
  // bound can be tighter than above.
  EXPECT_NEAR(mtest::read_wav(media_.path("o.wav")).data_bytes / 32000.0, src_seconds, 0.01);
}

}  // namespace

namespace {

// Regression: the demuxer could follow a list brought as media to the files it names.
TEST(InputSafety, AFileListCannotMakeTheLibraryReadOtherFiles) {
  mtest::MediaDir media;
  // The segment is sound media that would decode by itself, so a failure below means that the list
  // was not followed.
  mtest::ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", "-f", "mpegts", media.str("seg.ts")});
  media.write("list.ffconcat", "ffconcat version 1.0\nfile 'seg.ts'\n");
  media.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg.ts\n#EXT-X-ENDLIST\n");
  // Names in the lists resolve against the working folder when the list has no address of its own.
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. The loop uses only EXPECT checks, which do
  // not leave the test, so the line that restores it is reached.
  std::filesystem::current_path(media.path(""));
  for (const char* name : {"list.ffconcat", "list.m3u8"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mtest::lib().mt_extract_audio_wav(media.str(name).c_str(), media.str("o.wav").c_str(), 16000, nullptr),
              -4);
    // The import probe has to refuse the lists as well; its exact code is left open.
    EXPECT_NE(mtest::lib().mt_probe_import_audio(media.str(name).c_str()), 0);
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(media.path("o.wav")));
}

}  // namespace
