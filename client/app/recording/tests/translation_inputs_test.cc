/*
 * Feeds five crafted segments of a 60-second recording to the translation input builder and checks
 * which are kept, with what times, ids and timing record.
 */
#include "recording/translation_inputs.h"

#include <gtest/gtest.h>

namespace recording {
namespace {

using core::json::Value;

TEST(RecordingTranslationSegmentInput, ClampsTimesToTheRecordingAndNumbersKeptSegments) {
  auto segments = core::json::parse(R"([
      {"id":0,"start":-1,"end":2,"text":"one","finalized":true},
      {"id":1,"start":3,"end":4,"text":"  "},
      {"id":2,"start":55,"end":70,"text":"two"},
      {"id":3,"start":65,"end":66,"text":"three"},
      {"id":4,"start":10,"end":5,"text":"four"}])")
                      .value()
                      .get<std::vector<Value>>();
  Value state = Value::object();
  Value version = nullptr;
  translation::LiveSegmentContext context{state, translation::kWhisperTimingMethod, version};
  // Segment 1 is blank and drops out, so the ids are counted afresh: source id 2 becomes 1. With a
  // length of 60, start -1 becomes 0, 55 to 70 ends at 60, 65 to 66 collapses to 60 to 60, and the
  // reversed 10 to 5 becomes 10 to 10.
  auto out = translation_segment_input(segments, 60, context);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::tuple<uint64_t, double, double, std::string>> got;
  for (const auto& s : out) got.emplace_back(s["id"].get<uint64_t>(), s["start"].get<double>(), s["end"].get<double>(), s["text"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, double, double, std::string>>{
                     {0, 0, 2, "one"}, {1, 55, 60, "two"}, {2, 60, 60, "three"}, {3, 10, 10, "four"}}));
  EXPECT_EQ(out[0]["timing"]["method"], "whisper.cpp");
  EXPECT_TRUE(out[0]["timing"]["version"].is_null());
}

}  // namespace
}  // namespace recording
