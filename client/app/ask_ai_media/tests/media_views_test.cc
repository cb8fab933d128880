/*
 * Runs source_views on generated WAV, MP3 and PNG files and checks the views, their receipts and
 * the fate of the temporary clip. The fixture's request takes the digest of the source as it is at
 * that moment, so a test writes the file first and builds the request afterwards. Sources in
 * another audio form are made with /usr/bin/ffmpeg, and a test that needs one fails where that
 * program does. The last tests need no fixture: they cover redaction, clock text and the clip
 * sweep.
 */
#include "ask_ai_media/media_views.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ask_ai_media/attachments.h"
#include "ask_ai_media/leftovers.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace ask_ai_media {
namespace media_views_test {

namespace fs = std::filesystem;
using core::json::Value;

void write_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A 16 kHz mono 16-bit WAV of `samples` samples of a ramp.
void write_view_wav(const fs::path& path, size_t samples) {
  std::vector<int16_t> s(samples);
  for (size_t i = 0; i < samples; ++i) s[i] = static_cast<int16_t>(i % 2000);
  write_bytes(path, core::pcm16_wav_bytes(16000, 1, s));
}

// Signature and dimensions without checksum or pixels, 29 bytes in all; it passes only as long as
// source_views does not decode the image.
std::string png_header(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  b += std::string(5, '\0');
  return b;
}

bool ffmpeg(const std::vector<std::string>& args) {
  // `-nostdin` keeps the program off the test's input, and `-y` overwrites a file instead of
  // asking.
  std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto made = vtest::run("/usr/bin/ffmpeg", all);
  return made.has_value() && made->exit_code == 0;
}

// Counts by prefix alone, so a leftover with a malformed id would be noticed too.
size_t clip_files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(kClipPrefix)) ++n;
  return n;
}

struct ViewsFixture : ::testing::Test {
  vtest::TempDir ws;
  // Atomic because one test sets it from a second thread while source_views reads it.
  std::atomic<bool> stop{false};

  SourceViewRequest request(const fs::path& source, std::string kind) {
    SourceViewRequest r;
    r.source = source;
    r.title = "Standup";
    r.canonical_id = "memo-1";
    r.revision = 7;
    r.kind = std::move(kind);
    // A source that cannot be read gives an empty digest here, and the failure is left to
    // source_views.
    r.expected_sha256 = core::sha256_file_hex(source).value_or("");
    // Four numbers are already taken, so the first view is "s5".
    r.first_number = 4;
    // A fresh name for each request, in the form the sweep recognises.
    r.clip_path = ws.path() / (std::string(kClipPrefix) + core::new_uuid_v4() + ".wav");
    r.stop = &stop;
    return r;
  }
};

// 25 seconds are 400,000 samples, cut into 160,000 + 160,000 + 80,000. The source already has the
// form of a view, so no clip is needed.
TEST_F(ViewsFixture, A25SecondViewWavGivesThreeViewsWithoutAClip) {
  const fs::path wav = ws.file("talk.wav");
  write_view_wav(wav, 25 * 16000);
  auto views = source_views(request(wav, "audio"));
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 3u);
  const double seconds[] = {10.0, 10.0, 5.0};
  const std::string digest = core::sha256_file_hex(wav).value();
  for (size_t k = 0; k < 3; ++k) {
    const MediaView& v = (*views)[k];
    EXPECT_EQ(v.receipt["id"], "s" + std::to_string(5 + k));
    EXPECT_EQ(v.receipt["media_start"], 10 * k);
    EXPECT_DOUBLE_EQ(v.receipt["media_seconds"].get<double>(), seconds[k]);
    EXPECT_DOUBLE_EQ(v.seconds, seconds[k]);
    EXPECT_EQ(v.media_type, "audio/wav");
    EXPECT_EQ(v.receipt["media_sha256"], core::sha256_hex(*v.bytes));
    EXPECT_EQ(v.receipt["source_sha256"], digest);
    // The ramp repeats every 2000 samples and 160,000 is a multiple of that, so the first two
    // views have equal bytes and equal digests; the start second is what keeps their ids apart.
    EXPECT_EQ(v.receipt["view_id"], "memo-1:audio:" + std::to_string(10 * k) + ":" + core::sha256_hex(*v.bytes));
    EXPECT_EQ(v.receipt["revision"], 7);
    const auto format = core::parse_wav_header(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.bytes->data()), v.bytes->size()));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_rate, 16000u);
    EXPECT_EQ(format->channels, 1);
    // Two bytes a sample: 320,000 for a full view and 160,000 for the last one.
    EXPECT_EQ(format->data_bytes, static_cast<uint64_t>(seconds[k] * 16000 * 2));
  }
  EXPECT_EQ(clip_files(ws.path()), 0u);
}

TEST_F(ViewsFixture, OtherFormatsGoThroughAClipThatIsGoneAfterwards) {
  const fs::path stereo = ws.file("stereo.wav"), mp3 = ws.file("talk.mp3");
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=12", "-ar", "44100", "-ac", "2", stereo.string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=3", "-ar", "44100", mp3.string()}));
  for (const fs::path& source : {stereo, mp3}) {
    auto r = request(source, "audio");
    auto views = source_views(r);
    ASSERT_TRUE(views) << source << ": " << views.error().message;
    // The clip must be gone by the time source_views returns, since the views carry their own
    // bytes.
    EXPECT_FALSE(fs::exists(r.clip_path));
    EXPECT_EQ(clip_files(ws.path()), 0u);
    ASSERT_FALSE(views->empty());
    EXPECT_EQ(views->front().media_type, "audio/wav");
  }
  auto r = request(stereo, "audio");
  auto views = source_views(r);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  // 12 seconds give one full view and a rest of about 2. Resampling from 44.1 kHz need not yield
  // exactly 192,000 samples, hence the tolerance of 0.05 seconds, or 800 samples.
  EXPECT_NEAR(views->back().seconds, 2.0, 0.05);
}

TEST_F(ViewsFixture, TheTenMinuteBoundAndAnEmptySource) {
  const fs::path full = ws.file("full.wav"), over = ws.file("over.wav"), empty = ws.file("empty.wav");
  // Exactly 600 seconds, which makes 60 views; a single sample more refuses the whole source
  // instead of cutting it short.
  write_view_wav(full, 9'600'000);
  write_view_wav(over, 9'600'001);
  // A valid header with no samples after it, which has its own message, apart from that for a file
  // without decodable audio.
  write_bytes(empty, core::pcm16_wav_header(16000, 1, 0));
  auto ok = source_views(request(full, "audio"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 60u);
  auto refused = source_views(request(over, "audio"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAudioTooLong);
  auto none = source_views(request(empty, "audio"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kAudioEmpty);
}

TEST_F(ViewsFixture, SourceWithoutDecodableAudio) {
  const fs::path junk = ws.file("words.mp3");
  write_bytes(junk, "just some words, not audio at all");
  auto r = request(junk, "audio");
  auto views = source_views(r);
  ASSERT_FALSE(views);
  // A failed conversion must not leave its clip behind either.
  EXPECT_FALSE(fs::exists(r.clip_path));
  // The media core answers either "no audio stream" or its own decode error; never views.
  EXPECT_FALSE(views.error().message.empty());
}

TEST_F(ViewsFixture, StopBetweenViewsAndDigestChecks) {
  const fs::path wav = ws.file("talk.wav");
  write_view_wav(wav, 30 * 16000);
  // Set before the call: even a source that needs no conversion is not cut once the flag is up.
  stop = true;
  auto stopped = source_views(request(wav, "audio"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kStoppedByUser);
  // Both requests point to the same flag, so it has to be lowered before the digest check can be
  // reached.
  stop = false;

  auto r = request(wav, "audio");
  // A digest that differs from the file's has the effect of a source edited after it was chosen.
  r.expected_sha256 = std::string(64, '0');
  auto changed = source_views(r);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kSourceChanged);
}

TEST_F(ViewsFixture, StopDuringConversion) {
  const fs::path mp3 = ws.file("long.mp3");
  // Five minutes of audio, so that the work is still going on when the flag is raised after 5 ms.
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=300", "-ar", "44100", mp3.string()}));
  auto r = request(mp3, "audio");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  auto views = source_views(r);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error().message, kStoppedByUser);
  EXPECT_FALSE(fs::exists(r.clip_path));
}

TEST_F(ViewsFixture, AnImageViewAndItsFormsForTheModel) {
  const fs::path image = ws.file("board.png");
  write_bytes(image, png_header(640, 480));
  auto views = source_views(request(image, "image"));
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 1u);
  const MediaView& v = views->front();
  const std::string digest = core::sha256_file_hex(image).value();
  EXPECT_EQ(v.media_type, "image/png");
  EXPECT_EQ(v.seconds, 0);
  EXPECT_FALSE(v.receipt.contains("media_start"));
  // An image's id has no start second, and its digest is that of the source file: the bytes are
  // passed on unchanged.
  EXPECT_EQ(v.receipt["view_id"], "memo-1:image:" + digest);
  EXPECT_EQ(v.receipt["id"], "s5");

  const Value part = content_part(v);
  const auto* raw = reinterpret_cast<const uint8_t*>(v.bytes->data());
  // The image travels inside the request as a base64 data URL, so the model server needs no access
  // to the file.
  EXPECT_EQ(part, (Value{{"type", "image_url"},
                         {"image_url", {{"url", "data:image/png;base64," +
                                                    core::encode_base64(std::span<const uint8_t>(raw, v.bytes->size()))}}}}));
  const Value summary = view_summary(v);
  EXPECT_EQ(summary["source_id"], "s5");
  // The receipt leaves the start out for an image; the summary has the key with null.
  EXPECT_TRUE(summary["start"].is_null());
  EXPECT_TRUE(summary["attachment_ids"].is_null());
  EXPECT_EQ(summary["sha256"], digest);
}

TEST_F(ViewsFixture, AnOversizedImageGivesTheImageCheck) {
  const fs::path image = ws.file("board.png");
  // The file itself is tiny, so it is the declared 16,777,216 pixels that are refused.
  write_bytes(image, png_header(4096, 4096));
  auto big = source_views(request(image, "image"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, kImageLimits);
}

TEST(MediaParts, RedactionReplacesOnlyMediaParts) {
  const Value request{{"model", "gemma"},
                      {"messages",
                       {{{"role", "user"},
                         {"content",
                          {{{"type", "text"}, {"text", "hello"}},
                           {{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}, {"format", "wav"}}}},
                           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}}}}}}};
  const Value redacted = redact_media_parts(request);
  const Value& content = redacted["messages"][0]["content"];
  EXPECT_EQ(content[0], (Value{{"type", "text"}, {"text", "hello"}}));
  // The part keeps its type, so a trace still shows where media stood, but the encoded data is
  // gone.
  EXPECT_EQ(content[1], (Value{{"type", "input_audio"}, {"payload", "omitted; see supplied media receipts"}}));
  EXPECT_EQ(content[2], (Value{{"type", "image_url"}, {"payload", "omitted; see supplied media receipts"}}));
  EXPECT_EQ(redacted["model"], "gemma");
}

TEST(MediaParts, ClockTextPadsAndDoesNotCapMinutes) {
  EXPECT_EQ(clock_text(5), "00:05");
  EXPECT_EQ(clock_text(90), "01:30");
  // 7507 seconds: minutes run past 59 and no hours are split off.
  EXPECT_EQ(clock_text(125 * 60 + 7), "125:07");
}

TEST(ClipSweep, OnlyCanonicalClipFilesGo) {
  vtest::TempDir ws;
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  const fs::path lower = ws.path() / (".ask-audio-" + id + ".wav");
  // The same id in upper case is not the canonical form, so the file stays.
  const fs::path upper = ws.path() / ".ask-audio-6F9619FF-8B86-4011-B42D-00C04FC964FF.wav";
  const fs::path other = ws.path() / ".ask-audio-nothing.wav";
  // The name is that of a proper clip; only being a folder saves it.
  const fs::path folder = ws.path() / ".ask-audio-00000000-0000-4000-8000-000000000002.wav";
  for (const fs::path& p : {lower, upper, other}) write_bytes(p, "RIFF");
  fs::create_directory(folder);
  ASSERT_EQ(remove_audio_clip_files(ws.path()), size_t{1});
  EXPECT_FALSE(fs::exists(lower));
  EXPECT_TRUE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace media_views_test
}  // namespace ask_ai_media
