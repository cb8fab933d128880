// Waveform preview: the measurement's bins, the cache's validity, the source checks and the route
// against a real workspace with a real WAV file, including a source replaced mid-computation.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "pipeline/audio_measure.h"
#include "service_fixture.h"
#include "workspace/previews/preview_routes.h"
#include "workspace/previews/source_checks.h"
#include "workspace/previews/waveform.h"
#include "workspace/task_failure.h"

namespace waveform_preview_test {

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;

// Low byte first, as RIFF stores its integers: 0x1234 is appended as 0x34, then 0x12. The
// arithmetic gives the same bytes whatever the host's byte order.
void put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// Mono 16-bit PCM; `declared` overrides the data size in the header.
std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate = 16000,
                      std::optional<uint32_t> declared = std::nullopt) {
  std::string s = "RIFF";
  const uint32_t data = declared.value_or(uint32_t(samples.size() * 2));
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data chunk header make 36. For 100 samples the data is 200 bytes and the field holds
  // 236.
  put32(s, 36 + data);
  s += "WAVEfmt ";
  // In order: chunk length 16, format 1 (PCM), one channel, sample rate, bytes per second, bytes
  // per frame, bits per sample. The last four must agree, so the byte rate is the rate times the 2
  // bytes of a mono frame.
  put32(s, 16), put16(s, 1), put16(s, 1), put32(s, rate), put32(s, rate * 2), put16(s, 2), put16(s, 16);
  s += "data";
  put32(s, data);
  // The cast keeps the two's complement bits, so -32768 becomes 0x8000 and is written as 00 80.
  for (int16_t v : samples) put16(s, uint16_t(v));
  return s;
}

// Truncating replaces the content under the same path, which is how the tests below swap a source.
// The stream closes on return, so the bytes can be read by the next statement.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A sine advancing 0.05 radians per sample. Two calls with the same `n` and different amplitudes
// give files of equal size and different content, which the source replacement test depends on.
std::vector<int16_t> tone(size_t n, int16_t amplitude = 8000) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(double(amplitude) * std::sin(double(i) * 0.05));
  return v;
}

// Up to 800 samples each sample gets its own bin; beyond that the samples are spread over 800
// bins. 16000 gives 20 per bin, while 1601 cannot divide evenly, so its row checks the layout
// without fixing which bin is larger.
TEST(WaveformMeasure, BinsFollowTheSampleCount) {
  vtest::TempDir dir;
  struct Case {
    size_t samples;
    size_t bins;
    uint64_t per_bin;  // 0: uneven
  } cases[] = {{16000, 800, 20}, {500, 500, 1}, {1, 1, 1}, {1601, 800, 0}};
  for (const Case& c : cases) {
    const fs::path wav = dir.path() / "a.wav";
    write_file(wav, wav_bytes(tone(c.samples)));
    auto m = pipeline::measure_normalized_audio(wav);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ((*m)["peaks"].size(), c.bins) << c.samples;
    EXPECT_DOUBLE_EQ((*m)["duration"].get<double>(), double(c.samples) / 16000.0);
    uint64_t total = 0;
    for (size_t k = 0; k < c.bins; ++k) {
      const uint64_t count = (*m)["rms_sample_counts"][k].get<uint64_t>();
      if (c.per_bin) {
        EXPECT_EQ(count, c.per_bin);
      }
      // Each start must equal the sum of the counts before it, so the bins join without gap or
      // overlap. With 20 per bin, bin 3 starts at 60. The total after the loop then proves that no
      // sample was dropped at the end.
      EXPECT_EQ((*m)["rms_sample_starts"][k].get<uint64_t>(), total);
      total += count;
    }
    EXPECT_EQ(total, c.samples);
    EXPECT_TRUE(workspace::is_valid_waveform(*m)) << c.samples;
  }
}

TEST(WaveformMeasure, PeakAndRmsOfKnownSamples) {
  vtest::TempDir dir;
  const fs::path wav = dir.path() / "a.wav";
  // Two samples, two bins: -32768 scales to -1 exactly, 16384 to 0.5.
  write_file(wav, wav_bytes({-32768, 16384}));
  auto m = pipeline::measure_normalized_audio(wav);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ((*m)["peaks"][0].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ((*m)["peaks"][1].get<double>(), 0.5);
  // A bin holding one sample has an RMS equal to its peak: the square root of 0.5 squared.
  EXPECT_DOUBLE_EQ((*m)["rms"][1].get<double>(), 0.5);
}

// The third row holds 100 samples, 200 bytes, under a header that declares 400, so the stream ends
// early. Text without a RIFF header gets the same message as a wrong sample rate, and a
// well-formed file with no samples has a message of its own.
TEST(WaveformMeasure, RefusesOtherFormatsAndShortStreams) {
  vtest::TempDir dir;
  const fs::path wav = dir.path() / "a.wav";
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {wav_bytes(tone(100), 44100), "Unexpected normalized audio format"},
      {wav_bytes({}), "Recording has no supported audio duration"},
      {wav_bytes(tone(100), 16000, 400), "Recording audio ended before its declared duration"},
      {"not a wav file at all", "Unexpected normalized audio format"},
  };
  for (const Case& c : cases) {
    write_file(wav, c.bytes);
    auto m = pipeline::measure_normalized_audio(wav);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
  }
}

// Returns a preview made by the real measurement, so the tables below start from what the code
// itself produces. `samples` must be at least 1: an empty recording is refused, and there would be
// no value to dereference.
Json valid_preview(size_t samples) {
  vtest::TempDir dir;
  write_file(dir.path() / "a.wav", wav_bytes(tone(samples)));
  return *pipeline::measure_normalized_audio(dir.path() / "a.wav");
}

TEST(WaveformValidity, TableOfPreviews) {
  const Json base = valid_preview(1000);
  // Works on a copy of `base`, so each row differs from a valid preview by its own change and rows
  // cannot affect one another. 1000 samples give 800 bins, so index 3 exists.
  auto with = [&](auto change) {
    Json w = base;
    change(w);
    return w;
  };
  // The rows sit close to the limits. RMS may exceed the peak by 5e-7 but not by 2e-6, and 43200.5
  // seconds is half a second over twelve hours. The RMS arrays may be absent together, but not one
  // alone.
  struct Case {
    const char* name;
    Json preview;
    bool valid;
  } cases[] = {
      {"measured", base, true},
      {"peaks only", Json{{"duration", 1.5}, {"peaks", {0.1, 0.2}}}, true},
      {"rms above peak by 5e-7", with([](Json& w) { w["rms"][3] = w["peaks"][3].get<double>() + 0.0000005; }), true},
      {"rms above peak by 2e-6", with([](Json& w) { w["rms"][3] = w["peaks"][3].get<double>() + 0.000002; }), false},
      {"fractional count", with([](Json& w) { w["rms_sample_counts"][0] = 1.5; }), false},
      {"negative start", with([](Json& w) { w["rms_sample_starts"][0] = -1; }), false},
      {"shifted end", with([](Json& w) { w["rms_sample_ends"][0] = w["rms_sample_ends"][0].get<uint64_t>() + 1; }), false},
      {"one array missing", with([](Json& w) { w.erase("rms_sample_ends"); }), false},
      {"zero duration", with([](Json& w) { w["duration"] = 0; }), false},
      {"over twelve hours", Json{{"duration", 43200.5}, {"peaks", {0.1}}}, false},
      {"peak above one", Json{{"duration", 1.0}, {"peaks", {1.01}}}, false},
      {"no peaks", Json{{"duration", 1.0}, {"peaks", Json::array()}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace::is_valid_waveform(c.preview), c.valid) << c.name;
}

TEST(WaveformValidity, CacheTable) {
  const Json w = valid_preview(300);
  const std::string sha(64, 'a');
  // The digest need not belong to a real file: the check compares this text with the digest passed
  // in, so 64 equal letters are enough.
  const Json good{{"schema", 2}, {"algorithm", "sample-rms-v1"}, {"source_sha256", sha}, {"waveform", w}};
  auto with = [&](const char* key, Json v) {
    Json c = good;
    c[key] = std::move(v);
    return c;
  };
  EXPECT_TRUE(workspace::waveform_cache_is_valid(sha, good));
  EXPECT_FALSE(workspace::waveform_cache_is_valid(std::string(64, 'b'), good));
  // 2.0 equals 2 as a number and is still refused, so the check depends on the stored number type.
  // The next case sends the same value through the parser, which must keep 2.0 distinct from the
  // integer.
  EXPECT_FALSE(workspace::waveform_cache_is_valid(sha, with("schema", 2.0)));
  EXPECT_FALSE(workspace::waveform_cache_is_valid(sha, *workspace::parse_waveform_cache(
                                                           R"({"schema":2.0,"algorithm":"sample-rms-v1","source_sha256":")" +
                                                           sha + R"(","waveform":)" + w.dump() + "}")));
  EXPECT_FALSE(workspace::waveform_cache_is_valid(sha, with("schema", "2")));
  EXPECT_FALSE(workspace::waveform_cache_is_valid(sha, with("algorithm", "sample-rms-v2")));
  // The peaks-only shape passes as a preview in the table above but not inside a cache, where the
  // RMS data is required as well.
  EXPECT_FALSE(workspace::waveform_cache_is_valid(sha, with("waveform", Json{{"duration", 1.0}, {"peaks", {0.1}}})));
}

TEST(RecordingSourceChecks, LinksFoldersAndSizes) {
  vtest::TempDir dir;
  const fs::path folder = dir.path() / "m1";
  fs::create_directories(folder);
  write_file(folder / "audio.wav", "x");
  fs::create_directories(dir.path() / "m10");
  write_file(dir.path() / "m10" / "other.wav", "y");
  write_file(folder / "empty.wav", "");
  fs::create_directories(folder / "dir.wav");
  fs::create_symlink(folder / "audio.wav", folder / "inside-link.wav");
  fs::create_symlink(dir.path() / "m10" / "other.wav", folder / "outside-link.wav");
  fs::create_directory_symlink(folder, dir.path() / "m1-link");

  EXPECT_TRUE(workspace::check_import_directory(folder));
  // The link leads to the directory that has just passed, so this refusal is about the link itself
  // and not about its target.
  auto linked = workspace::check_import_directory(dir.path() / "m1-link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, workspace::kImportDirectoryUnavailable);
  EXPECT_EQ(workspace::check_import_directory(dir.path() / "gone").error().message,
            "No such file or directory (os error 2)");

  // A link to a file, unlike a link to the import directory, is followed and judged by where it
  // ends. The result carries the resolved path, so it names audio.wav and not the link.
  auto inside = workspace::check_recording_source(folder / "inside-link.wav", folder);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->canonical, fs::canonical(folder / "audio.wav"));
  EXPECT_EQ(workspace::check_recording_source(folder / "outside-link.wav", folder).error().message,
            workspace::kSourceOutsideFolder);
  // A sibling whose name starts with the folder's is still outside.
  EXPECT_EQ(workspace::check_recording_source(dir.path() / "m10" / "other.wav", folder).error().message,
            workspace::kSourceOutsideFolder);
  // An empty file, a directory and an oversized file share one message, so a caller cannot tell
  // them apart by the text.
  EXPECT_EQ(workspace::check_recording_source(folder / "empty.wav", folder).error().message,
            workspace::kSourceEmptyOrTooLarge);
  EXPECT_EQ(workspace::check_recording_source(folder / "dir.wav", folder).error().message,
            workspace::kSourceEmptyOrTooLarge);
  // Exactly 4 GiB is allowed, one byte more is not (sparse files).
  const fs::path big = folder / "big.wav";
  // The file has to exist before `resize_file` can extend it. The limit is 2 to the power 32, one
  // more than a 32-bit unsigned integer holds, so sizes must be carried in 64 bits for these two
  // cases to differ.
  write_file(big, "");
  fs::resize_file(big, workspace::kMaxRecordingSourceBytes);
  EXPECT_TRUE(workspace::check_recording_source(big, folder));
  fs::resize_file(big, workspace::kMaxRecordingSourceBytes + 1);
  EXPECT_EQ(workspace::check_recording_source(big, folder).error().message, workspace::kSourceEmptyOrTooLarge);
}

// Offers two ways into the route. `request` goes through the router with the default measurement;
// `direct` calls the route function with a measurement chosen by the test, which lets the test act
// in the middle of a computation.
class WaveformRoute : public wstest::ServiceFixture {
 protected:
  fs::path folder(const std::string& id) { return dir_.path() / "uploads" / id; }
  // A local memo whose source is a 16 kHz WAV of `samples` samples.
  fs::path add_memo(const std::string& id, size_t samples = 16000) {
    // The folder comes first because opening an output stream does not create missing directories.
    fs::create_directories(folder(id));
    const fs::path source = folder(id) / "audio.wav";
    write_file(source, wav_bytes(tone(samples)));
    write_memo(wstest::memo(id, Json{{"source_kind", "local"}, {"source_path", source.string()}}));
    return source;
  }
  // Sorted because directory iteration has no defined order. Tests compare the whole list, so a
  // leftover temporary file shows up as an extra name.
  std::vector<std::string> folder_entries(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder(id))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The stages in journal order, over all requests of the test so far. An event without a stage
  // gives an empty string and still takes its place in the list.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : journal_->events_named("waveform_preview")) out.push_back(e.fields.value("stage", ""));
    return out;
  }
  // Takes the recording's preview lock before calling the route, and returns the lock's error if
  // that fails. The lock is a local, so it is held for the whole call and released on return or
  // when `measure` throws.
  core::Result<Json> direct(const std::string& id, const workspace::WaveformMeasure& measure) {
    auto lock = workspace::preview_lock(dir_.path(), id);
    if (!lock) return core::fail(lock.error());
    return workspace::route_waveform(*ws_, id, *lock, measure);
  }
};

TEST_F(WaveformRoute, FirstRequestGeneratesAndCachesTheSecondReadsTheCache) {
  add_memo("m1");
  auto first = request("GET", "memos/m1/waveform");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["peaks"].size(), 800u);
  EXPECT_EQ((*first)["rms_sample_counts"][0], 20);
  // The exact listing also shows that the intermediate WAV written for the measurement is gone
  // from the folder.
  EXPECT_EQ(folder_entries("m1"), (std::vector<std::string>{"audio.wav", "waveform-preview-v2.json"}));
  auto cache = workspace::parse_waveform_cache(*workspace::read_waveform_cache_file(folder("m1") / "waveform-preview-v2.json"));
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["schema"], 2);
  EXPECT_EQ((*cache)["source_sha256"], *core::sha256_file_hex(folder("m1") / "audio.wav"));

  auto second = request("GET", "memos/m1/waveform");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Both requests log a start. The equal answers alone would not show that the second came from
  // the cache; the last stage does.
  EXPECT_EQ(stages(), (std::vector<std::string>{"started", "generated", "started", "cache_hit"}));
}

TEST_F(WaveformRoute, ACacheOfAnEarlierFileIsReplaced) {
  const fs::path source = add_memo("m1", 500);
  ASSERT_TRUE(request("GET", "memos/m1/waveform"));
  // The old cache stays on disk and its digest no longer matches the source. The bin count tells
  // the answers apart: 500 for the first file, 800 for this one.
  write_file(source, wav_bytes(tone(16000, 3000)));
  auto again = request("GET", "memos/m1/waveform");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["peaks"].size(), 800u);
  auto cache = workspace::parse_waveform_cache(*workspace::read_waveform_cache_file(folder("m1") / "waveform-preview-v2.json"));
  EXPECT_EQ((*cache)["source_sha256"], *core::sha256_file_hex(source));
  EXPECT_EQ(stages().back(), "generated");
}

TEST_F(WaveformRoute, SourceReplacedDuringComputationLeavesNoCacheAndNoTemporaryFile) {
  const fs::path source = add_memo("m1");
  const auto real = workspace::default_waveform_measure();
  // Measures first and overwrites afterwards, so the measurement succeeds but describes the old
  // bytes. The new file also has 16000 samples, so comparing sizes would not reveal the swap.
  auto replacing = [&](const fs::path& src, const fs::path& wav) {
    auto m = real(src, wav);
    write_file(source, wav_bytes(tone(16000, 1234)));
    return m;
  };
  auto answer = direct("m1", replacing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, workspace::kPreviewSourceChanged);
  EXPECT_EQ(folder_entries("m1"), (std::vector<std::string>{"audio.wav"}));
  auto failed = journal_->events_named("waveform_preview").back();
  EXPECT_EQ(failed.fields["stage"], "failed");
  EXPECT_EQ(failed.fields["reason_code"], "source_changed");
  // Also when the measurement itself fails after the file was swapped.
  auto failing = [&](const fs::path&, const fs::path& wav) -> core::Result<Json> {
    // Leaves a half-written intermediate file behind, so the listing below also checks the cleanup
    // after a failed measurement.
    write_file(wav, "partial");
    write_file(source, wav_bytes(tone(100)));
    return core::fail("Unexpected normalized audio format");
  };
  // The changed source takes precedence over the measurement's own error, which is not what the
  // caller sees.
  EXPECT_EQ(direct("m1", failing).error().message, workspace::kPreviewSourceChanged);
  EXPECT_EQ(folder_entries("m1"), (std::vector<std::string>{"audio.wav"}));
}

TEST_F(WaveformRoute, DirectoryAtTheCachePathStillAnswersThePreview) {
  add_memo("m1");
  // A directory occupies the name the cache file needs, so nothing can be stored there. The
  // preview is still answered, the journal records the fallback, and the directory is left in
  // place.
  fs::create_directories(folder("m1") / "waveform-preview-v2.json");
  auto answer = request("GET", "memos/m1/waveform");
  ASSERT_TRUE(answer) << answer.error().message;
  auto last = journal_->events_named("waveform_preview").back();
  EXPECT_EQ(last.fields["stage"], "cache_write_failed");
  EXPECT_EQ(last.fields["outcome"], "fallback");
  EXPECT_EQ(last.fields["reason_code"], "cache_remove");
  EXPECT_EQ(folder_entries("m1"), (std::vector<std::string>{"audio.wav", "waveform-preview-v2.json"}));
}

TEST_F(WaveformRoute, TrashedMissingAndNonLocalMemos) {
  const fs::path source = add_memo("m1");
  add_memo("m2");
  // Overwrites the memo that `add_memo` wrote. The audio file exists, so the refusal comes from
  // the source kind and not from a missing file.
  write_memo(wstest::memo("m2", Json{{"source_kind", "recorder"}, {"source_path", source.string()}}));
  write_memo(wstest::memo("m3", Json{{"source_kind", "local"}}));
  // With the folder present, what m3 lacks is its source path.
  fs::create_directories(folder("m3"));
  EXPECT_EQ(request("GET", "memos/m2/waveform").error().message, workspace::kNotAvailableLocally);
  EXPECT_EQ(request("GET", "memos/m3/waveform").error().message, workspace::kSourceMissing);
  EXPECT_EQ(request("GET", "memos/none/waveform").error().message, "Recording not found");
  // ".." gets a different answer from an unknown ID: it is refused as malformed, and does not act
  // as a step up from the uploads directory.
  EXPECT_EQ(request("GET", "memos/../waveform").error().message, "Invalid recording ID");

  // Moved to the trash while its preview is computed.
  auto trashing = [&](const fs::path& src, const fs::path& wav) {
    auto m = workspace::default_waveform_measure()(src, wav);
    // The memo is still active when the route starts and is trashed once the measurement is done,
    // so the route has to look at the memo again before it answers or stores a cache.
    write_memo(wstest::memo("m1", Json{{"source_kind", "local"},
                                       {"source_path", source.string()},
                                       {"deleted_at", "2024-05-02T10:00:00+00:00"}}));
    return m;
  };
  EXPECT_EQ(direct("m1", trashing).error().message, workspace::kNotAvailableLocally);
  EXPECT_EQ(folder_entries("m1"), (std::vector<std::string>{"audio.wav"}));
}

TEST_F(WaveformRoute, PreviewsOfOneRecordingRunOneAtATimeAndAtMostTwoOverall) {
  for (const char* id : {"a", "b", "c"}) add_memo(id, 500);
  std::atomic<int> running{0}, most{0};
  std::atomic<int> same_running{0}, same_most{0};
  auto slow = [&](const fs::path& src, const fs::path& wav) {
    const int now = ++running;
    int prev = most.load();
    // Raises `most` to `now` unless it is already as high. A failed exchange reloads `prev`: with
    // `now` 2 and `prev` 1, if another thread stores 2 first, `prev` becomes 2 and the loop ends.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Keeps the slot occupied long enough for the other threads to arrive. Without the pause, 500
    // samples could be measured before a second thread starts, and the maximum could stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto m = workspace::default_waveform_measure()(src, wav);
    --running;
    return m;
  };
  auto same = [&](const fs::path& src, const fs::path& wav) {
    const int now = ++same_running;
    int prev = same_most.load();
    while (now > prev && !same_most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    fs::remove(folder("a") / "waveform-preview-v2.json");
    auto m = workspace::default_waveform_measure()(src, wav);
    --same_running;
    return m;
  };
  {
    // The threads join when the vector is destroyed at the end of the block, so the counters are
    // read after all of them finish. Every call must succeed, so the third recording waits for a
    // slot and is not refused.
    std::vector<std::jthread> threads;
    for (const char* id : {"a", "b", "c"})
      threads.emplace_back([&, id] { EXPECT_TRUE(direct(id, slow)); });
  }
  // Exactly 2 shows both that the limit held and that two different recordings really overlapped.
  EXPECT_EQ(most.load(), 2);
  // The first block left a cache for this recording. If it stayed, all three calls would be
  // answered from it, `same` would not run and its maximum would be 0.
  fs::remove(folder("a") / "waveform-preview-v2.json");
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_TRUE(direct("a", same)); });
  }
  EXPECT_EQ(same_most.load(), 1);
  EXPECT_EQ(workspace::previews_in_progress(), 0);
}

// The code is chosen by looking for lower-case "changed" in the message, so the wording of an
// error decides how its event is classified.
TEST(PreviewReasonCode, ChangedIsCaseSensitive) {
  EXPECT_EQ(workspace::preview_reason_code("Recording changed while preparing"), "source_changed");
  EXPECT_EQ(workspace::preview_reason_code("Changed"), "preview_unavailable");
}

TEST_F(WaveformRoute, SpeakerPreviewsJournalStartAndFailure) {
  add_memo("m1");
  ports_->speaker_previews = [](Json) -> core::Result<Json> {
    return core::fail("Speaker changed");
  };
  EXPECT_EQ(request("GET", "memos/m1/speaker-previews").error().message, "Speaker changed");
  // The refused ID is journaled too: two requests with a start and a failure each make the four
  // events below. Its message does not contain "changed", hence the general reason code.
  EXPECT_FALSE(request("GET", "memos/../speaker-previews"));
  auto events = journal_->events_named("sample_preview");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields["stage"], "started");
  EXPECT_EQ(events[1].fields["reason_code"], "source_changed");
  EXPECT_EQ(events[2].fields["stage"], "started");
  EXPECT_EQ(events[3].fields["reason_code"], "preview_unavailable");
  // The shared operation ID ties a failure to its own start.
  EXPECT_EQ(events[2].fields["operation_id"], events[3].fields["operation_id"]);
}

TEST_F(WaveformRoute, APreviewTaskThatThrowsRecordsItsFailureBeforeTheRouterAnswers) {
  add_memo("m1");
  auto throwing = [](const fs::path&, const fs::path&) -> core::Result<Json> {
    throw std::runtime_error("source changed underneath");
  };
  // `direct` bypasses the router, so the exception reaches the test. The failure event is already
  // in the journal by then, with its reason taken from the exception's text.
  EXPECT_THROW((void)direct("m1", throwing), std::runtime_error);
  EXPECT_EQ(stages(), (std::vector<std::string>{"started", "failed"}));
  auto failed = journal_->events_named("waveform_preview").back();
  EXPECT_EQ(failed.fields["outcome"], "failed");
  EXPECT_EQ(failed.fields["reason_code"], "source_changed");
  EXPECT_EQ(failed.fields["operation_id"], journal_->events_named("waveform_preview").front().fields["operation_id"]);
  // Unwinding released the lock, so a throwing measurement does not use up one of the two slots.
  EXPECT_EQ(workspace::previews_in_progress(), 0);

  // The speaker route's task, through the router: the event's reason is read from the answer's text.
  ports_->speaker_previews = [](Json) -> core::Result<Json> { throw std::runtime_error("samples changed"); };
  auto answer = request("GET", "memos/m1/speaker-previews");
  ASSERT_FALSE(answer);
  // Through the router the exception becomes an ordinary error answer: a fixed text, a colon and
  // the exception's own message. That message still contains "changed", so the event gets the same
  // reason code as above.
  EXPECT_EQ(answer.error().message, std::string(workspace::kTaskFailedText) + ": samples changed");
  auto events = journal_->events_named("sample_preview");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].fields["stage"], "failed");
  EXPECT_EQ(events[1].fields["reason_code"], "source_changed");
}

}  // namespace

}  // namespace waveform_preview_test
