/*
 * Runs build_turns and the limit functions on small JSON requests and compares lines, turn maps,
 * error texts and budgets exactly. Every request with segments comes from request_with, and
 * name_of stands for the caller's choice of display name. The budget checks walk through each
 * source of the prompt size that action_item_budget can fall back to.
 */
#include "summary_generation/transcript_turns.h"
#include "asr_result/asr_result.h"

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

using core::json::Value;

std::string name_of(std::string_view label, const std::optional<std::string>& given) {
  return given ? *given : std::string(label);
}

// Only S0 has a given name, so S1 reaches name_of without one and shows its bare label.
Value request_with(Value segments) { return {{"source_segments", std::move(segments)}, {"speaker_names", {{"S0", "Alice"}}}}; }

TEST(TranscriptTurns, MergesOneSpeakersSegmentsWhileTheLineIsShort) {
  // The first text is trimmed and its inner line break becomes a space, giving "a b"; segment 2
  // then joins that line as "a b c". The change of speaker starts the line of segment 3.
  auto turns = build_turns(request_with({{{"id", 1}, {"speaker", "S0"}, {"text", " a\nb "}},
                                         {{"id", 2}, {"speaker", "S0"}, {"text", "c"}},
                                         {{"id", 3}, {"speaker", "S1"}, {"text", "d"}}}),
                           name_of);
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->set.lines, (std::vector<std::string>{"[S1] Alice: a b c\n", "[S3] S1: d\n"}));
  // A merged line is keyed by the ID of its first segment, the one in its "[S1]" prefix.
  EXPECT_EQ(turns->set.turn_map.at(1), (std::vector<uint64_t>{1, 2}));
  // With its prefix the first line passes 399 characters, so the same speaker's next segment opens
  // a second line and counts as a split.
  const std::string long_text(400, 'x');
  auto split = build_turns(request_with({{{"id", 1}, {"speaker", "S0"}, {"text", long_text}},
                                         {{"id", 2}, {"speaker", "S0"}, {"text", "y"}}}),
                           name_of);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->set.lines.size(), 2u);
  EXPECT_EQ(split->split_turn_count, 1u);
}

TEST(TranscriptTurns, FailuresTable) {
  struct Case {
    Value request;
    const char* message;
  };
  // An ID given as the string "4" is refused, and a repeated ID is caught even with another
  // segment between the two.
  const Case cases[] = {
      {Value::object(), "The transcript is missing"},
      {request_with({{{"id", "4"}, {"text", "x"}}}), "A transcript segment has no numeric ID"},
      {request_with({{{"id", 4}}, {{"id", 7}}, {{"id", 4}}}), "Transcript segment IDs must be unique"},
      {request_with(Value::array()), "No transcript is available to summarize"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_turns(c.request, name_of).error().message, c.message);
}

TEST(TranscriptTurns, EligibilityItemsAndBudgets) {
  Value both_out = request_with({{{"id", 1}, {"recognition", {{"summary_eligible", false}}}},
                                 {{"id", 2}, {"recognition", {{"summary_eligible", false}}}}});
  EXPECT_TRUE(all_sources_unintelligible(both_out));
  // The second source has no recognition entry; only an explicit false excludes a source, so this
  // one stays.
  Value one_out = request_with({{{"id", 1}, {"recognition", {{"summary_eligible", false}}}}, {{"id", 2}}});
  EXPECT_FALSE(all_sources_unintelligible(one_out));
  EXPECT_EQ(asr_result::summary_source(one_out)["source_segments"].size(), 1u);
  // 600 s is 10 minutes, and ceil(10 / 3) = 4 is raised to 6; 1800 s gives exactly 10; 7200 s
  // gives 40, cut to 12.
  EXPECT_EQ(max_items_for(600), 6u);
  EXPECT_EQ(max_items_for(1800), 10u);
  EXPECT_EQ(max_items_for(7200), 12u);
  EXPECT_EQ(latest_segment_end(Value::array({Value{{"end", 12.5}}, Value{{"end", "x"}}})), 12.5);
  // 9160 - 4000 leaves 5160, and 5160 / 64 = 80 is above 64, so the byte count serves as the
  // prompt size.
  auto fallback = action_item_budget(9160, std::nullopt, 4000, 0);
  EXPECT_EQ(fallback.reason, "byte_fallback");
  // 8192 - 2000 - 64 = 6128, just under the cap of 6144, hence clamped.
  auto room = action_item_budget(8192, 2000, 0, 0);
  EXPECT_EQ(room.max_tokens, 6128u);
  EXPECT_TRUE(room.clamped);
  EXPECT_EQ(room.reason, "prompt_room");
  auto wide = action_item_budget(32768, 2000, 0, 0);
  EXPECT_EQ(wide.max_tokens, 6144u);
  EXPECT_FALSE(wide.clamped);
  EXPECT_EQ(wide.reason, "none");
  EXPECT_EQ(action_item_budget(4000, std::nullopt, 4000, 0).reason, "no_prompt_estimate");
  EXPECT_EQ(action_item_budget(4000, std::nullopt, 4000, 0).max_tokens, 3936u);  // prompt taken as 0
  // The bytes fill the window, so the estimate of 900 is used; the room of 3036 is below the cap,
  // which keeps the reason from becoming "none".
  EXPECT_EQ(action_item_budget(4000, std::nullopt, 4000, 900).reason, "window_tokens");
}

}  // namespace
}  // namespace summary_generation
