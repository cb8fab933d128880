// Transcription timing samples and the transcription history document built on the shared form.
#include "transcription_eta/transcription_sample.h"

#include <gtest/gtest.h>

#include <string>

#include "core/record.h"
#include "testing/json.h"
#include "transcription_eta/history_document.h"

namespace transcription_eta {
namespace {

using vtest::json;

// A sample reads from an object or from an array in field order. An integer is accepted for the
// seconds and becomes a double, and an unknown key such as model is ignored.
TEST(TranscriptionSample, ReadsSecondsAsADoubleAndRefusesOtherTypes) {
  EXPECT_EQ(read_sample(json(R"({"audio_seconds":3,"elapsed_ms":1200,"model":"x"})")), (Sample{3.0, 1200}));
  EXPECT_EQ(read_sample(json(R"([2.5,7])")), (Sample{2.5, 7}));
  // The error texts are compared whole, so a change of wording in the shared reader shows up here.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"audio_seconds":"3","elapsed_ms":1})", "invalid type: string \"3\", expected f64"},
      {R"({"audio_seconds":3})", "missing field `elapsed_ms`"},
      {R"({"audio_seconds":3,"elapsed_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"audio_seconds":3,"elapsed_ms":null})", "invalid type: null, expected u64"},
      {R"([3])", "invalid length 1, expected struct Sample with 2 elements"},
      {R"("3")", "invalid type: string \"3\", expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(json(c.text));
    // Must stop the test on success, because error() may only be called on a result that holds no
    // value.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.error) << c.text;
  }
}

TEST(TranscriptionHistory, ReadsItsProfilesOfTranscriptionSamples) {
  const std::string key(64, 'a');
  // The id "u" is accepted at this level; the UUID check belongs to read_history_file, which
  // reports corrupt_history.
  auto h = core::json::from_text<History>(R"({"version":1,"installation_id":"u","profile_order":[")" + key +
                                          R"("],"profiles":{")" + key +
                                          R"(":[{"audio_seconds":1.5,"elapsed_ms":9}]}})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->profiles.at(key), (std::vector<Sample>{{1.5, 9}}));
  // Writing gives back the input byte for byte, which fixes the key order and the compact form.
  EXPECT_EQ(core::json::to_text(*h), R"({"version":1,"installation_id":"u","profile_order":[")" + key +
                                         R"("],"profiles":{")" + key +
                                         R"(":[{"audio_seconds":1.5,"elapsed_ms":9}]}})");
}

}  // namespace
}  // namespace transcription_eta
