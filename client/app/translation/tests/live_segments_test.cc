/*
 * Checks how a live segment gets its provisional speaker and how segments become JSON for display
 * and input for translation. The state holds translated phrases under translation.segments, each
 * tied to a transcript segment by source_id. provisional_live_speaker names a speaker only if the
 * phrases of that segment agree and account for its text, and segment_json writes that result or
 * marks the speaker as unresolved. translation_segment_input filters and renumbers a whole list.
 */
#include "translation/live_segments.h"

#include <gtest/gtest.h>

#include "testing/json.h"

#include "translation/segment_inputs.h"

namespace translation {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

Value state_with(std::string_view phrases) {
  Value state = Value::object();
  // Indexing by translation creates the nested object, so the state holds nothing but the phrases.
  state["translation"]["segments"] = j(phrases);
  return state;
}

// Two sentences between seconds 1 and 5, so that a case can cover the text with one phrase or two,
// or leave half of it uncovered.
const char* kSegment = R"({"id":3,"start":1.0,"end":5.0,"text":"Hello there. How are you?"})";

struct SpeakerCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* phrases;
  // Empty when no speaker may be named.
  std::optional<std::string> speaker;
};

class ProvisionalLiveSpeaker : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(ProvisionalLiveSpeaker, FollowsThePhrases) {
  EXPECT_EQ(provisional_live_speaker(j(kSegment), state_with(GetParam().phrases)), GetParam().speaker);
}

// The first row is accepted: both phrases of segment 3 say A, and together they cover its text
// although the space between the sentences is in neither. Its phrase by B belongs to segment 9 and
// is ignored, and its pending text equals the phrase's own text. The later rows break one
// condition each: another speaker, another status, missing text, a start of 0.5 before 1.0, an end
// of 5.5 after 5.0, different pending text, a speaker other than A or B, or no phrase at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionalLiveSpeaker,
    ::testing::Values(
        SpeakerCase{"two_phrases_of_A",
                    R"([{"source_id":3,"source_text":"Hello there.","speaker":"A","speaker_status":"provisional","start":1,"end":2},
                        {"source_id":9,"source_text":"other","speaker":"B","speaker_status":"provisional","start":0,"end":1},
                        {"source_id":3,"source_text":"How are you?","speaker":"A","speaker_status":"provisional","start":2,"end":5,
                         "pending_source_text":"How are you?"}])",
                    "A"},
        SpeakerCase{"second_phrase_other_speaker",
                    R"([{"source_id":3,"source_text":"Hello there.","speaker":"A","speaker_status":"provisional","start":1,"end":2},
                        {"source_id":3,"source_text":"How are you?","speaker":"B","speaker_status":"provisional","start":2,"end":5}])",
                    std::nullopt},
        SpeakerCase{"status_not_provisional",
                    R"([{"source_id":3,"source_text":"Hello there.","speaker":"A","speaker_status":"provisional","start":1,"end":2},
                        {"source_id":3,"source_text":"How are you?","speaker":"A","speaker_status":"confirmed","start":2,"end":5}])",
                    std::nullopt},
        SpeakerCase{"text_left_uncovered",
                    R"([{"source_id":3,"source_text":"Hello there.","speaker":"B","speaker_status":"provisional","start":1,"end":2}])",
                    std::nullopt},
        SpeakerCase{"phrase_starts_before_segment",
                    R"([{"source_id":3,"source_text":"Hello there. How are you?","speaker":"A","speaker_status":"provisional","start":0.5,"end":2}])",
                    std::nullopt},
        SpeakerCase{"phrase_ends_after_segment",
                    R"([{"source_id":3,"source_text":"Hello there. How are you?","speaker":"A","speaker_status":"provisional","start":1,"end":5.5}])",
                    std::nullopt},
        SpeakerCase{"pending_text_differs",
                    R"([{"source_id":3,"source_text":"Hello there. How are you?","pending_source_text":"Hello","speaker":"B","speaker_status":"provisional","start":1,"end":5}])",
                    std::nullopt},
        SpeakerCase{"speaker_not_A_or_B",
                    R"([{"source_id":3,"source_text":"Hello there. How are you?","speaker":"C","speaker_status":"provisional","start":1,"end":5}])",
                    std::nullopt},
        SpeakerCase{"no_phrase_of_segment", R"([])", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProvisionalLiveSpeakerTimes, SegmentNeedsFiniteOrderedTimes) {
  // The phrase matches the segment's text and lies within its bounds, so what remains to be
  // refused is a segment that ends at the moment it starts.
  Value state = state_with(R"([{"source_id":3,"source_text":"x","speaker":"A","speaker_status":"provisional","start":1,"end":1}])");
  EXPECT_FALSE(provisional_live_speaker(j(R"({"id":3,"start":1,"end":1,"text":"x"})"), state));
}

TEST(SegmentJson, BuildsTheLiveSegment) {
  Value state = state_with(
      R"([{"source_id":3,"source_text":"Hello there. How are you?","speaker":"B","speaker_status":"provisional","start":1,"end":5}])");
  Value version = Value(std::string(kSherpaTimingVersion));
  LiveSegmentContext context{state, kSherpaTimingMethod, version};
  // The id 7 replaces the segment's own 3 in the output, but the speaker is still looked up under
  // 3. That is why the phrase with source_id 3 yields B here.
  Value out = segment_json(j(kSegment), context, 7, 1.0, 5.0);
  // Compares the entire text, so an added, missing or renamed key fails as well. The times must be
  // written as decimals, 1.0 rather than 1.
  EXPECT_EQ(core::json::write_compact(out),
            R"({"edited":false,"end":5.0,"id":7,"speaker":"B",)"
            R"("speaker_attribution":{"candidates":[],"method":"incremental-eres2net","state":"provisional"},)"
            R"("start":1.0,"text":"Hello there. How are you?",)"
            R"("timing":{"granularity":"utterance","method":"sherpa-onnx","quality":"unknown","source":"live-asr","version":"1.13.7"}})");
  // With no phrases in the state the speaker key is still written, as an empty string, and the
  // attribution says that it is unresolved.
  Value empty = Value::object();
  Value unresolved = segment_json(j(kSegment), {empty, kSherpaTimingMethod, version}, 0, 1.0, 5.0);
  EXPECT_EQ(unresolved["speaker"], "");
  EXPECT_EQ(unresolved["speaker_attribution"]["state"], "unresolved");
}

TEST(TranslationSegmentInput, KeepsNonBlankTextSegmentsWithoutClamping) {
  // Of five entries three remain: the blank text and the number 5 are dropped. Ids count the kept
  // entries, so b, fourth in the input, gets id 1.
  auto segments = j(R"([{"text":"a","start":-2,"end":99},{"text":"   "},{"text":5},{"text":"b"},{"text":"c","start":"1","end":2.5}])")
                      .get<std::vector<Value>>();
  Value state = Value::object();
  Value version = nullptr;
  auto out = translation_segment_input(segments, {state, kWhisperTimingMethod, version});
  ASSERT_EQ(out.size(), 3u);
  // A negative start and a late end pass through unchanged.
  EXPECT_EQ(core::json::write_compact(Value::array({out[0]["id"], out[0]["start"], out[0]["end"], out[0]["text"]})),
            R"([0,-2.0,99.0,"a"])");
  EXPECT_EQ(core::json::write_compact(Value::array({out[1]["id"], out[1]["start"], out[1]["end"]})), "[1,0.0,0.0]");
  // The start is the string 1, not a number, so it becomes 0.0 just as a missing one does, while
  // the valid end of 2.5 is kept.
  EXPECT_EQ(core::json::write_compact(Value::array({out[2]["id"], out[2]["start"], out[2]["end"]})), "[2,0.0,2.5]");
}

}  // namespace
}  // namespace translation
