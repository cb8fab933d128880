// The waveform of normalised audio: how samples fall into the at most 800 buckets. Sample i of N
// goes to bucket floor(i * buckets / N), so the one extra sample of 801 joins the first bucket.
#include <gtest/gtest.h>

#include "batch_asr/tests/batch_fixture.h"
#include "pipeline/audio_measure.h"
#include "pipeline/json_lookup.h"
#include "testing/temp_dir.h"

namespace waveform_buckets_test {

using core::json::Value;
using pipeline::json_lookup::at;

// Sample i holds 10 * (i + 1), so a bucket's peak names its last sample.
std::vector<int16_t> numbered(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(10 * (i + 1));
  return out;
}

TEST(WaveformBuckets, SamplesFallIntoBucketsByTheirPosition) {
  vtest::TempDir dir;
  struct Case {
    size_t samples;
    size_t buckets;
    std::vector<size_t> first_counts;  // of the first buckets
    size_t last_count;
  };
  const Case cases[] = {
      {1, 1, {1}, 1},
      {400, 400, {1, 1, 1}, 1},
      {800, 800, {1, 1, 1}, 1},
      {801, 800, {2, 1, 1}, 1},
      {1600, 800, {2, 2, 2}, 2},
      {1601, 800, {3, 2, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto wav = batch_fixture::write_wav(dir.path() / (std::to_string(c.samples) + ".wav"), numbered(c.samples));
    auto measured = pipeline::measure_normalized_audio(wav);
    ASSERT_TRUE(measured) << measured.error().message;
    const Value& counts = at(*measured, "/rms_sample_counts");
    const Value& starts = at(*measured, "/rms_sample_starts");
    const Value& ends = at(*measured, "/rms_sample_ends");
    const Value& peaks = at(*measured, "/peaks");
    ASSERT_TRUE(counts.is_array() && starts.is_array() && ends.is_array() && peaks.is_array());
    ASSERT_EQ(counts.size(), c.buckets);
    ASSERT_EQ(starts.size(), c.buckets);
    ASSERT_EQ(ends.size(), c.buckets);
    ASSERT_EQ(peaks.size(), c.buckets);
    ASSERT_EQ(at(*measured, "/rms").size(), c.buckets);
    EXPECT_DOUBLE_EQ(at(*measured, "/duration").get<double>(), static_cast<double>(c.samples) / 16000.0);
    for (size_t k = 0; k < c.first_counts.size() && k < c.buckets; ++k) EXPECT_EQ(counts[k], c.first_counts[k]) << k;
    EXPECT_EQ(counts[c.buckets - 1], c.last_count);
    // The buckets tile the samples in order, and each peak is its bucket's last sample.
    uint64_t next = 0;
    for (size_t k = 0; k < c.buckets; ++k) {
      ASSERT_EQ(starts[k], next) << k;
      ASSERT_EQ(ends[k].get<uint64_t>(), next + counts[k].get<uint64_t>()) << k;
      next = ends[k].get<uint64_t>();
      EXPECT_FLOAT_EQ(peaks[k].get<float>(), static_cast<float>(10 * next) / 32768.0f) << k;
    }
    EXPECT_EQ(next, c.samples);
  }
}

}  // namespace waveform_buckets_test
