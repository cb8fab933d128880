/*
 * Pins down how model output and a saved summary become a mind map. Nodes are normalised within
 * limits of breadth, depth and label length, and citations are filtered against the known segment
 * ids. For the job itself, the request is filled from the summary document and the transcript is
 * rendered into parts of at most 12000 bytes.
 */
#include "pipeline/stages/mind_map.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;

TEST(MindMapNodes, MissingRootBecomesEmptyTopic) {
  EXPECT_EQ(parse_mind_map_nodes(Value(), {}, 0),
            (Value{{"label", "Topic"}, {"segment_ids", Value::array()}, {"children", Value::array()}}));
  // A child that is not an object still becomes a node; a number label becomes "Topic".
  Value root = parse_mind_map_nodes(Value{{"label", 5}, {"children", {"plain"}}}, {}, 0);
  EXPECT_EQ(root["label"], "Topic");
  ASSERT_EQ(root["children"].size(), 1u);
  EXPECT_EQ(root["children"][0]["label"], "Topic");
}

TEST(MindMapNodes, BreadthDepthAndLabelAreBounded) {
  // Levels count from the root as 0: child is 1 and grandchild 2, and whatever hangs below level 2
  // is dropped.
  Value grandchild{{"label", "g"}, {"children", {{{"label", "too deep"}}}}};
  Value child{{"label", "c"}, {"children", {grandchild}}, {"extra", 1}};
  // The label is 600 bytes long and twelve children follow, so both limits, 180 and 8, are
  // exceeded.
  Value root{{"label", std::string(200 * 3, 'x')}, {"children", Value::array()}};
  for (int i = 0; i < 12; ++i) root["children"].push_back(child);
  Value out = parse_mind_map_nodes(root, {}, 0);
  EXPECT_EQ(out["label"].get<std::string>().size(), 180u);
  ASSERT_EQ(out["children"].size(), 8u);
  EXPECT_FALSE(out["children"][0].contains("extra"));
  ASSERT_EQ(out["children"][0]["children"].size(), 1u);
  EXPECT_TRUE(out["children"][0]["children"][0]["children"].empty());

  std::string chinese;
  // Each character takes three bytes in UTF-8, so a limit of 180 characters leaves 540 bytes; a
  // limit in bytes would leave 180.
  for (int i = 0; i < 200; ++i) chinese += "\xe4\xb8\xad";
  EXPECT_EQ(parse_mind_map_nodes(Value{{"label", chinese}}, {}, 0)["label"].get<std::string>().size(), 540u);
  // An empty label is still a string and stays as it is, unlike a missing or numeric one, which
  // becomes "Topic".
  EXPECT_EQ(parse_mind_map_nodes(Value{{"label", ""}}, {}, 0)["label"], "");
}

TEST(MindMapNodes, CitationsKeepOnlyKnownIdsOnce) {
  // The string, the repeat, the negative, the fraction and the unknown 99 drop out; the rest keep
  // their order.
  EXPECT_EQ(filter_segment_ids(Value::parse(R"([3, "3", 3, -1, 2.5, 99, 4])"), {3, 4}), Value::parse("[3, 4]"));
  EXPECT_EQ(filter_segment_ids(Value("3"), {3}), Value::array());
}

TEST(MindMapJob, PrepareRefusesBlankOrChangedSummaries) {
  Value request = Value::object();
  Value doc{{"id", "s1"}, {"revision", 4}, {"markdown", "  \n"}};
  EXPECT_EQ(prepare_mind_map_job(request, doc, std::nullopt).error().message, kSaveSummaryFirst);
  doc["markdown"] = "# Notes";
  // The caller expected revision 3, but the document is at 4.
  EXPECT_EQ(prepare_mind_map_job(request, doc, 3).error().message, kSummaryChangedBeforeMindMap);
  doc["provenance"] = {{"language", "en"}, {"speaker_label_locale", "de"}};
  ASSERT_TRUE(prepare_mind_map_job(request, doc, 4));
  EXPECT_EQ(request["template"]["id"], "mindmap-generation");
  EXPECT_EQ(request["summary_markdown"], "# Notes");
  EXPECT_EQ(request["language"], "en");
  // The provenance names a locale for speaker labels, but unlike the language it is not carried
  // into the request.
  EXPECT_FALSE(request.contains("speaker_label_locale"));
  EXPECT_EQ(request["source_segments"], Value::array());
  EXPECT_EQ(request["source_complete"], true);
}

TEST(MindMapJob, TranscriptPartsRespectTheBudget) {
  auto name = [](const std::optional<std::string>& given, std::string_view id, std::string_view) {
    return given ? *given : std::string(id);
  };
  Value segments = Value::array();
  segments.push_back({{"id", 1}, {"speaker", "SPEAKER_00"}, {"start", 1.25}, {"text", "hello"}});
  segments.push_back({{"id", 2}, {"speaker", "  "}, {"text", "no speaker"}});
  segments.push_back({{"id", 3}, {"text", "skip"}, {"recognition", {{"summary_eligible", false}}}});
  auto parts = build_mind_map_transcript_parts(segments, Value{{"SPEAKER_00", "Ana"}}, "en", name);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  // 1.25 is a tie and prints as 1.2. Segment 2 has a blank speaker and no start, so it gets no
  // parentheses and reads 0.0s; segment 3 is not eligible and is left out.
  EXPECT_EQ((*parts)[0], "[1] (Ana) 1.2s: hello\n[2] 0.0s: no speaker\n");

  // "[1] 0.0s: " is 10 bytes and the line feed one: a text of 11989 bytes makes exactly 12000.
  Value exact = Value::array({Value{{"id", 1}, {"text", std::string(11989, 'a')}}});
  EXPECT_TRUE(build_mind_map_transcript_parts(exact, Value(), "en", name));
  exact[0]["text"] = std::string(11990, 'a');
  EXPECT_EQ(build_mind_map_transcript_parts(exact, Value(), "en", name).error().message, kSegmentOverBudget);

  // Each line takes 7011 bytes, so two would make 14022 and exceed 12000: every segment gets a
  // part of its own.
  Value three = Value::array();
  for (int i = 0; i < 3; ++i) three.push_back({{"id", i}, {"text", std::string(7000, 'b')}});
  auto split = build_mind_map_transcript_parts(three, Value(), "en", name);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 3u);
  // An empty transcript still yields one part, not none.
  EXPECT_EQ(build_mind_map_transcript_parts(Value::array(), Value(), "en", name)->size(), 1u);
}

}  // namespace
}  // namespace pipeline
